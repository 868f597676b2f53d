// The online estimator, its synchronizer and the session under stored
// configurations with odd values and under streams that stop.
#include <gtest/gtest.h>

#include <string>

#include "motion/api/internal/session_impl.h"
#include "motion/estimator/measurement_synchronizer.h"
#include "motion/estimator/online_estimator.h"
#include "tests/support/edge_support.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::EmptyEstimatorConfig;
using keelmark_test::EstimatorConfig;
using keelmark_test::FilterConfig;
using keelmark_test::FlatAccel;
using keelmark_test::kStartNs;
using keelmark_test::kStepNs;
using keelmark_test::LogCapture;
using keelmark_test::Sample;

int64_t TimeOf(int k) { return kStartNs + k * kStepNs; }

// Accelerometer, gyroscope and magnetometer samples k = first..last;
// returns how many calls reported a new pose.
int Ticks(OnlineEstimator* estimator, int first, int last) {
  int poses = 0;
  for (int k = first; k <= last; ++k) {
    const int64_t t = TimeOf(k);
    poses += estimator->Set3AxisMeasurement(Sample(common::kSensorTypeAccelerometer, t, FlatAccel()));
    poses += estimator->Set3AxisMeasurement(
        Sample(common::kSensorTypeGyroscope, t, Eigen::Vector3f(0.01f, 0.f, 0.f)));
    poses += estimator->Set3AxisMeasurement(
        Sample(common::kSensorTypeMagnetometer, t, Eigen::Vector3f(20.f, 25.f, -30.f)));
  }
  return poses;
}

// Rate parameters that are present but not positive take the built-in
// values with a warning; otherwise every gyroscope interval would be a gap
// and no pose would ever come.
TEST(EstimatorRobustnessTest, NonPositiveRateParametersTakeTheBuiltInValues) {
  struct Case {
    float max_gap_s, threshold;
    const char* warned;
  };
  for (const Case& c : {Case{0.f, 0.1f, "max_gap_s"}, Case{-2.f, 0.1f, "max_gap_s"},
                        Case{1.f, 0.f, "relative_change_threshold"}}) {
    SCOPED_TRACE(c.warned);
    auto filter = FilterConfig(1, 1);
    auto& rate = filter.filter_parameters.reinitialization_parameters.gyro_rate_change_parameters;
    filter.filter_parameters.reinitialization_parameters.has_gyro_rate_change_parameters = true;
    rate.max_gap_s = c.max_gap_s;
    rate.relative_change_threshold = c.threshold;
    LogCapture capture;
    OnlineEstimator estimator(EstimatorConfig(filter), nullptr, nullptr, nullptr);
    EXPECT_TRUE(capture.Contains(std::string("Gyroscope rate parameter ") + c.warned));
    EXPECT_GT(Ticks(&estimator, 0, 50), 20);  // a pose every second pair
  }
}

// After a reset to the built-in filter (dynamics model type 1) a saturated
// accelerometer sample re-initialises the filter, as it does for a
// configuration that names type 1.
TEST(EstimatorRobustnessTest, SaturationHandlingFollowsTheFilterBuiltAfterReset) {
  auto filter = FilterConfig(1, 2);
  filter.filter_parameters.has_saturation_thresholds = true;
  auto& thresholds = filter.filter_parameters.saturation_thresholds;
  thresholds.accel_threshold = 150.f;
  thresholds.gyro_threshold = 30.f;
  thresholds.mag_threshold = 100.f;
  OnlineEstimator estimator(EstimatorConfig(filter), nullptr, nullptr, nullptr);
  estimator.Reset();
  Ticks(&estimator, 0, 4);
  ASSERT_TRUE(estimator.filter().is_initialized());
  ASSERT_FALSE(estimator.filter().reinitialization_pending());
  EXPECT_FALSE(estimator.Set3AxisMeasurement(
      Sample(common::kSensorTypeAccelerometer, TimeOf(5), Eigen::Vector3f(200.f, 0.f, 0.f))));
  EXPECT_TRUE(estimator.filter().reinitialization_pending());
}

// When one IMU stream stops, the other's queue keeps only its newest
// samples, and pairing resumes when the stream comes back.
TEST(EstimatorRobustnessTest, SynchronizerQueueIsBoundedWhileAStreamIsMissing) {
  MeasurementSynchronizer sync;
  int pairs = 0;
  const auto on_pair = [&pairs](const common::Sensor3Axis&, const common::Sensor3Axis&) {
    ++pairs;
    return true;
  };
  const auto accel = [](int k) {
    return Sample(common::kSensorTypeAccelerometer, TimeOf(k), FlatAccel());
  };
  const auto gyro = [](int k) {
    return Sample(common::kSensorTypeGyroscope, TimeOf(k), Eigen::Vector3f::Zero());
  };
  for (int k = 0; k < 5; ++k) {
    sync.AddMeasurement(accel(k));
    sync.AddMeasurement(gyro(k));
  }
  {
    LogCapture capture;
    for (int k = 5; k < 5000; ++k) sync.AddMeasurement(accel(k));
    int warnings = 0;
    for (const auto& m : capture.Messages()) warnings += m.find("dropping the oldest") != std::string::npos;
    EXPECT_EQ(warnings, 1);
  }
  // Five seconds of samples at 200 Hz.
  EXPECT_LE(sync.QueuedMeasurementCount(common::kSensorTypeAccelerometer), 1024u);
  sync.Flush(on_pair, nullptr, nullptr, nullptr, nullptr);
  pairs = 0;
  for (int k = 5000; k < 5010; ++k) {
    sync.AddMeasurement(gyro(k));
    sync.AddMeasurement(accel(k));
  }
  sync.Flush(on_pair, nullptr, nullptr, nullptr, nullptr);
  EXPECT_GE(pairs, 9);
}

// A negative pose-buffer period means no buffer, like zero, instead of a
// buffer that refuses every pose with an error line.
TEST(EstimatorRobustnessTest, NegativePoseBufferPeriodMeansNoBuffer) {
  auto config = EmptyEstimatorConfig();
  config.has_session_configuration = true;
  config.session_configuration.has_pose_buffer = true;
  config.session_configuration.pose_buffer.max_time_period_nanos = -5;
  LogCapture capture;
  api::internal::SessionImpl session(config, nullptr, nullptr);
  EXPECT_EQ(session.pose_state_manager(), nullptr);
  int poses = 0;
  session.RegisterPoseCallback([&poses](const common::PoseState&) { ++poses; });
  for (int k = 0; k < 40; ++k) {
    for (const auto type : {common::kSensorTypeAccelerometer, common::kSensorTypeGyroscope}) {
      common::ThreeAxisSample s;
      s.sensor_type = type;
      s.calibrated = false;
      s.timestamp_ns = TimeOf(k);
      if (type == common::kSensorTypeAccelerometer) s.values[2] = 9.81f;
      session.Add3AxisMeasurement(s);
    }
  }
  EXPECT_GT(poses, 10);
  EXPECT_FALSE(capture.Contains("max_buffer_time_period is null."));
}

}  // namespace
}  // namespace estimator
}  // namespace motion
