// Edge cases of the filter's (re)initialisation: when it starts, what the
// stillness gate and the magnetic-anomaly check hold back, the starting
// attitude covariance, and the magnetometer model switches driven by
// internal calibrations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/estimator/initial_attitude_estimation.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "tests/support/edge_support.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::FeedImu;
using keelmark_test::FilterConfig;
using keelmark_test::FlatAccel;
using keelmark_test::Imu;
using keelmark_test::kStartNs;
using keelmark_test::kStepNs;
using keelmark_test::LogCapture;
using keelmark_test::MakeFilter;
using keelmark_test::Sample;

int64_t TimeOf(int k) { return kStartNs + k * kStepNs; }

// Field of a flat device at the reference dip, scaled to `norm_ut`.
Eigen::Vector3f FlatMag(const InertialNavigationFilter& filter, double norm_ut) {
  const double incl = filter.mag_model().reference_field().inclination_rad();
  return (norm_ut * Eigen::Vector3d(0.0, std::cos(incl), -std::sin(incl))).cast<float>();
}

double ExpectedNorm(const InertialNavigationFilter& filter) {
  return filter.mag_model().reference_field().field_norm_ut();
}

// Records the time and the pose of every (re)initialisation.
struct InitRecorder {
  explicit InitRecorder(InertialNavigationFilter* f) : filter(f) {
    f->RegisterInitializationCallback([this](int64_t t) {
      times.push_back(t);
      poses.push_back(filter->pose());
    });
  }
  InertialNavigationFilter* filter;
  std::vector<int64_t> times;
  std::vector<common::PoseState> poses;
};

TEST(FilterInitialisationTest, WaitsForAMagnetometerSampleWhenOneIsRequired) {
  for (int min_mag : {0, 1, 2}) {
    SCOPED_TRACE(min_mag);
    auto config = FilterConfig(1, 1);
    config.filter_parameters.attitude_estimate_initialization_parameters.min_mag_samples = min_mag;
    auto filter = MakeFilter(config);
    InitRecorder inits(filter.get());
    // Far beyond the 100 ns timeout.
    FeedImu(filter.get(), 0, 30);
    if (min_mag == 0) {
      EXPECT_EQ(inits.times, std::vector<int64_t>{TimeOf(0)});
      continue;
    }
    EXPECT_FALSE(filter->is_initialized());
    EXPECT_TRUE(inits.times.empty());
    EXPECT_EQ(filter->GetLatestTimestamp(), TimeOf(30));
    // Once a magnetometer sample is there the timeout, long passed, lets
    // the next IMU sample initialise, even below the sample minimum.
    EXPECT_FALSE(filter->SetMagMeasurement(
        Sample(common::kSensorTypeMagnetometer, TimeOf(30) + 1, FlatMag(*filter, ExpectedNorm(*filter)))));
    EXPECT_FALSE(filter->is_initialized());
    FeedImu(filter.get(), 31, 31);
    EXPECT_TRUE(filter->is_initialized());
    EXPECT_EQ(inits.times, std::vector<int64_t>{TimeOf(31)});
  }
}

