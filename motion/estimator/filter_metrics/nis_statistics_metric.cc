/*
 * Keeps running ratios of the NIS values above a mean and of the invalid updates and, if asked to,
 * the durations of the invalid periods. With tracking on, an invalid sample opens a period or
 * extends the open one, and the next valid sample closes it. Extending rewrites the last duration
 * and refreshes the squared sum, maximum and median; closing files the duration in the sorted
 * list. Durations are timestamp differences, so samples have to come in time order.
 */
#include "motion/estimator/filter_metrics/nis_statistics_metric.h"

#include <algorithm>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {
namespace {

constexpr float kDefaultNisStatisticMean = 3.0f;
// Periods for which room is made up front.
constexpr size_t kReservedPeriods = 64;

}  // namespace

NisStatisticsMetric::NisStatisticsMetric(const proto::NisStatisticsConfiguration* parameters)
    : nis_statistic_mean_(parameters != nullptr ? parameters->nis_statistic_mean
                                                : kDefaultNisStatisticMean),
      track_invalid_durations_(parameters != nullptr && parameters->track_invalid_durations) {
  if (parameters != nullptr) {
    KM_CHECK(parameters->nis_statistic_mean > 0);
  }
  model_invalid_duration_vector_.reserve(kReservedPeriods);
  sorted_closed_durations_.reserve(kReservedPeriods);
  Reset();
}

void NisStatisticsMetric::Reset() {
  previous_valid_ = true;
  invalid_start_ns_ = -1;
  closed_invalid_tsquared_ = 0.f;
  last_timestamp_ns_ = -1;
  // -1 marks figures that are not tracked, as opposed to 0 for no invalid time so far.
  const float tracked = track_invalid_durations_ ? 0.f : -1.f;
  cumulative_invalid_tsquared_ = tracked;
  invalid_duration_max_s_ = tracked;
  invalid_duration_median_s_ = tracked;
  model_invalid_duration_vector_.clear();
  sorted_closed_durations_.clear();
  count_ = 0;
  nis_above_mean_ratio_ = 0.f;
  model_invalid_ratio_ = 0.f;
}

void NisStatisticsMetric::BringOpenPeriodUpTo(int64_t timestamp_ns) {
  const float d = static_cast<float>(timestamp_ns - invalid_start_ns_) * 1e-9f;
  // Built from the closed sum each time, so extending a period does not count it twice: with 4
  // closed, an open period of 1 s gives 5 and, once grown to 2 s, 8.
  cumulative_invalid_tsquared_ = closed_invalid_tsquared_ + d * d;
  model_invalid_duration_vector_.back() = d;
  UpdateMaxAndMedian(d);
}

void NisStatisticsMetric::UpdateMaxAndMedian(float open_s) {
  const std::vector<float>& closed = sorted_closed_durations_;
  // Element i of the closed periods with the open one merged in at `at`.
  const size_t at = static_cast<size_t>(
      std::upper_bound(closed.begin(), closed.end(), open_s) - closed.begin());
  const auto element = [&](size_t i) {
    return i < at ? closed[i] : (i == at ? open_s : closed[i - 1]);
  };
  // Closed periods 1 and 4 with an open one of 2 give at = 1 and the order 1, 2, 4: maximum 4,
  // median 2.
  const size_t n = closed.size() + 1;
  invalid_duration_max_s_ = element(n - 1);
  invalid_duration_median_s_ =
      n % 2 == 1 ? element(n / 2) : 0.5f * (element(n / 2 - 1) + element(n / 2));
}

bool NisStatisticsMetric::Update(float nis, bool model_invalid, int64_t timestamp_ns) {
  if (nis < 0.f) {
    KM_LOG(ERROR) << "The NIS statistic input cannot be negative.";
    return false;
  }
  const float n = static_cast<float>(count_);
  // Recovers the number of hits from the old ratio: 0.5 after 2 samples and one more hit give (1 +
  // 0.5 * 2) / 3 = 0.667. Both ratios need the old count, so it is raised after them.
  nis_above_mean_ratio_ = ((nis > nis_statistic_mean_ ? 1.f : 0.f) + nis_above_mean_ratio_ * n) / (n + 1.f);
  model_invalid_ratio_ = ((model_invalid ? 1.f : 0.f) + model_invalid_ratio_ * n) / (n + 1.f);
  ++count_;

  if (track_invalid_durations_) {
    const bool valid = !model_invalid;
    if (valid) {
      if (!previous_valid_) {
        // The time up to this valid sample still belongs to the period. The duration enters the
        // sorted list only afterwards, or maximum and median would count it twice.
        BringOpenPeriodUpTo(timestamp_ns);
        closed_invalid_tsquared_ = cumulative_invalid_tsquared_;
        const float closed = model_invalid_duration_vector_.back();
        sorted_closed_durations_.insert(
            std::upper_bound(sorted_closed_durations_.begin(), sorted_closed_durations_.end(),
                             closed),
            closed);
      }
    } else {
      if (previous_valid_) {
        // The period starts at the previous sample, the last valid one: valid at 1.0 s, invalid at
        // 1.1 s and valid at 1.3 s make 0.3 s.
        invalid_start_ns_ = last_timestamp_ns_;
        model_invalid_duration_vector_.push_back(0.f);
      }
      // Still -1 when the very first sample is invalid: with no earlier timestamp, the period
      // starts here with length 0.
      if (invalid_start_ns_ == -1) {
        invalid_start_ns_ = timestamp_ns;
      } else {
        BringOpenPeriodUpTo(timestamp_ns);
      }
    }
    last_timestamp_ns_ = timestamp_ns;
    previous_valid_ = valid;
  }
  return true;
}

}  // namespace estimator
}  // namespace motion
