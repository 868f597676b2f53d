// End-to-end behaviour of a session on synthetic motion with known truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "motion/api/internal/session_impl.h"
#include "motion/estimator/default_configuration.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/synthetic_motion.h"

namespace motion {
namespace {

using api::internal::SessionImpl;
using keelmark_test::CompareAttitudes;
using keelmark_test::GenerateMotion;
using keelmark_test::MotionSettings;
using keelmark_test::PoseAttitude;
using keelmark_test::Tick;

// Drives a whole session with generated sensor ticks and compares what it publishes with the
// motion that produced them. A test builds a MotionSettings, generates ticks, and gives the same
// settings to SessionRun, so the session's gravity and magnetic field agree with the data. Pushed
// samples go into the session, whose callbacks append poses and re-initialisation times to the
// run's two vectors, and the tests read these once feeding is done. Metadata and callbacks are set
// in the constructor, before the first sample. Angles are in radians, and kDeg turns limits
// written in degrees into them.
constexpr double kDeg = M_PI / 180.0;

proto::InertialEstimatorConfiguration EmptyConfig() {
  proto::InertialEstimatorConfiguration c;
  // All-zero bytes leave every has_ flag false, so a test states just the options it needs.
  std::memset(&c, 0, sizeof(c));
  return c;
}

// Measurement updates on, attitude dynamics, the built-in parameters.
proto::InertialEstimatorConfiguration NineAxisConfig() {
  auto c = EmptyConfig();
  c.has_inertial_navigation_filter_configuration = true;
  auto& f = c.inertial_navigation_filter_configuration;
  // This assignment replaces the whole filter configuration, so the two modes below must be set
  // after it.
  f = estimator::DefaultFilterConfiguration();
  f.update_mode = 2;
  f.dynamics_model_type = 2;
  return c;
}

// Carries over type, time and values alone; a calibration state on the source sample is dropped.
common::ThreeAxisSample ToSample(const common::Sensor3Axis& s) {
  common::ThreeAxisSample out;
  out.sensor_type = s.sensor_type;
  out.timestamp_ns = s.timestamp_ns;
  for (int i = 0; i < 3; ++i) out.values[i] = s.data[i];
  return out;
}

// The callbacks capture this, so a run must stay at one address while it is fed; copying or moving
// it would leave them writing to the old object.
class SessionRun {
 public:
  explicit SessionRun(const proto::InertialEstimatorConfiguration& config,
                      const MotionSettings& motion)
      : session_(config, nullptr, nullptr) {
    proto::InertialTraceMetadata metadata;
    std::memset(&metadata, 0, sizeof(metadata));
    metadata.gravity_mps2 = motion.gravity;
    metadata.has_magnetic_field = true;
    metadata.magnetic_field.field_norm_ut = motion.field_norm_ut;
    metadata.magnetic_field.inclination_rad = motion.inclination_rad;
    metadata.magnetic_field.declination_rad = 0.0;
    session_.ConfigureMetadata(metadata);
    session_.RegisterPoseCallback([this](const common::PoseState& p) { poses_.push_back(p); });
    session_.RegisterFilterReInitCallback([this](int64_t t) { inits_.push_back(t); });
  }

  void Push(const Tick& tick, bool with_mag = true) {
    session_.Add3AxisMeasurement(ToSample(tick.gyro));
    session_.Add3AxisMeasurement(ToSample(tick.accel));
    if (with_mag) session_.Add3AxisMeasurement(ToSample(tick.mag));
  }
  void PushAll(const std::vector<Tick>& ticks) {
    for (const Tick& t : ticks) Push(t);
  }

  SessionImpl& session() { return session_; }
  const std::vector<common::PoseState>& poses() const { return poses_; }
  const std::vector<int64_t>& inits() const { return inits_; }

 private:
  SessionImpl session_;
  std::vector<common::PoseState> poses_;
  std::vector<int64_t> inits_;
};

// The truth at the time of a pose (ticks are evenly spaced).
const Tick& TruthAt(const std::vector<Tick>& ticks, int64_t t) {
  // Scans from the newest tick down; testing i-- > 0 lets an unsigned index end after 0 without
  // wrapping. With ticks at 0, 10 and 20 ms, t = 15 ms gives the 10 ms tick. A time before the
  // first tick gives the first, so ticks must not be empty, and the result refers into the
  // caller's vector.
  for (size_t i = ticks.size(); i-- > 0;)
    if (ticks[i].timestamp_ns <= t) return ticks[i];
  return ticks.front();
}

MotionSettings Tumbling() {
  MotionSettings m;
  m.duration_s = 60.0;
  m.angular_rate = [](double t) {
    return Eigen::Vector3d(0.4 * std::sin(0.31 * t), 0.3 * std::cos(0.23 * t),
                           0.5 * std::sin(0.17 * t + 1.0));
  };
  // Starts about 46 degrees off in heading, so a filter that merely keeps a zero heading cannot
  // pass.
  m.initial_attitude = Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()));
  return m;
}

