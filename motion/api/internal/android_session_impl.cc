/*
 * Runs one estimation session by feeding sensor batches and pushed samples into a session core
 * that may be created, replaced and dropped while this object lives on. Callbacks are stored here
 * first and copied into a core only when it is installed, so they must be registered before
 * InitSession or Start creates it. A sample travels from OnEventsReady or a public Add call
 * through the Locked helpers to the core, with magnetometer biases branching off to the platform
 * calibration state. That state returns its result to whichever core is current. Where both locks
 * are needed, the lifecycle lock is taken before the delivery lock.
 */
#include "motion/api/internal/android_session_impl.h"

#include <utility>

#include "motion/api/internal/ndk_sensor_type_helper.h"
#include "motion/common/logging.h"

namespace motion {
namespace api {
namespace internal {
namespace {

// Room for a few hundred milliseconds of events, so that the batch does
// not grow while estimating.
constexpr size_t kSampleBatchReserve = 256;

}  // namespace

// The three lists run in parallel: index i names a required type, its fallback and its period in
// microseconds. Index 1, for example, is the magnetometer at 20000 us, or 50 Hz, while the other
// two run at 10000 us, or 100 Hz. Keep order and length the same when editing one.
AndroidSessionImpl::AndroidSessionImpl(std::unique_ptr<SensorDataProviderInterface> provider,
                                       const proto::InertialEstimatorConfiguration& configuration)
    : required_sensor_types_{kNdkAccelerometer, kNdkMagneticFieldUncalibrated,
                             kNdkGyroscopeUncalibrated},
      fallback_sensor_types_{kNdkAccelerometer, kNdkMagneticField, kNdkGyroscope},
      sampling_periods_us_{10000, 20000, 10000},
      sensor_data_provider_(std::move(provider)),
      configuration_(configuration) {
  sample_batch_.reserve(kSampleBatchReserve);
  const proto::SessionConfiguration& session_config = configuration_.session_configuration;
  // The lambda looks up session_ at call time instead of capturing a core, because this state is
  // built once, before a core exists, and outlives each core that Stop drops.
  platform_calibration_state_ = std::make_unique<PlatformCalibrationState>(
      session_config, [this](const common::ThreeAxisCalibrationData& calibration) {
        if (session_) {
          session_->SetPlatformCalibration(calibration);
        } else {
          KM_LOG(ERROR) << "session_ is null";
        }
      });

  const proto::HealthLoggingConfiguration& health = session_config.health_logging;
  // Leaving here keeps health_logger_ and debug_event_buffer_ null, so cores are built with a null
  // logger and GetDebugLog yields an empty result.
  if (!health.enable_health_logging) return;
  if (health.debug_log_buffer_size >= 1) {
    KM_LOG(INFO) << "Creating debug log buffer of size=" << health.debug_log_buffer_size;
    debug_event_buffer_ = std::make_unique<estimator::health::DebugEventBuffer>(
        static_cast<size_t>(health.debug_log_buffer_size));
  }
  // With health logging on but a buffer size below 1, the logger still exists and its events are
  // dropped by the null test.
  health_logger_ = std::make_unique<estimator::health::ProtoHealthLogger>(
      [this](const proto::DebugEvent& event) {
        if (debug_event_buffer_) debug_event_buffer_->Add(event);
      },
      true);
}

AndroidSessionImpl::~AndroidSessionImpl() {
  // The flag is copied in its own scope because Stop takes the same non-recursive mutex; calling
  // it with the lock held would deadlock.
  bool started;
  {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    started = started_;
  }
  if (started) Stop();
  // The session core reports its destruction to the health logger, so it
  // goes first; the provider calls back into this object until it is gone.
  {
    std::lock_guard<std::mutex> lock(delivery_mutex_);
    session_.reset();
  }
  sensor_data_provider_.reset();
}

// Does not look at started_: during a running session this swaps the core while the provider keeps
// delivering, and the next batch goes to the new one.
void AndroidSessionImpl::InitSession() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  InstallSessionLocked(std::make_unique<SessionImpl>(configuration_, health_logger_.get(), nullptr));
}

void AndroidSessionImpl::InitSessionWithSessionImpl(std::unique_ptr<SessionImpl> session) {
  if (!session) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  InstallSessionLocked(std::move(session));
}

// Called with lifecycle_mutex_ held.
void AndroidSessionImpl::InstallSessionLocked(std::unique_ptr<SessionImpl> session) {
  // Takes the delivery lock itself, so callers must hold only the lifecycle lock. Holding it until
  // the last registration means no sample can reach a core that has just part of its callbacks.
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  session_ = std::move(session);
  if (filter_reinit_callback_) session_->RegisterFilterReInitCallback(filter_reinit_callback_);
  if (pose_rate_callback_) session_->RegisterPoseRateCallback(pose_rate_callback_);
  if (pose_callback_) session_->RegisterPoseCallback(pose_callback_);
  if (published_pose_callback_) session_->RegisterPublishedPoseCallback(published_pose_callback_);
  // Copied by value, so this core keeps the callback it was installed with even if another is
  // registered before Start. The wrapper is registered even when the application gave none, since
  // the platform calibration state needs the core's updates too.
  common::CalibrationCallback application = calibration_callback_;
  session_->RegisterCalibrationCallback(
      [this, application](const common::ThreeAxisCalibrationData& calibration) {
        platform_calibration_state_->OnInternalCalibrationUpdate(calibration);
        if (application) {
          const common::ThreeAxisCalibrationData copy = calibration;
          application(copy);
        }
      });
}

bool AndroidSessionImpl::Start(bool use_own_thread) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (started_) {
    KM_LOG(ERROR) << "Session start failed. Session is already started.";
    return false;
  }
  // The lock is released before InstallSessionLocked, which takes it again. The answer stays valid
  // in between because installing or cleaning up a core also needs the lifecycle lock held here. A
  // core from an earlier InitSession is kept.
  bool have_session;
  {
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    have_session = session_ != nullptr;
  }
  if (!have_session) {
    InstallSessionLocked(
        std::make_unique<SessionImpl>(configuration_, health_logger_.get(), nullptr));
  }
  // Without a provider there is nothing to register or start; the session counts as started and
  // lives on pushed samples.
  if (!sensor_data_provider_) {
    started_ = true;
    return true;
  }

