#include "tools/common/replay_session.h"

#include "motion/common/logging.h"
#include "motion/proto/message_codec.h"

namespace keelmark_tools {

ReplaySession::ReplaySession(const motion::proto::InertialEstimatorConfiguration& config,
                             const motion::proto::InertialTraceMetadata* metadata,
                             bool keep_poses)
    : keep_poses_(keep_poses) {
  std::string bytes;
  if (!motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialEstimatorConfiguration_fields,
                                    &config, &bytes)) {
    KM_LOG(ERROR) << "FATAL ERROR. The replay configuration cannot be encoded";
  }
  session_ = keelmark::Session::Create(bytes);
  if (!session_) session_ = keelmark::Session::Create("");
  session_->OnReinitialization([this](int64_t timestamp_ns) {
    ++reinit_count_;
    if (reinit_listener_) reinit_listener_(timestamp_ns);
  });
  session_->OnPose([this](const keelmark::Pose& pose) {
    ++pose_count_;
    if (!keep_poses_ && !listener_) return;
    PoseRecord record;
    record.timestamp_ns = pose.timestamp_ns;
    record.attitude =
        Eigen::Quaterniond(pose.attitude[3], pose.attitude[0], pose.attitude[1], pose.attitude[2]);
    record.velocity = Eigen::Vector3d(pose.velocity);
    record.position = Eigen::Vector3d(pose.position);
    record.heading_error_rad = pose.heading_error_rad;
    if (listener_) listener_(record);
    if (keep_poses_) poses_.push_back(record);
  });
  if (metadata != nullptr) {
    std::string metadata_bytes;
    if (!motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields,
                                      metadata, &metadata_bytes) ||
        !session_->ConfigureMetadata(metadata_bytes)) {
      KM_LOG(ERROR) << "FATAL ERROR. The replay metadata was not taken";
    }
  }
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
  if (!sample.calibrated) ++bias_inputs_;
  if (!session_->Push(ToApiSample(sample))) ++refused_samples_;
}

}  // namespace keelmark_tools
