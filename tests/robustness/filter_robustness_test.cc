// The inertial navigation filter under configurations and inputs that a
// careless caller can produce: missing noise values, non-finite samples,
// fixes stamped far ahead, calibrations while updates are on or off, and a
// device that keeps moving while a re-initialisation waits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "motion/common/calibration_data.h"
#include "motion/common/sensor_pose_state.h"
#include "tests/support/edge_support.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::FilterConfig;
using keelmark_test::Imu;
using keelmark_test::kStartNs;
using keelmark_test::kStepNs;
using keelmark_test::LogCapture;
using keelmark_test::MakeFilter;
using keelmark_test::RecordingDebugLogger;
using keelmark_test::RecordingHealthLogger;
using keelmark_test::Sample;
namespace si = common::state_index;

int64_t TimeOf(int k) { return kStartNs + k * kStepNs; }

const Eigen::Vector3f kGyro(0.3f, -0.2f, 0.5f);
const Eigen::Vector3f kMag(20.f, 25.f, -30.f);

common::Sensor3Axis Mag(int k) {
  return Sample(common::kSensorTypeMagnetometer, TimeOf(k), kMag,
                common::kCalibrationStateCalibrated);
}

// IMU samples k = first..last with a magnetometer sample on every second
// one; `check` runs after each.
template <typename Check>
void Feed(InertialNavigationFilter* filter, int first, int last, const Check& check,
         const Eigen::Vector3f& gyro = kGyro) {
  for (int k = first; k <= last; ++k) {
    filter->SetImuMeasurement(Imu(TimeOf(k), gyro));
    if (k % 2 == 0) filter->SetMagMeasurement(Mag(k));
    check(k);
  }
}

bool PoseIsFinite(const InertialNavigationFilter& filter) {
  return filter.pose().state.allFinite() && filter.pose().sqrt_covariance.allFinite();
}

