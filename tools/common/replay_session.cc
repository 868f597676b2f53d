/*
 * Feeds recorded samples into a real session and gathers what comes back through callbacks. Each
 * sample goes through Feed into the session; the callbacks registered in the constructor count
 * poses and re-initialisations, append calibrations and pass poses on through TakePose. The
 * calibration callback reads the newest sample time that Feed stores, so Feed sets that time
 * before it calls the session.
 */
#include "tools/common/replay_session.h"

#include "motion/common/logging.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/estimator/online_estimator.h"

namespace keelmark_tools {

PoseRecord ToPoseRecord(const motion::common::PublishedPose& pose) {
  PoseRecord record;
  record.timestamp_ns = pose.timestamp_ns;
  // Assigned through coeffs() because Eigen's four-number constructor takes w first.
  record.attitude.coeffs() = pose.attitude;  // x, y, z, w
  record.velocity = pose.velocity;
  record.position = pose.position;
  record.heading_error_rad = pose.heading_error_rad;
  record.tilt_error_rad = pose.tilt_error_rad;
  return record;
}

PoseRecord ToPoseRecord(const motion::common::PoseState& pose) {
  return ToPoseRecord(motion::common::ToPublishedPose(pose));
}

ReplaySession::ReplaySession(const motion::proto::InertialEstimatorConfiguration& config,
                             const motion::proto::InertialTraceMetadata* metadata,
                             bool keep_poses,
                             motion::debug::DebugMatrixLoggerInterface* debug_logger)
    : session_(std::make_unique<motion::api::internal::SessionImpl>(
          config, nullptr,
          debug_logger == nullptr
              ? nullptr
              : motion::estimator::OnlineEstimator::Create(config, nullptr, debug_logger,
                                                           nullptr))),
      keep_poses_(keep_poses) {
  // A fault repeated on every sample is summarised instead of flooding the
  // terminal.
  motion::common::UseDefaultLogRepeatLimit();
  // The callbacks capture `this`, so the object must stay at its address for as long as the
  // session can call them.
  session_->RegisterFilterReInitCallback([this](int64_t timestamp_ns) {
    ++reinit_count_;
    if (reinit_listener_) reinit_listener_(timestamp_ns);
  });
  session_->RegisterCalibrationCallback([this](const motion::common::ThreeAxisCalibrationData& c) {
    calibrations_.push_back({c.bias_timestamp_ns(), c.sensor_type(), c.source(), c.bias(),
                             c.quality(), last_sample_ns_});
    if (c.sensor_type() == motion::common::kSensorTypeMagnetometer) latest_mag_ = c;
  });
  // Every pose is counted, but it is converted to a record only when someone keeps or listens to
  // it.
  session_->RegisterPublishedPoseCallback([this](const motion::common::PublishedPose& pose) {
    ++pose_count_;
    if (keep_poses_ || listener_) TakePose(pose);
  });
  // Comes after the registrations so that a calibration restored from the metadata reaches the
  // callback above.
  if (metadata != nullptr) session_->ConfigureMetadata(*metadata);
}

void ReplaySession::TakePose(const motion::common::PublishedPose& pose) {
  const PoseRecord record = ToPoseRecord(pose);
  if (listener_) listener_(record);
  if (keep_poses_) poses_.push_back(record);
}

keelmark::Sample ToApiSample(const motion::common::ThreeAxisSample& sample) {
  keelmark::Sample s;
  // The cast carries the number over unchanged, so both sides must number the sensors alike.
  s.sensor = static_cast<keelmark::Sensor>(sample.sensor_type);
  s.timestamp_ns = sample.timestamp_ns;
  s.calibrated = sample.calibrated;
  for (int i = 0; i < 3; ++i) {
    s.values[i] = sample.values[i];
    s.bias[i] = sample.bias[i];
  }
  s.accuracy = sample.accuracy;
  return s;
}

bool ReplaySession::latest_mag_calibration(
    motion::common::ThreeAxisCalibrationData* calibration) const {
  // Without a magnetometer calibration so far, the caller's object is left untouched.
  if (!latest_mag_) return false;
  *calibration = *latest_mag_;
  return true;
}

void ReplaySession::Feed(const motion::common::ThreeAxisSample& sample) {
  if (first_sample_ns_ < 0) first_sample_ns_ = sample.timestamp_ns;
  last_sample_ns_ = sample.timestamp_ns;
  if (!sample.calibrated) {
    ++bias_inputs_;
    session_->Add3AxisBias(sample);
  }
  // A refused sample has already set the times above and, if uncalibrated, handed in its bias.
  if (!session_->Add3AxisMeasurement(sample)) ++refused_samples_;
}

}  // namespace keelmark_tools
