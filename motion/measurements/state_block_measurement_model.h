// Base of the models that observe one three-element block of the state directly.
#ifndef MOTION_MEASUREMENTS_STATE_BLOCK_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_STATE_BLOCK_MEASUREMENT_MODEL_H_

#include "motion/measurements/default_three_axis_measurement_model.h"

namespace motion {
namespace measurements {

// h(x) = state[state_offset .. +2] in single precision; H is the identity on
// error-state columns error_offset .. +2 and 0 elsewhere.
class StateBlockMeasurementModel : public DefaultThreeAxisMeasurementModel {
 public:
  void PredictMeasurement(const common::PoseState& pose,
                          Eigen::Vector3f* predicted) const override;
  void ComputeJacobian(const common::PoseState& pose, MeasurementJacobian* H) const override;
  uint32_t JacobianColumns() const override { return ErrorStateBits(error_offset_, 3); }
  const char* GetName() const override { return name_; }
  common::SensorType GetSensorType() const override { return sensor_type_; }

 protected:
  StateBlockMeasurementModel(int state_offset, int error_offset, const char* name,
                             common::SensorType sensor_type)
      : state_offset_(state_offset),
        error_offset_(error_offset),
        name_(name),
        sensor_type_(sensor_type) {}

 private:
  int state_offset_;
  int error_offset_;
  const char* name_;
  common::SensorType sensor_type_;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_STATE_BLOCK_MEASUREMENT_MODEL_H_
