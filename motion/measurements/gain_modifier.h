// Gain modifiers: a hook that may change the Kalman gain of one update
// before it is applied.
#ifndef MOTION_MEASUREMENTS_GAIN_MODIFIER_H_
#define MOTION_MEASUREMENTS_GAIN_MODIFIER_H_

#include "motion/measurements/three_axis_measurement_model.h"

namespace motion {
namespace measurements {
namespace gain_modifiers {

class GainModifier {
 public:
  virtual ~GainModifier() = default;
  // `valid` is the verifier's verdict on the measurement (true without a
  // verifier); `gain` is the 16 x 3 gain, changed in place.
  virtual void ModifyGain(bool valid, MeasurementGain* gain) const = 0;
};

// For magnetometer updates: a valid measurement never corrects the
// gyroscope bias; an invalid one corrects only the magnetic inclination.
class MagnetometerGainModifier : public GainModifier {
 public:
  void ModifyGain(bool valid, MeasurementGain* gain) const override;
};

// For updates during fast motion: a valid measurement never corrects the
// gyroscope bias; an invalid one corrects nothing.
class BiasGuardGainModifier : public GainModifier {
 public:
  void ModifyGain(bool valid, MeasurementGain* gain) const override;
};

}  // namespace gain_modifiers
}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_GAIN_MODIFIER_H_
