/*
 * Exercises the convergence metric, the NIS statistics metric and the FilterMetrics object that
 * builds and drives both from a configuration. Small helpers make configuration entries and
 * covariances with known determinants, so expected values can be worked out by hand. Results are
 * read through three channels: the metrics' accessors, the values a ValueLogger collects by name,
 * and the log lines a LogCapture holds. A convergence metric has to be initialised with a first
 * covariance before updates follow, and that first covariance already counts as one value of its
 * window.
 */
#include "motion/estimator/filter_metrics/filter_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/numerics_test_util.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::LogCapture;

// Stands in for the debug logger: the three overloads pass their first element to Record, which
// appends it as a double under the logged name. Timestamps are dropped, so a test sees the order
// of the values but not their times.
class ValueLogger : public debug::DebugMatrixLoggerInterface {
 public:
  void LogFloatMatrix(const char* name, int64_t, const float* data, int rows, int cols,
                      bool column_major) override {
    Record(name, data[0], rows, cols, column_major);
  }
  void LogDoubleMatrix(const char* name, int64_t, const double* data, int rows, int cols,
                       bool column_major) override {
    Record(name, data[0], rows, cols, column_major);
  }
  void LogIntMatrix(const char* name, int64_t, const int32_t* data, int rows, int cols,
                    bool column_major) override {
    Record(name, data[0], rows, cols, column_major);
  }
  // Reading a name that was not logged creates an empty vector, so a missing value shows up as a
  // failed size or equality check. References to entries stay valid while further names are added,
  // as std::map does not move its nodes.
  std::map<std::string, std::vector<double>> values;

 private:
  // The metrics log scalars, so a matrix of any other shape, or one flagged column-major, fails
  // the test here. The value is recorded even then, because EXPECT does not stop the run.
  void Record(const char* name, double v, int rows, int cols, bool column_major) {
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(cols, 1);
    EXPECT_FALSE(column_major);
    values[name].push_back(v);
  }
};

// The has_ flags are set along with the values, so that no field is left marked absent. The type
// is a plain integer, which lets tests pass numbers outside the valid range, such as 9.
proto::ConvergenceMetricConfiguration ConvergenceEntry(uint32_t type, int32_t window,
                                                       double threshold) {
  proto::ConvergenceMetricConfiguration c = {};
  c.has_convergence_type = true;
  c.convergence_type = type;
  c.has_window_length = true;
  c.window_length = window;
  c.has_threshold_percent = true;
  c.threshold_percent = threshold;
  return c;
}

proto::NisStatisticsConfiguration NisEntry(common::SensorType type, float mean, bool track) {
  proto::NisStatisticsConfiguration c = {};
  c.has_sensor_type = true;
  c.sensor_type = type;
  c.has_nis_statistic_mean = true;
  c.nis_statistic_mean = mean;
  c.has_track_invalid_durations = true;
  c.track_invalid_durations = track;
  return c;
}

// Rows 6 to 8 are the attitude_error block, so its determinant is a * b * c. The remaining
// diagonal is 1 and everything off the diagonal is 0, which gives the full matrix the same
// determinant.
ErrorCovarianceD Diagonal(double a, double b, double c) {
  ErrorCovarianceD P = ErrorCovarianceD::Identity();
  P(6, 6) = a;
  P(7, 7) = b;
  P(8, 8) = c;
  return P;
}