// Anomalous magnetometer samples do not stop the first initialisation but
// leave a re-initialisation pending; that one waits for a normal field.
TEST(FilterInitialisationTest, FirstInitialisationDuringAnAnomalyRequestsAnother) {
  auto config = FilterConfig(1, 1);
  config.filter_parameters.attitude_estimate_initialization_parameters.min_mag_samples = 1;
  struct Case {
    double norm_factor;  // of the expected field norm
    bool pending;
  };
  // The built-in limit is 25 % of the expected norm.
  for (const Case& c : {Case{1.0, false}, Case{1.2, false}, Case{1.3, true}, Case{0.7, true}}) {
    SCOPED_TRACE(c.norm_factor);
    auto filter = MakeFilter(config);
    InitRecorder inits(filter.get());
    const double norm = c.norm_factor * ExpectedNorm(*filter);
    filter->SetMagMeasurement(Sample(common::kSensorTypeMagnetometer, TimeOf(0) - 1, FlatMag(*filter, norm)));
    FeedImu(filter.get(), 0, 0);
    EXPECT_TRUE(filter->is_initialized());
    EXPECT_EQ(inits.times.size(), 1u);
    EXPECT_EQ(filter->reinitialization_pending(), c.pending);
    if (!c.pending) continue;

    // Still anomalous: the re-initialisation is aborted and the state kept.
    FeedImu(filter.get(), 1, 4);
    EXPECT_EQ(inits.times.size(), 1u);  // no magnetometer sample yet
    filter->SetMagMeasurement(Sample(common::kSensorTypeMagnetometer, TimeOf(4) + 1, FlatMag(*filter, norm)));
    FeedImu(filter.get(), 5, 5);
    EXPECT_TRUE(filter->reinitialization_pending());
    EXPECT_EQ(inits.times.size(), 1u);

    // A normal field completes it.
    filter->SetMagMeasurement(
        Sample(common::kSensorTypeMagnetometer, TimeOf(5) + 1, FlatMag(*filter, ExpectedNorm(*filter))));
    FeedImu(filter.get(), 6, 6);
    EXPECT_FALSE(filter->reinitialization_pending());
    EXPECT_EQ(inits.times, (std::vector<int64_t>{TimeOf(0), TimeOf(6)}));
  }
}

// Gyroscope norms over the 51-sample window of the stillness detector: a
// repeating triple (m - d, m, m + d) fills it with 17 whole periods, so its
// sample variance is exactly 34 d^2 / 50 and its mean m.
float ScoreAfterPattern(float mean, float variance) {
  auto filter = MakeFilter(FilterConfig(1, 1));
  filter->SetGyroSampleRate(50.f);  // the detector's own rate: every sample is kept
  const float d = std::sqrt(variance * 50.f / 34.f);
  const float norms[3] = {mean - d, mean, mean + d};
  for (int k = 0; k < 60; ++k) {
    filter->SetImuMeasurement(Imu(kStartNs + k * 20'000'000LL, Eigen::Vector3f(norms[k % 3], 0.f, 0.f)));
  }
  return filter->ComputeStillnessScore();
}

TEST(FilterStillnessTest, ScoreAgainstTheVarianceBandAndTheMeanLimit) {
  // Built-in gate: centre 4.0, half width 0.4, largest mean 5.0.
  struct Case {
    float mean, variance, score;
  };
  const Case cases[] = {
      {3.f, 4.0f, 0.5f},  {3.f, 4.2f, 0.25f}, {3.f, 3.8f, 0.75f}, {3.f, 3.5f, 1.f},
      {3.f, 4.5f, 0.f},   {3.f, 0.f, 1.f},    {5.f, 0.f, 1.f},    {5.01f, 0.f, 0.f},
      {6.f, 1.f, 0.f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ScoreAfterPattern(c.mean, c.variance), c.score, 1e-4)
        << "mean " << c.mean << " variance " << c.variance;
  }
}

TEST(FilterStillnessTest, WithoutAGyroscopeRateTheDeviceCountsAsStill) {
  auto filter = MakeFilter(FilterConfig(1, 1));
  FeedImu(filter.get(), 0, 60, Eigen::Vector3f(0.f, 0.f, 8.f));
  LogCapture capture;
  EXPECT_EQ(filter->ComputeStillnessScore(), 1.f);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].priority, 'W');
  EXPECT_EQ(capture.Lines()[0].message,
            "The gyro norm stillness detector is not setup for the input sampling rate. Cannot "
            "compute the stillness score and will return 1 to assume stillness in the absence of "
            "stillness detector input.");
}

