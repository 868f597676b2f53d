// The attitudes of the recent states, for carrying a sample that arrives
// late (a batched delivery) over the rotation since its time.
#ifndef MOTION_ESTIMATOR_ATTITUDE_HISTORY_H_
#define MOTION_ESTIMATOR_ATTITUDE_HISTORY_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>

#include "motion/common/fixed_ring_queue.h"

namespace motion {
namespace estimator {

class AttitudeHistory {
 public:
  // Two seconds of states at 500 Hz.
  static constexpr size_t kCapacity = 1024;

  // Keeps the attitude (body to world) of the state at `timestamp_ns`;
  // states not after the newest kept one are ignored.
  void Add(int64_t timestamp_ns, const Eigen::Quaterniond& attitude) {
    if (!entries_.empty() && timestamp_ns <= entries_.back().timestamp_ns) return;
    if (entries_.full()) entries_.pop_front();
    entries_.push_back({timestamp_ns, attitude});
  }
  void Clear() { entries_.clear(); }

  // A world-fixed vector `v` seen in the body frame at `from_ns`, as the
  // body sees it at the newest state: turned by the attitude change in
  // between (the attitude at `from_ns` interpolated between the two kept
  // states around it). False, with `carried` untouched, when `from_ns` is
  // not within the kept states.
  bool CarryToNewest(int64_t from_ns, const Eigen::Vector3f& v, Eigen::Vector3f* carried) const {
    if (entries_.empty() || from_ns < entries_.front().timestamp_ns ||
        from_ns > entries_.back().timestamp_ns) {
      return false;
    }
    size_t lo = 0, hi = entries_.size() - 1;
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (entries_[mid].timestamp_ns <= from_ns ? lo : hi) = mid;
    }
    const Entry& a = entries_[lo];
    const Entry& b = entries_[hi];
    Eigen::Quaterniond then = a.attitude;
    if (b.timestamp_ns > a.timestamp_ns && from_ns > a.timestamp_ns) {
      const double f = static_cast<double>(from_ns - a.timestamp_ns) /
                       static_cast<double>(b.timestamp_ns - a.timestamp_ns);
      then = a.attitude.slerp(f, b.attitude);
    }
    const Eigen::Quaterniond change = entries_.back().attitude.conjugate() * then;
    *carried = (change * v.cast<double>()).cast<float>();
    return true;
  }

 private:
  struct Entry {
    int64_t timestamp_ns = 0;
    Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();
  };
  common::FixedRingQueue<Entry, kCapacity> entries_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_ATTITUDE_HISTORY_H_
