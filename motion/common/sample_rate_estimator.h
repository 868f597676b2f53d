// Tracks the rate of a timestamp stream over a window of ten intervals and
// reports rate changes and time gaps.
//
// The first rate is announced once ten intervals have been seen. An
// interval that departs from the estimate by more than the relative
// threshold restarts the window; after ten new intervals the new rate is
// announced if it still differs, else the suspicion is dropped. An interval
// longer than the gap limit is reported as a gap when the stream resumes,
// unless the next timestamp shows the long interval was a jump forward.
#ifndef MOTION_COMMON_SAMPLE_RATE_ESTIMATOR_H_
#define MOTION_COMMON_SAMPLE_RATE_ESTIMATOR_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "motion/common/moving_buffer_statistics.h"
#include "motion/debug/debug_matrix_logger.h"

namespace motion {
namespace common {

class SampleRateEstimator {
 public:
  enum class Status : int32_t {
    UPDATED = 1,
    FIRST_TIMESTAMP = 2,
    NEGATIVE_TIMESTAMP = 3,
    NON_INCREASING = 4,
    GAP_STARTED = 5,
    GAP_ENDED = 6,
  };
  // Called with the new rate in Hz, or with the gap duration in seconds.
  using Callback = std::function<void(float)>;

  // `name` labels every message and debug value; the debug logger is
  // optional and not owned.
  SampleRateEstimator(float max_gap_s, float relative_change_threshold, std::string name,
                      debug::DebugMatrixLoggerInterface* debug_logger = nullptr);

  // Forgets every timestamp and estimate; callbacks stay registered.
  void Reset();

  // False, with an error log, for an empty callback.
  bool AddRateChangeCallback(Callback callback);
  bool AddTimeGapCallback(Callback callback);

  Status AddTimestamp(int64_t timestamp_ns) {
    // A repeat of the steady interval only counts itself (see steady_).
    // While steady_ holds, the last timestamp is not negative and no gap is
    // open, so the difference cannot overflow and the interval is positive.
    if (steady_ && timestamp_ns >= 0 && timestamp_ns - last_timestamp_ns_ == interval_ns_) {
      last_timestamp_ns_ = timestamp_ns;
      if (++skipped_pushes_ == kWindowSize) skipped_pushes_ = 0;
      return Status::UPDATED;
    }
    return AddTimestampUnsteady(timestamp_ns);
  }

  // Mean rate of the current window in Hz; 0 while there is none.
  float estimate_hz() const { return estimate_hz_; }
  const std::string& name() const { return name_; }

 private:
  static constexpr int kWindowSize = 10;

  bool AddCallback(Callback callback, std::vector<Callback>* callbacks);
  // AddTimestamp for every timestamp that is not a steady repeat.
  Status AddTimestampUnsteady(int64_t timestamp_ns);
  void UpdateFrequency(float frequency_hz, int64_t timestamp_ns);
  void PushFrequency(float frequency_hz, int64_t timestamp_ns);
  void AnnounceRate();
  // Replays into the window the pushes that the steady path left out.
  void CatchUpSteadyPushes();
  // The error line of a refused timestamp (negative or not increasing).
  [[gnu::cold, gnu::noinline]] void LogRefused(int64_t timestamp_ns, Status status) const;
  // The verbose line of an event; `value` is the gap's duration in seconds
  // or the rate change in Hz.
  enum class Event { kFirstTimestamp, kJumpUndone, kGapEnded, kFirstRate, kRateChange };
  [[gnu::cold, gnu::noinline]] void LogVerbose(Event event, int64_t timestamp_ns,
                                               float value = 0.f) const;
  void LogDebugValue(const std::string& name, int64_t timestamp_ns, float value) {
    if (debug_logger_ != nullptr) {
      debug_logger_->LogFloatMatrix(name.c_str(), timestamp_ns, &value, 1, 1, false);
    }
  }

  MovingBufferStatistics<kWindowSize, /*with_spread=*/false> frequency_stats_;
  int64_t last_timestamp_ns_ = -1;
  float estimate_hz_ = 0.f;
  float pending_previous_hz_ = -1.f;
  float max_gap_s_;
  float relative_change_threshold_;
  bool initialized_ = false;
  int64_t gap_start_ns_ = -1;
  // The last interval seen, in nanoseconds (-1: none), seconds and Hz.
  int64_t interval_ns_ = -1;
  float interval_s_ = 0.f;
  float interval_hz_ = 0.f;
  // Set while a repeat of the last interval would change nothing but the
  // position in the window: the window is full of that one rate (which is
  // the estimate, announced, with no change pending) and nothing is traced.
  // Such repeats only count themselves; the window takes them (modulo its
  // size) before any other value, so its sums keep their order.
  bool steady_ = false;
  int32_t skipped_pushes_ = 0;
  std::vector<Callback> rate_change_callbacks_;
  std::vector<Callback> time_gap_callbacks_;
  std::string name_;
  debug::DebugMatrixLoggerInterface* debug_logger_;
  // Debug value names, built once.
  std::string sample_period_name_;
  std::string raw_frequency_name_;
  std::string estimate_name_;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SAMPLE_RATE_ESTIMATOR_H_
