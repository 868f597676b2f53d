// Models that observe one three-element block of the state directly:
// velocity, Wi-Fi position and gyroscope bias.
#ifndef MOTION_MEASUREMENTS_STATE_BLOCK_MEASUREMENT_MODELS_H_
#define MOTION_MEASUREMENTS_STATE_BLOCK_MEASUREMENT_MODELS_H_

#include <cstdint>

#include "motion/common/calibration_data.h"
#include "motion/measurements/default_three_axis_measurement_model.h"
#include "motion/measurements/pending_measurement_update.h"

namespace motion {
namespace measurements {

// h(x) = state[state_offset .. +2] in single precision; H is the identity on
// error-state columns error_offset .. +2 and 0 elsewhere.
class StateBlockMeasurementModel : public DefaultThreeAxisMeasurementModel {
 public:
  void PredictMeasurement(const common::PoseState& pose,
                          Eigen::Vector3f* predicted) const override;
  void ComputeJacobian(const common::PoseState& pose, MeasurementJacobian* H) const override;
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

class VelocitySensorPoseMeasurementModel : public StateBlockMeasurementModel {
 public:
  VelocitySensorPoseMeasurementModel()
      : StateBlockMeasurementModel(common::state_index::kVelocity, common::error_index::kVelocity,
                                   "velocity_model", common::kSensorTypeVelocity) {}
};

// Also explains position fixes.
class WifiSensorPoseMeasurementModel : public StateBlockMeasurementModel {
 public:
  WifiSensorPoseMeasurementModel()
      : StateBlockMeasurementModel(common::state_index::kPosition, common::error_index::kPosition,
                                   "wifi_model", common::kSensorTypeWifi) {}
};

class GyroBiasMeasurementModel : public StateBlockMeasurementModel {
 public:
  explicit GyroBiasMeasurementModel(float bias_stddev_rps)
      : StateBlockMeasurementModel(common::state_index::kGyroBias, common::error_index::kGyroBias,
                                   "gyro_bias_model", common::kSensorTypeGyroscope),
        bias_stddev_rps_(bias_stddev_rps) {}

  // A bias measurement from a gyroscope calibration: value = bias,
  // covariance = stddev^2 * I, explained by this model with no verifier and
  // no gain modifier. A calibration of another sensor is reported
  // ("FATAL ERROR. ") and still turned into a record.
  PendingMeasurementUpdate CreateMeasurement(const common::ThreeAxisCalibrationData& calibration,
                                             int64_t timestamp_ns) const;

  float bias_stddev_rps() const { return bias_stddev_rps_; }

 private:
  float bias_stddev_rps_;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_STATE_BLOCK_MEASUREMENT_MODELS_H_
