/*
 * Predicts the magnetometer reading for a pose and derives the Jacobian and innovation the filter
 * uses. The reference field, taken at the pose's inclination state, is rotated into the sensor
 * frame; the full model compares it with the sample as a whole, while the heading-only model
 * compares horizontal parts after matching their lengths. The combined methods normally share one
 * prediction between the Jacobian and the innovation, so the two refer to the same field. Settings
 * and reference field are read at call time, so a change shows in the next call.
 */
#include "motion/measurements/magnetometer_sensor_pose_measurement_models.h"

#include <algorithm>

#include "motion/common/logging.h"
#include "motion/measurements/default_three_axis_measurement_model.h"
#include "motion/measurements/quaternion_rotation.h"

namespace motion {
namespace measurements {

using common::error_index::kAttitude;
using common::error_index::kMagInclination;

// Goes through the world frame, where the up component can simply be dropped. At identity attitude
// (3, 4, -40) becomes (3, 4, 0); a vertical vector becomes zero, so its length is no safe divisor.
Eigen::Vector3f HorizontalPart(const Eigen::Vector4d& attitude, const Eigen::Vector3f& v) {
  Eigen::Vector3d world = RotateByQuaternion(attitude, v.cast<double>());
  world.z() = 0.0;
  return RotateByInverseQuaternion(attitude, world).cast<float>();
}

MagnetometerSensorPoseModelBase::MagnetometerSensorPoseModelBase(
    const MagnetometerMeasurementModel* mag_model,
    std::unique_ptr<MagnetometerModelObjects> mag_model_objects)
    : mag_model_(mag_model), mag_model_objects_(std::move(mag_model_objects)) {
  KM_CHECK(mag_model != nullptr);
  // Tests the member because the parameter was emptied by the move above.
  KM_CHECK(mag_model_objects_ != nullptr);
}

void MagnetometerSensorPoseModelBase::ComputeNis(const common::PoseState& /*pose*/,
                                                 const Eigen::Vector3f& innovation,
                                                 const NisFactor& factor, double* nis) const {
  WriteNis(innovation, factor, nis);
}

Eigen::Vector3f MagnetometerSensorPoseModelBase::PredictField(
    const common::PoseState& pose) const {
  // This flag is the one CreateMeasurement applies to the sample, so prediction and measurement
  // share a scale.
  return mag_model_->PredictFieldInSensorFrame(
      AttitudeOf(pose), pose.state[common::state_index::kMagInclination],
      mag_model_objects_->normalize_measurement);
}

void MagnetometerSensorPoseMeasurementModel::PredictMeasurement(
    const common::PoseState& pose, Eigen::Vector3f* predicted) const {
  *predicted = PredictField(pose);
}

namespace {

// The predicted field and its inclination derivative in the sensor frame,
// and the inverse of the attitude that rotated them.
struct SensorFrameField {
  Eigen::Vector4d inverse_attitude;
  Eigen::Vector3f field;
  Eigen::Vector3f derivative;
};

// The rotation does not depend on the inclination, so the derivative turns into the sensor frame
// just as the field does.
SensorFrameField FieldInSensorFrame(const MagnetometerMeasurementModel& reference,
                                    const common::PoseState& pose, bool normalize) {
  Eigen::Vector3d field, derivative;
  reference.FieldAtInclination(pose.state[common::state_index::kMagInclination], normalize,
                               &field, &derivative);
  SensorFrameField f;
  f.inverse_attitude = InverseQuaternion(AttitudeOf(pose));
  f.field = RotateByQuaternion(f.inverse_attitude, field).cast<float>();
  f.derivative = RotateByQuaternion(f.inverse_attitude, derivative).cast<float>();
  return f;
}

}  // namespace

void MagnetometerSensorPoseMeasurementModel::ComputeJacobian(const common::PoseState& pose,
                                                             MeasurementJacobian* H) const {
  const SensorFrameField f =
      FieldInSensorFrame(*mag_model_, pose, mag_model_objects_->normalize_measurement);
  JacobianFromField(f.inverse_attitude, f.field, f.derivative, H);
}

void MagnetometerSensorPoseMeasurementModel::JacobianFromField(
    const Eigen::Vector4d& inverse_attitude, const Eigen::Vector3f& field,
    const Eigen::Vector3f& derivative, MeasurementJacobian* H) const {
  H->setZero();
  // For a small sensor-frame attitude error d the predicted field b changes by b x d. With b = (0,
  // 20, -40) and d = (0, 0, 0.01) that is (0.2, 0, 0).
  H->block<3, 3>(0, kAttitude) = CrossProductMatrix(field);
  H->col(kMagInclination) = derivative;
  if (mag_model_objects_->sideways_about_vertical) {
    const Eigen::Vector3f up =
        RotateByQuaternion(inverse_attitude, Eigen::Vector3d::UnitZ()).cast<float>();
    // The sideways direction is normal to the field and the vertical; a
    // vertical field has none.
    Eigen::Vector3f side = field.cross(up);
    const float n = side.norm();
    // Here n is the length of the field's horizontal part. The limit is relative, 5e-5 for a field
    // of length 50, and the inner floor keeps it above zero, so a zero field also skips the
    // division and the plain [b]x stays.
    if (n > 1e-6f * std::max(field.norm(), 1e-6f)) {
      side /= n;
      // (I - s s^T) [b]x + s s^T [b]x u u^T, written with s^T [b]x = (s x b)^T
      // and s^T [b]x u = s . (b x u) = n.
      H->block<3, 3>(0, kAttitude) -= side * side.cross(field).transpose();
      // At identity attitude with b = (0, 20, -40), side is (1, 0, 0) and the x row of [b]x is (0,
      // 40, 20). The subtraction above clears that row and this line puts back (0, 0, 20), so the
      // sideways part ignores tilt about y and keeps its response about the vertical.
      H->block<3, 3>(0, kAttitude) += (n * side) * up.transpose();
    }
  }
}

void MagnetometerSensorPoseMeasurementModel::ComputeJacobianAndInnovation(
    const common::PoseState& pose, const common::FilterMeasurement& measurement,
    MeasurementJacobian* H, Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
    Eigen::Vector3f* true_measurement) const {
  const SensorFrameField f =
      FieldInSensorFrame(*mag_model_, pose, mag_model_objects_->normalize_measurement);
  JacobianFromField(f.inverse_attitude, f.field, f.derivative, H);
  // H is complete before this check, so a caller whose innovation outputs fail it still gets the
  // Jacobian.
  if (!CheckInnovationOutputs(innovation, predicted, true_measurement)) return;
  *predicted = f.field;
  *innovation = measurement.value - f.field;
  *true_measurement = measurement.value;
}

void MagnetometerSensorPoseMeasurementModel::ComputeInnovation(
    const common::PoseState& pose, const common::FilterMeasurement& measurement,
    Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
    Eigen::Vector3f* true_measurement) const {
  ComputeMeasuredValueInnovation(*this, pose, measurement, innovation, predicted,
                                 true_measurement);
}

void MagnetometerSensorPoseHeadingOnlyMeasurementModel::PredictMeasurement(
    const common::PoseState& pose, Eigen::Vector3f* predicted) const {
  *predicted = HorizontalPart(AttitudeOf(pose), PredictField(pose));
}

void MagnetometerSensorPoseHeadingOnlyMeasurementModel::ComputeJacobian(
    const common::PoseState& pose, MeasurementJacobian* H) const {
  Eigen::Vector3f horizontal;
  PredictMeasurement(pose, &horizontal);
  JacobianFromPrediction(pose, horizontal, H);
}

void MagnetometerSensorPoseHeadingOnlyMeasurementModel::JacobianFromPrediction(
    const common::PoseState& pose, const Eigen::Vector3f& horizontal,
    MeasurementJacobian* H) const {
  // The inclination column stays zero although the predicted length depends on the inclination:
  // the innovation scales the measurement to that length, so a length error does not show in it.
  H->setZero();
  H->block<3, 3>(0, kAttitude) = CrossProductMatrix(horizontal);
  if (mag_model_objects_->heading_about_vertical) {
    // Only a rotation about the vertical moves the horizontal field within
    // the horizontal plane, where the innovation lies.
    const Eigen::Vector3f up =
        RotateByInverseQuaternion(AttitudeOf(pose), Eigen::Vector3d::UnitZ()).cast<float>();
    // At identity attitude with horizontal (0, 20, 0), [h]x holds 20 at (x, z) and -20 at (z, x);
    // the product keeps the first and drops the second, which belongs to tilt.
    H->block<3, 3>(0, kAttitude) = CrossProductMatrix(horizontal) * (up * up.transpose());
  }
}

void MagnetometerSensorPoseHeadingOnlyMeasurementModel::ComputeInnovation(
    const common::PoseState& pose, const common::FilterMeasurement& measurement,
    Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
    Eigen::Vector3f* true_measurement) const {
  if (!CheckInnovationOutputs(innovation, predicted, true_measurement)) return;
  PredictMeasurement(pose, predicted);
  InnovationFromPrediction(pose, measurement, *predicted, innovation, true_measurement);
}

void MagnetometerSensorPoseHeadingOnlyMeasurementModel::InnovationFromPrediction(
    const common::PoseState& pose, const common::FilterMeasurement& measurement,
    const Eigen::Vector3f& predicted, Eigen::Vector3f* innovation,
    Eigen::Vector3f* true_measurement) const {
  Eigen::Vector3f measured = HorizontalPart(AttitudeOf(pose), measurement.value);
  // A predicted (0, 20, 0) and a measured (3, 4, 0) give a factor of 4, a scaled (12, 16, 0) and
  // an innovation of (12, -4, 0). The floor avoids dividing by zero: when the measured horizontal
  // part is zero, the innovation is minus the prediction.
  measured *= predicted.norm() / std::max(measured.norm(), kMinHorizontalNorm);
  *true_measurement = measured;
  *innovation = measured - predicted;
}

void MagnetometerSensorPoseHeadingOnlyMeasurementModel::ComputeJacobianAndInnovation(
    const common::PoseState& pose, const common::FilterMeasurement& measurement,
    MeasurementJacobian* H, Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
    Eigen::Vector3f* true_measurement) const {
  // Unlike in ComputeInnovation, a failed check still leaves work to do: H is filled from a local
  // prediction, without touching the other outputs.
  if (!CheckInnovationOutputs(innovation, predicted, true_measurement)) {
    ComputeJacobian(pose, H);
    return;
  }
  PredictMeasurement(pose, predicted);
  JacobianFromPrediction(pose, *predicted, H);
  InnovationFromPrediction(pose, measurement, *predicted, innovation, true_measurement);
}

}  // namespace measurements
}  // namespace motion