// A standard deviation that is absent (0) or not finite takes the built-in
// value, with a warning naming the field; the pose stays finite throughout.
TEST(FilterRobustnessTest, MissingOrNonFiniteNoiseTakesTheBuiltInValue) {
  struct Case {
    uint32_t update_mode, dynamics;
    float proto::MeasurementNoiseParameters::*field;
    float value;
    const char* name;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {2, 2, &proto::MeasurementNoiseParameters::accel_stddev, 0.f, "accel_stddev"},
      {2, 2, &proto::MeasurementNoiseParameters::accel_stddev, nan, "accel_stddev"},
      {2, 3, &proto::MeasurementNoiseParameters::velocity_stddev, 0.f, "velocity_stddev"},
      {2, 1, &proto::MeasurementNoiseParameters::mag_stddev, -1.f, "mag_stddev"},
      {2, 1, &proto::MeasurementNoiseParameters::velocity_stddev, 0.f, "velocity_stddev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " = " << c.value << ", dynamics " << c.dynamics);
    auto config = FilterConfig(c.update_mode, c.dynamics);
    config.filter_parameters.measurement_noise_parameters.*c.field = c.value;
    LogCapture capture;
    auto filter = MakeFilter(config);
    EXPECT_TRUE(capture.Contains(std::string("Measurement noise ") + c.name));
    int first_bad = -1;
    Feed(filter.get(), 0, 150, [&](int k) {
      if (first_bad < 0 && !PoseIsFinite(*filter)) first_bad = k;
      if (k % 10 == 0) {
        filter->SetVelocityMeasurement(
            Sample(common::kSensorTypeVelocity, TimeOf(k), Eigen::Vector3f::Zero()));
      }
    });
    EXPECT_EQ(first_bad, -1);
    EXPECT_TRUE(filter->is_initialized());
  }
}

// The low-passed gravity with its standard deviation absent (0), negative
// or not finite, or a gain of its noise that is not finite, still corrects
// the tilt, as the latest sample would: the accelerometer's own value (or a
// gain of 0) stands in, with a warning. A tilt the gyroscope
// never saw (the accelerometer turns by 10 degrees about x while the
// gyroscope reads zero) must be corrected within seconds.
TEST(FilterRobustnessTest, FilteredGravityWithoutAUsableStddevStillCorrectsTheTilt) {
  const float tilt = 10.f * static_cast<float>(M_PI / 180.0);
  const Eigen::Vector3f tilted(0.f, 9.81f * std::sin(tilt), 9.81f * std::cos(tilt));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float stddev, rate_gain, norm_gain;
    const char* warned;  // nullptr: no warning
  };
  const Case cases[] = {{0.12f, 0.f, 0.f, nullptr},
                        {0.f, 0.f, 0.f, "stddev_mps2"},
                        {-0.5f, 0.f, 0.f, "stddev_mps2"},
                        {nan, 0.f, 0.f, "stddev_mps2"},
                        {0.12f, nan, 0.f, "rotation_rate_gain"},
                        {0.12f, 0.f, nan, "norm_deviation_gain"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stddev_mps2 = " << c.stddev << ", rotation_rate_gain = "
                                    << c.rate_gain << ", norm_deviation_gain = " << c.norm_gain);
    auto config = FilterConfig(2, 2);
    auto& gravity = config.filter_parameters.filtered_gravity;
    config.filter_parameters.has_filtered_gravity = true;
    gravity.time_constant_s = 0.5f;
    gravity.stddev_mps2 = c.stddev;
    gravity.rotation_rate_gain = c.rate_gain;
    gravity.norm_deviation_gain = c.norm_gain;
    LogCapture capture;
    auto filter = MakeFilter(config);
    EXPECT_EQ(capture.Contains("Filtered gravity"), c.warned != nullptr);
    if (c.warned) {
      EXPECT_TRUE(capture.Contains(std::string("Filtered gravity ") + c.warned));
    }
    Feed(filter.get(), 0, 100, [](int) {}, Eigen::Vector3f::Zero());
    ASSERT_TRUE(filter->is_initialized());
    for (int k = 101; k <= 1100; ++k) {
      filter->SetImuMeasurement(Imu(TimeOf(k), Eigen::Vector3f::Zero(), tilted));
    }
    const auto& s = filter->pose().state;
    const Eigen::Quaterniond q(s[si::kAttitude + 3], s[si::kAttitude], s[si::kAttitude + 1],
                               s[si::kAttitude + 2]);
    // The measured specific force turned into the world frame points up.
    const Eigen::Vector3d up = (q.normalized() * tilted.cast<double>()).normalized();
    EXPECT_GT(up.z(), std::cos(1.0 * M_PI / 180.0));
    EXPECT_TRUE(PoseIsFinite(*filter));
  }
}

// A state that turns non-finite is never kept: the filter drops it, tells
// the health logger of the re-initialisation, and initialises again.
TEST(FilterRobustnessTest, NonFiniteStateRestartsTheFilter) {
  RecordingHealthLogger health;
  auto filter = MakeFilter(FilterConfig(2, 2), nullptr, &health);
  Feed(filter.get(), 0, 20, [](int) {});
  ASSERT_TRUE(filter->is_initialized());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  filter->SetImuMeasurement(Imu(TimeOf(21), Eigen::Vector3f(nan, 0.f, 0.f)));
  filter->SetImuMeasurement(Imu(TimeOf(22), Eigen::Vector3f(nan, 0.f, 0.f)));
  EXPECT_TRUE(PoseIsFinite(*filter));
  EXPECT_FALSE(filter->is_initialized());
  EXPECT_EQ(health.reinitializations, 1);
  Feed(filter.get(), 23, 60, [&](int) { EXPECT_TRUE(PoseIsFinite(*filter)); });
  EXPECT_TRUE(filter->is_initialized());
}