// With a constant covariance the change is zero, so only the fill level of the window decides.
// Initialize gives value 1 and updates 1 to 8 bring the count to 9; update 9 is the tenth value
// and completes the window of 10.
TEST(FilterConvergenceMetricTest, ConvergesWhenTheWindowIsFullAndSteady) {
  const auto entry = ConvergenceEntry(kConvergenceFullState, 10, 1.0);
  FilterConvergenceMetric metric(&entry, nullptr);
  int calls = 0;
  // Registered once, before the first Initialize; the call count of the second round shows that
  // the callback survives re-initialisation.
  metric.RegisterCallback([&] { ++calls; });
  std::mt19937 rng(1);
  const ErrorCovarianceD P = keelmark_test::RandomCovariance(&rng);

  // The second round checks that Initialize clears the converged state and the window. Its times
  // start at 1000, so a start time left over from the first round would give a wrong time to
  // convergence.
  for (int round = 0; round < 2; ++round) {
    const int64_t t0 = 1000 * round;
    ASSERT_TRUE(metric.Initialize(P, t0));
    EXPECT_FALSE(metric.converged());
    for (int i = 1; i <= 8; ++i) {
      ASSERT_TRUE(metric.Update(P, t0 + i));
      EXPECT_FALSE(metric.converged()) << "update " << i;
    }
    ASSERT_TRUE(metric.Update(P, t0 + 9));
    EXPECT_TRUE(metric.converged());
    EXPECT_EQ(metric.convergence_timestamp_ns(), t0 + 9);
    EXPECT_EQ(metric.time_to_convergence_ns(), 9);
    // One more update after convergence: the history stays at 10 values, since the oldest one
    // gives way, and the callback does not fire again.
    ASSERT_TRUE(metric.Update(P, t0 + 10));
    EXPECT_EQ(metric.genvar_history().size(), 10u);
    // Once between initialisations.
    EXPECT_EQ(calls, round + 1);
  }
}

TEST(FilterConvergenceMetricTest, ChangingCovarianceDoesNotConverge) {
  const auto entry = ConvergenceEntry(kConvergenceAttitudeError, 3, 1.0);
  FilterConvergenceMetric metric(&entry, nullptr);
  ASSERT_TRUE(metric.Initialize(Diagonal(1, 1, 1), 0));
  // Each step adds 0.05 to the variance, a change of 5 % at i = 1 that shrinks to about 3.6 % at i
  // = 9 (1.40 to 1.45). All are above the 1 % threshold.
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(metric.Update(Diagonal(1.0 + 0.05 * i, 1, 1), i));
  EXPECT_FALSE(metric.converged());
  // Changes of 0.1 % per update are below the threshold once the last big
  // step has left the window plus the value that is about to be dropped.
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(metric.Update(Diagonal(1.5 * (1 + 1e-3 * i), 1, 1), i));
  // The step from 1.45 to 1.515 at i = 10 is about 4.5 %, and the next two are about 0.1 %. Their
  // mean is near 1.6 %, still above the threshold although the latest changes are small.
  EXPECT_FALSE(metric.converged());
  // Runs once, for i = 13. The large step is now out of the average, which falls to about 0.1 %.
  for (int i = 13; i < 14; ++i) ASSERT_TRUE(metric.Update(Diagonal(1.5 * (1 + 1e-3 * i), 1, 1), i));
  EXPECT_TRUE(metric.converged());
}

TEST(FilterConvergenceMetricTest, GeneralizedVarianceAndPercentChange) {
  ValueLogger logger;
  const auto entry = ConvergenceEntry(kConvergenceAttitudeError, 10, 1.0);
  FilterConvergenceMetric metric(&entry, &logger);
  EXPECT_EQ(metric.name(), "attitude_error");
  // Products 1, 2 and 1; the second with a row below 1e-12 left unscaled.
  ASSERT_TRUE(metric.Initialize(Diagonal(0.5, 2.0, 1.0), 0));
  // 4e-13 * 5e12 is 2, so the exact product is expected even with one variance this close to zero.
  ASSERT_TRUE(metric.Update(Diagonal(4e-13, 5e12, 1.0), 1));
  ASSERT_TRUE(metric.Update(Diagonal(0.1, 10.0, 1.0), 2));
  const std::vector<double>& genvar = logger.values["attitude_error_genvar"];
  ASSERT_EQ(genvar.size(), 3u);
  EXPECT_NEAR(genvar[0], 1.0, 1e-12);
  EXPECT_NEAR(genvar[1], 2.0, 1e-12);
  EXPECT_NEAR(genvar[2], 1.0, 1e-12);
  // There is one entry fewer than for the variance, as the first value has no predecessor. Going
  // from 1 to 2 is 100 % and from 2 to 1 is 50 % of the previous value; the magnitudes are
  // averaged, so the second entry is (100 + 50) / 2 = 75.
  const std::vector<double>& pct = logger.values["attitude_error_genvar_percent_diff_movavg"];
  ASSERT_EQ(pct.size(), 2u);
  EXPECT_NEAR(pct[0], 100.0, 1e-9);
  EXPECT_NEAR(pct[1], 75.0, 1e-9);
}

