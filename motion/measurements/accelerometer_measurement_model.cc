#include "motion/measurements/accelerometer_measurement_model.h"

#include "motion/measurements/quaternion_rotation.h"

namespace motion {
namespace measurements {

using common::error_index::kAttitude;
using common::state_index::kAccelBias;

Eigen::Vector3d AccelerometerMeasurementModel::GetGravityInSensorFrame(
    const Eigen::Vector4d& attitude) const {
  const double g = use_unit_gravity_ ? 1.0 : gravity_mps2_;
  return RotateByInverseQuaternion(attitude, Eigen::Vector3d(0.0, 0.0, g));
}

void AccelerometerSensorPoseMeasurementModel::PredictMeasurement(
    const common::PoseState& pose, Eigen::Vector3f* predicted) const {
  *predicted = GetGravityInSensorFrame(AttitudeOf(pose)).cast<float>() +
               pose.state.segment<3>(kAccelBias).cast<float>();
}

void AccelerometerSensorPoseMeasurementModel::ComputeJacobian(const common::PoseState& pose,
                                                              MeasurementJacobian* H) const {
  H->setZero();
  const Eigen::Vector3f gravity = GetGravityInSensorFrame(AttitudeOf(pose)).cast<float>();
  H->block<3, 3>(0, kAttitude) = CrossProductMatrix(gravity);
  H->block<3, 3>(0, common::error_index::kAccelBias).setIdentity();
}

}  // namespace measurements
}  // namespace motion
