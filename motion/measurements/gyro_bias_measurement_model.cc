/*
 * Packages a gyroscope calibration's bias as a filter measurement that carries its own model.
 */
#include "motion/measurements/gyro_bias_measurement_model.h"

#include "motion/common/logging.h"

namespace motion {
namespace measurements {

PendingMeasurementUpdate GyroBiasMeasurementModel::CreateMeasurement(
    const common::ThreeAxisCalibrationData& calibration, int64_t timestamp_ns) const {
  // Logs only; the mismatched calibration's bias is still used below.
  if (calibration.sensor_type() != common::kSensorTypeGyroscope) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "gyroscope bias measurement from a calibration of sensor type "
                  << calibration.sensor_type();
  }
  PendingMeasurementUpdate update;
  // Equal, uncorrelated variance on each axis: a stddev of 0.1 gives 0.01 on the diagonal.
  update.measurement.covariance =
      Eigen::Matrix3f::Identity() * (bias_stddev_rps_ * bias_stddev_rps_);
  update.measurement.SetValue(calibration.bias());
  update.measurement.timestamp_ns = timestamp_ns;
  // Refers to this object, which must therefore outlive the use of the update.
  update.model = this;
  return update;
}

}  // namespace measurements
}  // namespace motion
