// Fixed-capacity moving window over float values with running mean, sample
// variance, minimum, maximum and range. Mean and variance are updated in
// constant time; minimum and maximum are renewed only when the extreme
// value leaves the window. The running mean and sum of squared deviations
// are kept in double precision and recomputed from the window at every
// such renewal, so that rounding cannot accumulate over a long stream; the
// variance is never negative.
//
// A renewal takes the new extreme from a monotonic queue of candidates in
// amortised constant time. It gives the value a scan of the buffer would:
// equal floats have equal bits, except zeros of both signs, and NaNs do not
// compare; for an extreme of zero, or while a NaN is in the window, the
// buffer is scanned instead.
#ifndef MOTION_COMMON_MOVING_BUFFER_STATISTICS_H_
#define MOTION_COMMON_MOVING_BUFFER_STATISTICS_H_

#include <cfloat>
#include <cstdint>

#include "motion/common/logging.h"

namespace motion {
namespace common {

template <int max_size>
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
    added_ = 0;
    nan_count_ = 0;
    min_candidates_.Clear();
    max_candidates_.Clear();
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
    if (was_full) {
      last_removed_ = buffer_[next_index_];
      if (last_removed_ != last_removed_) --nan_count_;
    }
    buffer_[next_index_] = x;
    ++added_;
    if (x != x) {
      ++nan_count_;
    } else {
      min_candidates_.Push(x, added_, window_size_, [](float a, float b) { return a >= b; });
      max_candidates_.Push(x, added_, window_size_, [](float a, float b) { return a <= b; });
    }
    // A compare instead of a modulo: the division is the dearest step here.
    if (++next_index_ == window_size_) next_index_ = 0;
    if (count_ < window_size_) ++count_;

    bool rescanned = false;
    if (min_ > x) {
      min_ = x;
    } else if (was_full && last_removed_ == min_) {
      min_ = WindowExtreme(min_candidates_, &MovingBufferStatistics::ScanMin);
      rescanned = true;
    }
    if (max_ < x) {
      max_ = x;
    } else if (was_full && last_removed_ == max_) {
      max_ = WindowExtreme(max_candidates_, &MovingBufferStatistics::ScanMax);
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
        sum_sq_dev_ += (xd - m) * (xd - m_new) - (r - m) * (r - m_new);
        running_mean_ = m_new;
      } else {
        const double m_new = m + (xd - m) / n;
        sum_sq_dev_ += (xd - m) * (xd - m_new);
        running_mean_ = m_new;
      }
    }
    if (sum_sq_dev_ < 0.0) sum_sq_dev_ = 0.0;
    mean_ = static_cast<float>(running_mean_);
    variance_ = count_ >= 2 ? static_cast<float>(sum_sq_dev_ / (count_ - 1)) : 0.f;
    full_ = (count_ == window_size_);
  }

  float mean() const { return mean_; }
  float variance() const { return variance_; }
  float min() const { return min_; }
  float max() const { return max_; }
  float range() const { return range_; }
  int32_t count() const { return count_; }
  bool full() const { return full_; }
  int32_t window_size() const { return window_size_; }

 private:
  // Values of the window, oldest first, that no later value beats; each
  // with its position in the stream. The front is the window's extreme
  // over the values that are not NaN. A fixed ring: at most one entry per
  // value of the window.
  class Candidates {
   public:
    void Clear() { head_ = size_ = 0; }
    // Adds the value numbered `position`, after dropping the entries that
    // left a window of `window_size` and those that `x` beats (`beaten(b,
    // x)` true).
    template <typename Beaten>
    void Push(float x, uint64_t position, int32_t window_size, Beaten beaten) {
      while (size_ > 0 && position - positions_[head_] >= static_cast<uint64_t>(window_size)) {
        if (++head_ == max_size) head_ = 0;
        --size_;
      }
      while (size_ > 0 && beaten(values_[Back()], x)) --size_;
      int32_t slot = head_ + size_;
      if (slot >= max_size) slot -= max_size;
      values_[slot] = x;
      positions_[slot] = position;
      ++size_;
    }
    bool empty() const { return size_ == 0; }
    float front() const { return values_[head_]; }

   private:
    int32_t Back() const {
      const int32_t slot = head_ + size_ - 1;
      return slot >= max_size ? slot - max_size : slot;
    }
    float values_[max_size] = {};
    uint64_t positions_[max_size] = {};
    int32_t head_ = 0;
    int32_t size_ = 0;
  };

  // The extreme of a full window, as `scan` over the buffer would give it.
  float WindowExtreme(const Candidates& candidates,
                      float (MovingBufferStatistics::*scan)() const) const {
    if (nan_count_ == 0 && !candidates.empty()) {
      const float v = candidates.front();
      if (v != 0.f) return v;
    }
    return (this->*scan)();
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
  uint64_t added_ = 0;      // values added since the last reset
  int32_t nan_count_ = 0;   // NaNs in the window
  Candidates min_candidates_;
  Candidates max_candidates_;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_MOVING_BUFFER_STATISTICS_H_
