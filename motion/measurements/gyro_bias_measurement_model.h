// Gyroscope-bias measurements taken from gyroscope calibrations.
#ifndef MOTION_MEASUREMENTS_GYRO_BIAS_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_GYRO_BIAS_MEASUREMENT_MODEL_H_

#include <cstdint>

#include "motion/common/calibration_data.h"
#include "motion/measurements/pending_measurement_update.h"
#include "motion/measurements/state_block_measurement_model.h"

namespace motion {
namespace measurements {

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

#endif  // MOTION_MEASUREMENTS_GYRO_BIAS_MEASUREMENT_MODEL_H_
