// Drives a real session with recorded samples, the way the platform would
// deliver them, and keeps what it publishes.
#ifndef TOOLS_COMMON_REPLAY_SESSION_H_
#define TOOLS_COMMON_REPLAY_SESSION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "keelmark/keelmark.h"
#include "motion/api/internal/session_impl.h"
#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/common/published_pose.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"

namespace keelmark_tools {

// The published part of a pose, small enough to keep one per sample.
struct PoseRecord {
  int64_t timestamp_ns = 0;
  Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();  // body to world
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  float heading_error_rad = 0.f;
  float tilt_error_rad = 0.f;
};

// The published part of `pose`.
PoseRecord ToPoseRecord(const motion::common::PublishedPose& pose);
PoseRecord ToPoseRecord(const motion::common::PoseState& pose);

// A calibration the session published to its subscribers.
struct CalibrationRecord {
  int64_t timestamp_ns = 0;  // bias time
  int sensor_type = 0;
  int source = 0;
  Eigen::Vector3f bias = Eigen::Vector3f::Zero();
  float quality = 0.f;
  // Time of the newest sample fed when it was published; -1 before the
  // first sample (a calibration restored from the metadata).
  int64_t published_ns = -1;
};

// The sample as the public interface takes it, for programs that read
// recordings with these tools and push them through keelmark::Session.
keelmark::Sample ToApiSample(const motion::common::ThreeAxisSample& sample);

class ReplaySession {
 public:
  // `metadata` may be null. With `keep_poses` false only the count of
  // poses is kept. `debug_logger` (not owned, may be null) receives what the
  // estimator traces and must outlive the session.
  ReplaySession(const motion::proto::InertialEstimatorConfiguration& config,
                const motion::proto::InertialTraceMetadata* metadata, bool keep_poses = true,
                motion::debug::DebugMatrixLoggerInterface* debug_logger = nullptr);

  // An uncalibrated sample first hands its bias to the session's bias input,
  // then, like every sample, goes to the measurement input.
  void Feed(const motion::common::ThreeAxisSample& sample);

  // Called with every published pose, as it is published.
  void SetPoseListener(std::function<void(const PoseRecord&)> listener) {
    listener_ = std::move(listener);
  }
  // Called with the time of every filter (re-)initialisation.
  void SetReinitListener(std::function<void(int64_t)> listener) {
    reinit_listener_ = std::move(listener);
  }

  const std::vector<PoseRecord>& poses() const { return poses_; }
  size_t pose_count() const { return pose_count_; }
  size_t reinit_count() const { return reinit_count_; }
  size_t bias_inputs() const { return bias_inputs_; }
  size_t refused_samples() const { return refused_samples_; }
  const std::vector<CalibrationRecord>& calibrations() const { return calibrations_; }
  // The newest magnetometer calibration published, whole; false before any.
  bool latest_mag_calibration(motion::common::ThreeAxisCalibrationData* calibration) const;
  // Time of the first sample fed; -1 before any.
  int64_t first_sample_ns() const { return first_sample_ns_; }

 private:
  // Keeps or hands on a pose (out of the path that only counts it).
  [[gnu::noinline]] void TakePose(const motion::common::PublishedPose& pose);

  std::unique_ptr<motion::api::internal::SessionImpl> session_;
  bool keep_poses_;
  std::function<void(const PoseRecord&)> listener_;
  std::function<void(int64_t)> reinit_listener_;
  std::vector<PoseRecord> poses_;
  size_t pose_count_ = 0;
  size_t reinit_count_ = 0;
  size_t bias_inputs_ = 0;
  size_t refused_samples_ = 0;
  std::vector<CalibrationRecord> calibrations_;
  std::optional<motion::common::ThreeAxisCalibrationData> latest_mag_;
  int64_t first_sample_ns_ = -1;
  int64_t last_sample_ns_ = -1;
};

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_REPLAY_SESSION_H_
