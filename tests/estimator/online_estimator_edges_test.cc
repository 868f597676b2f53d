// Edge cases of the online estimator: the gyroscope rate gate, refused
// inputs, calibration-state overrides, trace metadata fallbacks, the
// saturation guard, clocks that jump back and calibration subscribers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "motion/calibration/calibration_type_flags.h"
#include "motion/estimator/online_estimator.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/edge_support.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using common::Sensor3Axis;
using keelmark_test::EmptyEstimatorConfig;
using keelmark_test::EstimatorConfig;
using keelmark_test::FilterConfig;
using keelmark_test::FlatAccel;
using keelmark_test::kStartNs;
using keelmark_test::kStepNs;
using keelmark_test::LogCapture;
using keelmark_test::RecordingHealthLogger;
using keelmark_test::Sample;

const Eigen::Vector3f kRawMag(20.f, 25.f, -30.f);

// An estimator with a recording health logger, fed a still, flat device.
struct Rig {
  explicit Rig(const proto::InertialEstimatorConfiguration& config = EmptyEstimatorConfig())
      : estimator(config, nullptr, nullptr, &health) {}

  bool Accel(int64_t t) {
    return estimator.Set3AxisMeasurement(Sample(common::kSensorTypeAccelerometer, t, FlatAccel()));
  }
  bool Gyro(int64_t t) {
    return estimator.Set3AxisMeasurement(
        Sample(common::kSensorTypeGyroscope, t, Eigen::Vector3f(0.01f, 0.f, 0.f)));
  }
  bool Mag(int64_t t) {
    return estimator.Set3AxisMeasurement(Sample(common::kSensorTypeMagnetometer, t, kRawMag));
  }
  // Samples k = first..last, every type at kStartNs + k * kStepNs.
  void Ticks(int first, int last, bool with_mag = true) {
    for (int k = first; k <= last; ++k) {
      const int64_t t = kStartNs + k * kStepNs;
      Accel(t);
      Gyro(t);
      if (with_mag) Mag(t);
    }
  }
  std::vector<int64_t> GyroTimesAtFilter() const {
    std::vector<int64_t> out;
    for (const Sensor3Axis& s : health.CalibratedOf(common::kSensorTypeGyroscope))
      out.push_back(s.timestamp_ns);
    return out;
  }

  RecordingHealthLogger health;
  OnlineEstimator estimator;
};

int64_t TimeOf(int k) { return kStartNs + k * kStepNs; }

