// Velocity fixes: the velocity state observed directly.
#ifndef MOTION_MEASUREMENTS_VELOCITY_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_VELOCITY_MEASUREMENT_MODEL_H_

#include "motion/measurements/state_block_measurement_model.h"

namespace motion {
namespace measurements {

class VelocitySensorPoseMeasurementModel : public StateBlockMeasurementModel {
 public:
  // Both offsets must name the velocity block: the base class reads the prediction at the first
  // and places the Jacobian's identity at the second, so a mismatch would correct the wrong
  // error-state elements.
  VelocitySensorPoseMeasurementModel()
      : StateBlockMeasurementModel(common::state_index::kVelocity, common::error_index::kVelocity,
                                   "velocity_model", common::kSensorTypeVelocity) {}
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_VELOCITY_MEASUREMENT_MODEL_H_