  std::vector<int32_t> chosen;
  if (!sensor_data_provider_->GetSupportedSensors(required_sensor_types_, fallback_sensor_types_,
                                                  &chosen)) {
    KM_LOG(ERROR) << "Session start failed. " << "Required sensors are not supported. ";
    // A failed start also drops a core that InitSession had installed. started_ stays false and
    // the stored callbacks remain, so a later Start builds a new core with them.
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    CleanUpLocked();
    return false;
  }
  // chosen is matched to the required types by index and must not be longer than that list. If
  // only the magnetometer falls back, only i = 1 logs a warning.
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i] != required_sensor_types_[i]) {
      KM_LOG(WARNING) << "Using the fallback sensor " << NdkSensorTypeName(chosen[i]) << " for "
                      << NdkSensorTypeName(required_sensor_types_[i]) << ".";
    }
  }
  if (!sensor_data_provider_->RegisterSensors([this] { OnEventsReady(); }, chosen,
                                              sampling_periods_us_)) {
    KM_LOG(ERROR) << "Session start failed. Error when registering sensor callback to "
                     "sensor_data_provider.";
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    CleanUpLocked();
    return false;
  }
  // The delivery lock is not held here, so a worker whose first batch arrives before this call
  // returns can go ahead in OnEventsReady.
  const bool provider_started = use_own_thread ? sensor_data_provider_->StartWithMultiThread()
                                               : sensor_data_provider_->Start();
  if (!provider_started) {
    KM_LOG(ERROR) << "Session start failed. Error when starting sensor_data_provider.";
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    CleanUpLocked();
    return false;
  }
  started_ = true;
  return true;
}

// Holding the lifecycle lock while the provider stops does not block a last batch, because
// OnEventsReady takes only the delivery lock. Keep it that way, or Stop could wait forever.
bool AndroidSessionImpl::Stop() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!started_) {
    KM_LOG(ERROR) << "Called Stop() before session has started.";
    return false;
  }
  // Not under the delivery lock: the provider's last batch may still be
  // running and needs it.
  if (sensor_data_provider_) sensor_data_provider_->Stop();
  {
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    CleanUpLocked();
  }
  started_ = false;
  return true;
}

// Drops only the core; the calibration state, debug buffer and callbacks stay for the next start.
// The caller holds both locks.
void AndroidSessionImpl::CleanUpLocked() {
  platform_calibration_state_->RequestNotification();
  session_.reset();
}

bool AndroidSessionImpl::IsSupported() {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  if (!sensor_data_provider_) {
    KM_LOG(INFO) << "Default device support to true due to sensor_data_provider_ is null. This "
                    "is normal when running Keelmark on non-Android devices or Android emulator.";
    return true;
  }
  // The choice is discarded: Start asks again and registers from its own answer.
  std::vector<int32_t> chosen;
  return sensor_data_provider_->GetSupportedSensors(required_sensor_types_,
                                                    fallback_sensor_types_, &chosen);
}

// The metadata goes straight to the current core and is not stored here, so it must be given again
// after Stop or another InitSession. It is accepted as soon as a core exists, even before Start.
bool AndroidSessionImpl::ConfigureMetadata(const estimator::InertialTraceMetadataProto& metadata) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  if (!session_) {
    KM_LOG(ERROR) << "ConfigureMetadata() called before Start()";
    return false;
  }
  session_->ConfigureMetadata(metadata);
  return true;
}

