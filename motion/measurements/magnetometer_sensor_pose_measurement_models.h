// The two magnetometer measurement models: the full three-axis field, and
// its horizontal part only (heading without inclination).
#ifndef MOTION_MEASUREMENTS_MAGNETOMETER_SENSOR_POSE_MEASUREMENT_MODELS_H_
#define MOTION_MEASUREMENTS_MAGNETOMETER_SENSOR_POSE_MEASUREMENT_MODELS_H_

#include <memory>

#include "motion/measurements/magnetometer_measurement_model.h"
#include "motion/measurements/magnetometer_model_interface.h"

namespace motion {
namespace measurements {

// What both models share: the reference field (not owned, must outlive the
// model), the owned objects, the NIS and the sensor type.
class MagnetometerSensorPoseModelBase : public MagnetometerModelInterface {
 public:
  void ComputeNis(const common::PoseState& pose, const Eigen::Vector3f& innovation,
                  const NisFactor& factor, double* nis) const override;
  common::SensorType GetSensorType() const override { return common::kSensorTypeMagnetometer; }
  MagnetometerModelObjects* GetMutableObjects() override { return mag_model_objects_.get(); }
  const MagnetometerModelObjects& GetObjects() const override { return *mag_model_objects_; }

 protected:
  // Both pointers are checked ("mag_model != nullptr",
  // "mag_model_objects != nullptr").
  MagnetometerSensorPoseModelBase(const MagnetometerMeasurementModel* mag_model,
                                  std::unique_ptr<MagnetometerModelObjects> mag_model_objects);

  // The reference field in the sensor frame at the pose's attitude and
  // inclination state.
  Eigen::Vector3f PredictField(const common::PoseState& pose) const;

  const MagnetometerMeasurementModel* mag_model_;
  std::unique_ptr<MagnetometerModelObjects> mag_model_objects_;
};

class MagnetometerSensorPoseMeasurementModel : public MagnetometerSensorPoseModelBase {
 public:
  MagnetometerSensorPoseMeasurementModel(
      const MagnetometerMeasurementModel* mag_model,
      std::unique_ptr<MagnetometerModelObjects> mag_model_objects)
      : MagnetometerSensorPoseModelBase(mag_model, std::move(mag_model_objects)) {}

  void PredictMeasurement(const common::PoseState& pose,
                          Eigen::Vector3f* predicted) const override;
  // [b]x on the attitude error; the field's derivative on the inclination.
  void ComputeJacobian(const common::PoseState& pose, MeasurementJacobian* H) const override;
  uint32_t JacobianColumns() const override {
    return ErrorStateBits(common::error_index::kAttitude, 3) |
           ErrorStateBits(common::error_index::kMagInclination);
  }
  void ComputeInnovation(const common::PoseState& pose,
                         const common::FilterMeasurement& measurement,
                         Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                         Eigen::Vector3f* true_measurement) const override;
  // The field and its derivative rotated into the sensor frame once for
  // both.
  void ComputeJacobianAndInnovation(const common::PoseState& pose,
                                    const common::FilterMeasurement& measurement,
                                    MeasurementJacobian* H, Eigen::Vector3f* innovation,
                                    Eigen::Vector3f* predicted,
                                    Eigen::Vector3f* true_measurement) const override;
  const char* GetName() const override { return "mag_model"; }
  MeasurementModelKind GetKind() const override { return MeasurementModelKind::kMagnetometerField; }

 private:
  // The Jacobian for the predicted field `field` and its inclination
  // derivative `derivative`, both rotated into the sensor frame by
  // `inverse_attitude`.
  void JacobianFromField(const Eigen::Vector4d& inverse_attitude, const Eigen::Vector3f& field,
                         const Eigen::Vector3f& derivative, MeasurementJacobian* H) const;
};

// The horizontal part of a sensor-frame vector is the part that is
// horizontal in the world frame. The measured horizontal field is scaled to
// the predicted length, so only its direction corrects the state.
class MagnetometerSensorPoseHeadingOnlyMeasurementModel : public MagnetometerSensorPoseModelBase {
 public:
  static constexpr float kMinHorizontalNorm = 0.001f;

  MagnetometerSensorPoseHeadingOnlyMeasurementModel(
      const MagnetometerMeasurementModel* mag_model,
      std::unique_ptr<MagnetometerModelObjects> mag_model_objects)
      : MagnetometerSensorPoseModelBase(mag_model, std::move(mag_model_objects)) {}

  void PredictMeasurement(const common::PoseState& pose,
                          Eigen::Vector3f* predicted) const override;
  // [h]x on the attitude error; nothing on the inclination.
  void ComputeJacobian(const common::PoseState& pose, MeasurementJacobian* H) const override;
  uint32_t JacobianColumns() const override {
    return ErrorStateBits(common::error_index::kAttitude, 3);
  }
  void ComputeInnovation(const common::PoseState& pose,
                         const common::FilterMeasurement& measurement,
                         Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                         Eigen::Vector3f* true_measurement) const override;
  void ComputeJacobianAndInnovation(const common::PoseState& pose,
                                    const common::FilterMeasurement& measurement,
                                    MeasurementJacobian* H, Eigen::Vector3f* innovation,
                                    Eigen::Vector3f* predicted,
                                    Eigen::Vector3f* true_measurement) const override;
  const char* GetName() const override { return "mag_heading_model"; }
  MeasurementModelKind GetKind() const override {
    return MeasurementModelKind::kMagnetometerHeading;
  }

 private:
  // The Jacobian for the predicted horizontal field `horizontal`.
  void JacobianFromPrediction(const common::PoseState& pose, const Eigen::Vector3f& horizontal,
                              MeasurementJacobian* H) const;
  // The innovation for the predicted horizontal field `predicted`.
  void InnovationFromPrediction(const common::PoseState& pose,
                                const common::FilterMeasurement& measurement,
                                const Eigen::Vector3f& predicted, Eigen::Vector3f* innovation,
                                Eigen::Vector3f* true_measurement) const;
};

// Part of sensor-frame vector v that is horizontal in the world frame for
// attitude q (x, y, z, w).
Eigen::Vector3f HorizontalPart(const Eigen::Vector4d& attitude, const Eigen::Vector3f& v);

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_MAGNETOMETER_SENSOR_POSE_MEASUREMENT_MODELS_H_
