// The platform-independent core of one estimator instance: gates samples by
// type, feeds the online estimator and publishes every new filter state.
#ifndef MOTION_API_INTERNAL_SESSION_IMPL_H_
#define MOTION_API_INTERNAL_SESSION_IMPL_H_

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <string>

#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"
#include "motion/common/pose_state_manager.h"
#include "motion/debug/sensor_logger.h"
#include "motion/estimator/online_estimator_interface.h"
#include "motion/measurements/measurement_delay_buffer/measurement_delay_buffer.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {
namespace health {
class EstimatorHealthLoggerInterface;
}  // namespace health
}  // namespace estimator

namespace api {
namespace internal {

class SessionImpl {
 public:
  // Without `online_estimator` the default estimator is built from
  // `configuration` with the given health logger (which may be null).
  SessionImpl(const proto::InertialEstimatorConfiguration& configuration,
              estimator::health::EstimatorHealthLoggerInterface* health_logger,
              std::unique_ptr<estimator::OnlineEstimatorInterface> online_estimator);
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  bool Add3AxisMeasurement(const common::ThreeAxisSample& sample);
  bool Add3AxisBias(const common::ThreeAxisSample& sample);
  bool ConfigureMetadata(const estimator::InertialTraceMetadataProto& metadata);
  void RegisterFilterReInitCallback(common::FilterReInitCallback callback);
  void RegisterPoseRateCallback(common::PoseRateCallback callback);
  // The callback is handed the estimator's own latest state, not a copy: it
  // is valid until the callback returns, and a callback that feeds this
  // session again must first copy what it keeps.
  void RegisterPoseCallback(common::PoseCallback callback);
  // Every new pose's published part (the same values the state handed to
  // the pose callback holds), which the estimator forms without the error
  // state and covariance factor when nothing takes the whole state. As with
  // the pose callback, what it is handed is valid until it returns, and a
  // callback that feeds this session again must first copy what it keeps.
  void RegisterPublishedPoseCallback(common::PublishedPoseCallback callback);
  void RegisterCalibrationCallback(common::CalibrationCallback callback);
  bool SetPlatformCalibration(const common::ThreeAxisCalibrationData& calibration);
  void StartSensorLogging() { SetSensorLogging(true); }
  void StopSensorLogging() { SetSensorLogging(false); }
  bool WriteSensorLogToFile(const std::string& path);

  const common::PoseStateManager* pose_state_manager() const { return pose_state_manager_.get(); }
  // How many samples the estimator discarded so far (Add3AxisMeasurement
  // returns true for them, as it does for every sample of a taken type): a
  // caller that compares the count around a call learns whether its sample
  // was discarded. Samples held in the delay buffer count when released.
  uint64_t discarded_samples() const { return online_estimator_->discarded_samples(); }
  bool has_measurement_delay_buffer() const { return measurement_delay_buffer_ != nullptr; }

 private:
  inline void ProcessSample(const common::Sensor3Axis& sample);
  // Add3AxisMeasurement's work, with the sensor log and the delay buffer
  // left out when kLogOrDelay is false.
  template <bool kLogOrDelay>
  inline bool AddSample(const common::ThreeAxisSample& sample);
  [[gnu::noinline]] bool AddWithLogOrDelay(const common::ThreeAxisSample& sample);
  void SetSensorLogging(bool enabled) {
    sensor_logging_enabled_ = enabled;
    log_or_delay_ = sensor_logging_enabled_ || measurement_delay_buffer_;
  }
  // The parts of Add3AxisMeasurement off its usual path.
  [[gnu::cold, gnu::noinline]] static void LogUnsupportedType(common::SensorType type);
  [[gnu::noinline]] bool AddToDelayBuffer(const common::Sensor3Axis& sample);
  [[gnu::noinline]] void LogSample(const common::ThreeAxisSample& sample);
  // Hands the new pose to the pose buffer and the callbacks.
  [[gnu::noinline]] void PublishPose();
  void UpdatePoseTaken() {
    pose_taken_ = pose_state_manager_ || pose_callback_ || published_pose_callback_;
  }

  std::unique_ptr<estimator::OnlineEstimatorInterface> online_estimator_;
  std::unique_ptr<common::PoseStateManager> pose_state_manager_;
  Eigen::Vector3f last_mag_bias_ = Eigen::Vector3f::Zero();
  Eigen::Vector3f last_gyro_bias_ = Eigen::Vector3f::Zero();
  common::PoseCallback pose_callback_;
  common::PublishedPoseCallback published_pose_callback_;
  // The pose buffer or one of the callbacks takes each new pose.
  bool pose_taken_ = false;
  // What the published pose callback is handed when nothing takes the whole
  // state.
  common::PublishedPose published_pose_;
  std::unique_ptr<measurements::MeasurementDelayBuffer> measurement_delay_buffer_;
  debug::SensorLogger sensor_logger_;
  bool sensor_logging_enabled_ = false;
  // Either the sensor log or the delay buffer takes samples: one test for
  // both on the usual path.
  bool log_or_delay_ = false;
};

// In the header, so that a caller takes the per-sample path in.
inline void SessionImpl::ProcessSample(const common::Sensor3Axis& sample) {
  if (online_estimator_->Set3AxisMeasurement(sample) && pose_taken_) PublishPose();
}

template <bool kLogOrDelay>
inline bool SessionImpl::AddSample(const common::ThreeAxisSample& sample) {
  if (kLogOrDelay && sensor_logging_enabled_) LogSample(sample);

  const common::SensorType type = sample.sensor_type;
  // One test for the accepted types: the accelerometer, gyroscope,
  // magnetometer and velocity.
  constexpr uint32_t kAccepted = 1u << common::kSensorTypeAccelerometer |
                                 1u << common::kSensorTypeGyroscope |
                                 1u << common::kSensorTypeMagnetometer |
                                 1u << common::kSensorTypeVelocity;
  if (static_cast<uint32_t>(type) >= 32u || ((kAccepted >> type) & 1u) == 0) {
    LogUnsupportedType(type);
    return false;
  }

  const common::Sensor3Axis s{type,
                              Eigen::Vector3f(sample.values[0], sample.values[1], sample.values[2]),
                              sample.timestamp_ns, common::kCalibrationStateRaw};
  if (kLogOrDelay && type != common::kSensorTypeVelocity && measurement_delay_buffer_) {
    return AddToDelayBuffer(s);
  }
  ProcessSample(s);
  return true;
}

inline bool SessionImpl::Add3AxisMeasurement(const common::ThreeAxisSample& sample) {
  if (log_or_delay_) return AddWithLogOrDelay(sample);
  return AddSample<false>(sample);
}

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_SESSION_IMPL_H_
