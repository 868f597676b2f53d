#include "motion/estimator/stream_clocks.h"

#include <algorithm>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {

StreamClocks::StreamClocks(float jump_s) {
  if (jump_s > 0.f) {
    jump_ns_ = static_cast<int64_t>(std::min(static_cast<double>(jump_s), 3600.0) * 1e9);
  }
}

int64_t StreamClocks::AlignOther(common::SensorType type, int64_t timestamp_ns) {
  if (!enabled() || static_cast<uint32_t>(type) >= static_cast<uint32_t>(common::kNumSensorTypes)) {
    return timestamp_ns;
  }
  Stream& s = streams_[type];
  int64_t t = 0;
  if (__builtin_add_overflow(timestamp_ns, s.offset_ns, &t)) return timestamp_ns;
  if (s.seen && t < s.last_ns && s.last_ns - t > jump_ns_) {
    // A clock that went back goes on forward from there: the jump is taken
    // once the next sample confirms it; until then the sample keeps its
    // time (and is refused as out of order). Samples that keep going back
    // (a reversed log) are never taken.
    if (!s.jump_pending || t <= s.jump_ns) {
      s.jump_pending = true;
      s.jump_ns = t;
      return t;
    }
    // One sample period on; a period longer than the limit was a gap.
    const int64_t step = s.period_ns > 0 && s.period_ns <= jump_ns_ ? s.period_ns : 1;
    const int64_t continued = s.last_ns + step;
    KM_LOG(WARNING) << "The clock of sensor type " << type << " went back by " << s.last_ns - t
                    << " ns; its samples are shifted onto the time of its stream.";
    s.offset_ns += continued - t;
    // The distance of the two times, without overflow.
    const uint64_t apart = continued > gap_ns_
                               ? static_cast<uint64_t>(continued) - static_cast<uint64_t>(gap_ns_)
                               : static_cast<uint64_t>(gap_ns_) - static_cast<uint64_t>(continued);
    if (!gap_seen_ || apart > static_cast<uint64_t>(jump_ns_)) {
      gap_seen_ = gap_pending_ = true;
      gap_ns_ = continued;
      gap_s_ = static_cast<float>(static_cast<double>(s.last_ns - t) * 1e-9);
    }
    t = continued;
    ++jumps_;
  }
  s.jump_pending = false;
  if (s.seen && t > s.last_ns) s.period_ns = t - s.last_ns;
  if (!s.seen || t > s.last_ns) s.last_ns = t;
  s.seen = true;
  return t;
}

}  // namespace estimator
}  // namespace motion
