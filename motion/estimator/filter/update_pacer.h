// Pacing of a stream's measurement updates to the propagations of the
// covariance factor (multi-rate filtering).
#ifndef MOTION_ESTIMATOR_FILTER_UPDATE_PACER_H_
#define MOTION_ESTIMATOR_FILTER_UPDATE_PACER_H_

#include <algorithm>
#include <cstdint>

namespace motion {
namespace estimator {

// With multi-rate filtering, lets a stream's update through on its first
// sample at or after each propagation of the factor (at `tick_ns`), and
// tells by how much the variance of a due update is to shrink so that the
// information per second stays that of an update on every sample of the
// stream: its sample period over the interval, at most 1. Lets every
// sample through while the interval is not positive.
class UpdatePacer {
 public:
  explicit UpdatePacer(double interval_s = 0.0) : interval_s_(interval_s) {}
  // Whether the update of a sample at `timestamp_ns` is due; when it is,
  // `*variance_scale` is set.
  bool Due(int64_t timestamp_ns, int64_t tick_ns, float* variance_scale);
  void Reset() { last_update_ns_ = last_sample_ns_ = -1; }

 private:
  double interval_s_;
  int64_t last_update_ns_ = -1;
  int64_t last_sample_ns_ = -1;
};

inline bool UpdatePacer::Due(int64_t timestamp_ns, int64_t tick_ns, float* variance_scale) {
  const int64_t previous_sample_ns = last_sample_ns_;
  last_sample_ns_ = timestamp_ns;
  if (!(interval_s_ > 0.0)) return true;
  if (timestamp_ns < tick_ns || last_update_ns_ >= tick_ns) return false;
  last_update_ns_ = timestamp_ns;
  *variance_scale = 1.f;
  if (previous_sample_ns >= 0 && timestamp_ns > previous_sample_ns) {
    const double period_s = static_cast<double>(timestamp_ns - previous_sample_ns) * 1e-9;
    *variance_scale = static_cast<float>(std::min(1.0, period_s / interval_s_));
  }
  return true;
}

// The pacing of every paced update, restarted as a whole (one assignment)
// with the low-passed gravity.
struct UpdatePacing {
  explicit UpdatePacing(double interval_s = 0.0)
      : accel(interval_s), mag(interval_s), rest_bias(interval_s) {}
  // Time (ns) of the factor's last propagation; -1 before the first.
  int64_t factor_tick_ns = -1;
  UpdatePacer accel;
  UpdatePacer mag;
  UpdatePacer rest_bias;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_UPDATE_PACER_H_
