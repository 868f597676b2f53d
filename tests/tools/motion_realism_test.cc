// The simulator's hand-held effects against answers worked out by hand.
#include "tools/common/motion_realism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tools/common/motion_simulator.h"
#include "tools/common/simulation_scenarios.h"

namespace keelmark_tools {
namespace {

using Eigen::Quaterniond;
using Eigen::Vector3d;
using motion::common::ThreeAxisSample;

Vector3d Values(const ThreeAxisSample& s) { return Vector3d(s.values[0], s.values[1], s.values[2]); }

SimulationOptions NoiseFree(const std::string& script) {
  SimulationOptions o;
  o.imu_rate_hz = 100.0;
  o.mag_rate_hz = 100.0;
  o.accel_noise_mps2 = o.gyro_noise_rps = o.mag_noise_ut = 0.0;
  o.gyro_bias_rps.setZero();
  std::string error;
  EXPECT_TRUE(ParseMotionScript(script, &o.script, &error)) << error;
  return o;
}

struct Streams {
  std::vector<ThreeAxisSample> gyro, accel, mag;
  std::vector<TruthRow> truth;
};

Streams SimulateStreams(const SimulationOptions& o) {
  SimulatedRecording r;
  std::string error;
  EXPECT_TRUE(Simulate(o, &r, &error)) << error;
  Streams s;
  for (const ThreeAxisSample& x : r.samples) {
    if (x.sensor_type == motion::common::kSensorTypeGyroscope) s.gyro.push_back(x);
    if (x.sensor_type == motion::common::kSensorTypeAccelerometer) s.accel.push_back(x);
    if (x.sensor_type == motion::common::kSensorTypeMagnetometer) s.mag.push_back(x);
  }
  s.truth = r.truth;
  return s;
}

// One turn about z over T seconds follows angle = 2 pi (u - sin(2 pi u) / 2 pi),
// u = t / T: rate w = 2 pi (1 - cos 2 pi u) / T, angular acceleration
// a = 4 pi^2 sin(2 pi u) / T^2.
struct TurnZ {
  double period;
  double Rate(double t) const { return 2 * M_PI * (1 - std::cos(2 * M_PI * t / period)) / period; }
  double AngularAccel(double t) const {
    return 4 * M_PI * M_PI * std::sin(2 * M_PI * t / period) / (period * period);
  }
};

TEST(MotionRealismTest, LeverArmAddsTangentialAndCentripetalAcceleration) {
  // Formula check on its own: w x (w x r) for w along z and r along x is
  // -w^2 r; a x r is a r along y.
  EXPECT_TRUE(LeverArmAcceleration(Vector3d(0, 0, 2), Vector3d(0, 0, 3), Vector3d(0.1, 0, 0))
                  .isApprox(Vector3d(-0.4, 0.3, 0), 1e-12));
  EXPECT_TRUE(LeverArmAcceleration(Vector3d(1, 2, 3), Vector3d::Zero(), Vector3d::Zero()).isZero());

  SimulationOptions o = NoiseFree("rotate-z:4");
  o.realism.lever_arm_m = Vector3d(0.1, 0.0, 0.05);
  const Streams s = SimulateStreams(o);
  const TurnZ turn{4.0};
  ASSERT_EQ(s.accel.size(), 400u);
  double worst = 0;
  for (size_t i = 0; i < s.accel.size(); ++i) {
    const double t = static_cast<double>(i) / 100.0;
    const double w = turn.Rate(t), a = turn.AngularAccel(t);
    // Gravity stays on z (the turn is about up); the offset along z adds
    // nothing for a rotation about z.
    const Vector3d expected(-w * w * 0.1, a * 0.1, o.gravity_mps2);
    worst = std::max(worst, (Values(s.accel[i]) - expected).norm());
  }
  EXPECT_LT(worst, 2e-4);
  // At the fastest point the centripetal part is w^2 r = (pi)^2 * 0.1.
  EXPECT_NEAR(Values(s.accel[200]).x(), -M_PI * M_PI * 0.1, 1e-4);
}

TEST(MotionRealismTest, GyroscopeScaleAndMisalignment) {
  SimulationOptions o = NoiseFree("rotate-z:4");
  o.realism.gyro_scale = Vector3d(0.01, 0.02, 0.03);
  o.realism.gyro_misalignment_rad = Vector3d(0.004, -0.005, 0.006);  // xy, xz, yz
  o.gyro_bias_rps = Vector3d(0.001, 0.002, 0.003);
  const Streams s = SimulateStreams(o);
  const TurnZ turn{4.0};
  double worst = 0;
  for (size_t i = 0; i < s.gyro.size(); ++i) {
    const double w = turn.Rate(static_cast<double>(i) / 100.0);
    const Vector3d expected(-0.005 * w + 0.001, 0.006 * w + 0.002, 1.03 * w + 0.003);
    worst = std::max(worst, (Values(s.gyro[i]) - expected).norm());
  }
  EXPECT_LT(worst, 1e-5);
  const Eigen::Matrix3d m = GyroErrorMatrix(o.realism);
  EXPECT_EQ(m, m.transpose());
  EXPECT_DOUBLE_EQ(m(1, 1), 1.02);
}

TEST(MotionRealismTest, TruthDelayShiftsOnlyTheTruth) {
  const SimulationOptions plain = NoiseFree("still:1,rotate-x:3,rotate-z:3");
  SimulationOptions late = plain;
  late.realism.truth_delay_s = 0.05;  // five IMU samples
  const Streams a = SimulateStreams(plain), b = SimulateStreams(late);
  ASSERT_EQ(a.truth.size(), b.truth.size());
  for (size_t i = 0; i < a.gyro.size(); ++i) {
    ASSERT_EQ(Values(a.gyro[i]), Values(b.gyro[i]));
    ASSERT_EQ(Values(a.accel[i]), Values(b.accel[i]));
  }
  for (size_t i = 5; i < a.truth.size(); ++i) {
    EXPECT_EQ(b.truth[i].timestamp_ns, a.truth[i].timestamp_ns);
    EXPECT_LT(b.truth[i].attitude.angularDistance(a.truth[i - 5].attitude), 1e-9) << i;
  }
  // The delay is visible where the device turns.
  EXPECT_GT(b.truth[300].attitude.angularDistance(a.truth[300].attitude), 0.01);
}

TEST(MotionRealismTest, HandAccelerationOnlyWhileMoving) {
  const SimulationOptions plain = NoiseFree("still:3,rotate-z:20,still:3");
  SimulationOptions hand = plain;
  hand.realism.hand_accel_mps2 = 1.5;
  const Streams a = SimulateStreams(plain), b = SimulateStreams(hand);
  double sum_sq = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.accel.size(); ++i) {
    const double t = static_cast<double>(i) / 100.0;
    const double d = (Values(b.accel[i]) - Values(a.accel[i])).norm();
    if (t < 3.0 || t > 23.0) {
      EXPECT_LT(d, 1e-6) << t;
    } else if (t > 4.0 && t < 22.0) {
      sum_sq += d * d;
      ++n;
    }
  }
  // Three axes of 1.5 m/s^2 each; a sum of a few sinusoids over 18 s is
  // near its nominal mean square.
  EXPECT_NEAR(std::sqrt(sum_sq / static_cast<double>(n)), 1.5 * std::sqrt(3.0), 0.35);
  // Smooth, faded in and out: between samples (10 ms) the change stays within
  // what the sinusoids (amplitude 1.22 per term, at most 2.5 Hz: 0.58 per
  // axis, 1.0 over three) and the 0.5 s fades (0.25) allow; switching on at
  // full strength would step by several m/s^2.
  for (size_t i = 1; i < b.accel.size(); ++i) {
    const Vector3d step = (Values(b.accel[i]) - Values(a.accel[i])) -
                          (Values(b.accel[i - 1]) - Values(a.accel[i - 1]));
    ASSERT_LT(step.norm(), 1.3) << i;
  }
  // Seeded.
  EXPECT_EQ(HandAcceleration(7, 1.0).At(3.3), HandAcceleration(7, 1.0).At(3.3));
  EXPECT_NE(HandAcceleration(7, 1.0).At(3.3), HandAcceleration(8, 1.0).At(3.3));
}

TEST(MotionRealismTest, DisturbanceTiltsTheFieldAndKeepsItsStrength) {
  SimulationOptions o = NoiseFree("still:1,mag-disturbance:4,still:1");
  o.disturbance_ut.setZero();
  o.realism.disturbance_dip_rad = 0.3;
  const Streams s = SimulateStreams(o);
  ASSERT_EQ(s.mag.size(), s.accel.size());
  const auto dip = [&s](size_t i) {
    const Vector3d a = Values(s.accel[i]).normalized(), m = Values(s.mag[i]).normalized();
    return std::acos(a.dot(m)) - M_PI / 2;
  };
  for (size_t i : {0, 50, 99, 300, 550, 599}) {
    EXPECT_NEAR(Values(s.mag[i]).norm(), o.field_norm_ut, 1e-4) << i;
  }
  EXPECT_NEAR(dip(50), o.field_dip_rad, 1e-6);
  EXPECT_NEAR(dip(300), o.field_dip_rad + 0.3, 1e-5);  // the middle of the episode
  EXPECT_NEAR(dip(550), o.field_dip_rad, 1e-6);
}

TEST(MotionRealismTest, FastMotionsStartAndEndAtRestAndTurnFast) {
  for (const char* script : {"fast-rotation:16", "fast-combined:16"}) {
    SCOPED_TRACE(script);
    const Streams s = SimulateStreams(NoiseFree(script));
    double peak = 0;
    for (const ThreeAxisSample& g : s.gyro) peak = std::max(peak, Values(g).norm());
    EXPECT_GT(peak, 3.0);
    EXPECT_LT(Values(s.gyro.front()).norm(), 1e-3);
    EXPECT_LT(Values(s.gyro.back()).norm(), 0.05);
    // Whole turns about up: the segment ends where it started.
    EXPECT_LT(s.truth.back().attitude.angularDistance(s.truth.front().attitude), 0.01);
  }
  // Translation adds linear acceleration to the swings.
  const Streams r = SimulateStreams(NoiseFree("fast-rotation:16")), c = SimulateStreams(NoiseFree("fast-combined:16"));
  double peak = 0;
  for (size_t i = 0; i < r.accel.size(); ++i) {
    peak = std::max(peak, (Values(c.accel[i]) - Values(r.accel[i])).norm());
  }
  EXPECT_GT(peak, 3.0);
}

TEST(MotionRealismTest, ScenariosAndOptionChecks) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    SimulationOptions o;
    ASSERT_TRUE(ApplyScenario(scenario.name, &o));
    SimulatedRecording r;
    std::string error;
    ASSERT_TRUE(Simulate(o, &r, &error)) << error;
    EXPECT_FALSE(r.truth.empty());
  }
  SimulationOptions o;
  EXPECT_FALSE(ApplyScenario("no-such-scenario", &o));

  const struct {
    const char* name;
    void (*set)(RealismOptions*);
  } bad[] = {
      {"long lever arm", [](RealismOptions* r) { r->lever_arm_m = Vector3d(2, 0, 0); }},
      {"nan lever arm", [](RealismOptions* r) { r->lever_arm_m.x() = NAN; }},
      {"negative hand", [](RealismOptions* r) { r->hand_accel_mps2 = -1; }},
      {"large scale", [](RealismOptions* r) { r->gyro_scale.y() = 0.5; }},
      {"nan misalignment", [](RealismOptions* r) { r->gyro_misalignment_rad.z() = NAN; }},
      {"long delay", [](RealismOptions* r) { r->truth_delay_s = -2; }},
      {"steep dip", [](RealismOptions* r) { r->disturbance_dip_rad = 2; }},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    SimulationOptions options = NoiseFree("still:1");
    c.set(&options.realism);
    SimulatedRecording r;
    std::string error;
    EXPECT_FALSE(Simulate(options, &r, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace keelmark_tools