// Each type selects a diagonal block of the covariance and a name that prefixes the logged values.
// Type 7 shows the fallback: the full state range, an empty name and a warning.
TEST(FilterConvergenceMetricTest, BlocksByType) {
  std::mt19937 rng(6);
  const ErrorCovarianceD P = keelmark_test::RandomCovariance(&rng);
  struct Case {
    uint32_t type;
    const char* name;
    int start, end;
  };
  // Both indices are inclusive, so type 3 with 6 to 8 covers three rows and type 2 with 6 to 12
  // covers seven.
  const Case cases[] = {{1, "full_state", 0, 15},
                        {2, "attitude_states", 6, 12},
                        {3, "attitude_error", 6, 8},
                        {4, "gyro_bias_error", 9, 11},
                        {7, "", 0, 15}};
  for (const Case& c : cases) {
    ValueLogger logger;
    // Has to exist before the metric is built, because the warning for an unknown type comes from
    // the constructor.
    LogCapture capture;
    const auto entry = ConvergenceEntry(c.type, 10, 1.0);
    FilterConvergenceMetric metric(&entry, &logger);
    EXPECT_EQ(metric.name(), c.name);
    EXPECT_EQ(metric.start_index(), c.start);
    EXPECT_EQ(metric.end_index(), c.end);
    EXPECT_EQ(capture.Contains("Convergence metric type is not specified. The convergence metric "
                               "will default to computing the full state covariance convergence "
                               "as default."),
              c.type == 7);
    ASSERT_TRUE(metric.Initialize(P, 0));
    const int m = c.end - c.start + 1;
    // Recomputes the determinant from the block itself as an independent reference. The tolerance
    // below is relative, because the size of a random determinant differs from block to block.
    const double det = Eigen::MatrixXd(P.block(c.start, c.start, m, m)).determinant();
    EXPECT_NEAR(logger.values[std::string(c.name) + "_genvar"][0], det, 1e-9 * std::fabs(det));
  }
}