TEST(FilterScenarioTest, DefaultConfigurationFollowsTheGyroscopeOnly) {
  struct Case {
    double bias_z, min_drift_rad, max_drift_rad;
  };
  // An uncorrected bias of 0.01 rad/s over 20 s adds up to 0.2 rad, inside the 0.15 to 0.25
  // window. The lower bound matters as much as the upper: less drift would mean something
  // corrected the gyroscope.
  for (const Case& c : {Case{0.0, 0.0, 0.5 * kDeg}, Case{0.01, 0.15, 0.25}}) {
    MotionSettings m;
    m.duration_s = 20.0;
    m.gyro_bias = Eigen::Vector3d(0, 0, c.bias_z);
    m.angular_rate = [](double) { return Eigen::Vector3d(0, 0, 0.5); };
    const auto ticks = GenerateMotion(m);
    SessionRun run(EmptyConfig(), m);
    run.PushAll(ticks);
    // Stops the test before front() and back() are called on an empty vector.
    ASSERT_GT(run.poses().size(), ticks.size() / 3);  // one pose per two IMU intervals
    // Only the rotation since the first pose is observable: the starting
    // heading comes from gravity alone.
    const auto& first = run.poses().front();
    const auto& last = run.poses().back();
    // A heading offset H shared by both poses turns the product into H R H^-1, which equals R when
    // R also turns about the vertical.
    const Eigen::Quaterniond est =
        PoseAttitude(last.state) * PoseAttitude(first.state).inverse();
    const Eigen::Quaterniond truth = TruthAt(ticks, last.timestamp_ns).truth *
                                     TruthAt(ticks, first.timestamp_ns).truth.inverse();
    const double drift = CompareAttitudes(est, truth).total_rad;
    EXPECT_GE(drift, c.min_drift_rad) << "bias " << c.bias_z;
    EXPECT_LE(drift, c.max_drift_rad) << "bias " << c.bias_z;
    // The bias state is never corrected without measurement updates.
    EXPECT_EQ(last.state[12], 0.0);
  }
}