bool AndroidSessionImpl::Add3AxisMeasurement(const common::ThreeAxisSample& sample) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  return AddMeasurementLocked(sample);
}

bool AndroidSessionImpl::Add3AxisBias(const common::ThreeAxisSample& sample) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  return AddBiasLocked(sample);
}

bool AndroidSessionImpl::AddMeasurementLocked(const common::ThreeAxisSample& sample) {
  if (!session_) {
    KM_LOG(ERROR) << "Add3AxisMeasurement failed. session_ is null.";
    return false;
  }
  return session_->Add3AxisMeasurement(sample);
}

// The core is checked first, so a magnetometer bias is refused as well when there is none. With
// one present, such a bias returns true whatever the calibration state makes of it, and may come
// back to the core through SetPlatformCalibration.
bool AndroidSessionImpl::AddBiasLocked(const common::ThreeAxisSample& sample) {
  if (!session_) {
    KM_LOG(ERROR) << "Add3AxisBias failed. session_ is null.";
    return false;
  }
  if (sample.sensor_type == common::kSensorTypeMagnetometer) {
    platform_calibration_state_->OnPlatformMagnetometerSample(sample);
    return true;
  }
  return session_->Add3AxisBias(sample);
}

void AndroidSessionImpl::OnEventsReady() {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  // Clearing keeps the reserved capacity, so the same storage serves batch after batch.
  sample_batch_.clear();
  sensor_data_provider_->GetEvents(&sample_batch_);
  for (const common::ThreeAxisSample& sample : sample_batch_) {
    // An uncalibrated sample is passed on twice, bias first, so that the bias is in place when its
    // measurement is processed. Results are ignored: one refused sample does not end the batch.
    if (!sample.calibrated) AddBiasLocked(sample);
    AddMeasurementLocked(sample);
  }
}

namespace {

// Stores `callback` in `slot` unless the session has started.
template <typename Callback>
bool StoreCallback(bool started, Callback callback, Callback* slot) {
  // An empty callback is accepted and replaces the stored one, which leaves the next core without
  // it. A core that is already installed is not changed.
  if (started) {
    KM_LOG(ERROR) << "callback cannot be registered after Session started";
    return false;
  }
  *slot = std::move(callback);
  return true;
}

}  // namespace

bool AndroidSessionImpl::RegisterFilterReInitCallback(common::FilterReInitCallback callback) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return StoreCallback(started_, std::move(callback), &filter_reinit_callback_);
}

bool AndroidSessionImpl::RegisterPoseRateCallback(common::PoseRateCallback callback) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return StoreCallback(started_, std::move(callback), &pose_rate_callback_);
}

bool AndroidSessionImpl::RegisterPoseCallback(common::PoseCallback callback) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return StoreCallback(started_, std::move(callback), &pose_callback_);
}

bool AndroidSessionImpl::RegisterPublishedPoseCallback(
    common::PublishedPoseCallback callback) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return StoreCallback(started_, std::move(callback), &published_pose_callback_);
}

bool AndroidSessionImpl::RegisterCalibrationCallback(common::CalibrationCallback callback) {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return StoreCallback(started_, std::move(callback), &calibration_callback_);
}

void AndroidSessionImpl::GetDebugLog(std::vector<uint8_t>* out) {
  if (out == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  // Clearing first means old content never passes for a log. The buffer belongs to this object and
  // not to the core, so the log can still be read after Stop.
  out->clear();
  if (debug_event_buffer_) debug_event_buffer_->ReadAll(out);
}

void AndroidSessionImpl::StartSensorLogging() {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  if (!session_) {
    KM_LOG(ERROR) << "StartSensorLogging failed. session_ is null.";
    return;
  }
  session_->StartSensorLogging();
}

void AndroidSessionImpl::StopSensorLogging() {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  if (!session_) {
    KM_LOG(ERROR) << "StopSensorLogging failed. session_ is null.";
    return;
  }
  session_->StopSensorLogging();
}

// Sensor logging is reached through the core, so the file must be written before Stop, which
// destroys it; afterwards this returns false.
bool AndroidSessionImpl::WriteSensorLogToFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  if (!session_) {
    KM_LOG(ERROR) << "WriteSensorLogToFile failed. session_ is null.";
    return false;
  }
  return session_->WriteSensorLogToFile(path);
}

bool AndroidSessionImpl::started() const {
  std::lock_guard<std::mutex> lock(lifecycle_mutex_);
  return started_;
}

// Can be true before Start, after InitSession. It takes the delivery lock, so calling it from an
// application callback would deadlock.
bool AndroidSessionImpl::has_session() const {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  return session_ != nullptr;
}

}  // namespace internal
}  // namespace api
}  // namespace motion
