#include "motion/measurements/gain_modifier.h"

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace measurements {
namespace gain_modifiers {

void MagnetometerGainModifier::ModifyGain(bool valid, MeasurementGain* gain) const {
  using common::error_index::kGyroBias;
  using common::error_index::kMagInclination;
  if (valid) {
    gain->middleRows<3>(kGyroBias).setZero();
    return;
  }
  const Eigen::Matrix<float, 1, 3> inclination_row = gain->row(kMagInclination);
  gain->setZero();
  gain->row(kMagInclination) = inclination_row;
}

void BiasGuardGainModifier::ModifyGain(bool valid, MeasurementGain* gain) const {
  if (valid) {
    gain->middleRows<3>(common::error_index::kGyroBias).setZero();
  } else {
    gain->setZero();
  }
}

}  // namespace gain_modifiers
}  // namespace measurements
}  // namespace motion