// Updates are applied in time order: a fix stamped a little ahead waits for
// its time without holding back the magnetometer updates behind it, and a
// fix beyond the horizon past the newest IMU sample is refused.
TEST(FilterRobustnessTest, FutureFixesNeitherBlockNorPileUp) {
  RecordingDebugLogger debug;
  auto filter = MakeFilter(FilterConfig(2, 1), &debug);
  Feed(filter.get(), 0, 10, [](int) {});
  ASSERT_TRUE(filter->is_initialized());
  const auto velocity = [](int64_t t) {
    return Sample(common::kSensorTypeVelocity, t, Eigen::Vector3f::Zero());
  };
  {
    LogCapture capture;
    filter->SetVelocityMeasurement(velocity(TimeOf(10) + 3'600'000'000'000));
    EXPECT_TRUE(capture.Contains("after the newest IMU timestamp"));
  }
  EXPECT_EQ(filter->pending_update_count(), 0u);
  filter->SetVelocityMeasurement(velocity(TimeOf(60)));  // 0.5 s ahead
  EXPECT_EQ(filter->pending_update_count(), 1u);
  const size_t mag_updates_before = debug.TimesOf("mag_model_innov").size();
  Feed(filter.get(), 11, 50, [&](int) { EXPECT_EQ(filter->pending_update_count(), 1u); });
  EXPECT_GE(debug.TimesOf("mag_model_innov").size(), mag_updates_before + 15);
  Feed(filter.get(), 51, 70, [](int) {});
  EXPECT_EQ(filter->pending_update_count(), 0u);
  EXPECT_EQ(debug.TimesOf("velocity_model_innov"), std::vector<int64_t>{TimeOf(60)});
}

common::ThreeAxisCalibrationData GyroCalibration(float bias_x) {
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(common::kSensorTypeGyroscope);
  cal.SetBias(Eigen::Vector3f(bias_x, 0.f, 0.f), common::kCalSourceInternal, 0);
  return cal;
}

// A gyroscope calibration becomes a bias update at once while updates are
// on; with updates off nothing is queued.
TEST(FilterRobustnessTest, GyroscopeCalibrationsAreAppliedOrNotQueued) {
  struct Case {
    uint32_t update_mode, dynamics;
    bool applied;
  };
  for (const Case& c : {Case{2, 2, true}, Case{2, 1, true}, Case{1, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "update mode " << c.update_mode << ", dynamics "
                                    << c.dynamics);
    auto config = FilterConfig(c.update_mode, c.dynamics);
    config.filter_parameters.measurement_noise_parameters.gyro_bias_stddev = 0.001f;
    auto filter = MakeFilter(config);
    Feed(filter.get(), 0, 10, [](int) {}, Eigen::Vector3f::Zero());
    ASSERT_TRUE(filter->is_initialized());
    const double bias_before = filter->pose().state[si::kGyroBias];
    for (int i = 0; i < 19; ++i) {
      filter->OnCalibrationUpdate(GyroCalibration(0.02f));
      Feed(filter.get(), 11 + 2 * i, 12 + 2 * i, [](int) {}, Eigen::Vector3f::Zero());
    }
    EXPECT_EQ(filter->pending_update_count(), 0u);
    const double moved = filter->pose().state[si::kGyroBias] - bias_before;
    if (c.applied) {
      EXPECT_GT(moved, 0.01);
    } else {
      EXPECT_EQ(moved, 0.0);
    }
  }
}

// While the device keeps moving, a pending re-initialisation is refused on
// every sample; it is told to the health logger once, not per attempt.
TEST(FilterRobustnessTest, RefusedReinitialisationIsReportedOnce) {
  RecordingHealthLogger health;
  auto filter = MakeFilter(FilterConfig(1, 1), nullptr, &health);
  filter->SetGyroSampleRate(100.f);
  // A swinging rotation rate: its norm varies far more than a still
  // device's. The stillness window fills before the gap.
  const auto swing = [&](int first, int last) {
    for (int k = first; k <= last; ++k) {
      const float rate = 4.f + 4.f * std::sin(0.37f * static_cast<float>(k));
      filter->SetImuMeasurement(Imu(TimeOf(k), Eigen::Vector3f(rate, 0.f, 0.f)));
    }
  };
  swing(0, 700);
  ASSERT_TRUE(filter->is_initialized());
  filter->OnTimeGap(2.f);
  ASSERT_TRUE(filter->reinitialization_pending());
  swing(701, 1100);
  EXPECT_TRUE(filter->reinitialization_pending());
  EXPECT_EQ(health.reinitializations, 1);
  // Once still, it re-initialises.
  Feed(filter.get(), 1101, 1800, [](int) {}, Eigen::Vector3f::Zero());
  EXPECT_FALSE(filter->reinitialization_pending());
}

}  // namespace
}  // namespace estimator
}  // namespace motion
