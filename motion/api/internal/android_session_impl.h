// The session object the JNI layer drives: owns the platform sensor
// provider, the platform calibration state, the health logger with its
// debug-event buffer and, while one exists, the session core.
//
// Threads. Estimation runs on one delivering thread at a time: the thread
// whose looper the provider uses, the provider's worker, or a caller that
// pushes samples. The session core takes no lock, so this class serialises
// every use of it with a delivery lock held across each provider batch and
// each pushed call (application callbacks run under it, and must not call
// back into the session). Start, stop, callback registration, IsSupported
// and session creation are serialised by a second, outer lock. Stop
// returns only after the provider has stopped delivering.
#ifndef MOTION_API_INTERNAL_ANDROID_SESSION_IMPL_H_
#define MOTION_API_INTERNAL_ANDROID_SESSION_IMPL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "motion/api/internal/platform_calibration_state.h"
#include "motion/api/internal/sensor_data_provider_interface.h"
#include "motion/api/internal/session_impl.h"
#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"
#include "motion/estimator/health/debug_event_buffer.h"
#include "motion/estimator/health/proto_health_logger.h"
#include "motion/estimator/online_estimator_interface.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace api {
namespace internal {

class AndroidSessionImpl {
 public:
  // `provider` may be null (no platform input: only pushed samples).
  AndroidSessionImpl(std::unique_ptr<SensorDataProviderInterface> provider,
                     const proto::InertialEstimatorConfiguration& configuration);
  ~AndroidSessionImpl();
  AndroidSessionImpl(const AndroidSessionImpl&) = delete;
  AndroidSessionImpl& operator=(const AndroidSessionImpl&) = delete;

  // Creates a new session core from the configuration and hands it the
  // stored callbacks.
  void InitSession();
  // Installs `session` (not null) as the session core, as InitSession does
  // with one it builds.
  void InitSessionWithSessionImpl(std::unique_ptr<SessionImpl> session);

  // With `use_own_thread` the provider delivers on a worker thread;
  // otherwise on the looper of the calling thread, which must poll it.
  bool Start(bool use_own_thread);
  bool Stop();
  bool IsSupported();

  bool ConfigureMetadata(const estimator::InertialTraceMetadataProto& metadata);
  bool Add3AxisMeasurement(const common::ThreeAxisSample& sample);
  // A magnetometer bias goes to the platform calibration state; any other
  // to the session core.
  bool Add3AxisBias(const common::ThreeAxisSample& sample);

  // Refused (false) once started; the stored callbacks reach the next
  // session core that InitSession or Start creates.
  bool RegisterFilterReInitCallback(common::FilterReInitCallback callback);
  bool RegisterPoseRateCallback(common::PoseRateCallback callback);
  bool RegisterPoseCallback(common::PoseCallback callback);
  // Only the published part of each pose: the session core then forms the
  // whole state only for a whole-state callback.
  bool RegisterPublishedPoseCallback(common::PublishedPoseCallback callback);
  bool RegisterCalibrationCallback(common::CalibrationCallback callback);

  // The stored debug events as one DebugLog message; empty without health
  // logging.
  void GetDebugLog(std::vector<uint8_t>* out);

  void StartSensorLogging();
  void StopSensorLogging();
  bool WriteSensorLogToFile(const std::string& path);

  bool started() const;
  bool has_session() const;

 private:
  // Everything below runs with delivery_mutex_ held.
  void OnEventsReady();
  bool AddMeasurementLocked(const common::ThreeAxisSample& sample);
  bool AddBiasLocked(const common::ThreeAxisSample& sample);
  void InstallSessionLocked(std::unique_ptr<SessionImpl> session);
  // After a failed start and on stop.
  void CleanUpLocked();

  std::vector<int32_t> required_sensor_types_;
  std::vector<int32_t> fallback_sensor_types_;
  std::vector<int32_t> sampling_periods_us_;
  std::unique_ptr<SessionImpl> session_;
  std::unique_ptr<SensorDataProviderInterface> sensor_data_provider_;
  proto::InertialEstimatorConfiguration configuration_;
  common::FilterReInitCallback filter_reinit_callback_;
  common::PoseRateCallback pose_rate_callback_;
  common::PoseCallback pose_callback_;
  common::PublishedPoseCallback published_pose_callback_;
  common::CalibrationCallback calibration_callback_;
  std::unique_ptr<PlatformCalibrationState> platform_calibration_state_;
  bool started_ = false;
  std::vector<common::ThreeAxisSample> sample_batch_;
  std::unique_ptr<estimator::health::ProtoHealthLogger> health_logger_;
  std::unique_ptr<estimator::health::DebugEventBuffer> debug_event_buffer_;

  // Outer lock: start, stop, registration, session creation, IsSupported.
  mutable std::mutex lifecycle_mutex_;
  // Inner lock: every use of session_, the platform calibration state and
  // the sample batch.
  mutable std::mutex delivery_mutex_;
};

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_ANDROID_SESSION_IMPL_H_
