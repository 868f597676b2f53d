// Accelerometer model: gravity seen in the sensor frame plus the
// accelerometer bias.
#ifndef MOTION_MEASUREMENTS_ACCELEROMETER_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_ACCELEROMETER_MEASUREMENT_MODEL_H_

#include <Eigen/Core>

#include "motion/common/physical_constants.h"
#include "motion/measurements/default_three_axis_measurement_model.h"

namespace motion {
namespace measurements {

class AccelerometerMeasurementModel {
 public:
  static constexpr double kDefaultGravityMps2 = common::kDefaultGravityMps2;

  explicit AccelerometerMeasurementModel(double gravity_mps2) : gravity_mps2_(gravity_mps2) {}
  virtual ~AccelerometerMeasurementModel() = default;

  // World gravity (0, 0, g) rotated by the inverse of `attitude` (x, y, z, w)
  // as it is, without normalising it; g is 1 with unit gravity.
  Eigen::Vector3d GetGravityInSensorFrame(const Eigen::Vector4d& attitude) const;

  double gravity_mps2() const { return gravity_mps2_; }
  void set_gravity_mps2(double gravity_mps2) { gravity_mps2_ = gravity_mps2; }
  // Set when the accelerometer samples are normalised to unit length.
  bool use_unit_gravity() const { return use_unit_gravity_; }
  void set_use_unit_gravity(bool use_unit_gravity) { use_unit_gravity_ = use_unit_gravity; }

 private:
  double gravity_mps2_;
  bool use_unit_gravity_ = false;
};

class AccelerometerSensorPoseMeasurementModel : public AccelerometerMeasurementModel,
                                                public DefaultThreeAxisMeasurementModel {
 public:
  explicit AccelerometerSensorPoseMeasurementModel(double gravity_mps2 = kDefaultGravityMps2)
      : AccelerometerMeasurementModel(gravity_mps2) {}

  // float(gravity in the sensor frame) + float(accelerometer bias).
  void PredictMeasurement(const common::PoseState& pose,
                          Eigen::Vector3f* predicted) const override;
  // [g_s]x on the attitude error, identity on the accelerometer bias.
  void ComputeJacobian(const common::PoseState& pose, MeasurementJacobian* H) const override;
  uint32_t JacobianColumns() const override {
    return ErrorStateBits(common::error_index::kAttitude, 3) |
           ErrorStateBits(common::error_index::kAccelBias, 3);
  }
  // Gravity in the sensor frame rotated once for both.
  void ComputeJacobianAndInnovation(const common::PoseState& pose,
                                    const common::FilterMeasurement& measurement,
                                    MeasurementJacobian* H, Eigen::Vector3f* innovation,
                                    Eigen::Vector3f* predicted,
                                    Eigen::Vector3f* true_measurement) const override;
  const char* GetName() const override { return "accel_model"; }
  MeasurementModelKind GetKind() const override { return MeasurementModelKind::kAccelerometer; }
  common::SensorType GetSensorType() const override {
    return common::kSensorTypeAccelerometer;
  }
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_ACCELEROMETER_MEASUREMENT_MODEL_H_
