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
//
// With `max_period_s` positive, a stream whose sample period (told by
// Seen, for every sample of the stream, whether its update is asked for or
// not) is longer than it also has the variance of each due update shrunk,
// by max_period_s over the period (counted up to kLongestPeriodS: a longer
// one is a gap, not a slow stream), with pacing or without, so that a
// slower stream weighs per second as one at that period.
class UpdatePacer {
 public:
  static constexpr double kLongestPeriodS = 0.25;

  explicit UpdatePacer(double interval_s = 0.0, double max_period_s = 0.0)
      : interval_s_(interval_s), max_period_s_(max_period_s > 0.0 ? max_period_s : 0.0) {}
  // Whether the update of a sample at `timestamp_ns` is due; when it is,
  // `*variance_scale` is set.
  bool Due(int64_t timestamp_ns, int64_t tick_ns, float* variance_scale);
  // A sample of the stream at `timestamp_ns`, before Due is asked for it
  // (if it is); only read with max_period_s.
  void Seen(int64_t timestamp_ns) {
    if (!(max_period_s_ > 0.0) || timestamp_ns <= seen_ns_) return;
    period_ns_ = seen_ns_ >= 0 ? timestamp_ns - seen_ns_ : 0;
    seen_ns_ = timestamp_ns;
  }
  void Reset() {
    last_update_ns_ = last_sample_ns_ = seen_ns_ = -1;
    period_ns_ = 0;
  }

 private:
  // Shrinks `scale` by the stream's period over max_period_s.
  void ScaleForPeriod(double* scale) const;

  double interval_s_;
  double max_period_s_;  // 0: off
  int64_t last_update_ns_ = -1;
  int64_t last_sample_ns_ = -1;
  // The latest sample Seen and the period before it (0: none yet).
  int64_t seen_ns_ = -1;
  int64_t period_ns_ = 0;
};

inline bool UpdatePacer::Due(int64_t timestamp_ns, int64_t tick_ns, float* variance_scale) {
  const int64_t previous_sample_ns = last_sample_ns_;
  last_sample_ns_ = timestamp_ns;
  if (!(interval_s_ > 0.0)) {
    if (max_period_s_ > 0.0) {
      double scale = 1.0;
      ScaleForPeriod(&scale);
      *variance_scale = static_cast<float>(scale);
    }
    return true;
  }
  if (timestamp_ns < tick_ns || last_update_ns_ >= tick_ns) return false;
  last_update_ns_ = timestamp_ns;
  double scale = 1.0;
  if (previous_sample_ns >= 0 && timestamp_ns > previous_sample_ns) {
    const double period_s = static_cast<double>(timestamp_ns - previous_sample_ns) * 1e-9;
    scale = std::min(1.0, period_s / interval_s_);
  }
  ScaleForPeriod(&scale);
  *variance_scale = static_cast<float>(scale);
  return true;
}

inline void UpdatePacer::ScaleForPeriod(double* scale) const {
  const double period_s =
      std::min(static_cast<double>(period_ns_) * 1e-9, UpdatePacer::kLongestPeriodS);
  if (max_period_s_ > 0.0 && period_s > max_period_s_) *scale *= max_period_s_ / period_s;
}

// The pacing of every paced update, restarted as a whole (one assignment)
// with the low-passed gravity.
struct UpdatePacing {
  // `mag_period_s`: the magnetometer pacer's max_period_s.
  explicit UpdatePacing(double interval_s = 0.0, double mag_period_s = 0.0)
      : accel(interval_s), mag(interval_s, mag_period_s), rest_bias(interval_s) {}
  // Time (ns) of the factor's last propagation; -1 before the first.
  int64_t factor_tick_ns = -1;
  UpdatePacer accel;
  UpdatePacer mag;
  UpdatePacer rest_bias;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_UPDATE_PACER_H_
