// Keeps each sensor stream on one clock when a sensor's clock jumps back.
//
// A sample more than the jump limit before its stream's last sample, and
// followed by a later one, is not a sample out of order but a clock that
// went back (a sensor hub restarting its counter, a clock corrected): from
// the second sample on the stream's samples are shifted forward so that the
// stream continues one sample period after its last sample (the first one
// keeps its time and is refused as out of order). A stream whose clock goes back alone is so
// kept aligned with the others, and streams that all go back together stay
// aligned among themselves; no sample is dropped. Forward jumps are left
// as they are (a gap in the gyroscope's stream is a time gap). Each jump
// back, or each group of them that lands within the limit of one another
// (every clock going back together), can be taken as a time gap
// (TakeGap), so that the estimate starts over from there.
#ifndef MOTION_ESTIMATOR_STREAM_CLOCKS_H_
#define MOTION_ESTIMATOR_STREAM_CLOCKS_H_

#include <cstdint>

#include "motion/common/measurement_data.h"

namespace motion {
namespace estimator {

class StreamClocks {
 public:
  // Off while `jump_s` is not positive (and not finite).
  explicit StreamClocks(float jump_s = 0.f);

  bool enabled() const { return jump_ns_ > 0; }
  // The time of a sample of `type` at `timestamp_ns` on its stream's
  // continued clock (its own time for the first sample after a jump, which
  // only marks it). Types outside the sensor types keep their time.
  inline int64_t Align(common::SensorType type, int64_t timestamp_ns);
  // Backward jumps met so far.
  int64_t jumps() const { return jumps_; }
  // True once after each jump that no other jump preceded within the limit,
  // with the length of the jump (seconds) in `*seconds`.
  bool TakeGap(float* seconds) {
    if (!gap_pending_) return false;
    gap_pending_ = false;
    *seconds = gap_s_;
    return true;
  }

 private:
  // Align's work for every sample but one later than its stream's last
  // sample, on a stream with no jump pending.
  int64_t AlignOther(common::SensorType type, int64_t timestamp_ns);

  struct Stream {
    int64_t offset_ns = 0;
    int64_t last_ns = 0;
    int64_t period_ns = 0;
    bool seen = false;
    // A sample far before the last one, waiting for the next to confirm
    // the jump.
    bool jump_pending = false;
    int64_t jump_ns = 0;
  };
  int64_t jump_ns_ = 0;
  int64_t jumps_ = 0;
  // The continued time of the last jump that started a gap, and the gap
  // not yet taken.
  bool gap_seen_ = false;
  int64_t gap_ns_ = 0;
  bool gap_pending_ = false;
  float gap_s_ = 0.f;
  Stream streams_[common::kNumSensorTypes];
};

// Inline: the usual sample, on in time on a stream without a jump, takes
// only the first branch.
inline int64_t StreamClocks::Align(common::SensorType type, int64_t timestamp_ns) {
  if (enabled() && static_cast<uint32_t>(type) < static_cast<uint32_t>(common::kNumSensorTypes)) {
    Stream& s = streams_[type];
    int64_t t = 0;
    if (s.seen && !s.jump_pending && !__builtin_add_overflow(timestamp_ns, s.offset_ns, &t) &&
        t > s.last_ns) {
      s.period_ns = t - s.last_ns;
      s.last_ns = t;
      return t;
    }
  }
  return AlignOther(type, timestamp_ns);
}

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_STREAM_CLOCKS_H_
