/*
 * Scores heading quality by adding squared, normalised field errors to a squared calibration term,
 * then inverting the sum into a concentration and an angle. The setters only store inputs; nothing
 * reaches a pose until UpdateHeadingUncertainty runs, which uses whatever was stored last.
 */
#include "motion/measurements/uncertainty_models/empirical_heading_uncertainty_model.h"

#include <cmath>

#include "motion/common/logging.h"

namespace motion {
namespace measurements {
namespace {

constexpr float kMinErrorStddev = 1e-5f;
constexpr float kPi = 3.1415927f;

// Raises `*value` to `minimum` with a warning naming it.
void ClampBelow(const char* name, float minimum, float* value) {
  if (*value < minimum) {
    KM_LOG(WARNING) << name << " less than" << minimum << ", setting to this value.";
    *value = minimum;
  }
}

}  // namespace

EmpiricalHeadingUncertaintyModel::EmpiricalHeadingUncertaintyModel(
    float mag_norm_error_stddev, float incl_angle_error_rad_stddev, float cal_inv_kappa_stddev,
    float uncal_inv_kappa_stddev)
    : mag_norm_error_stddev_(mag_norm_error_stddev),
      incl_angle_error_rad_stddev_(incl_angle_error_rad_stddev),
      cal_inv_kappa_stddev_(cal_inv_kappa_stddev),
      uncal_inv_kappa_stddev_(uncal_inv_kappa_stddev) {
  // These two are divisors later, so their floor must be above zero; the inverse-kappa deviations
  // are only squared and added, so zero is allowed.
  ClampBelow("mag_norm_error_stddev", kMinErrorStddev, &mag_norm_error_stddev_);
  ClampBelow("incl_angle_error_rad_stddev", kMinErrorStddev, &incl_angle_error_rad_stddev_);
  ClampBelow("cal_inv_kappa_stddev", 0.f, &cal_inv_kappa_stddev_);
  ClampBelow("uncal_inv_kappa_stddev", 0.f, &uncal_inv_kappa_stddev_);
  // Starts as uncalibrated until an error of at most 10 uT arrives through UpdateCalibrationError.
  inv_kappa_stddev_ = uncal_inv_kappa_stddev_;
}

void EmpiricalHeadingUncertaintyModel::UpdateCalibrationError(float error_ut) {
  if (error_ut <= kCalibratedErrorUt) inv_kappa_stddev_ = cal_inv_kappa_stddev_;
}

void EmpiricalHeadingUncertaintyModel::SetCalibrationError(float error_ut) {
  if (error_ut > kCalibratedErrorUt) inv_kappa_stddev_ = uncal_inv_kappa_stddev_;
}

void EmpiricalHeadingUncertaintyModel::SetReferenceField(float field_norm_ut,
                                                         float inclination_rad) {
  reference_norm_ut_ = field_norm_ut;
  reference_inclination_rad_ = inclination_rad;
}

void EmpiricalHeadingUncertaintyModel::SetMeasuredField(float field_norm_ut,
                                                        float inclination_rad) {
  measured_norm_ut_ = field_norm_ut;
  measured_inclination_rad_ = inclination_rad;
}

void EmpiricalHeadingUncertaintyModel::UpdateHeadingUncertainty(common::PoseState* pose) const {
  if (pose == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "pose is null";
    return;
  }
  // Until a field is measured, the stored infinities make s infinite, giving kappa 0 and a heading
  // error of pi.
  const float inclination_error =
      (measured_inclination_rad_ - reference_inclination_rad_) / incl_angle_error_rad_stddev_;
  const float norm_error = (measured_norm_ut_ - reference_norm_ut_) / mag_norm_error_stddev_;
  const float s = inclination_error * inclination_error + norm_error * norm_error +
                  inv_kappa_stddev_ * inv_kappa_stddev_;
  float kappa;
  // A sum of squares reaches zero only when both field errors and the calibration term vanish.
  // Infinite kappa then yields acos(1), a heading error of 0.
  if (s <= 0.f) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "non-positive inverse heading concentration " << s;
    kappa = std::numeric_limits<float>::infinity();
  } else {
    kappa = 1.f / s;
  }
  pose->heading_kappa = kappa;
  // Below 1 the acos argument would drop under -1 and give NaN; at exactly 1 it is -1, so the
  // result joins pi smoothly. With a perfect field match and deviation 0.181, s is about 0.0328,
  // kappa about 30.5 and the error about 0.364 rad.
  pose->heading_error_rad =
      kappa < 1.f ? kPi
                  : static_cast<float>(std::acos(1.0 - 2.0 / static_cast<double>(kappa)));
}

}  // namespace measurements
}  // namespace motion
