// Numeric building blocks at the edges of their inputs: a gain without a
// Cholesky factor, reflections of entries whose squares underflow, a long
// stream through the moving-window variance, non-finite calibration biases
// and the running median of invalid periods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "motion/calibration/calibration_change_manager/calibration_change_manager.h"
#include "motion/common/math_utilities.h"
#include "motion/common/moving_buffer_statistics.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/estimator/error_state_kalman_filter.h"
#include "motion/estimator/filter_metrics/nis_statistics_metric.h"
#include "motion/measurements/accelerometer_measurement_model.h"

namespace motion {
namespace {

// A zero variance over a factor that the Jacobian does not see has no
// Cholesky factor: no gain is produced, and the update leaves the pose as
// it was.
TEST(NumericsRobustnessTest, SingularInnovationCovarianceGivesNoGain) {
  common::SqrtCovariance S = common::SqrtCovariance::Zero();
  common::Jacobian3 H = common::Jacobian3::Zero();
  H.block<3, 3>(0, common::error_index::kAttitude).setIdentity();
  common::Gain3 K = common::Gain3::Constant(7.f);
  Eigen::Matrix3f nis_factor = Eigen::Matrix3f::Constant(7.f);
  const Eigen::Vector3f zero = Eigen::Vector3f::Zero();
  const Eigen::Vector3f nan = Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(common::ComputeSqrtKalmanGain(S, H, zero, zero, &K, &nis_factor));
  EXPECT_FALSE(common::ComputeSqrtKalmanGain(S, H, nan, nan, &K, &nis_factor));
  EXPECT_EQ(K, common::Gain3::Constant(7.f));
  EXPECT_TRUE(common::ComputeSqrtKalmanGain(S, H, Eigen::Vector3f::Constant(1e-6f),
                                            Eigen::Vector3f::Constant(1e-6f), &K, &nis_factor));
  EXPECT_TRUE(K.allFinite());

  common::PoseState pose;
  pose.sqrt_covariance.setZero();
  const common::PoseState before = pose;
  measurements::AccelerometerSensorPoseMeasurementModel model;
  model.set_gravity_mps2(9.81);
  common::FilterMeasurement m;
  m.SetValue(Eigen::Vector3f(0.f, 0.f, 9.81f));
  m.covariance.setZero();
  m.nis_covariance.setZero();
  EXPECT_FALSE(estimator::ApplyMeasurementUpdate(m, model, nullptr, nullptr, &pose, nullptr));
  EXPECT_EQ(pose.state, before.state);
  EXPECT_EQ(pose.sqrt_covariance, before.sqrt_covariance);
}

// A column whose diagonal is zero and whose other entries are so small that
// their squares underflow is still reflected onto its diagonal: finite, with
// the column's norm there and zeros below.
TEST(NumericsRobustnessTest, ReflectionOfUnderflowingEntriesStaysFinite) {
  for (const float tiny : {1e-30f, 3e-25f, 1e-40f /* subnormal */}) {
    SCOPED_TRACE(tiny);
    // The stack [[0, 1], [tiny, 2], [tiny, 3]] held transposed.
    Eigen::Matrix<float, 2, 3> t;
    t << 0.f, tiny, tiny, 1.f, 2.f, 3.f;
    common::TriangularizeTransposed(&t);
    ASSERT_TRUE(t.allFinite()) << t;
    const double norm = std::sqrt(2.0) * tiny;
    EXPECT_NEAR(std::fabs(t(0, 0)) / norm, 1.0, 1e-5);
    EXPECT_EQ(t(0, 1), 0.f);
    EXPECT_EQ(t(0, 2), 0.f);
    // The second column keeps its length: R^T R = M^T M.
    EXPECT_NEAR(t(1, 0) * t(1, 0) + t(1, 1) * t(1, 1) + t(1, 2) * t(1, 2), 14.0, 1e-4);
  }
}

// Over a long stream the running variance stays that of the window: never
// negative, within a small relative error. The stream alternates between
// a moving device (a large, noisy gyroscope norm) and a still one (a small,
// quiet norm), so that the deviations of one regime must not linger into
// the other.
TEST(NumericsRobustnessTest, MovingVarianceDoesNotDriftOverALongStream) {
  constexpr int kWindow = 51;
  common::MovingBufferStatistics<kWindow> stats(kWindow);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  std::vector<float> window(kWindow, 0.f);
  int negative = 0;
  int checks = 0;
  double worst = 0.0;
  for (int i = 0; i < 1'000'000; ++i) {
    const bool moving = (i / 200) % 2 == 1;
    const float v = moving ? 5.f + 3.f * u(rng) : 0.01f + 0.001f * u(rng);
    stats.AddValue(v);
    window[i % kWindow] = v;
    if (i < kWindow || i % 10007 > 60) continue;
    double mean = 0.0;
    for (float x : window) mean += x;
    mean /= kWindow;
    double ss = 0.0;
    for (float x : window) ss += (x - mean) * (x - mean);
    const double exact = ss / (kWindow - 1);
    ++checks;
    negative += stats.variance() < 0.f;
    worst = std::max(worst, std::fabs(stats.variance() - exact) / exact);
  }
  EXPECT_GT(checks, 5000);
  EXPECT_EQ(negative, 0);
  EXPECT_LT(worst, 1e-3);
}

common::ThreeAxisCalibrationData Bias(float x, float y, float z) {
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(common::kSensorTypeMagnetometer);
  cal.SetBias(Eigen::Vector3f(x, y, z), common::kCalSourceInternal, 0);
  return cal;
}

// A bias with a non-finite component, wherever it sits, is not a
// significant change and does not become the reference.
TEST(NumericsRobustnessTest, NonFiniteBiasIsNoCalibrationChange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    common::ThreeAxisCalibrationData bad;
  };
  for (const Case& c : {Case{Bias(nan, 0.f, 5.f)}, Case{Bias(0.f, nan, 5.f)},
                        Case{Bias(5.f, 0.f, nan)}, Case{Bias(0.f, inf, 0.f)}}) {
    SCOPED_TRACE(c.bad.bias().transpose());
    calibration::CalibrationChangeDetector detector(0.1f);
    EXPECT_FALSE(detector.Check(Bias(0.f, 0.f, 0.05f)));
    EXPECT_FALSE(detector.Check(c.bad));
    // Measured against the last finite bias.
    EXPECT_FALSE(detector.Check(Bias(0.f, 0.f, 0.1f)));
    EXPECT_TRUE(detector.Check(Bias(0.f, 0.f, 0.5f)));
  }
}

// The maximum and median of the invalid periods, kept up to date without
// copying the list, equal those of the whole list at every update.
TEST(NumericsRobustnessTest, InvalidPeriodStatisticsMatchTheWholeList) {
  proto::NisStatisticsConfiguration config = {};
  config.nis_statistic_mean = 3.f;
  config.track_invalid_durations = true;
  estimator::NisStatisticsMetric metric(&config);
  std::mt19937 rng(3);
  std::bernoulli_distribution flip(0.3);
  std::uniform_int_distribution<int64_t> step(1'000'000, 400'000'000);
  bool invalid = false;
  int64_t t = 0;
  int compared = 0;
  for (int i = 0; i < 3000; ++i) {
    if (flip(rng)) invalid = !invalid;
    t += step(rng);
    ASSERT_TRUE(metric.Update(1.f, invalid, t));
    const std::vector<float>& periods = metric.model_invalid_duration_vector();
    if (periods.empty() || (invalid && periods.back() == 0.f)) continue;
    float max = 0.f, median = 0.f;
    ASSERT_TRUE(common::CalculateVectorMaxAndMedian(periods, &max, &median));
    ASSERT_EQ(metric.invalid_duration_max_s(), max) << "update " << i;
    ASSERT_EQ(metric.invalid_duration_median_s(), median) << "update " << i;
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace motion
