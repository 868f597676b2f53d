/*
 * Converts a stored calibration error and reference field into a heading error and concentration,
 * on demand.
 */
#include "motion/measurements/uncertainty_models/mag_cal_heading_uncertainty_model.h"

#include <algorithm>
#include <cmath>

#include "motion/common/logging.h"
#include "motion/common/orientation_math.h"

namespace motion {
namespace measurements {
namespace {

constexpr float kPi = 3.1415927f;
constexpr float kMinHorizontalFieldUt = 1e-5f;

}  // namespace

void MagCalHeadingUncertaintyModel::UpdateCalibrationError(float error_ut) {
  // The initial infinity lets the first finite estimate win; afterwards only SetCalibrationError
  // can raise the error.
  calibration_error_ut_ = std::min(calibration_error_ut_, error_ut);
}

void MagCalHeadingUncertaintyModel::SetCalibrationError(float error_ut) {
  calibration_error_ut_ = error_ut;
}

void MagCalHeadingUncertaintyModel::SetReferenceField(float field_norm_ut,
                                                      float inclination_rad) {
  field_norm_ut_ = field_norm_ut;
  inclination_rad_ = inclination_rad;
}

void MagCalHeadingUncertaintyModel::UpdateHeadingUncertainty(common::PoseState* pose) const {
  if (pose == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "pose is null";
    return;
  }
  const float e = calibration_error_ut_;
  const float h = std::cos(inclination_rad_) * field_norm_ut_;
  // Both results below divide by the horizontal field, so a near-zero one is handled here as
  // unknown heading.
  if (std::isinf(e) || std::fabs(h) < kMinHorizontalFieldUt) {
    pose->heading_error_rad = kPi;
    pose->heading_kappa = 0.f;
    return;
  }
  const float two_h2 = 2.f * h * h;
  // Law of cosines for two sides h and opposite side e: h = 20 and e = 20 give 400 / 800 = 0.5,
  // about 1.047 rad. Once e exceeds 2h the ratio falls below -1 and the clamp yields pi.
  pose->heading_error_rad = std::acos(std::clamp((two_h2 - e * e) / two_h2, -1.f, 1.f));
  pose->heading_kappa = common::ScaledLogTableLookup(e / 3.f / h);
}

}  // namespace measurements
}  // namespace motion
