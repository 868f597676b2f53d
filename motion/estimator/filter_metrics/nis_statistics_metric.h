// Running statistics of the normalised innovation squared of one sensor and
// of the periods during which its measurement model was judged invalid.
#ifndef MOTION_ESTIMATOR_FILTER_METRICS_NIS_STATISTICS_METRIC_H_
#define MOTION_ESTIMATOR_FILTER_METRICS_NIS_STATISTICS_METRIC_H_

#include <cstdint>
#include <vector>

#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

class NisStatisticsMetric {
 public:
  // `parameters` may be null: mean 3.0, invalid periods not tracked. A mean
  // that is not greater than 0 is a caller error (checked).
  explicit NisStatisticsMetric(const proto::NisStatisticsConfiguration* parameters);

  // Adds one update; false (statistics unchanged) for a negative NIS.
  bool Update(float nis, bool model_invalid, int64_t timestamp_ns);
  void Reset();

  uint32_t count() const { return count_; }
  float nis_above_mean_ratio() const { return nis_above_mean_ratio_; }
  float model_invalid_ratio() const { return model_invalid_ratio_; }
  float cumulative_invalid_tsquared() const { return cumulative_invalid_tsquared_; }
  float invalid_duration_max_s() const { return invalid_duration_max_s_; }
  float invalid_duration_median_s() const { return invalid_duration_median_s_; }
  const std::vector<float>& model_invalid_duration_vector() const {
    return model_invalid_duration_vector_;
  }
  float nis_statistic_mean() const { return nis_statistic_mean_; }
  bool track_invalid_durations() const { return track_invalid_durations_; }

 private:
  // Extends the open invalid period to `timestamp_ns`.
  void BringOpenPeriodUpTo(int64_t timestamp_ns);
  // Maximum and median over the closed periods and the open one, `open_s`.
  void UpdateMaxAndMedian(float open_s);

  bool previous_valid_ = true;
  int64_t invalid_start_ns_ = -1;
  float closed_invalid_tsquared_ = 0.f;
  int64_t last_timestamp_ns_ = -1;
  float cumulative_invalid_tsquared_ = 0.f;
  float invalid_duration_max_s_ = 0.f;
  float invalid_duration_median_s_ = 0.f;
  // Every invalid period in order (the last one may still be open), and the
  // closed ones sorted, from which maximum and median are read without
  // copying or sorting.
  std::vector<float> model_invalid_duration_vector_;
  std::vector<float> sorted_closed_durations_;
  uint32_t count_ = 0;
  float nis_above_mean_ratio_ = 0.f;
  float model_invalid_ratio_ = 0.f;
  float nis_statistic_mean_;
  bool track_invalid_durations_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_METRICS_NIS_STATISTICS_METRIC_H_
