/*
 * Estimates the rate of a timestamp stream as the mean of the reciprocal intervals in a moving
 * window, and reports rate changes and time gaps through callbacks. Each accepted interval either
 * belongs to a gap, which bypasses the window, or goes to UpdateFrequency. A rate that departs
 * from the estimate restarts the window, and the change is announced only if the refilled window
 * confirms it. The members for the last timestamp, the open gap and the pending change carry this
 * state between calls, with -1 meaning none.
 */
#include "motion/common/sample_rate_estimator.h"

#include <cmath>
#include <utility>

#include "motion/common/logging.h"

namespace motion {
namespace common {
namespace {

constexpr double kSecondsPerNanosecond = 1e-9;

}  // namespace

// The log names are built from name_ because the parameter has been moved from; name_ must
// therefore be declared before them in the class.
SampleRateEstimator::SampleRateEstimator(float max_gap_s, float relative_change_threshold,
                                         std::string name,
                                         debug::DebugMatrixLoggerInterface* debug_logger)
    : frequency_stats_(kWindowSize),
      max_gap_s_(max_gap_s),
      relative_change_threshold_(relative_change_threshold),
      name_(std::move(name)),
      debug_logger_(debug_logger),
      sample_period_name_(name_ + " sample_period"),
      raw_frequency_name_(name_ + "_raw_freq_input_hz"),
      estimate_name_(name_ + "_sample_rate_estimate_hz") {
  Reset();
}

// Registered callbacks survive a reset. An interval of -1 matches no real one, so the cached
// seconds and rate are recomputed before their next use.
void SampleRateEstimator::Reset() {
  estimate_hz_ = 0.f;
  frequency_stats_.Reset();
  last_timestamp_ns_ = -1;
  gap_start_ns_ = -1;
  pending_previous_hz_ = -1.f;
  initialized_ = false;
  interval_ns_ = -1;
  steady_ = false;
  skipped_pushes_ = 0;
}

bool SampleRateEstimator::AddRateChangeCallback(Callback callback) {
  return AddCallback(std::move(callback), &rate_change_callbacks_);
}

bool SampleRateEstimator::AddTimeGapCallback(Callback callback) {
  return AddCallback(std::move(callback), &time_gap_callbacks_);
}

bool SampleRateEstimator::AddCallback(Callback callback, std::vector<Callback>* callbacks) {
  // Refused here because the notifying loops call every entry without testing it.
  if (!callback) {
    KM_LOG(ERROR) << "Rate change detector type: " << name_ << ": "
                  << "The callback function pointer cannot be nullptr.";
    return false;
  }
  callbacks->push_back(std::move(callback));
  return true;
}

SampleRateEstimator::Status SampleRateEstimator::AddTimestampUnsteady(int64_t t) {
  if (t < 0) {
    LogRefused(t, Status::NEGATIVE_TIMESTAMP);
    return Status::NEGATIVE_TIMESTAMP;
  }
  if (last_timestamp_ns_ < 0) {
    LogVerbose(Event::kFirstTimestamp, t);
    last_timestamp_ns_ = t;
    return Status::FIRST_TIMESTAMP;
  }
  // A long jump followed by an earlier time is treated as spurious. With a 0.5 s limit, times
  // 1.01, 9.00, 1.02 s open a gap at 1.01; the last one restores 1.01 as the previous time and
  // yields a normal 0.01 s interval.
  if (gap_start_ns_ >= 0 && last_timestamp_ns_ >= t) {
    // Logged before the rollback, since the message prints last_timestamp_ns_ as the time of the
    // jump.
    LogVerbose(Event::kJumpUndone, t);
    last_timestamp_ns_ = gap_start_ns_;
    gap_start_ns_ = -1;
  }
  // Tested after the rollback, so a time that is not later than the restored one is still refused.
  if (last_timestamp_ns_ >= t) {
    LogRefused(t, Status::NON_INCREASING);
    return Status::NON_INCREASING;
  }
  // Both times are non-negative, so the difference cannot overflow. A
  // stream at a steady rate repeats its interval: its length in seconds and
  // its rate are worked out once per distinct interval. A steady repeat
  // does not come here (see AddTimestamp).
  const int64_t interval_ns = t - last_timestamp_ns_;
  steady_ = false;
  if (interval_ns != interval_ns_) {
    interval_ns_ = interval_ns;
    interval_s_ = static_cast<float>(static_cast<double>(interval_ns) * kSecondsPerNanosecond);
    interval_hz_ = 1.f / interval_s_;
  }
  const float dt = interval_s_;
  if (dt > max_gap_s_) {
    // Consecutive long intervals extend one gap, so its first start is kept.
    if (gap_start_ns_ < 0) gap_start_ns_ = last_timestamp_ns_;
    last_timestamp_ns_ = t;
    return Status::GAP_STARTED;
  }
  last_timestamp_ns_ = t;
  LogDebugValue(sample_period_name_, t, dt);
  if (gap_start_ns_ >= 0) {
    // The normal interval that closes the gap is not counted: times 1.01, 9.00, 9.01 s give 8.00 -
    // 0.01 = 7.99 s.
    const float duration =
        static_cast<float>(static_cast<double>(t - gap_start_ns_) * kSecondsPerNanosecond - dt);
    LogVerbose(Event::kGapEnded, t, duration);
    for (const auto& callback : time_gap_callbacks_) callback(duration);
    gap_start_ns_ = -1;
    return Status::GAP_ENDED;
  }
  UpdateFrequency(interval_hz_, t);
  return Status::UPDATED;
}

// Log lines of the rare events, kept out of the per-timestamp path.
void SampleRateEstimator::LogRefused(int64_t t, Status status) const {
  if (status == Status::NEGATIVE_TIMESTAMP) {
    KM_LOG(ERROR) << "Rate change detector type: " << name_ << ": The negative timestamp: " << t
                  << " will be ignored.";
  } else {
    KM_LOG(ERROR) << "Rate change detector type: " << name_ << ": The entered timestamp: " << t
                  << " cannot be smaller than or equal to the previous timestamp: "
                  << last_timestamp_ns_;
  }
}

// The meaning of value depends on the event: seconds for a gap, Hz for a rate change, and unused
// otherwise.
void SampleRateEstimator::LogVerbose(Event event, int64_t t, float value) const {
  switch (event) {
    case Event::kFirstTimestamp:
      KM_VLOG(1) << "Rate change detector type: " << name_ << ": Received first timestamp: " << t;
      break;
    case Event::kJumpUndone:
      KM_VLOG(1) << "Rate change detector type: " << name_
                 << ": Detected spurious timestamp jump at: " << last_timestamp_ns_
                 << " The timestamp of the sample following this jump is: " << t;
      break;
    case Event::kGapEnded:
      KM_VLOG(1) << "Rate change detector type: " << name_
                 << ": Detected time gap with duration: " << value << " s.";
      break;
    case Event::kFirstRate:
      KM_VLOG(1) << "Rate change detector type: " << name_
                 << ": Initial sample rate estimate: " << estimate_hz_
                 << " Hz at timestamp: " << t;
      break;
    case Event::kRateChange:
      KM_VLOG(1) << "Rate change detector type: " << name_ << ": Detected " << value
                 << " Hz frequency change at timestamp: " << t;
      break;
  }
}

void SampleRateEstimator::PushFrequency(float frequency_hz, int64_t t) {
  frequency_stats_.AddValue(frequency_hz);
  estimate_hz_ = frequency_stats_.mean();
  LogDebugValue(raw_frequency_name_, t, frequency_hz);
  LogDebugValue(estimate_name_, t, estimate_hz_);
}

// Replays the pushes that were counted but not made. The estimate can stand in for the skipped
// rate because steady_ requires a window filled with that one rate, so this must run before the
// estimate changes.
void SampleRateEstimator::CatchUpSteadyPushes() {
  for (; skipped_pushes_ > 0; --skipped_pushes_) frequency_stats_.AddValue(estimate_hz_);
}

void SampleRateEstimator::UpdateFrequency(float f, int64_t t) {
  CatchUpSteadyPushes();
  // Zero means the window is empty, so there is nothing to compare the first rate with.
  if (estimate_hz_ == 0.f) {
    PushFrequency(f, t);
    return;
  }
  const bool change_pending = pending_previous_hz_ != -1.f;
  // The departure of a rate equal to the estimate is zero, without dividing.
  const float departure = f == estimate_hz_ ? 0.f : std::fabs(f - estimate_hz_) / estimate_hz_;
  // While a change is pending, further departures are averaged in and do not restart the window.
  // With a threshold of 0.1 and an estimate of 100 Hz, a rate of 50 Hz departs by 0.5, so 100 is
  // kept as the previous rate and the window restarts from 50.
  if (departure > relative_change_threshold_ && !change_pending) {
    pending_previous_hz_ = estimate_hz_;
    frequency_stats_.Reset();
    estimate_hz_ = 0.f;
    PushFrequency(f, t);
    return;
  }
  // A full window of f alone takes f once more without a change: the same
  // holds for every repeat of this interval (see steady_).
  const bool uniform = frequency_stats_.full() && frequency_stats_.min() == f &&
                       frequency_stats_.max() == f && f != 0.f && std::isfinite(f);
  PushFrequency(f, t);
  // Steady only when a repeat would have no effect left to produce: the first rate is announced,
  // no change is pending and no debug logger expects each value.
  steady_ = uniform && initialized_ && !change_pending && debug_logger_ == nullptr;
  // change_pending dates from before the push, so a push that settles a change does not also
  // announce the first rate.
  if (!initialized_ && !change_pending && frequency_stats_.full()) {
    AnnounceRate();
    initialized_ = true;
    LogVerbose(Event::kFirstRate, t);
  }
  if (change_pending && frequency_stats_.full()) {
    // Previous minus new, so a drop in rate is logged as a positive number.
    const float delta = pending_previous_hz_ - estimate_hz_;
    if (std::fabs(delta) / pending_previous_hz_ > relative_change_threshold_) {
      LogVerbose(Event::kRateChange, t, delta);
      AnnounceRate();
    }
    // Cleared whether or not the change was confirmed; otherwise no later departure could restart
    // the window.
    pending_previous_hz_ = -1.f;
  }
}

// Callbacks receive the current estimate, so the new rate must be pushed first.
void SampleRateEstimator::AnnounceRate() {
  KM_VLOG(1) << "Rate change detector type: " << name_ << ": Sample rate changed to: "
             << estimate_hz_ << " Hz.";
  for (const auto& callback : rate_change_callbacks_) callback(estimate_hz_);
}


}  // namespace common
}  // namespace motion