// The first entry of a type wins and later ones are skipped with a warning. An out-of-range type
// logs two lines, the range error and then the repeat warning, though it occurs once in the
// configuration.
TEST(FilterMetricsTest, RepeatedAndOutOfRangeEntriesAreSkipped) {
  proto::MetricsConfiguration config = {};
  config.convergence_metrics_count = 4;
  config.convergence_metrics[0] = ConvergenceEntry(2, 5, 1.0);
  config.convergence_metrics[1] = ConvergenceEntry(2, 7, 1.0);
  config.convergence_metrics[2] = ConvergenceEntry(9, 7, 1.0);
  config.convergence_metrics[3] = ConvergenceEntry(4, 7, 1.0);
  config.nis_statistics_count = 4;
  config.nis_statistics[0] = NisEntry(common::kSensorTypeAccelerometer, 3.f, false);
  config.nis_statistics[1] = NisEntry(common::kSensorTypeAccelerometer, 4.f, false);
  config.nis_statistics[2] = NisEntry(5, 3.f, false);
  config.nis_statistics[3] = NisEntry(common::kSensorTypeMagnetometer, 0.f, false);
  LogCapture capture;
  FilterMetrics metrics(config, nullptr);
  const auto lines = capture.Lines();
  const std::vector<std::pair<char, std::string>> expected = {
      {'W', "The metrics_configuration proto has repeated the convergence metric type: 2. The "
            "repeated config entries will be ignored."},
      {'E', ": array index out of range: 9. Min is 0, max is 8"},
      {'W', "The metrics_configuration proto has repeated the convergence metric type: 9. The "
            "repeated config entries will be ignored."},
      {'W', "The metrics_configuration proto has repeated the NIS statistics config for sensor "
            "type: 1. The repeated config entries will be ignored."},
      {'E', ": array index out of range: 5. Min is 0, max is 4"},
      {'W', "The metrics_configuration proto has repeated the NIS statistics config for sensor "
            "type: 5. The repeated config entries will be ignored."},
      {'E', "The NIS statistics config for sensor type: 3 has nis_statistic_mean 0, which must be "
            "greater than 0. The config entry will be ignored."},
  };
  // Fatal on a mismatch, since the loop below indexes both lists by the same position.
  ASSERT_EQ(lines.size(), expected.size()) << capture.Text();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].priority, expected[i].first);
    EXPECT_EQ(lines[i].message, expected[i].second);
  }
  ASSERT_NE(metrics.GetConvergenceMetric(2), nullptr);
  EXPECT_EQ(metrics.GetConvergenceMetric(2)->genvar_history().size(), 0u);
  EXPECT_NE(metrics.GetConvergenceMetric(4), nullptr);
  EXPECT_EQ(metrics.GetConvergenceMetric(1), nullptr);
  ASSERT_NE(metrics.GetNisStatisticsMetric(common::kSensorTypeAccelerometer), nullptr);
  // The accelerometer entries carry means 3 and 4; reading 3 shows that the second did not
  // overwrite the first.
  EXPECT_EQ(metrics.GetNisStatisticsMetric(common::kSensorTypeAccelerometer)->nis_statistic_mean(), 3.f);
  EXPECT_EQ(metrics.GetNisStatisticsMetric(common::kSensorTypeMagnetometer), nullptr);
  EXPECT_TRUE(metrics.HasConvergenceMetrics());
  EXPECT_TRUE(metrics.HasNisStatisticsMetrics());
}

// Both metrics see the same constant covariance, so their window lengths alone set the order. Type
// 3 needs two values and fires at update 1; type 1 needs three and fires at update 2.
TEST(FilterMetricsTest, ConvergenceRunsAllMetricsAndCallbacksByType) {
  proto::MetricsConfiguration config = {};
  config.convergence_metrics_count = 2;
  config.convergence_metrics[0] = ConvergenceEntry(3, 2, 1.0);
  config.convergence_metrics[1] = ConvergenceEntry(1, 3, 1.0);
  FilterMetrics metrics(config, nullptr);
  std::vector<int> fired;
  EXPECT_TRUE(metrics.RegisterConvergenceCallback(3, [&] { fired.push_back(3); }));
  EXPECT_TRUE(metrics.RegisterConvergenceCallback(1, [&] { fired.push_back(1); }));
  {
    LogCapture capture;
    // Type 4 is in range but not configured, so it is refused without a log line. Type 12 is
    // refused as well, and its range error is the one message expected.
    EXPECT_FALSE(metrics.RegisterConvergenceCallback(4, [] {}));
    EXPECT_FALSE(metrics.RegisterConvergenceCallback(12, [] {}));
    EXPECT_EQ(capture.Messages(),
              std::vector<std::string>({": array index out of range: 12. Min is 0, max is 8"}));
  }
  const ErrorCovarianceD P = Diagonal(2, 3, 4);
  ASSERT_TRUE(metrics.InitializeGeneralizedVarianceBuffer(P, 0));
  ASSERT_TRUE(metrics.UpdateFilterConvergenceMetric(P, 1));
  EXPECT_EQ(fired, std::vector<int>({3}));
  ASSERT_TRUE(metrics.UpdateFilterConvergenceMetric(P, 2));
  EXPECT_EQ(fired, std::vector<int>({3, 1}));
  EXPECT_EQ(metrics.GetConvergenceMetric(1)->time_to_convergence_ns(), 2);
}

