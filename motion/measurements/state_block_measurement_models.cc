/*
 * Implements direct observation of a three-element state block, and packages a gyroscope
 * calibration's bias as a measurement of such a block. The record carries the model that predicts
 * it, so value and prediction refer to the same quantity.
 */
#include "motion/measurements/state_block_measurement_models.h"

#include "motion/common/logging.h"

namespace motion {
namespace measurements {

void StateBlockMeasurementModel::PredictMeasurement(const common::PoseState& pose,
                                                    Eigen::Vector3f* predicted) const {
  *predicted = pose.state.segment<3>(state_offset_).cast<float>();
}

void StateBlockMeasurementModel::ComputeJacobian(const common::PoseState& /*pose*/,
                                                 MeasurementJacobian* H) const {
  H->setZero();
  H->block<3, 3>(0, error_offset_).setIdentity();
}

PendingMeasurementUpdate GyroBiasMeasurementModel::CreateMeasurement(
    const common::ThreeAxisCalibrationData& calibration, int64_t timestamp_ns) const {
  if (calibration.sensor_type() != common::kSensorTypeGyroscope) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "gyroscope bias measurement from a calibration of sensor type "
                  << calibration.sensor_type();
  }
  PendingMeasurementUpdate update;
  // The deviation is squared per axis with no cross terms: 0.01 gives 0.0001 on the diagonal.
  update.measurement.covariance =
      Eigen::Matrix3f::Identity() * (bias_stddev_rps_ * bias_stddev_rps_);
  update.measurement.SetValue(calibration.bias());
  update.measurement.timestamp_ns = timestamp_ns;
  // The record only borrows this model, which must therefore outlive it.
  update.model = this;
  return update;
}

}  // namespace measurements
}  // namespace motion
