// Sink for what happens inside the estimator: first samples, calibrations,
// re-initialisations, saturations, time gaps and sample statistics.
//
// All calls come from the one thread that runs the estimation. The logger is
// not owned by its callers and must outlive them.
#ifndef MOTION_ESTIMATOR_HEALTH_ESTIMATOR_HEALTH_LOGGER_INTERFACE_H_
#define MOTION_ESTIMATOR_HEALTH_ESTIMATOR_HEALTH_LOGGER_INTERFACE_H_

#include <cstdint>
#include <string>

#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace estimator {
namespace health {

class EstimatorHealthLoggerInterface {
 public:
  virtual ~EstimatorHealthLoggerInterface() = default;

  // The filter has initialised with this field norm (uT), inclination (rad)
  // and heading uncertainty (rad).
  virtual void LogFilterInitialization(float field_norm_ut, float inclination_rad,
                                       float heading_uncertainty_rad) = 0;

  // Time of the first IMU sample the filter received.
  virtual void LogFirstImuTimestamp(int64_t timestamp_ns) = 0;

  // A sample after calibration (calibration state 2).
  virtual void LogCalibratedSample(const common::Sensor3Axis& sample) = 0;

  // A sample as it arrived (calibration state 1).
  virtual void LogRawSample(const common::Sensor3Axis& sample) = 0;

  // The filter's pose after an accelerometer update.
  virtual void LogPoseState(const common::PoseState& pose) = 0;

  // A free value gathered into the value statistics.
  virtual void LogValue(float value) = 0;

  // A measurement update of this sensor whose verifier turned invalid.
  virtual void LogInvalidMeasurementUpdate(common::SensorType sensor_type) = 0;

  // Ratio of invalid magnetometer-model updates over the convergence window.
  virtual void LogMagInvalidModelRatio(float ratio) = 0;

  // A calibration update and whether it was a significant change.
  virtual void LogCalibration(const common::ThreeAxisCalibrationData& calibration,
                              bool significant) = 0;

  // A filter re-initialisation has been triggered.
  virtual void LogReinitializationTriggered() = 0;

  // A time gap in the sample stream.
  virtual void LogTimeGap(float time_gap) = 0;

  // The estimated gyroscope sampling rate.
  virtual void LogGyroSampleRate(float rate_hz) = 0;

  // A free text message.
  virtual void LogText(const std::string& text) = 0;

  // The gyroscope saturated.
  virtual void LogGyroSaturation() = 0;

  // The filter is being destroyed.
  virtual void LogFilterDestruction() = 0;
};

}  // namespace health
}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_HEALTH_ESTIMATOR_HEALTH_LOGGER_INTERFACE_H_