TEST(FilterScenarioTest, NineAxisKeepsTiltFindsHeadingAndLearnsGyroBias) {
  MotionSettings m = Tumbling();
  m.gyro_bias = Eigen::Vector3d(0.01, -0.015, 0.012);
  m.gyro_noise = 0.002;
  m.accel_noise = 0.05;
  m.mag_noise = 0.3;
  const auto ticks = GenerateMotion(m);
  SessionRun run(NineAxisConfig(), m);
  run.PushAll(ticks);
  ASSERT_GT(run.poses().size(), ticks.size() / 3);  // one pose per two IMU intervals

  double worst_tilt = 0.0, late_heading = 0.0;
  for (const auto& pose : run.poses()) {
    const auto e = CompareAttitudes(PoseAttitude(pose.state), TruthAt(ticks, pose.timestamp_ns).truth);
    // Must come before the maxima: std::max(worst, NaN) returns worst, so a NaN error would
    // otherwise vanish.
    ASSERT_TRUE(std::isfinite(e.total_rad));
    // Tilt is judged after 5 s, heading in the last 10 s alone, since it takes longer to converge
    // along with the bias.
    if (pose.timestamp_ns > ticks.front().timestamp_ns + 5'000'000'000LL)
      worst_tilt = std::max(worst_tilt, e.tilt_rad);
    if (pose.timestamp_ns > ticks.back().timestamp_ns - 10'000'000'000LL)
      late_heading = std::max(late_heading, e.heading_rad);
  }
  EXPECT_LT(worst_tilt, 3.0 * kDeg);
  EXPECT_LT(late_heading, 5.0 * kDeg);
  // Elements 10 to 12 of the state hold the gyroscope bias.
  const Eigen::Vector3d bias = run.poses().back().state.segment<3>(10);
  // The true bias has norm 0.0217 rad/s, so the error must stay below 0.0108; an estimate left at
  // zero fails.
  EXPECT_LT((bias - m.gyro_bias).norm(), 0.5 * m.gyro_bias.norm()) << bias.transpose();
}

// Each disturbance leads to exactly one re-initialisation after the first
// initialisation, reported through the callback.
TEST(FilterScenarioTest, GapSaturationAndCalibrationChangeEachReinitialiseOnce) {
  MotionSettings m;
  m.duration_s = 12.0;
  const auto ticks = GenerateMotion(m);
  const size_t half = ticks.size() / 2;

  {  // A 2 s hole in the stream.
    SessionRun run(NineAxisConfig(), m);
    // The ticks after the hole keep their own timestamps, which is how the session sees the gap.
    for (size_t i = 0; i < ticks.size(); ++i)
      if (i < half || i >= half + 200) run.Push(ticks[i]);
    // One initialisation at the start and one for the disturbance.
    EXPECT_EQ(run.inits().size(), 2u);
  }
  {  // One saturated gyroscope sample.
    auto config = NineAxisConfig();
    auto& p = config.inertial_navigation_filter_configuration.filter_parameters;
    // The config must be complete before SessionRun is built, as the session receives it in its
    // constructor.
    p.has_saturation_thresholds = true;
    p.saturation_thresholds.accel_threshold = 150.f;
    p.saturation_thresholds.gyro_threshold = 30.f;
    p.saturation_thresholds.mag_threshold = 2000.f;
    SessionRun run(config, m);
    for (size_t i = 0; i < ticks.size(); ++i) {
      if (i == half) {
        Tick bad = ticks[i];
        // 35 exceeds the gyroscope limit of 30. The change is made on a copy because ticks is
        // shared by all three blocks.
        bad.gyro.data.z() = 35.f;
        run.Push(bad);
      } else {
        run.Push(ticks[i]);
      }
    }
    EXPECT_EQ(run.inits().size(), 2u);
  }
  {  // A platform magnetometer calibration that moves the bias by 2 uT.
    SessionRun run(NineAxisConfig(), m);
    for (size_t i = 0; i < ticks.size(); ++i) {
      // The calibration goes in ahead of the tick whose time it bears.
      if (i == half) {
        common::ThreeAxisCalibrationData cal;
        cal.SetSensorType(common::kSensorTypeMagnetometer);
        cal.SetBias(Eigen::Vector3f(2.f, 0.f, 0.f), common::kCalSourceUncalSensor,
                    ticks[i].timestamp_ns);
        run.session().SetPlatformCalibration(cal);
      }
      run.Push(ticks[i]);
    }
    EXPECT_EQ(run.inits().size(), 2u);
  }
}

// Samples from outside may be anything: nothing may crash or leave a
// non-finite number in a published pose.
TEST(FilterScenarioTest, HostileSamplesNeverPoisonThePose) {
  MotionSettings m = Tumbling();
  m.duration_s = 10.0;
  const auto ticks = GenerateMotion(m);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The finite values pass an isfinite check, yet the square of 1e30 overflows a float to
  // infinity.
  const float hostile[] = {nan, inf, -inf, 1e30f, -1e30f, 3e38f};
  for (const bool updates : {false, true}) {
    SessionRun run(updates ? NineAxisConfig() : EmptyConfig(), m);
    for (size_t i = 0; i < ticks.size(); ++i) {
      run.Push(ticks[i]);
      // Hits at i = 25, 75, 125 give i % 3 = 1, 0, 2, so the bad value visits each axis in turn.
      if (i % 50 == 25) {
        for (common::SensorType type : {1, 2, 3}) {
          for (float v : hostile) {
            common::ThreeAxisSample s;
            s.sensor_type = type;
            // A few nanoseconds after the tick, so the first bad sample of each type is not stale
            // and its value has to be handled.
            s.timestamp_ns = ticks[i].timestamp_ns + 1 + (i % 3);
            s.values[i % 3] = v;
            run.session().Add3AxisMeasurement(s);
          }
        }
        // Old, duplicate and negative times.
        run.Push(ticks[i / 2]);
        run.Push(ticks[i]);
        common::ThreeAxisSample s = ToSample(ticks[i].gyro);
        s.timestamp_ns = -5;
        run.session().Add3AxisMeasurement(s);
        // A session that took this as its latest time would see every later tick as old.
        s.timestamp_ns = std::numeric_limits<int64_t>::max();
        run.session().Add3AxisMeasurement(s);
      }
    }
    // Without a pose the loop below would check nothing and pass.
    ASSERT_FALSE(run.poses().empty());
    for (const auto& pose : run.poses()) {
      ASSERT_TRUE(pose.state.allFinite()) << pose.state.transpose();
      ASSERT_TRUE(pose.sqrt_covariance.allFinite());
      ASSERT_TRUE(std::isfinite(pose.heading_error_rad));
      // Finite numbers are not enough: the attitude must also still be a unit quaternion.
      ASSERT_NEAR(PoseAttitude(pose.state).norm(), 1.0, 1e-6);
    }
  }
}

}  // namespace
}  // namespace motion
