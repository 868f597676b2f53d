/*
 * Feeds sensor samples to the online estimator and hands new filter states to the pose buffer and
 * the callbacks. A sample reaches ProcessSample directly or through the delay buffer, whose output
 * callback ends in the same method; when the estimator reports a new state and pose_taken_ is set,
 * PublishPose follows. The flags log_or_delay_ and pose_taken_ cache tests for the per-sample
 * path, so code that changes what they are derived from must refresh them. Biases and platform
 * calibrations skip this path and go straight to the estimator's SetCalibration.
 */
#include "motion/api/internal/session_impl.h"

#include <cmath>

#include "motion/api/internal/calibration_utils.h"
#include "motion/common/logging.h"
#include "motion/estimator/online_estimator.h"

namespace motion {
namespace api {
namespace internal {
namespace {

// Applied per component against the bias last stored, with the same number for the magnetometer
// and the gyroscope although their units differ.
constexpr float kBiasChangeThreshold = 1e-5f;
// The flag value with which calibrations from outside are handed on.
constexpr estimator::CalibrationTypeFlagsValue kExternalCalibrationFlag = 1;

}  // namespace

SessionImpl::SessionImpl(const proto::InertialEstimatorConfiguration& configuration,
                         estimator::health::EstimatorHealthLoggerInterface* health_logger,
                         std::unique_ptr<estimator::OnlineEstimatorInterface> online_estimator)
    : online_estimator_(std::move(online_estimator)) {
  if (configuration.has_measurement_delay && configuration.measurement_delay.use_time_delay_buffer) {
    const int64_t delay_ns = configuration.measurement_delay.buffer_time_delay_ns;
    // A delay of 1 ns is the smallest accepted. Otherwise the buffer pointer stays null and
    // samples go straight to the estimator.
    if (delay_ns < 1) {
      KM_LOG(WARNING) << "Buffer time delay: " << delay_ns
                      << " is not positive. Proceeding without the time delay buffer.";
    } else {
      measurement_delay_buffer_ = std::make_unique<measurements::MeasurementDelayBuffer>(delay_ns);
      // The callback keeps a raw `this`. That holds because the session owns the buffer and can be
      // neither copied nor moved.
      measurement_delay_buffer_->SetOutputCallback(
          [this](const common::Sensor3Axis& sample) { ProcessSample(sample); });
      // Set by hand because sensor logging is still off here. Later SetSensorLogging calls
      // recompute the flag from both sources, so it stays true while the buffer exists.
      log_or_delay_ = true;
    }
  }

  // Tests the member, since the parameter has already been moved from.
  if (!online_estimator_) {
    online_estimator_ =
        estimator::OnlineEstimator::Create(configuration, nullptr, nullptr, health_logger);
  }

  // The full 64-bit period is used: truncating it to 32 bits would wrap
  // periods of about 4.3 s and more.
  const int64_t period_ns = configuration.session_configuration.pose_buffer.max_time_period_nanos;
  // A negative period would make a buffer that refuses, with an error line,
  // every pose: it means no buffer, as zero does.
  if (period_ns > 0) {
    KM_LOG(INFO) << "Creating pose manager with buffer time period (ns)=" << period_ns;
    pose_state_manager_ = std::make_unique<common::PoseStateManager>(period_ns);
    // From here on the buffer alone is enough to have new poses published, even with no callback
    // registered.
    UpdatePoseTaken();
  } else if (period_ns == 0) {
    KM_LOG(INFO) << "Pose manager is not constructed due to max_time_period_nanos is zero.";
  } else {
    KM_LOG(WARNING) << "Pose manager is not constructed: max_time_period_nanos " << period_ns
                    << " is negative.";
  }
}

void SessionImpl::LogUnsupportedType(common::SensorType type) {
  KM_LOG(ERROR) << "Unsupported sensor type: " << type
                << ". Skipping the online estimation for current sensor updated.";
}

bool SessionImpl::AddToDelayBuffer(const common::Sensor3Axis& sample) {
  if (!measurement_delay_buffer_->Add(sample)) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  return true;
}

bool SessionImpl::AddWithLogOrDelay(const common::ThreeAxisSample& sample) {
  return AddSample<true>(sample);
}

void SessionImpl::LogSample(const common::ThreeAxisSample& sample) { sensor_logger_.Log(sample); }

bool SessionImpl::Add3AxisBias(const common::ThreeAxisSample& sample) {
  Eigen::Vector3f* stored = nullptr;
  if (sample.sensor_type == common::kSensorTypeMagnetometer) {
    stored = &last_mag_bias_;
  } else if (sample.sensor_type == common::kSensorTypeGyroscope) {
    stored = &last_gyro_bias_;
  } else {
    KM_VLOG(1) << "Skipped calibration due to unsupported sensor type: " << sample.sensor_type;
    return false;
  }
  const Eigen::Vector3f bias(sample.bias[0], sample.bias[1], sample.bias[2]);
  bool changed = false;
  // The comparison is with the last bias stored, not the last one seen, so slow drift adds up
  // until it counts. From a stored 0, a component of 2e-5 differs by more than 1e-5 and is stored;
  // a following 2.5e-5 differs by 0.5e-5 and returns true without touching the estimator. As the
  // stored biases start at zero, a first bias of zero is not handed on either.
  for (int i = 0; i < 3; ++i) changed |= std::fabs(bias[i] - (*stored)[i]) > kBiasChangeThreshold;
  if (!changed) return true;
  *stored = bias;
  common::ThreeAxisCalibrationData calibration;
  if (ToCalibrationData(sample, &calibration)) {
    online_estimator_->SetCalibration(calibration, kExternalCalibrationFlag);
  }
  return true;
}

bool SessionImpl::ConfigureMetadata(const estimator::InertialTraceMetadataProto& metadata) {
  online_estimator_->ConfigureMetadata(metadata);
  return true;
}

void SessionImpl::RegisterFilterReInitCallback(common::FilterReInitCallback callback) {
  online_estimator_->RegisterFilterReInitCallback(std::move(callback));
}

void SessionImpl::RegisterPoseRateCallback(common::PoseRateCallback callback) {
  online_estimator_->RegisterPoseRateCallback(std::move(callback));
}

void SessionImpl::RegisterPoseCallback(common::PoseCallback callback) {
  pose_callback_ = std::move(callback);
  UpdatePoseTaken();
}

void SessionImpl::RegisterPublishedPoseCallback(common::PublishedPoseCallback callback) {
  published_pose_callback_ = std::move(callback);
  UpdatePoseTaken();
}

void SessionImpl::PublishPose() {
  // The whole state (with a pose lead, a copy carried forward) only when
  // something takes it.
  if (!pose_state_manager_ && !pose_callback_) {
    // The published callback cannot be empty here: ProcessSample calls this method only with
    // pose_taken_ set, and the other two takers have just been ruled out.
    online_estimator_->GetLatestPublishedPose(&published_pose_);
    published_pose_callback_(published_pose_);
    return;
  }
  const common::PoseState& state = online_estimator_->GetLatestState();
  // Taken before the pose callback, which may feed the session again.
  common::PublishedPose published;
  if (published_pose_callback_) published = common::ToPublishedPose(state);
  if (pose_state_manager_) pose_state_manager_->AddState(state);
  // No copy: the state stays as it is while the callback runs (see
  // RegisterPoseCallback for a callback that feeds the session again).
  if (pose_callback_) pose_callback_(state);
  if (published_pose_callback_) published_pose_callback_(published);
}

void SessionImpl::RegisterCalibrationCallback(common::CalibrationCallback callback) {
  online_estimator_->RegisterCalibrationNotificationSubscriber(std::move(callback));
}

bool SessionImpl::SetPlatformCalibration(const common::ThreeAxisCalibrationData& calibration) {
  return online_estimator_->SetCalibration(calibration, kExternalCalibrationFlag);
}

bool SessionImpl::WriteSensorLogToFile(const std::string& path) {
  // Logging stays off after the write; recording further samples needs another StartSensorLogging.
  SetSensorLogging(false);
  return sensor_logger_.WriteToFile(path);
}

}  // namespace internal
}  // namespace api
}  // namespace motion
