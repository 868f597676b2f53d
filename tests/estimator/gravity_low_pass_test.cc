// The gravity low-pass on synthetic motion with a known answer: a device
// turning and shaken back and forth, and the events that must restart it.
#include "motion/estimator/gravity_low_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace motion {
namespace estimator {
namespace {

constexpr double kRateHz = 200.0;
constexpr double kDeg = M_PI / 180.0;
constexpr double kG = 9.81;

int64_t TimeNs(int i) { return 1'000'000'000 + static_cast<int64_t>(i * 1e9 / kRateHz); }

double AngleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// A device tumbling about a tilted axis at 1.5 rad/s (sensor frame rate
// constant) while a hand shakes it along world east and north by 15 cm at
// 1 Hz and 0.7 Hz: linear accelerations up to 6 m/s^2.
struct Shaken {
  Eigen::Vector3d rate = Eigen::Vector3d(0.6, -0.9, 1.0).normalized() * 1.5;
  Eigen::Quaterniond Attitude(double t) const {  // sensor to world
    return Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())) *
           Eigen::Quaterniond(Eigen::AngleAxisd(rate.norm() * t, rate.normalized()));
  }
  Eigen::Vector3d LinearAccelWorld(double t) const {
    const double w1 = 2 * M_PI * 1.0, w2 = 2 * M_PI * 0.7;
    return Eigen::Vector3d(-0.15 * w1 * w1 * std::sin(w1 * t), -0.15 * w2 * w2 * std::sin(w2 * t),
                           0.0);
  }
  // Specific force in the sensor frame.
  Eigen::Vector3d Accel(double t) const {
    return Attitude(t).conjugate() * (LinearAccelWorld(t) + Eigen::Vector3d(0, 0, kG));
  }
  Eigen::Vector3d GravitySensor(double t) const {
    return Attitude(t).conjugate() * Eigen::Vector3d(0, 0, kG);
  }
};

TEST(GravityLowPassTest, RejectsTranslationWhileTheDeviceTurns) {
  const Shaken motion;
  // The residue of a first-order stage is about velocity / (tau g): with
  // the two shakes' 0.94 and 0.66 m/s and tau 3 s, 2.2 deg at the worst;
  // two stages of tau / 2 damp them by a further factor of four or more.
  struct Case {
    bool second_order;
    double min_deg, max_deg;
  };
  for (const Case& c : {Case{false, 1.8, 2.6}, Case{true, 0.0, 0.7}}) {
    SCOPED_TRACE(c.second_order ? "second order" : "first order");
    GravityLowPass low_pass(3.0, c.second_order);
    double worst_raw = 0.0, worst_filtered = 0.0;
    for (int i = 0; i <= static_cast<int>(30 * kRateHz); ++i) {
      const double t = i / kRateHz;
      low_pass.Update(motion.rate.cast<float>(), motion.Accel(t).cast<float>(), TimeNs(i));
      EXPECT_EQ(low_pass.settled(), t >= 3.0 - 1e-9) << t;
      if (t < 15.0) continue;  // five time constants for the start to fade
      const Eigen::Vector3d g = motion.GravitySensor(t);
      worst_raw = std::max(worst_raw, AngleBetween(motion.Accel(t), g));
      worst_filtered = std::max(
          worst_filtered, AngleBetween(low_pass.GravityInSensorFrame().cast<double>(), g));
    }
    EXPECT_GT(worst_raw, 20.0 * kDeg) << "the fixture no longer shakes the device";
    EXPECT_GE(worst_filtered, c.min_deg * kDeg);
    EXPECT_LT(worst_filtered, c.max_deg * kDeg);

    // Gravity is carried with the turning frame: without the shaking it is
    // followed to within the integration error.
    GravityLowPass unshaken(3.0, c.second_order);
    for (int i = 0; i <= static_cast<int>(10 * kRateHz); ++i) {
      const double t = i / kRateHz;
      unshaken.Update(motion.rate.cast<float>(), motion.GravitySensor(t).cast<float>(), TimeNs(i));
    }
    EXPECT_LT(AngleBetween(unshaken.GravityInSensorFrame().cast<double>(),
                           motion.GravitySensor(10.0)),
              0.01 * kDeg);
  }
}

// The state is turned on every sample, the turn worked out in single
// precision: over an hour of turning at 200 Hz the roundings must not add
// up, in direction or length, and the low-pass must follow differences
// far below a single-precision rounding over its gain (a state kept in
// single precision stalls about 1.6e-4 m/s^2 and 9e-5 deg from gravity
// here; the double state stays within 1e-6 m/s^2 and 1e-5 deg).
TEST(GravityLowPassTest, RoundingDoesNotBuildUpOverLongRuns) {
  const Shaken motion;
  for (const bool second_order : {false, true}) {
    SCOPED_TRACE(second_order ? "second order" : "first order");
    GravityLowPass low_pass(2.5, second_order);
    double worst_deg = 0.0, worst_length = 0.0;
    const int samples = static_cast<int>(3600 * kRateHz);
    for (int i = 0; i <= samples; ++i) {
      const double t = i / kRateHz;
      low_pass.Update(motion.rate.cast<float>(), motion.GravitySensor(t).cast<float>(), TimeNs(i));
      if (i % 997 != 0 || t < 15.0) continue;
      const Eigen::Vector3d out = low_pass.GravityInSensorFrame().cast<double>();
      worst_deg = std::max(worst_deg, AngleBetween(out, motion.GravitySensor(t)) / kDeg);
      worst_length = std::max(worst_length, std::fabs(out.norm() - kG));
    }
    EXPECT_LT(worst_deg, 3e-5);
    EXPECT_LT(worst_length, 1e-5);
  }
}

TEST(GravityLowPassTest, RestartsOnEveryBreakOfTheSampleStream) {
  const Eigen::Vector3f zero = Eigen::Vector3f::Zero();
  const Eigen::Vector3f up(0.f, 0.f, 9.81f), side(9.81f, 0.f, 0.f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int64_t next_ns;  // time of the sample after 5 s of `up`
    Eigen::Vector3f gyro, accel;
    bool expect_restart;  // the output is then the new sample, not an average
  };
  const int64_t last = TimeNs(1000);
  const Case cases[] = {
      {"next sample", last + 5'000'000, zero, side, false},
      {"a gap longer than a step may be", last + 200'000'000, zero, side, true},
      {"time going back", last - 1, zero, side, true},
      {"the same time again", last, zero, side, true},
      {"a non-finite gyroscope", last + 5'000'000, Eigen::Vector3f(nan, 0.f, 0.f), side, true},
      {"a non-finite accelerometer", last + 5'000'000, zero, Eigen::Vector3f(0.f, nan, 9.f), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GravityLowPass low_pass(1.0, true);
    for (int i = 0; i <= 1000; ++i) low_pass.Update(zero, up, TimeNs(i));
    ASSERT_TRUE(low_pass.settled());
    low_pass.Update(c.gyro, c.accel, c.next_ns);
    EXPECT_EQ(low_pass.settled(), !c.expect_restart);
    const Eigen::Vector3f out = low_pass.GravityInSensorFrame();
    EXPECT_TRUE(out.allFinite());
    if (!c.expect_restart) {
      EXPECT_LT((out - up).norm(), 0.1f);  // one sample moves the average little
    } else if (c.accel.allFinite() && c.gyro.allFinite()) {
      EXPECT_EQ(out, c.accel);
    } else {
      EXPECT_TRUE(low_pass.empty());  // the bad sample is left out
    }
  }

  GravityLowPass low_pass(1.0, false);
  for (int i = 0; i <= 1000; ++i) low_pass.Update(zero, up, TimeNs(i));
  low_pass.Reset();
  EXPECT_TRUE(low_pass.empty());
  EXPECT_FALSE(low_pass.settled());
  EXPECT_EQ(low_pass.GravityInSensorFrame(), zero);
  low_pass.Update(zero, side, TimeNs(1001));
  EXPECT_EQ(low_pass.GravityInSensorFrame(), side);
}

// The gain of a step follows the step: after a switch of the input, the
// first-order output has closed the gap by exp(-elapsed / time constant)
// however the steps between vary (here one of a few lengths, repeated or
// not, as the samples of a real stream are).
TEST(GravityLowPassTest, GainFollowsUnevenSteps) {
  const Eigen::Vector3f zero = Eigen::Vector3f::Zero();
  const Eigen::Vector3f up(0.f, 0.f, 9.81f), side(9.81f, 0.f, 0.f);
  const double tau = 0.5;
  GravityLowPass low_pass(tau, false);
  int64_t t = 0;
  low_pass.Update(zero, up, t);
  const int64_t switch_ns = t;
  const int64_t steps_ns[] = {5'000'000, 5'000'000, 20'000'000, 1'000'000, 1'000'000, 37'000'000};
  for (int i = 0; i < 60; ++i) {
    t += steps_ns[i % 6];
    low_pass.Update(zero, side, t);
    const double left = std::exp(-static_cast<double>(t - switch_ns) * 1e-9 / tau);
    const Eigen::Vector3f expected = (side.cast<double>() + left * (up - side).cast<double>()).cast<float>();
    ASSERT_LT((low_pass.GravityInSensorFrame() - expected).norm(), 1e-4f) << "sample " << i;
  }
}

}  // namespace
}  // namespace estimator
}  // namespace motion
