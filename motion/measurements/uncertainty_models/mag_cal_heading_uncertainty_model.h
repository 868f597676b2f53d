// Heading uncertainty from the magnetometer calibration error relative to
// the horizontal field strength.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_CAL_HEADING_UNCERTAINTY_MODEL_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_CAL_HEADING_UNCERTAINTY_MODEL_H_

#include <limits>

#include "motion/common/physical_constants.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_interface.h"

namespace motion {
namespace measurements {

class MagCalHeadingUncertaintyModel : public HeadingUncertaintyModelInterface {
 public:
  // Keeps the smaller of the current and the new error.
  void UpdateCalibrationError(float error_ut) override;
  void SetCalibrationError(float error_ut) override;
  void SetReferenceField(float field_norm_ut, float inclination_rad) override;
  // Not used by this model.
  void SetMeasuredField(float /*field_norm_ut*/, float /*inclination_rad*/) override {}
  // With h the horizontal field strength and e the calibration error: heading
  // error acos((2h^2 - e^2) / (2h^2)) (clamped), pi with no calibration or no
  // horizontal field.
  void UpdateHeadingUncertainty(common::PoseState* pose) const override;

  float calibration_error_ut() const { return calibration_error_ut_; }

 private:
  float calibration_error_ut_ = std::numeric_limits<float>::infinity();
  float inclination_rad_ = static_cast<float>(common::kDefaultMagInclinationRad);
  float field_norm_ut_ = static_cast<float>(common::kDefaultFieldNormUt);
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_CAL_HEADING_UNCERTAINTY_MODEL_H_
