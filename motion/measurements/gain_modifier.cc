/*
 * Limits which error states a measurement may correct by zeroing rows of the Kalman gain.
 * Subclasses only choose a bit mask from the verdict; ModifyGain applies it.
 */
#include "motion/measurements/gain_modifier.h"

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace measurements {
namespace gain_modifiers {

namespace {

// One bit per error state: 16 states give 0xFFFF.
constexpr uint32_t kAllRows = (uint32_t{1} << common::error_index::kErrorStateSize) - 1u;
// Three adjacent bits, one for each gyroscope bias axis.
constexpr uint32_t kGyroBiasRows = uint32_t{7} << common::error_index::kGyroBias;

}  // namespace

void GainModifier::ModifyGain(bool valid, MeasurementGain* gain) const {
  const uint32_t kept = KeptRows(valid);
  for (int i = 0; i < gain->rows(); ++i) {
    if ((kept >> i & 1u) == 0) gain->row(i).setZero();
  }
}

uint32_t MagnetometerGainModifier::KeptRows(bool valid) const {
  return valid ? kAllRows & ~kGyroBiasRows : uint32_t{1} << common::error_index::kMagInclination;
}

uint32_t BiasGuardGainModifier::KeptRows(bool valid) const {
  return valid ? kAllRows & ~kGyroBiasRows : 0u;
}

}  // namespace gain_modifiers
}  // namespace measurements
}  // namespace motion
