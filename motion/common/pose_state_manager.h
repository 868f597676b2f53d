// A time window of the most recent filter states, oldest first.
#ifndef MOTION_COMMON_POSE_STATE_MANAGER_H_
#define MOTION_COMMON_POSE_STATE_MANAGER_H_

#include <cstdint>
#include <deque>

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

class PoseStateManager {
 public:
  // `max_buffer_time_period_ns` is the largest span, newest minus oldest,
  // that the buffer keeps; a non-positive period makes every add fail.
  explicit PoseStateManager(int64_t max_buffer_time_period_ns);

  // Appends a copy of `state` and drops states that fall out of the window.
  // Refuses a state older than the newest one.
  bool AddState(const SensorPoseState<double, float>& state);

  size_t size() const { return states_.size(); }
  // The most states the buffer holds whatever the period (about 11 MB; 29 s
  // of poses at 286 Hz): beyond it the oldest are dropped within the
  // period, with a warning the first time.
  static constexpr size_t kMaxStates = 8192;
  const std::deque<SensorPoseState<double, float>>& states() const { return states_; }

 private:
  int64_t max_buffer_time_period_ns_;
  std::deque<SensorPoseState<double, float>> states_;
  bool cap_reported_ = false;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_POSE_STATE_MANAGER_H_
