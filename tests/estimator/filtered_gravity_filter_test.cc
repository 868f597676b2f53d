// The filter's use of the low-passed gravity: one update per configured
// interval once the low-pass has settled, and a fresh start after every
// event that leaves its average stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/edge_support.h"
#include "tests/support/synthetic_motion.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::GenerateMotion;
using keelmark_test::MotionSettings;
using keelmark_test::Tick;

constexpr char kEntry[] = "accel_lowpass";

// With `hold_reinit` the stillness gate never lets a re-initialisation
// happen, so that only the event itself can restart the low-pass.
proto::InertialNavigationFilterConfiguration Config(bool hold_reinit) {
  proto::InertialNavigationFilterConfiguration f = keelmark_test::FilterConfig(2, 2);
  if (hold_reinit) f.filter_parameters.reinitialization_parameters.stillness_gate.min_stillness_score = 2.f;
  f.pose_at_every_imu_sample = true;
  auto& p = f.filter_parameters;
  p.attitude_estimate_initialization_parameters.min_mag_samples = 1;
  p.has_filtered_gravity = true;
  p.filtered_gravity.time_constant_s = 1.f;
  p.filtered_gravity.stddev_mps2 = 0.2f;
  p.filtered_gravity.update_interval_s = 0.1f;
  return f;
}

// Feeds 8 s of a slow turn, calling `event` on the filter once 4 s in;
// returns the times (s from the start) of the filtered-gravity updates.
std::vector<double> UpdateTimes(const std::function<void(InertialNavigationFilter*)>& event,
                                bool hold_reinit) {
  MotionSettings m;
  m.duration_s = 8.0;
  m.accel_noise = 0.05;
  m.gyro_noise = 0.002;
  m.mag_noise = 0.3;
  m.angular_rate = [](double t) { return Eigen::Vector3d(0.1 * std::sin(t), 0.0, 0.2); };
  const std::vector<Tick> ticks = GenerateMotion(m);
  keelmark_test::RecordingDebugLogger logger;
  auto filter = keelmark_test::MakeFilter(Config(hold_reinit), &logger);
  filter->SetGyroSampleRate(static_cast<float>(m.rate_hz));
  MagneticFieldParametersProto field{};
  field.field_norm_ut = m.field_norm_ut;
  field.inclination_rad = m.inclination_rad;
  EXPECT_TRUE(filter->SetMagneticFieldParameters(field));
  for (size_t i = 0; i < ticks.size(); ++i) {
    if (i == static_cast<size_t>(4.0 * m.rate_hz) && event) event(filter.get());
    common::ImuMeasurement imu;
    imu.gyro = ticks[i].gyro;
    imu.accel = ticks[i].accel;
    imu.gyro.calibration_state = imu.accel.calibration_state = common::kCalibrationStateCalibrated;
    imu.timestamp_ns = ticks[i].timestamp_ns;
    filter->SetImuMeasurement(imu);
    common::Sensor3Axis mag = ticks[i].mag;
    mag.calibration_state = common::kCalibrationStateCalibrated;
    filter->SetMagMeasurement(mag);
  }
  EXPECT_TRUE(filter->is_initialized());
  std::vector<double> times;
  for (int64_t t : logger.TimesOf(kEntry)) times.push_back((t - m.start_ns) * 1e-9);
  return times;
}

size_t CountIn(const std::vector<double>& times, double from, double to) {
  return std::count_if(times.begin(), times.end(),
                       [&](double t) { return t >= from && t < to; });
}

TEST(FilteredGravityFilterTest, UpdatesAtItsIntervalAndRestartsAfterStaleEvents) {
  // Undisturbed: the first update a time constant after initialisation,
  // then one per 0.1 s.
  const std::vector<double> plain = UpdateTimes(nullptr, false);
  ASSERT_FALSE(plain.empty());
  EXPECT_GE(plain.front(), 1.0);
  EXPECT_LT(plain.front(), 1.2);
  for (size_t i = 1; i < plain.size(); ++i) EXPECT_GE(plain[i] - plain[i - 1], 0.1 - 1e-6);
  EXPECT_NEAR(CountIn(plain, 2.0, 8.0), 60, 2);

  struct Case {
    const char* what;
    std::function<void(InertialNavigationFilter*)> event;
    bool hold_reinit, restarts;
  };
  const auto gap = [](InertialNavigationFilter* f) { f->OnTimeGap(0.05f); };
  const auto saturation = [](common::SensorType type) {
    return [type](InertialNavigationFilter* f) { f->OnSensorSaturation(type); };
  };
  const Case cases[] = {
      {"time gap", gap, true, true},
      {"accelerometer saturation", saturation(common::kSensorTypeAccelerometer), true, true},
      {"gyroscope saturation", saturation(common::kSensorTypeGyroscope), true, true},
      {"magnetometer saturation", saturation(common::kSensorTypeMagnetometer), true, false},
      // The re-initialisation it asks for restarts the low-pass as well.
      {"magnetometer saturation, re-initialised", saturation(common::kSensorTypeMagnetometer),
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> times = UpdateTimes(c.event, c.hold_reinit);
    // A restart leaves a time constant without filtered updates.
    EXPECT_EQ(CountIn(times, 4.0, 5.0) == 0, c.restarts);
    EXPECT_GT(CountIn(times, 5.2, 8.0), 20u);
  }
}

}  // namespace
}  // namespace estimator
}  // namespace motion
