// Fixed-capacity moving window over float values with running mean, sample
// variance, minimum, maximum and range. Mean and variance are updated in
// constant time; minimum and maximum are rescanned only when the extreme
// value leaves the window. The running mean and sum of squared deviations
// are kept in double precision and recomputed from the window at every
// rescan, so that rounding cannot accumulate over a long stream; the
// variance is never negative.
//
// A window whose values are all one finite non-zero value (a periodic
// stream) takes a short path with the results the general one would give:
// that value as minimum, maximum and mean, and no spread. With `with_spread`
// false only the mean and the extremes are kept (no variance).
#ifndef MOTION_COMMON_MOVING_BUFFER_STATISTICS_H_
#define MOTION_COMMON_MOVING_BUFFER_STATISTICS_H_

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "motion/common/logging.h"

namespace motion {
namespace common {

template <int max_size, bool with_spread = true>
class MovingBufferStatistics {
  static_assert(max_size >= 1, "the window holds at least one value");

 public:
  explicit MovingBufferStatistics(int32_t window_size) { KM_CHECK(Resize(window_size)); }

  // Sets the capacity in use (1 ... max_size) and empties the window.
  bool Resize(int32_t window_size) {
    if (window_size < 1) {
      KM_LOG(ERROR) << "Requested size: " << window_size << " cannot be smaller than 1";
      return false;
    }
    if (window_size > max_size) {
      KM_LOG(ERROR) << "Requested size: " << window_size
                    << " cannot be greater than the max size: " << max_size;
      return false;
    }
    window_size_ = window_size;
    Reset();
    return true;
  }

  void Reset() {
    count_ = 0;
    next_index_ = 0;
    for (float& v : buffer_) v = 0.f;
    full_ = false;
    last_removed_ = 0.f;
    mean_ = 0.f;
    variance_ = 0.f;
    min_ = FLT_MAX;
    max_ = -FLT_MAX;
    range_ = 0.f;
    sum_sq_dev_ = 0.0;
    running_mean_ = 0.0;
  }

  void AddValue(float x) {
    const bool was_full = full_;
    if (was_full) last_removed_ = buffer_[next_index_];
    buffer_[next_index_] = x;
    // A compare instead of a modulo: the division is the dearest step here.
    if (++next_index_ == window_size_) next_index_ = 0;
    if (count_ < window_size_) ++count_;

    // Every value in the window is x, bit for bit (zeros are left to the
    // general path, whose extremes keep the sign of the first zero found).
    // The two-pass moments of such a window are x and 0 exactly, and the
    // running ones while it fills are too.
    if (min_ == x && max_ == x && x != 0.f && std::isfinite(x)) {
      range_ = 0.f;
      running_mean_ = x;
      mean_ = x;
      if (with_spread) {
        sum_sq_dev_ = 0.0;
        variance_ = 0.f;
      }
      full_ = (count_ == window_size_);
      return;
    }
    AddToGeneralWindow(x, was_full);
  }

  float mean() const { return mean_; }
  float variance() const {
    static_assert(with_spread, "a window without spread keeps no variance");
    return variance_;
  }
  float min() const { return min_; }
  float max() const { return max_; }
  float range() const { return range_; }
  int32_t count() const { return count_; }
  bool full() const { return full_; }
  int32_t window_size() const { return window_size_; }

 private:
  // The value x is in place; min, max and the moments follow it.
  [[gnu::noinline]] void AddToGeneralWindow(float x, bool was_full) {
    bool rescanned = false;
    if (min_ > x) {
      min_ = x;
    } else if (was_full && last_removed_ == min_) {
      min_ = ScanMin();
      rescanned = true;
    }
    if (max_ < x) {
      max_ = x;
    } else if (was_full && last_removed_ == max_) {
      max_ = ScanMax();
      rescanned = true;
    }
    if (!(max_ >= min_)) {
      KM_LOG(ERROR) << "FATAL ERROR. Moving window maximum " << max_ << " is below its minimum "
                    << min_;
    }
    range_ = max_ - min_;

    if (count_ < 1) {
      KM_LOG(ERROR) << "FATAL ERROR. Moving window count " << count_ << " after adding a value";
    } else if (rescanned) {
      RecomputeMoments();
    } else {
      const double m = running_mean_;
      const double n = static_cast<double>(count_);
      const double xd = x;
      if (was_full) {
        const double r = last_removed_;
        const double m_new = m + (xd - r) / n;
        if (with_spread) sum_sq_dev_ += (xd - m) * (xd - m_new) - (r - m) * (r - m_new);
        running_mean_ = m_new;
      } else {
        const double m_new = m + (xd - m) / n;
        if (with_spread) sum_sq_dev_ += (xd - m) * (xd - m_new);
        running_mean_ = m_new;
      }
    }
    mean_ = static_cast<float>(running_mean_);
    if (with_spread) {
      if (sum_sq_dev_ < 0.0) sum_sq_dev_ = 0.0;
      variance_ = count_ >= 2 ? static_cast<float>(sum_sq_dev_ / (count_ - 1)) : 0.f;
    }
    full_ = (count_ == window_size_);
  }

  float ScanMin() const {
    float m = buffer_[0];
    for (int32_t i = 1; i < count_; ++i)
      if (buffer_[i] < m) m = buffer_[i];
    return m;
  }
  // Two-pass mean and sum of squared deviations over the window.
  void RecomputeMoments() {
    double sum = 0.0;
    for (int32_t i = 0; i < count_; ++i) sum += buffer_[i];
    running_mean_ = sum / count_;
    if (!with_spread) return;
    double sq = 0.0;
    for (int32_t i = 0; i < count_; ++i) {
      const double d = buffer_[i] - running_mean_;
      sq += d * d;
    }
    sum_sq_dev_ = sq;
  }
  float ScanMax() const {
    float m = buffer_[0];
    for (int32_t i = 1; i < count_; ++i)
      if (buffer_[i] > m) m = buffer_[i];
    return m;
  }

  int32_t window_size_ = 1;
  int32_t count_ = 0;
  int32_t next_index_ = 0;
  float buffer_[max_size] = {};
  bool full_ = false;
  float last_removed_ = 0.f;
  float mean_ = 0.f;
  float variance_ = 0.f;
  float min_ = FLT_MAX;
  float max_ = -FLT_MAX;
  float range_ = 0.f;
  double sum_sq_dev_ = 0.0;
  double running_mean_ = 0.0;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_MOVING_BUFFER_STATISTICS_H_
