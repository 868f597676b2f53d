// Heading concentration from how well the measured field matches the
// reference field and from whether the magnetometer is calibrated.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_EMPIRICAL_HEADING_UNCERTAINTY_MODEL_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_EMPIRICAL_HEADING_UNCERTAINTY_MODEL_H_

#include <limits>

#include "motion/common/physical_constants.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_interface.h"

namespace motion {
namespace measurements {

class EmpiricalHeadingUncertaintyModel : public HeadingUncertaintyModelInterface {
 public:
  static constexpr float kDefaultMagNormErrorStddev = 32.915f;
  static constexpr float kDefaultInclAngleErrorRadStddev = 1.0767f;
  static constexpr float kDefaultCalInvKappaStddev = 0.181f;
  static constexpr float kDefaultUncalInvKappaStddev = 0.181f;
  // Calibration errors up to this value (uT) count as calibrated.
  static constexpr float kCalibratedErrorUt = 10.f;

  // The two error standard deviations are raised to at least 1e-5 and the
  // two inverse-kappa ones to at least 0, each with a warning.
  EmpiricalHeadingUncertaintyModel(float mag_norm_error_stddev = kDefaultMagNormErrorStddev,
                                   float incl_angle_error_rad_stddev =
                                       kDefaultInclAngleErrorRadStddev,
                                   float cal_inv_kappa_stddev = kDefaultCalInvKappaStddev,
                                   float uncal_inv_kappa_stddev = kDefaultUncalInvKappaStddev);

  // An error up to 10 uT switches to the calibrated inverse-kappa deviation.
  void UpdateCalibrationError(float error_ut) override;
  // An error above 10 uT switches to the uncalibrated inverse-kappa deviation.
  void SetCalibrationError(float error_ut) override;
  void SetReferenceField(float field_norm_ut, float inclination_rad) override;
  void SetMeasuredField(float field_norm_ut, float inclination_rad) override;
  // kappa = 1 / s with s the sum of the squared normalised inclination and
  // norm errors and the squared inverse-kappa deviation; heading error
  // acos(1 - 2 / kappa), or pi when kappa < 1.
  void UpdateHeadingUncertainty(common::PoseState* pose) const override;

  float mag_norm_error_stddev() const { return mag_norm_error_stddev_; }
  float incl_angle_error_rad_stddev() const { return incl_angle_error_rad_stddev_; }
  float cal_inv_kappa_stddev() const { return cal_inv_kappa_stddev_; }
  float uncal_inv_kappa_stddev() const { return uncal_inv_kappa_stddev_; }
  float inv_kappa_stddev() const { return inv_kappa_stddev_; }

 private:
  float mag_norm_error_stddev_;
  float incl_angle_error_rad_stddev_;
  float cal_inv_kappa_stddev_;
  float uncal_inv_kappa_stddev_;
  float inv_kappa_stddev_;
  float reference_norm_ut_ = static_cast<float>(common::kDefaultFieldNormUt);
  float reference_inclination_rad_ = static_cast<float>(common::kDefaultMagInclinationRad);
  float measured_norm_ut_ = std::numeric_limits<float>::infinity();
  float measured_inclination_rad_ = std::numeric_limits<float>::infinity();
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_EMPIRICAL_HEADING_UNCERTAINTY_MODEL_H_