TEST(FilterMetricsTest, EmptyConfigurationHasNoMetrics) {
  const proto::MetricsConfiguration config = {};
  FilterMetrics metrics(config, nullptr);
  EXPECT_FALSE(metrics.HasConvergenceMetrics());
  EXPECT_FALSE(metrics.HasNisStatisticsMetrics());
  // With no metrics to initialise the call still succeeds, whereas a NIS update for a sensor
  // without an entry returns false and logs an error text.
  EXPECT_TRUE(metrics.InitializeGeneralizedVarianceBuffer(ErrorCovarianceD::Identity(), 0));
  LogCapture capture;
  EXPECT_FALSE(metrics.UpdateNisStatistics(common::kSensorTypeMagnetometer, 1.f, false, 0));
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>(
                {"The requested measurement type 3 is not included in the NIS statistic config "
                 "proto."}));
}

// Without a configuration the mean is 3 and durations are not tracked. Both ratios divide by the
// number of accepted updates: the inputs 1, 5, 5 give 0/1, 1/2 and 2/3 above the mean, and an
// invalid update counts there too.
TEST(NisStatisticsMetricTest, RatiosFollowTheUpdates) {
  NisStatisticsMetric metric(nullptr);
  EXPECT_EQ(metric.nis_statistic_mean(), 3.f);
  EXPECT_EQ(metric.cumulative_invalid_tsquared(), -1.f);
  const float nis[] = {1, 5, 5};
  const bool invalid[] = {false, true, false};
  const float above[] = {0.f, 0.5f, 2.f / 3.f};
  const float invalid_ratio[] = {0.f, 0.5f, 1.f / 3.f};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(metric.Update(nis[i], invalid[i], i));
    EXPECT_FLOAT_EQ(metric.nis_above_mean_ratio(), above[i]);
    EXPECT_FLOAT_EQ(metric.model_invalid_ratio(), invalid_ratio[i]);
  }
  EXPECT_EQ(metric.count(), 3u);
  // Not tracking: the duration values stay at -1.
  EXPECT_EQ(metric.invalid_duration_max_s(), -1.f);

  LogCapture capture;
  // A negative input is rejected before anything is counted, so the count and the invalid ratio
  // keep the values of the third update.
  EXPECT_FALSE(metric.Update(-0.5f, true, 4));
  EXPECT_EQ(metric.count(), 3u);
  EXPECT_FLOAT_EQ(metric.model_invalid_ratio(), 1.f / 3.f);
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>({"The NIS statistic input cannot be negative."}));

  metric.Reset();
  EXPECT_EQ(metric.count(), 0u);
  EXPECT_EQ(metric.nis_above_mean_ratio(), 0.f);
}

// An open period is measured from the last valid update and its entry is replaced, not added to:
// the squared sum goes 1, 4, 9 while the first period grows to 3 s. The valid update at 4 s moves
// the start, so the second period runs from 4 to 6 s and adds 4, giving 13.
TEST(NisStatisticsMetricTest, InvalidPeriodsStartAtTheLastValidUpdate) {
  constexpr int64_t kS = 1000000000;
  const auto entry = NisEntry(common::kSensorTypeMagnetometer, 3.f, true);
  NisStatisticsMetric metric(&entry);
  // With tracking on the totals start at 0; -1 is the value of a metric that does not track.
  EXPECT_EQ(metric.cumulative_invalid_tsquared(), 0.f);
  struct Step {
    int64_t t;
    bool invalid;
    float cumulative, max, median;
  };
  const Step steps[] = {
      {0, false, 0, 0, 0}, {1 * kS, true, 1, 1, 1}, {2 * kS, true, 4, 2, 2},
      {3 * kS, false, 9, 3, 3},
      // A second period of 1 s: squares add, median of (3, 1) is 2.
      {4 * kS, false, 9, 3, 3}, {5 * kS, true, 10, 3, 2}, {6 * kS, false, 13, 3, 2.5f},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(metric.Update(1.f, s.invalid, s.t));
    EXPECT_FLOAT_EQ(metric.cumulative_invalid_tsquared(), s.cumulative) << s.t / kS;
    EXPECT_FLOAT_EQ(metric.invalid_duration_max_s(), s.max) << s.t / kS;
    EXPECT_FLOAT_EQ(metric.invalid_duration_median_s(), s.median) << s.t / kS;
  }
  EXPECT_EQ(metric.model_invalid_duration_vector(), std::vector<float>({3.f, 2.f}));
}

