#include "tools/common/replay_session.h"

#include "motion/common/sensor_pose_state.h"
#include "motion/estimator/online_estimator.h"

namespace keelmark_tools {

namespace si = motion::common::state_index;

PoseRecord ToPoseRecord(const motion::common::PoseState& pose) {
  PoseRecord record;
  record.timestamp_ns = pose.timestamp_ns;
  const auto& s = pose.state;
  record.attitude = Eigen::Quaterniond(s[si::kAttitude + 3], s[si::kAttitude],
                                       s[si::kAttitude + 1], s[si::kAttitude + 2]);
  record.velocity = s.segment<3>(si::kVelocity);
  record.position = s.segment<3>(si::kPosition);
  record.heading_error_rad = pose.heading_error_rad;
  return record;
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
  session_->RegisterFilterReInitCallback([this](int64_t timestamp_ns) {
    ++reinit_count_;
    if (reinit_listener_) reinit_listener_(timestamp_ns);
  });
  session_->RegisterCalibrationCallback([this](const motion::common::ThreeAxisCalibrationData& c) {
    calibrations_.push_back(
        {c.bias_timestamp_ns(), c.sensor_type(), c.source(), c.bias(), c.quality()});
  });
  session_->RegisterPoseCallback([this](const motion::common::PoseState& pose) {
    ++pose_count_;
    if (!keep_poses_ && !listener_) return;
    const PoseRecord record = ToPoseRecord(pose);
    if (listener_) listener_(record);
    if (keep_poses_) poses_.push_back(record);
  });
  if (metadata != nullptr) session_->ConfigureMetadata(*metadata);
}

keelmark::Sample ToApiSample(const motion::common::ThreeAxisSample& sample) {
  keelmark::Sample s;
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

void ReplaySession::Feed(const motion::common::ThreeAxisSample& sample) {
  if (!sample.calibrated) {
    ++bias_inputs_;
    session_->Add3AxisBias(sample);
  }
  if (!session_->Add3AxisMeasurement(sample)) ++refused_samples_;
}

}  // namespace keelmark_tools