// A gyroscope interval above the 1 s limit holds that sample back; the
// next normal interval releases it into the synchronizer ahead of the new
// sample. A later long interval replaces the held sample.
TEST(OnlineEstimatorGyroGateTest, HeldSampleIsReleasedBeforeTheNextNormalOne) {
  struct Case {
    std::vector<int64_t> long_steps_ns;  // successive intervals above the limit
  };
  for (const Case& c : {Case{{2'000'000'000}}, Case{{2'000'000'000, 1'500'000'000}}}) {
    SCOPED_TRACE(c.long_steps_ns.size());
    Rig rig;
    rig.Ticks(0, 9, false);
    std::vector<int64_t> want = rig.GyroTimesAtFilter();
    ASSERT_EQ(want.size(), 10u);
    int64_t t = TimeOf(9);
    for (int64_t step : c.long_steps_ns) {
      t += step;
      rig.Accel(t);
      const size_t raw_before = rig.health.raw.size();
      EXPECT_FALSE(rig.Gyro(t));
      EXPECT_EQ(rig.health.raw.size(), raw_before + 1);  // seen, then held
      EXPECT_EQ(rig.GyroTimesAtFilter(), want);
    }
    want.push_back(t);  // only the last held sample
    t += kStepNs;
    rig.Accel(t);
    rig.Gyro(t);
    want.push_back(t);
    EXPECT_EQ(rig.GyroTimesAtFilter(), want);
  }
}

TEST(OnlineEstimatorInputTest, OnlyUncalibratedSamplesAreAccepted) {
  Rig rig;
  for (uint32_t state : {0u, 2u, 7u}) {
    LogCapture capture;
    EXPECT_FALSE(rig.estimator.Set3AxisMeasurement(
        Sample(common::kSensorTypeGyroscope, TimeOf(0), Eigen::Vector3f::Zero(), state)));
    ASSERT_EQ(capture.Lines().size(), 1u) << state;
    EXPECT_EQ(capture.Lines()[0].priority, 'E');
    EXPECT_EQ(capture.Lines()[0].message,
              "The input measurement must be uncalibrated. OnlineEstimator will reject this "
              "input.");
  }
  EXPECT_TRUE(rig.health.raw.empty());
  EXPECT_TRUE(rig.health.calibrated.empty());
}

// Calibration states stamped on calibrated samples come from the override
// table; an entry outside 0-8 is reported and ignored.
TEST(OnlineEstimatorCalibrationStateTest, OverridesDecideWhatIsCalibrated) {
  struct Entry {
    common::SensorType type;
    uint32_t state;
  };
  struct Case {
    std::vector<Entry> entries;
    uint32_t gyro_state, mag_state;
    std::string error;
  };
  const Case cases[] = {
      {{}, 2, 2, ""},
      {{{common::kSensorTypeMagnetometer, 1}}, 2, 1, ""},
      {{{common::kSensorTypeGyroscope, 1}}, 1, 2, ""},
      {{{9, 1}}, 2, 2, ": array index out of range: 9. Min is 0, max is 8"},
      {{{-1, 1}, {common::kSensorTypeMagnetometer, 1}},
       2,
       1,
       ": array index out of range: -1. Min is 0, max is 8"},
  };
  const Eigen::Vector3f mag_bias(1.f, 2.f, 3.f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entries.size() << " entries, mag " << c.mag_state);
    auto filter = FilterConfig(1, 1);
    auto& overrides = filter.filter_parameters.calibration_state_overrides;
    filter.filter_parameters.has_calibration_state_overrides = !c.entries.empty();
    overrides.entries_count = static_cast<pb_size_t>(c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      overrides.entries[i].has_sensor_type = overrides.entries[i].has_calibration_state = true;
      overrides.entries[i].sensor_type = c.entries[i].type;
      overrides.entries[i].calibration_state = c.entries[i].state;
    }
    LogCapture capture;
    Rig rig(EstimatorConfig(filter));
    if (c.error.empty()) {
      EXPECT_FALSE(capture.Contains("array index out of range")) << capture.Text();
    } else {
      ASSERT_EQ(capture.Lines().size(), 1u) << capture.Text();
      EXPECT_EQ(capture.Lines()[0].priority, 'E');
      EXPECT_EQ(capture.Lines()[0].message, c.error);
    }
    common::ThreeAxisCalibrationData cal;
    cal.SetSensorType(common::kSensorTypeMagnetometer);
    cal.SetBias(mag_bias, common::kCalSourceUncalSensor, 0);
    rig.estimator.SetCalibration(cal, calibration::BIAS);
    rig.Ticks(0, 6);

    const auto gyros = rig.health.CalibratedOf(common::kSensorTypeGyroscope);
    const auto mags = rig.health.CalibratedOf(common::kSensorTypeMagnetometer);
    ASSERT_FALSE(gyros.empty());
    ASSERT_FALSE(mags.empty());
    for (const auto& g : gyros) EXPECT_EQ(g.calibration_state, c.gyro_state);
    for (const auto& m : mags) {
      EXPECT_EQ(m.calibration_state, c.mag_state);
      EXPECT_TRUE(m.data.isApprox(c.mag_state == 2 ? Eigen::Vector3f(kRawMag - mag_bias) : kRawMag))
          << m.data.transpose();
    }
  }
}

proto::InertialTraceMetadata Metadata(double gravity) {
  proto::InertialTraceMetadata m;
  std::memset(&m, 0, sizeof(m));
  m.gravity_mps2 = gravity;
  return m;
}

proto::InertialTraceMetadata Metadata(double gravity, double norm_ut, double inclination_rad) {
  proto::InertialTraceMetadata m = Metadata(gravity);
  m.has_magnetic_field = true;
  m.magnetic_field.field_norm_ut = norm_ut;
  m.magnetic_field.inclination_rad = inclination_rad;
  m.magnetic_field.declination_rad = 0.1;
  return m;
}

// Metadata steps on one estimator: absent gravity means 9.81, a field
// strength outside [10, 80] uT is replaced by 46.483 uT while the rest of
// the field is kept, and refusals by the filter are reported.
TEST(OnlineEstimatorMetadataTest, GravityAndFieldFallBackAsDocumented) {
  const std::string strength_message =
      "Trace metadata has invalid magnetic field strength (ut):85.\nUsing default magnetic field "
      "strength (ut):46.483.";
  const std::string invalid_field = "Trace metadata contains invalid magnetic field values.";
  struct Step {
    proto::InertialTraceMetadata metadata;
    double gravity, norm, inclination;
    std::vector<std::string> errors;  // messages of this estimator, in order
  };
  const Step steps[] = {
      {Metadata(9.75), 9.75, 46.483, 1.0129842497207, {}},
      {Metadata(0.0), 9.81, 46.483, 1.0129842497207, {}},
      {Metadata(9.5), 9.81, 46.483, 1.0129842497207, {"Trace metadata contains invalid gravity value."}},
      {Metadata(0.0, 50.0, 0.9), 9.81, 50.0, 0.9, {}},
      {Metadata(0.0, 85.0, 0.8), 9.81, 46.483, 0.8, {strength_message}},
      {Metadata(0.0, 10.0, 0.7), 9.81, 10.0, 0.7, {}},
      {Metadata(0.0, 80.0, 0.6), 9.81, 80.0, 0.6, {}},
      {Metadata(0.0, 9.99, 0.5), 9.81, 46.483, 0.5, {"Trace metadata has invalid magnetic field strength (ut):9.99.\nUsing default magnetic field strength (ut):46.483."}},
      {Metadata(0.0, 50.0, 2.0), 9.81, 46.483, 0.5, {invalid_field}},  // dip out of range
      {Metadata(0.0, 85.0, 2.0), 9.81, 46.483, 0.5, {strength_message, invalid_field}},
  };
  Rig rig;
  const InertialNavigationFilter& filter = rig.estimator.filter();
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "gravity " << s.metadata.gravity_mps2 << " field "
                                    << s.metadata.magnetic_field.field_norm_ut);
    LogCapture capture;
    rig.estimator.ConfigureMetadata(s.metadata);
    EXPECT_EQ(filter.gravity_mps2(), s.gravity);
    EXPECT_EQ(filter.mag_model().reference_field().field_norm_ut(), s.norm);
    EXPECT_EQ(filter.mag_model().reference_field().inclination_rad(), s.inclination);
    std::vector<std::string> mine;
    for (const auto& line : capture.Lines())
      if (line.message.rfind("Trace metadata", 0) == 0) mine.push_back(line.message);
    EXPECT_EQ(mine, s.errors);
  }
}

