// Gain modifiers: a hook that may change the Kalman gain of one update
// before it is applied.
#ifndef MOTION_MEASUREMENTS_GAIN_MODIFIER_H_
#define MOTION_MEASUREMENTS_GAIN_MODIFIER_H_

#include <cstdint>

#include "motion/measurements/three_axis_measurement_model.h"

namespace motion {
namespace measurements {
namespace gain_modifiers {

class GainModifier {
 public:
  virtual ~GainModifier() = default;
  // The rows of the 16 x 3 gain kept (bit i for error state i; the others
  // are zeroed) for the verifier's verdict `valid` on the measurement (true
  // without a verifier).
  virtual uint32_t KeptRows(bool valid) const = 0;
  // Zeroes the rows of `gain` that KeptRows(valid) does not keep.
  void ModifyGain(bool valid, MeasurementGain* gain) const;
};

// For magnetometer updates: a valid measurement never corrects the
// gyroscope bias; an invalid one corrects only the magnetic inclination.
class MagnetometerGainModifier : public GainModifier {
 public:
  uint32_t KeptRows(bool valid) const override;
};

// For updates during fast motion: a valid measurement never corrects the
// gyroscope bias; an invalid one corrects nothing.
class BiasGuardGainModifier : public GainModifier {
 public:
  uint32_t KeptRows(bool valid) const override;
};

}  // namespace gain_modifiers
}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_GAIN_MODIFIER_H_
