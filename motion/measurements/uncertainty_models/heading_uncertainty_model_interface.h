// Turns magnetometer calibration quality and field agreement into the
// heading error and concentration published with every pose.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_INTERFACE_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_INTERFACE_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/common/attitude_uncertainty.h"
#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace measurements {

// What the filter saw at one of its inputs, for a model that follows the
// heading's evidence over time.
struct HeadingEvidence {
  enum class Kind : uint8_t {
    kPropagation,   // a gyroscope step: the rate below is the step's
    kMagAccepted,   // a magnetometer sample that went into an update that passed its test
    kMagRefused,    // one that was refused (disturbed, gated, or failed its test)
    kInitialized,   // the filter (re)initialised its attitude
    kAccelAccepted,  // an accelerometer update that passed its test
    kAccelRefused,   // one that failed it
  };
  Kind kind = Kind::kPropagation;
  int64_t timestamp_ns = 0;
  // Bias-corrected rotation rate, rad/s.
  float rotation_rate_rps = 0.f;
  // With a magnetometer sample: the field (uT) and the estimated vertical
  // (unit length), both in the sensor frame.
  Eigen::Vector3f field_ut = Eigen::Vector3f::Zero();
  Eigen::Vector3f up = Eigen::Vector3f::UnitZ();
};

class HeadingUncertaintyModelInterface {
 public:
  virtual ~HeadingUncertaintyModelInterface() = default;
  // A new calibration error estimate, in uT, that may improve the current one.
  virtual void UpdateCalibrationError(float error_ut) = 0;
  // Replaces the calibration error, in uT.
  virtual void SetCalibrationError(float error_ut) = 0;
  virtual void SetReferenceField(float field_norm_ut, float inclination_rad) = 0;
  virtual void SetMeasuredField(float field_norm_ut, float inclination_rad) = 0;
  // Writes heading_error_rad and heading_kappa of `pose`.
  virtual void UpdateHeadingUncertainty(common::PoseState* pose) const = 0;
  // The same, for a caller that keeps the attitude error variances of its
  // pose in `variances`: a model that reads them takes them from there.
  virtual void UpdateHeadingUncertainty(common::PoseState* pose,
                                        common::AttitudeVariancesCache* /*variances*/) const {
    UpdateHeadingUncertainty(pose);
  }
  // Models that do not follow the evidence over time ignore it.
  virtual void AddEvidence(const HeadingEvidence& /*evidence*/) {}
  virtual bool FollowsEvidence() const { return false; }
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_INTERFACE_H_