// A re-initialisation requested while the device turns fast is held off:
// the filter goes on exactly as one that was never asked, until it is
// still again.
TEST(FilterStillnessTest, ReinitialisationWaitsForStillnessAndKeepsTheState) {
  const Eigen::Vector3f turning(0.f, 0.f, 6.f);  // mean gyroscope norm above 5
  auto asked = MakeFilter(FilterConfig(1, 1));
  auto reference = MakeFilter(FilterConfig(1, 1));
  InitRecorder inits(asked.get());
  int k = 0;
  auto feed_both = [&](int count, const Eigen::Vector3f& gyro) {
    for (int end = k + count; k < end; ++k) {
      const auto m = Imu(kStartNs + k * 20'000'000LL, gyro);
      asked->SetImuMeasurement(m);
      reference->SetImuMeasurement(m);
    }
  };
  for (auto* f : {asked.get(), reference.get()}) f->SetGyroSampleRate(50.f);
  feed_both(60, turning);
  ASSERT_LT(asked->ComputeStillnessScore(), 0.5f);
  asked->OnTimeGap(2.f);
  ASSERT_TRUE(asked->reinitialization_pending());
  feed_both(20, turning);
  EXPECT_TRUE(asked->reinitialization_pending());
  EXPECT_EQ(inits.times.size(), 1u);
  EXPECT_EQ(asked->pose().timestamp_ns, reference->pose().timestamp_ns);
  EXPECT_EQ(asked->pose().state, reference->pose().state);
  EXPECT_EQ(asked->pose().sqrt_covariance, reference->pose().sqrt_covariance);

  // Still again: the window drains of the fast samples and the pending
  // re-initialisation goes through.
  feed_both(80, Eigen::Vector3f::Zero());
  EXPECT_FALSE(asked->reinitialization_pending());
  ASSERT_EQ(inits.times.size(), 2u);
  EXPECT_GT(inits.times[1], kStartNs + 80 * 20'000'000LL);
  EXPECT_GE(asked->ComputeStillnessScore(), 0.5f);
}

// The attitude block of the starting covariance: the configured standard
// deviations with fewer than five accelerometer samples, else the
// estimated covariance with its diagonal raised to (0.25 / g)^2.
TEST(FilterAttitudeCovarianceTest, EstimatedVarianceIsFlooredByGravity) {
  const double configured = 0.08726646 * 0.08726646;
  struct Case {
    int accel_samples;
    double gravity;
    float tilt_spread;  // m/s^2 of horizontal spread between samples
  };
  const Case cases[] = {{4, 9.81, 0.f}, {5, 9.81, 0.f}, {5, 9.7, 0.f},
                        {6, 9.9, 0.f},  {5, 9.81, 4.f}, {4, 9.81, 4.f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.accel_samples << " samples, g " << c.gravity
                                    << ", spread " << c.tilt_spread);
    auto config = FilterConfig(1, 1);
    auto& init = config.filter_parameters.attitude_estimate_initialization_parameters;
    init.min_accel_samples = c.accel_samples;
    init.timeout_ns = 1'000'000'000;
    auto filter = MakeFilter(config);
    ASSERT_TRUE(filter->SetGravity(c.gravity));
    InitRecorder inits(filter.get());
    std::vector<Eigen::Vector3f> accels;
    for (int k = 0; k < c.accel_samples; ++k) {
      const float s = (k % 2 == 0 ? 1.f : -1.f) * c.tilt_spread * (k % 3 == 0 ? 1.f : 0.5f);
      accels.emplace_back(s, 0.5f * s, 9.81f);
      filter->SetImuMeasurement(Imu(TimeOf(k), Eigen::Vector3f::Zero(), accels.back()));
    }
    ASSERT_EQ(inits.poses.size(), 1u);
    const Eigen::Matrix<double, 16, 16> p = common::GetCovariance(inits.poses[0]);
    const Eigen::Matrix3d block = p.block<3, 3>(6, 6);

    Eigen::Matrix3d want = configured * Eigen::Matrix3d::Identity();
    if (c.accel_samples >= 5) {
      Eigen::Matrix3f b_r_g, estimated = Eigen::Matrix3f::Zero();
      ASSERT_TRUE(EstimateInitialAttitude(accels, {}, 0.f, &filter->mag_model(), &b_r_g, &estimated));
      const float floor = (0.25f / static_cast<float>(c.gravity)) * (0.25f / static_cast<float>(c.gravity));
      want = estimated.cast<double>();
      for (int i = 0; i < 3; ++i) want(i, i) = std::max(estimated(i, i), floor);
      if (c.tilt_spread > 0.f) {
        // The spread must lift part of the estimate above the floor, or
        // this case would only repeat the one without spread.
        EXPECT_GT(estimated.diagonal().maxCoeff(), floor);
      } else {
        // Identical samples: nothing but the floor is left on the diagonal.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(block(i, i), floor, 1e-9);
      }
    }
    EXPECT_TRUE(block.isApprox(want, 1e-5)) << block << "\nwant\n" << want;
  }
}

