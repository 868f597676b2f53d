/*
 * Predicts what an accelerometer reads for a given pose and how that reading changes with the
 * error state. The predictions and Jacobians here start from GetGravityInSensorFrame, which works
 * in double; results are narrowed to float only after the rotation. The combined path computes
 * that rotated vector once and feeds it to both the Jacobian and the prediction.
 */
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

namespace {

// Clearing H first matters because only two 3 x 3 blocks are written afterwards. The bias column
// is spelled out with error_index since the unqualified kAccelBias in this file is the state
// index.
void JacobianFromGravity(const Eigen::Vector3f& gravity, MeasurementJacobian* H) {
  H->setZero();
  H->block<3, 3>(0, kAttitude) = CrossProductMatrix(gravity);
  H->block<3, 3>(0, common::error_index::kAccelBias).setIdentity();
}

}  // namespace

void AccelerometerSensorPoseMeasurementModel::ComputeJacobian(const common::PoseState& pose,
                                                              MeasurementJacobian* H) const {
  JacobianFromGravity(GetGravityInSensorFrame(AttitudeOf(pose)).cast<float>(), H);
}

void AccelerometerSensorPoseMeasurementModel::ComputeJacobianAndInnovation(
    const common::PoseState& pose, const common::FilterMeasurement& measurement,
    MeasurementJacobian* H, Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
    Eigen::Vector3f* true_measurement) const {
  const Eigen::Vector3f gravity = GetGravityInSensorFrame(AttitudeOf(pose)).cast<float>();
  JacobianFromGravity(gravity, H);
  // H is already filled at this point, so a missing innovation output still leaves the caller a
  // usable Jacobian.
  if (!CheckInnovationOutputs(innovation, predicted, true_measurement)) return;
  *predicted = gravity + pose.state.segment<3>(kAccelBias).cast<float>();
  *innovation = measurement.value - *predicted;
  *true_measurement = measurement.value;
}

}  // namespace measurements
}  // namespace motion