// No valid update precedes the first one, so the period opens at 10 s with length 0. The valid
// update at 12 s closes it at 2 s, whose square is 4.
TEST(NisStatisticsMetricTest, FirstUpdateInvalidStartsThePeriodThere) {
  constexpr int64_t kS = 1000000000;
  const auto entry = NisEntry(common::kSensorTypeAccelerometer, 3.f, true);
  NisStatisticsMetric metric(&entry);
  ASSERT_TRUE(metric.Update(1.f, true, 10 * kS));
  EXPECT_EQ(metric.model_invalid_duration_vector(), std::vector<float>({0.f}));
  ASSERT_TRUE(metric.Update(1.f, false, 12 * kS));
  EXPECT_FLOAT_EQ(metric.cumulative_invalid_tsquared(), 4.f);
  EXPECT_EQ(metric.model_invalid_duration_vector(), std::vector<float>({2.f}));
}

// The magnetometer's values carry the prefix "mag", the gyroscope's an empty one, hence names that
// begin with an underscore. The untracked gyroscope still logs its durations, as -1.
TEST(FilterMetricsTest, NisStatisticsAreLoggedUnderTheSensorName) {
  proto::MetricsConfiguration config = {};
  config.nis_statistics_count = 2;
  config.nis_statistics[0] = NisEntry(common::kSensorTypeMagnetometer, 3.f, true);
  config.nis_statistics[1] = NisEntry(common::kSensorTypeGyroscope, 3.f, false);
  ValueLogger logger;
  FilterMetrics metrics(config, &logger);
  ASSERT_TRUE(metrics.UpdateNisStatistics(common::kSensorTypeMagnetometer, 4.f, true, 0));
  ASSERT_TRUE(metrics.UpdateNisStatistics(common::kSensorTypeGyroscope, 1.f, false, 0));
  EXPECT_EQ(logger.values["mag_nis_above_mean_ratio"], std::vector<double>({1.0}));
  EXPECT_EQ(logger.values["mag_nis_model_invalid_ratio"], std::vector<double>({1.0}));
  EXPECT_EQ(logger.values["mag_nis_cumulative_invalid_tsquared"], std::vector<double>({0.0}));
  EXPECT_EQ(logger.values["mag_nis_invalid_duration_max"], std::vector<double>({0.0}));
  EXPECT_EQ(logger.values["mag_nis_invalid_duration_median"], std::vector<double>({0.0}));
  EXPECT_EQ(logger.values["_nis_above_mean_ratio"], std::vector<double>({0.0}));
  EXPECT_EQ(logger.values["_nis_invalid_duration_max"], std::vector<double>({-1.0}));
}

// The metric's own constructor aborts on a mean of 0, while FilterMetrics logs an error for such
// an entry and leaves the metric out.
TEST(NisStatisticsMetricDeathTest, NonPositiveMeanIsACallerError) {
  const auto entry = NisEntry(common::kSensorTypeAccelerometer, 0.f, false);
  EXPECT_DEATH(NisStatisticsMetric metric(&entry), "Check failed: parameters->nis_statistic_mean > 0");
}

}  // namespace
}  // namespace estimator
}  // namespace motion
