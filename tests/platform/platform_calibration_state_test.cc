/*
 * Feeds platform magnetometer samples and in-situ calibrations into the calibration state and
 * checks what it hands over. The harness collects each hand-over in a list, so a test can see both
 * when one happened and which bias was picked. A platform sample is what sets off a hand-over;
 * in-situ updates and notification requests only change what the next sample does. The tests cover
 * the triggers first, then the choice between the two sources, then ignored and stale
 * calibrations.
 */
#include "motion/api/internal/platform_calibration_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace motion {
namespace api {
namespace internal {
namespace {

using common::ThreeAxisCalibrationData;
using common::ThreeAxisSample;

// Only the x bias and the time vary, since the tests tell calibrations apart by their x bias.
ThreeAxisSample PlatformMag(int64_t t, float bias_x) {
  ThreeAxisSample s;
  s.sensor_type = common::kSensorTypeMagnetometer;
  s.calibrated = false;
  s.bias[0] = bias_x;
  s.timestamp_ns = t;
  return s;
}

// The fixed quality of 2 is a finite marker that the staleness test later expects to become
// infinite. Type and source can be overridden to build calibrations that must be ignored.
ThreeAxisCalibrationData Internal(int64_t t, float bias_x,
                                  common::SensorType type = common::kSensorTypeMagnetometer,
                                  common::CalibrationSource source = common::kCalSourceInternal) {
  ThreeAxisCalibrationData c;
  c.SetSensorType(type);
  c.SetBias(Eigen::Vector3f(bias_x, 0.f, 0.f), source, t);
  c.SetQuality(2.f);
  return c;
}

struct Harness {
  // The zero fill leaves the selection mode as the only setting that can differ between harnesses.
  // The callback captures `this`, so a harness must not be copied or moved.
  explicit Harness(uint32_t mode) {
    proto::SessionConfiguration config;
    std::memset(&config, 0, sizeof(config));
    config.platform_calibration.calibration_selection_mode = mode;
    state = std::make_unique<PlatformCalibrationState>(
        config, [this](const ThreeAxisCalibrationData& c) { handed.push_back(c); });
  }
  std::unique_ptr<PlatformCalibrationState> state;
  std::vector<ThreeAxisCalibrationData> handed;
};

TEST(PlatformCalibrationStateTest, HandsOverOnFirstEventOnChangeAndOnRequest) {
  Harness h(0);
  // The first event is handed over even with a zero bias, so it is not judged as a change against
  // an initial zero.
  h.state->OnPlatformMagnetometerSample(PlatformMag(100, 0.f));
  ASSERT_EQ(h.handed.size(), 1u);
  EXPECT_EQ(h.handed[0].sensor_type(), common::kSensorTypeMagnetometer);
  EXPECT_EQ(h.handed[0].source(), common::kCalSourceUncalSensor);
  EXPECT_EQ(h.handed[0].bias_timestamp_ns(), 100);

  h.state->OnPlatformMagnetometerSample(PlatformMag(200, 0.000005f));  // below the threshold
  EXPECT_EQ(h.handed.size(), 1u);
  h.state->OnPlatformMagnetometerSample(PlatformMag(300, 0.5f));
  ASSERT_EQ(h.handed.size(), 2u);
  EXPECT_FLOAT_EQ(h.handed[1].bias().x(), 0.5f);
  h.state->OnPlatformMagnetometerSample(PlatformMag(400, 0.5f));
  EXPECT_EQ(h.handed.size(), 2u);
  // A request hands nothing over by itself; it makes the next sample do so even though the bias is
  // still 0.5.
  h.state->RequestNotification();
  h.state->OnPlatformMagnetometerSample(PlatformMag(500, 0.5f));
  EXPECT_EQ(h.handed.size(), 3u);

  // Other sensor types are ignored.
  ThreeAxisSample gyro = PlatformMag(600, 9.f);
  gyro.sensor_type = common::kSensorTypeGyroscope;
  h.state->OnPlatformMagnetometerSample(gyro);
  EXPECT_EQ(h.handed.size(), 3u);
}

TEST(PlatformCalibrationStateTest, SelectionModes) {
  struct Case {
    uint32_t mode;
    int64_t internal_time;
    float expect_bias_x;  // 1: platform, 2: in-situ
  };
  // Mode 0 takes the in-situ calibration whatever its age, and mode 1 the platform's. Mode 2 goes
  // by time: in-situ at 500 wins over platform samples at 100 and 150, while 50 and 100 lose. The
  // unlisted mode 7 picks in-situ even when it is older, as mode 0 does.
  const Case cases[] = {
      {0, 50, 2.f},   {0, 500, 2.f},  {1, 500, 1.f},  {1, 50, 1.f},
      {2, 500, 2.f},  {2, 50, 1.f},   {2, 100, 1.f},  {7, 50, 2.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " internal at " << c.internal_time);
    Harness h(c.mode);
    h.state->OnPlatformMagnetometerSample(PlatformMag(100, 1.f));
    EXPECT_FLOAT_EQ(h.state->Select().bias().x(), 1.f);  // no in-situ calibration yet
    h.state->OnInternalCalibrationUpdate(Internal(c.internal_time, 2.f));
    EXPECT_EQ(h.handed.size(), 1u);  // nothing handed over by the update itself
    // Needed because the next sample repeats the bias 1 and would not cause a hand-over on its
    // own.
    h.state->RequestNotification();
    h.state->OnPlatformMagnetometerSample(PlatformMag(150, 1.f));
    ASSERT_EQ(h.handed.size(), 2u);
    EXPECT_FLOAT_EQ(h.handed[1].bias().x(), c.expect_bias_x);
    EXPECT_EQ(h.handed[1].source(), common::kCalSourceUncalSensor);
  }
}

TEST(PlatformCalibrationStateTest, IgnoredCalibrationsAndStaleQuality) {
  Harness h(0);
  h.state->OnInternalCalibrationUpdate(Internal(10, 3.f, common::kSensorTypeAccelerometer));
  h.state->OnInternalCalibrationUpdate(
      Internal(10, 3.f, common::kSensorTypeMagnetometer, common::kCalSourceUnspecified));
  h.state->OnPlatformMagnetometerSample(PlatformMag(100, 1.f));
  EXPECT_FLOAT_EQ(h.handed.back().bias().x(), 1.f);  // both ignored

  h.state->OnInternalCalibrationUpdate(Internal(200, 2.f));
  EXPECT_FLOAT_EQ(h.state->internal_calibration().quality(), 2.f);
  // A pending hand-over after more than 10 s without platform events: the
  // in-situ quality becomes unknown. Exactly 10 s does not.
  h.state->RequestNotification();
  // The previous platform event was at 100 ns, so the gap is exactly 10 s and the quality stays at
  // 2.
  h.state->OnPlatformMagnetometerSample(PlatformMag(100 + 10000000000, 1.f));
  EXPECT_FLOAT_EQ(h.handed.back().quality(), 2.f);
  h.state->RequestNotification();
  // The gap is now 200 + 20 s minus 100 + 10 s, which is 10 s and 100 ns and so just over the
  // limit. Only the quality is given up: the in-situ bias of 2 is still the one handed over.
  h.state->OnPlatformMagnetometerSample(PlatformMag(200 + 20000000000, 1.f));
  EXPECT_TRUE(std::isinf(h.handed.back().quality()));
  EXPECT_FLOAT_EQ(h.handed.back().bias().x(), 2.f);
}

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