// A saturated sample is always refused; only the gyroscope, and the
// accelerometer with dynamics model type 1, reach the saturation handler
// that re-initialises the filter and clears the synchronizer queue.
TEST(OnlineEstimatorSaturationTest, OnlyGyroscopeAndSimpleDynamicsAccelerometerTriggerTheHandler) {
  struct Case {
    common::SensorType type;
    uint32_t dynamics;
    Eigen::Vector3f value;
    bool handled;
  };
  const Case cases[] = {
      {common::kSensorTypeMagnetometer, 1, Eigen::Vector3f(0.f, 150.f, 0.f), false},
      {common::kSensorTypeMagnetometer, 2, Eigen::Vector3f(-150.f, 0.f, 0.f), false},
      {common::kSensorTypeGyroscope, 1, Eigen::Vector3f(0.f, 0.f, 35.f), true},
      {common::kSensorTypeGyroscope, 2, Eigen::Vector3f(0.f, 0.f, -35.f), true},
      {common::kSensorTypeAccelerometer, 1, Eigen::Vector3f(200.f, 0.f, 0.f), true},
      {common::kSensorTypeAccelerometer, 2, Eigen::Vector3f(200.f, 0.f, 0.f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " dynamics " << c.dynamics);
    auto filter = FilterConfig(1, c.dynamics);
    filter.filter_parameters.has_saturation_thresholds = true;
    auto& thresholds = filter.filter_parameters.saturation_thresholds;
    thresholds.has_accel_threshold = thresholds.has_gyro_threshold = thresholds.has_mag_threshold = true;
    thresholds.accel_threshold = 150.f;
    thresholds.gyro_threshold = 30.f;
    thresholds.mag_threshold = 100.f;
    Rig rig(EstimatorConfig(filter));
    rig.Ticks(0, 4);
    ASSERT_TRUE(rig.estimator.filter().is_initialized());
    ASSERT_FALSE(rig.estimator.filter().reinitialization_pending());
    const size_t raw_before = rig.health.raw.size();
    const size_t mags_before = rig.health.CalibratedOf(common::kSensorTypeMagnetometer).size();

    LogCapture capture;
    EXPECT_FALSE(rig.estimator.Set3AxisMeasurement(Sample(c.type, TimeOf(5), c.value)));
    EXPECT_EQ(rig.health.raw.size(), raw_before);
    const std::string cleared =
        "Online estimator OnSensorSaturation handler cleared the measurement synchronizer queue "
        "for sensor type: " +
        std::to_string(c.type);
    const std::string reinit =
        std::string("Inertial navigation filter OnSensorSaturation handler triggered "
                    "re-initialization due to sensor type:") +
        common::SensorTypeName(c.type) + " saturation.";
    EXPECT_EQ(capture.Contains(cleared), c.handled);
    EXPECT_EQ(capture.Contains(reinit), c.handled);
    EXPECT_EQ(rig.estimator.filter().reinitialization_pending(), c.handled);
    EXPECT_EQ(rig.health.gyro_saturations, c.handled && c.type == common::kSensorTypeGyroscope ? 1 : 0);

    // The stream goes on; magnetometer samples still reach the filter.
    rig.Ticks(6, 10);
    EXPECT_GT(rig.health.CalibratedOf(common::kSensorTypeMagnetometer).size(), mags_before);
  }
}

// A clock that jumps back by 3 s (the gyroscope's alone, or every one)
// beyond the 1.5 s limit: with clock_jump_time_gap the filter is told of
// one time gap of about the jump, however many streams jumped; without, of
// none. Either way the stream goes on into the filter (only the first
// sample after the jump is refused).
TEST(OnlineEstimatorClockJumpTest, ABackwardJumpIsOneTimeGapWhenAsked) {
  constexpr int64_t kBackNs = 3'000'000'000;
  struct Case {
    const char* name;
    bool time_gap;
    bool every_clock;
    size_t gaps;
  };
  const Case cases[] = {
      {"the gyroscope's clock, as a gap", true, false, 1},
      {"every clock, as one gap", true, true, 1},
      {"the gyroscope's clock, absorbed", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = EstimatorConfig(FilterConfig(1, 2));
    config.has_synchronizer_configuration = true;
    config.synchronizer_configuration.clock_jump_s = 1.5f;
    config.synchronizer_configuration.clock_jump_time_gap = c.time_gap;
    Rig rig(config);
    rig.Ticks(0, 20);
    const size_t gyros_before = rig.GyroTimesAtFilter().size();
    const uint64_t discarded_before = rig.estimator.discarded_samples();
    for (int k = 21; k <= 40; ++k) {
      const int64_t t = TimeOf(k);
      const int64_t others = c.every_clock ? t - kBackNs : t;
      rig.Accel(others);
      rig.Gyro(t - kBackNs);
      rig.Mag(others);
    }
    ASSERT_EQ(rig.health.time_gaps.size(), c.gaps);
    if (c.gaps > 0) {
      EXPECT_NEAR(rig.health.time_gaps[0], 2.99f, 0.011f);
    }
    // The first sample of each stream that jumped.
    EXPECT_EQ(rig.estimator.discarded_samples() - discarded_before, c.every_clock ? 3u : 1u);
    EXPECT_GT(rig.GyroTimesAtFilter().size(), gyros_before + 15);
  }
}

// Plausibility and saturation at their limits, with odd thresholds: a
// value at the threshold saturates, one at the plausible limit is kept;
// a NaN threshold saturates nothing, a threshold at or below zero every
// sample; a threshold above the plausible limit leaves that limit.
TEST(OnlineEstimatorSaturationTest, LimitsHoldAtTheirEdgesWhateverTheThresholds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float gyro_threshold;
    float accel_threshold;
    common::SensorType type;
    float value;
    bool kept;
    int saturations;  // of the gyroscope
  };
  const Case cases[] = {
      {30.f, 150.f, common::kSensorTypeGyroscope, 30.f, false, 1},
      {30.f, 150.f, common::kSensorTypeGyroscope, -29.999f, true, 0},
      {nan, 150.f, common::kSensorTypeGyroscope, 1e3f, true, 0},
      {nan, 150.f, common::kSensorTypeGyroscope, -1.0001e3f, false, 0},
      {nan, 150.f, common::kSensorTypeGyroscope, nan, false, 0},
      {0.f, 150.f, common::kSensorTypeGyroscope, 0.f, false, 1},
      {-1.f, 150.f, common::kSensorTypeGyroscope, 0.5f, false, 1},
      {30.f, 1e5f, common::kSensorTypeAccelerometer, 1e4f, true, 0},
      {30.f, 1e5f, common::kSensorTypeAccelerometer, -1.5e4f, false, 0},
      {30.f, 150.f, common::kSensorTypeAccelerometer, 150.f, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value << " thresholds "
                                    << c.gyro_threshold << ", " << c.accel_threshold);
    auto filter = FilterConfig(1, 2);
    filter.filter_parameters.has_saturation_thresholds = true;
    auto& thresholds = filter.filter_parameters.saturation_thresholds;
    thresholds.accel_threshold = c.accel_threshold;
    thresholds.gyro_threshold = c.gyro_threshold;
    thresholds.mag_threshold = 100.f;
    LogCapture capture;
    Rig rig(EstimatorConfig(filter));
    rig.estimator.Set3AxisMeasurement(
        Sample(c.type, TimeOf(0), Eigen::Vector3f(0.f, c.value, 0.f)));
    EXPECT_EQ(rig.health.raw.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(rig.health.gyro_saturations, c.saturations);
  }
}

// Thresholds survive a reset whose configuration has none, and a saturated
// sample after the reset is handled exactly once.
TEST(OnlineEstimatorSaturationTest, ThresholdsSurviveResetAndAreHandledOnce) {
  auto filter = FilterConfig(1, 2);
  filter.filter_parameters.has_saturation_thresholds = true;
  auto& thresholds = filter.filter_parameters.saturation_thresholds;
  thresholds.accel_threshold = 150.f;
  thresholds.gyro_threshold = 30.f;
  thresholds.mag_threshold = 100.f;
  Rig rig(EstimatorConfig(filter));
  rig.estimator.Reset();
  rig.Ticks(0, 4);
  ASSERT_TRUE(rig.estimator.filter().is_initialized());
  LogCapture capture;
  EXPECT_FALSE(rig.estimator.Set3AxisMeasurement(
      Sample(common::kSensorTypeGyroscope, TimeOf(5), Eigen::Vector3f(0.f, 0.f, 35.f))));
  int cleared = 0;
  for (const auto& m : capture.Messages())
    cleared += m.find("Online estimator OnSensorSaturation handler cleared") != std::string::npos;
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(rig.health.gyro_saturations, 1);
}

// The filter is always the first subscriber; an empty subscriber is
// refused; a reset forgets the session's subscribers.
TEST(OnlineEstimatorSubscriberTest, FilterFirstEmptyRefusedResetForgets) {
  Rig rig;
  EXPECT_FALSE(rig.estimator.RegisterCalibrationNotificationSubscriber(nullptr));
  EXPECT_FALSE(rig.estimator.RegisterCalibrationNotificationSubscriber(common::CalibrationCallback()));
  std::vector<bool> filter_already_told;
  ASSERT_TRUE(rig.estimator.RegisterCalibrationNotificationSubscriber(
      [&](const common::ThreeAxisCalibrationData&) {
        filter_already_told.push_back(rig.estimator.filter().reinitialization_pending());
      }));
  rig.Ticks(0, 2);
  ASSERT_TRUE(rig.estimator.filter().is_initialized());

  // A 2 uT bias move is a significant change: the filter asks for a
  // re-initialisation before the session's subscriber hears of it.
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(common::kSensorTypeMagnetometer);
  cal.SetBias(Eigen::Vector3f(2.f, 0.f, 0.f), common::kCalSourceUncalSensor, 0);
  rig.estimator.SetCalibration(cal, calibration::BIAS);
  EXPECT_EQ(filter_already_told, std::vector<bool>{true});

  rig.estimator.Reset();
  rig.estimator.SetCalibration(cal, calibration::BIAS);
  EXPECT_EQ(filter_already_told.size(), 1u);
}

}  // namespace
}  // namespace estimator
}  // namespace motion
