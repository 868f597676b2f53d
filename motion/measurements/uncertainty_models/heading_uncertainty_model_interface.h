// Turns magnetometer calibration quality and field agreement into the
// heading error and concentration published with every pose.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_INTERFACE_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_INTERFACE_H_

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace measurements {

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
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_INTERFACE_H_
