// Magnetometer measurement models and the settings and companion objects
// each one carries.
#ifndef MOTION_MEASUREMENTS_MAGNETOMETER_MODEL_INTERFACE_H_
#define MOTION_MEASUREMENTS_MAGNETOMETER_MODEL_INTERFACE_H_

#include <memory>

#include "motion/measurements/adapters/norm_based_noise_adapter.h"
#include "motion/measurements/gain_modifier.h"
#include "motion/measurements/three_axis_measurement_model.h"
#include "motion/measurements/verifiers/nis_model_verifier.h"

namespace motion {
namespace measurements {

struct MagnetometerModelObjects {
  float measurement_stddev_ut = 0.f;  // update covariance
  float nis_stddev_ut = 0.f;          // NIS covariance
  float inclination_initial_stddev = 0.f;
  float inclination_process_noise = 0.f;
  bool normalize_measurement = false;  // measurements and predictions of unit length
  bool heading_about_vertical = false;  // heading-only Jacobian restricted to the vertical axis
  // Full model: the sideways part of the field (across the plane of the field
  // and the vertical) turns the attitude about the vertical only.
  bool sideways_about_vertical = false;
  std::unique_ptr<NisModelVerifier> verifier;
  std::unique_ptr<NormBasedNoiseAdapter> noise_adapter;
  std::unique_ptr<gain_modifiers::GainModifier> gain_modifier;
};

class MagnetometerModelInterface : public ThreeAxisSensorPoseMeasurementModelInterface {
 public:
  virtual MagnetometerModelObjects* GetMutableObjects() = 0;
  virtual const MagnetometerModelObjects& GetObjects() const = 0;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_MAGNETOMETER_MODEL_INTERFACE_H_
