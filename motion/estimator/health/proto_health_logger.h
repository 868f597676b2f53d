// Health logger that turns every report into a DebugEvent message and
// hands it to a callback, and gathers sample statistics between filter
// initialisations.
#ifndef MOTION_ESTIMATOR_HEALTH_PROTO_HEALTH_LOGGER_H_
#define MOTION_ESTIMATOR_HEALTH_PROTO_HEALTH_LOGGER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/proto/debug_log.h"

namespace motion {
namespace estimator {
namespace health {

using DebugEventCallback = std::function<void(const proto::DebugEvent&)>;

// Bins of the norm and interval histograms.
constexpr int kHistogramBins = 20;
// Upper ends of the norm histograms: uT, m/s^2 (4 g) and rad/s (2000 deg/s).
constexpr float kMagnetometerNormRange = 500.f;
constexpr float kAccelerometerNormRange = 39.24f;
constexpr float kGyroscopeNormRange = 34.906586f;
// Range of the interval histograms, 5 ms per bin with bin 10 starting at 0.
constexpr float kIntervalHistogramMinNs = -5e7f;
constexpr float kIntervalHistogramMaxNs = 5e7f;

class ProtoHealthLogger : public EstimatorHealthLoggerInterface {
 public:
  // `debug_logger_callback` receives every event and must not be empty.
  // With `include_payloads` false events are sent with their header only.
  ProtoHealthLogger(DebugEventCallback debug_logger_callback, bool include_payloads);
  ~ProtoHealthLogger() override = default;

  // Sends the statistics gathered so far (and resets them), then the
  // initialisation event.
  void LogFilterInitialization(float field_norm_ut, float inclination_rad,
                               float heading_uncertainty_rad) override;
  void LogFirstImuTimestamp(int64_t timestamp_ns) override;
  void LogCalibratedSample(const common::Sensor3Axis& sample) override;
  void LogRawSample(const common::Sensor3Axis& sample) override;
  void LogPoseState(const common::PoseState& pose) override;
  void LogValue(float value) override;
  void LogInvalidMeasurementUpdate(common::SensorType sensor_type) override;
  void LogMagInvalidModelRatio(float ratio) override;
  // A gyroscope calibration only enters the statistics; magnetometer and
  // accelerometer calibrations are sent as events.
  void LogCalibration(const common::ThreeAxisCalibrationData& calibration,
                      bool significant) override;
  void LogReinitializationTriggered() override;
  void LogTimeGap(float time_gap) override;
  void LogGyroSampleRate(float rate_hz) override;
  // Texts longer than the event holds are cut to their first 255 bytes.
  void LogText(const std::string& text) override;
  void LogGyroSaturation() override;
  // Sends the statistics gathered so far without resetting them.
  void LogFilterDestruction() override;

  const proto::SensorStatisticsSummary& statistics() const { return statistics_; }
  int64_t latest_timestamp_ns() const { return latest_timestamp_ns_; }
  int64_t total_gyro_interval_ns() const { return total_gyro_interval_ns_; }

 private:
  // Index into the per-sensor arrays for types 1-3, or -1.
  static int SensorIndex(common::SensorType type);
  proto::SensorStatistics* StatisticsFor(common::SensorType type);

  void ResetStatistics();
  void SendStatistics(uint32_t event_type);
  // Sends an event with no payload.
  void SendHeaderOnly(uint32_t event_type);
  // Stamps the header on `event`, drops its payload if payloads are off,
  // and hands it to the callback.
  void Send(uint32_t event_type, proto::DebugEvent* event);

  DebugEventCallback debug_logger_callback_;
  const bool include_payloads_;
  int64_t latest_timestamp_ns_ = -1;
  // Previous raw sample time of the accelerometer, gyroscope, magnetometer.
  int64_t previous_raw_timestamp_ns_[3] = {-1, -1, -1};
  int64_t total_gyro_interval_ns_ = 0;
  proto::SensorStatisticsSummary statistics_;
};

}  // namespace health
}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_HEALTH_PROTO_HEALTH_LOGGER_H_