common::ThreeAxisCalibrationData MagCalibration(common::CalibrationSource source, float quality,
                                                float bias_x) {
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(common::kSensorTypeMagnetometer);
  cal.SetBias(Eigen::Vector3f(bias_x, 0.f, 0.f), source, 0);
  cal.SetQuality(quality);
  return cal;
}

// Internal calibrations move the filter between its magnetometer models:
// a worse quality switches to the low-quality model at once, a
// significantly better one (at most 5) back to the nominal model at the
// re-initialisation it requests; equal qualities change nothing.
TEST(FilterMagModelSwitchTest, InternalCalibrationQualityDrivesTheModel) {
  auto config = FilterConfig(2, 1);
  config.filter_flags.has_low_quality_magnetometer_flags = true;
  config.filter_flags.low_quality_magnetometer_flags = config.filter_flags.magnetometer_flags;
  auto filter = MakeFilter(config);
  InitRecorder inits(filter.get());
  int k = 0;
  FeedImu(filter.get(), k, k + 2);
  k += 3;
  ASSERT_TRUE(filter->is_initialized());
  ASSERT_TRUE(filter->mag_model().low_quality_model_active());

  constexpr common::CalibrationSource kInternal = common::kCalSourceInternal;
  constexpr common::CalibrationSource kPlatform = common::kCalSourceUncalSensor;
  struct Step {
    const char* what;
    common::CalibrationSource source;
    float quality, bias_x;
    bool low_quality_after;
    size_t new_inits;
    bool degrade_error;
  };
  const Step steps[] = {
      {"first internal, better than none", kInternal, 3.f, 0.f, false, 1, false},
      {"equal quality", kInternal, 3.f, 0.f, false, 0, false},
      {"worse and significant", kInternal, 4.f, 1.f, true, 0, true},
      {"equal quality, at most 5, on the low-quality model", kInternal, 4.f, 1.f, true, 0, false},
      {"worse while on the low-quality model", kInternal, 8.f, 1.f, true, 0, false},
      {"equal quality above 5", kInternal, 8.f, 1.f, true, 0, false},
      {"better but above 5", kInternal, 5.5f, 1.f, true, 0, false},
      {"better and exactly 5", kInternal, 5.f, 1.f, false, 1, false},
      {"platform, worse, same bias", kPlatform, 9.f, 1.f, false, 0, false},
      {"platform, bias moved", kPlatform, 9.f, 3.f, false, 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const size_t inits_before = inits.times.size();
    LogCapture capture;
    filter->OnCalibrationUpdate(MagCalibration(s.source, s.quality, s.bias_x));
    FeedImu(filter.get(), k, k + 1);
    k += 2;
    EXPECT_EQ(filter->mag_model().low_quality_model_active(), s.low_quality_after);
    EXPECT_EQ(inits.times.size() - inits_before, s.new_inits);
    EXPECT_FALSE(filter->reinitialization_pending());
    EXPECT_EQ(capture.Contains("Quality degrade should never be signficant."), s.degrade_error);
  }
}

}  // namespace
}  // namespace estimator
}  // namespace motion
