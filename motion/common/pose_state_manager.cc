/*
 * Keeps a time-ordered history of filter states by appending at the back and trimming from the
 * front, first by age, then by count.
 */
#include "motion/common/pose_state_manager.h"

#include "motion/common/logging.h"

namespace motion {
namespace common {

PoseStateManager::PoseStateManager(int64_t max_buffer_time_period_ns)
    : max_buffer_time_period_ns_(max_buffer_time_period_ns) {
  if (max_buffer_time_period_ns_ <= 0) KM_LOG(ERROR) << "FATAL ERROR. ";
}

bool PoseStateManager::AddState(const SensorPoseState<double, float>& state) {
  if (max_buffer_time_period_ns_ <= 0) {
    KM_LOG(ERROR) << "max_buffer_time_period is null.";
    return false;
  }
  // A state with the same timestamp as the newest passes and is stored beside it.
  if (!states_.empty() && state.timestamp_ns < states_.back().timestamp_ns) {
    KM_LOG(ERROR) << "Input state timestamp is out of order.";
    return false;
  }
  states_.push_back(state);
  // Differences are taken in unsigned arithmetic so that extreme timestamps
  // cannot overflow; states are ordered, so the difference is never negative.
  while (static_cast<uint64_t>(states_.back().timestamp_ns) -
             static_cast<uint64_t>(states_.front().timestamp_ns) >
         static_cast<uint64_t>(max_buffer_time_period_ns_)) {
    // With a period of 100 and states at 0, 50 and 100, adding 150 drops only 0; the newest state
    // always stays, its own difference being 0.
    states_.pop_front();
  }
  if (states_.size() > kMaxStates) {
    if (!cap_reported_) {
      KM_LOG(WARNING) << "Pose buffer holds at most " << kMaxStates
                      << " states; dropping the oldest within max_time_period_nanos "
                      << max_buffer_time_period_ns_ << ".";
      cap_reported_ = true;
    }
    // One pop is enough, since each call adds a single state.
    states_.pop_front();
  }
  return true;
}

}  // namespace common
}  // namespace motion
