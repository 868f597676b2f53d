// The filter's motion adaptation options on synthetic motion with known
// truth: pose at every IMU sample, every magnetometer sample used, the
// magnetic disturbance test, recovery from a lock-out, accelerometer trust
// in motion, gyroscope-bias learning at rest and its guard in motion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "motion/common/attitude_uncertainty.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/estimator/motion_adaptation.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/edge_support.h"
#include "tests/support/synthetic_motion.h"

namespace motion {
namespace estimator {
namespace {

using keelmark_test::CompareAttitudes;
using keelmark_test::GenerateMotion;
using keelmark_test::MotionSettings;
using keelmark_test::PoseAttitude;
using keelmark_test::Tick;

constexpr double kDeg = M_PI / 180.0;

// Measurement updates with the heading-only magnetometer model and both
// verifiers, as a nine-axis user would run it; every new option off.
proto::InertialNavigationFilterConfiguration NineAxis() {
  proto::InertialNavigationFilterConfiguration f = keelmark_test::FilterConfig(2, 2);
  auto& p = f.filter_parameters;
  p.attitude_estimate_initialization_parameters.min_mag_samples = 1;
  p.measurement_noise_parameters.accel_stddev = 0.4f;
  p.measurement_noise_parameters.mag_stddev = 0.8f;
  p.has_nis_noise_parameters = true;
  p.nis_noise_parameters.mag_stddev = 1.9f;
  auto& mag = f.filter_flags.magnetometer_flags;
  mag.model_type = 1;
  mag.normalize_measurement = true;
  mag.use_nis_verifier = true;
  f.filter_flags.accel_flags.normalize_accel = true;
  f.filter_flags.accel_flags.use_accel_verifier = true;
  return f;
}

MotionSettings SlowTurn(double duration_s) {
  MotionSettings m;
  m.duration_s = duration_s;
  m.gyro_noise = 0.002;
  m.accel_noise = 0.05;
  m.mag_noise = 0.3;
  m.angular_rate = [](double t) {
    return Eigen::Vector3d(0.2 * std::sin(0.5 * t), 0.15 * std::cos(0.4 * t), 0.3);
  };
  return m;
}

// Feeds ticks to a filter, each IMU sample before the magnetometer sample
// of the same time, and keeps the time of every new pose.
class FilterRun {
 public:
  FilterRun(const proto::InertialNavigationFilterConfiguration& config, const MotionSettings& m)
      : filter_(keelmark_test::MakeFilter(config)) {
    filter_->SetGyroSampleRate(static_cast<float>(m.rate_hz));
    MagneticFieldParametersProto field{};
    field.field_norm_ut = m.field_norm_ut;
    field.inclination_rad = m.inclination_rad;
    EXPECT_TRUE(filter_->SetMagneticFieldParameters(field));
  }

  // `edit` may change the samples of a tick before they are fed.
  void Feed(const std::vector<Tick>& ticks, size_t first, size_t end,
            const std::function<void(Tick*)>& edit = nullptr) {
    for (size_t i = first; i < end && i < ticks.size(); ++i) {
      Tick t = ticks[i];
      if (edit) edit(&t);
      common::ImuMeasurement m;
      m.gyro = t.gyro;
      m.accel = t.accel;
      m.gyro.calibration_state = m.accel.calibration_state = common::kCalibrationStateCalibrated;
      m.timestamp_ns = t.timestamp_ns;
      filter_->SetImuMeasurement(m);
      if (filter_->is_initialized()) pose_times_.insert(filter_->pose().timestamp_ns);
      t.mag.calibration_state = common::kCalibrationStateCalibrated;
      filter_->SetMagMeasurement(t.mag);
    }
  }

  keelmark_test::AttitudeError ErrorAgainst(const std::vector<Tick>& ticks) const {
    const int64_t t = filter_->pose().timestamp_ns;
    const Tick* truth = &ticks.front();
    for (const Tick& tick : ticks)
      if (tick.timestamp_ns <= t) truth = &tick;
    return CompareAttitudes(PoseAttitude(filter_->pose().state), truth->truth);
  }
  Eigen::Vector3d bias() const { return filter_->pose().state.segment<3>(10); }

  InertialNavigationFilter& filter() { return *filter_; }
  const std::set<int64_t>& pose_times() const { return pose_times_; }

 private:
  std::unique_ptr<InertialNavigationFilter> filter_;
  std::set<int64_t> pose_times_;
};

size_t At(double t_s, const MotionSettings& m) { return static_cast<size_t>(t_s * m.rate_hz); }

TEST(MotionAdaptationTest, PoseRateAndMagnetometerUse) {
  struct Case {
    bool every_sample, retime;
    double pose_share, mag_share;  // of the samples after initialisation
  };
  const MotionSettings m = SlowTurn(4.0);
  const auto ticks = GenerateMotion(m);
  for (const Case& c : {Case{false, false, 0.5, 0.5}, Case{false, true, 0.5, 1.0},
                        Case{true, false, 1.0, 1.0}}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = c.every_sample;
    config.retime_late_magnetometer = c.retime;
    FilterRun run(config, m);
    run.Feed(ticks, 0, ticks.size());
    const double n = static_cast<double>(ticks.size());
    EXPECT_NEAR(run.pose_times().size() / n, c.pose_share, 0.03)
        << c.every_sample << c.retime;
    EXPECT_NEAR(run.filter().applied_mag_update_count() / n, c.mag_share, 0.03)
        << c.every_sample << c.retime;
    EXPECT_LT(run.ErrorAgainst(ticks).total_rad, 2 * kDeg);
  }
}

TEST(MotionAdaptationTest, DisturbedFieldIsRefusedByNormAndByDip) {
  const MotionSettings m = SlowTurn(16.0);
  const auto ticks = GenerateMotion(m);
  const size_t start = At(6.0, m), end = At(14.0, m);
  // A magnet that adds 20 uT; a field turned 20 degrees down at the
  // same norm.
  const Eigen::Vector3d magnet(20.0, -5.0, 3.0);
  const Eigen::Vector3d field = keelmark_test::WorldField(m);
  const Eigen::Vector3d tilted =
      Eigen::AngleAxisd(20 * kDeg, Eigen::Vector3d(1.0, 0.0, 1.0).normalized()) * field;
  const std::function<void(Tick*)> disturbances[] = {
      [&](Tick* t) { t->mag.data += magnet.cast<float>(); },
      [&](Tick* t) {
        const Eigen::Matrix3d world_to_body = t->truth.toRotationMatrix().transpose();
        t->mag.data = (world_to_body * tilted).cast<float>();
      }};
  for (int kind = 0; kind < 2; ++kind) {
    double error_deg[2];
    for (bool test_on : {false, true}) {
      auto config = NineAxis();
      config.pose_at_every_imu_sample = true;
      auto& limits = config.filter_parameters.mag_disturbance;
      config.filter_parameters.has_mag_disturbance = test_on;
      limits.max_norm_deviation_ut = test_on ? 5.f : 0.f;
      limits.max_dip_deviation_rad = test_on ? 0.1f : 0.f;
      FilterRun run(config, m);
      run.Feed(ticks, 0, start);
      EXPECT_EQ(run.filter().disturbed_mag_count(), 0) << "false alarm, kind " << kind;
      run.Feed(ticks, start, end, disturbances[kind]);
      error_deg[test_on] = run.ErrorAgainst(ticks).heading_rad / kDeg;
      if (test_on) {
        EXPECT_GT(run.filter().disturbed_mag_count(), static_cast<int64_t>(0.9 * (end - start)))
            << "kind " << kind;
      }
    }
    EXPECT_LT(error_deg[1], 1.5) << "kind " << kind;
    EXPECT_GT(error_deg[0], 2 * error_deg[1] + 1.0) << "kind " << kind;
  }
}

TEST(MotionAdaptationTest, LockedOutHeadingRecovers) {
  const MotionSettings m = SlowTurn(30.0);
  const auto ticks = GenerateMotion(m);
  // A second of gyroscope fault turns the heading 70 degrees away; the
  // magnetometer is then refused by its outlier test.
  const size_t fault = At(5.0, m), fault_end = At(6.0, m);
  const float fault_rate = static_cast<float>(70 * kDeg);
  for (bool recovery : {false, true}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    auto& r = config.filter_parameters.outlier_recovery;
    config.filter_parameters.has_outlier_recovery = recovery;
    r.max_refusal_s = recovery ? 2.f : 0.f;
    r.reopen_attitude_stddev_rad = 0.5f;
    FilterRun run(config, m);
    run.Feed(ticks, 0, fault);
    run.Feed(ticks, fault, fault_end, [&](Tick* t) {
      const Eigen::Vector3f up =
          (t->truth.conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
      t->gyro.data += fault_rate * up;
    });
    run.Feed(ticks, fault_end, ticks.size());
    const double heading_deg = run.ErrorAgainst(ticks).heading_rad / kDeg;
    if (recovery) {
      EXPECT_LT(heading_deg, 2.0);
      EXPECT_GE(run.filter().covariance_reopen_count(), 1);
    } else {
      EXPECT_GT(heading_deg, 30.0) << "the scenario no longer locks the magnetometer out";
      EXPECT_EQ(run.filter().covariance_reopen_count(), 0);
    }
  }
}

// Recovery from a magnetometer lock-out, gated on the field looking like
// the Earth's while the device turns. `deviation_limits` off leaves the
// decision to the variation of norm and dip over the window and the turn.
proto::InertialNavigationFilterConfiguration WithRecovery(bool gated, bool deviation_limits) {
  auto config = NineAxis();
  config.pose_at_every_imu_sample = true;
  config.filter_parameters.has_outlier_recovery = true;
  auto& r = config.filter_parameters.outlier_recovery;
  r.max_refusal_s = 2.f;
  r.reopen_attitude_stddev_rad = 0.5f;
  if (gated) {
    r.gate_window_s = 2.f;
    r.gate_max_norm_deviation_ut = deviation_limits ? 5.f : 0.f;
    r.gate_max_dip_deviation_rad = deviation_limits ? 0.1f : 0.f;
    r.gate_max_norm_stddev_ut = 1.f;
    r.gate_max_dip_stddev_rad = 0.03f;
    r.gate_min_turn_rad = 0.3f;
  }
  return config;
}

// The gate's settings: window, limits of the mean norm and dip deviations,
// of their standard deviations, and the least turn.
proto::OutlierRecoveryParameters Gate(float window_s, float norm_ut, float dip_rad,
                                      float norm_sd_ut, float dip_sd_rad, float turn_rad) {
  proto::OutlierRecoveryParameters p{};
  p.gate_window_s = window_s;
  p.gate_max_norm_deviation_ut = norm_ut;
  p.gate_max_dip_deviation_rad = dip_rad;
  p.gate_max_norm_stddev_ut = norm_sd_ut;
  p.gate_max_dip_stddev_rad = dip_sd_rad;
  p.gate_min_turn_rad = turn_rad;
  return p;
}

TEST(EarthFieldGateTest, OpensOnlyForAnEarthFieldWhileTurning) {
  const proto::OutlierRecoveryParameters p = Gate(1.f, 5.f, 0.1f, 1.f, 0.03f, 0.3f);
  const Eigen::Vector3d earth(0.0, 20.0, -40.0);  // world frame, z up
  const float norm = static_cast<float>(earth.norm());
  const float dip = static_cast<float>(std::asin(40.0 / earth.norm()));
  struct Case {
    const char* name;
    double rate_rps;
    Eigen::Vector3f magnet;
    bool gyro_gap;
    bool open;
  };
  for (const Case& c : {Case{"earth field, turning", 0.6, Eigen::Vector3f::Zero(), false, true},
                        Case{"earth field, still", 0.0, Eigen::Vector3f::Zero(), false, false},
                        Case{"carried magnet, turning", 0.6, Eigen::Vector3f(12.f, -8.f, 6.f),
                             false, false},
                        Case{"earth field, gyroscope gap", 0.6, Eigen::Vector3f::Zero(), true,
                             false}}) {
    EarthFieldGate gate(p);
    const Eigen::Vector3d axis = Eigen::Vector3d(1.0, 0.3, 0.2).normalized();
    Eigen::Quaterniond body_to_world = Eigen::Quaterniond::Identity();
    // 100 Hz for 3 s: complete windows, but a gap longer than a window
    // (1.2 s to 2.4 s) leaves the turn unknown and none complete after it.
    for (int i = 0; i <= 300; ++i) {
      const int64_t t = 1'000'000'000 + i * 10'000'000LL;
      if (c.gyro_gap && i >= 120 && i < 240) continue;
      body_to_world = body_to_world * Eigen::Quaterniond(Eigen::AngleAxisd(c.rate_rps * 0.01, axis));
      gate.Rotate((c.rate_rps * axis).cast<float>(), t);
      const Eigen::Quaterniond w2b = body_to_world.conjugate();
      const Eigen::Vector3f field = (w2b * earth).cast<float>() + c.magnet;
      gate.AddField(field, (w2b * Eigen::Vector3d::UnitZ()).cast<float>(), norm, dip, t);
    }
    EXPECT_EQ(gate.open(), c.open) << c.name << ": norm sd " << gate.last_window().norm_stddev_ut
                                   << ", dip sd " << gate.last_window().dip_stddev_rad
                                   << ", turn " << gate.last_window().turn_rad;
  }
}

// A window's samples and gyroscope turns wait until its verdict is asked
// for. Whenever that happens (at once, every other window, or only after a
// gyroscope gap and at the end), the figures must be those of summing each
// sample, and taking each turn, as it came, across a reference that changes
// within a window, windows longer than the buffer, samples that cannot be
// used and a window left with none.
TEST(EarthFieldGateTest, AVerdictAskedLateIsThatOfEachSampleSummedAsItCame) {
  const proto::OutlierRecoveryParameters p = Gate(0.5f, 2.f, 0.05f, 1.5f, 0.04f, 0.2f);
  const Eigen::Vector3d earth(0.0, 20.0, -40.0);
  struct Sums {
    double norm = 0, norm2 = 0, dip = 0, dip2 = 0;
    int samples = 0;
  } direct;
  const auto expect_same = [](const EarthFieldGate::Window& a, const EarthFieldGate::Window& b,
                              const char* who, int window) {
    EXPECT_EQ(a.samples, b.samples) << who << " window " << window;
    EXPECT_EQ(a.norm_deviation_ut, b.norm_deviation_ut) << who << " window " << window;
    EXPECT_EQ(a.dip_deviation_rad, b.dip_deviation_rad) << who << " window " << window;
    EXPECT_EQ(a.norm_stddev_ut, b.norm_stddev_ut) << who << " window " << window;
    EXPECT_EQ(a.dip_stddev_rad, b.dip_stddev_rad) << who << " window " << window;
    EXPECT_EQ(a.turn_rad, b.turn_rad) << who << " window " << window;
  };
  EarthFieldGate every(p), alternate(p), seldom(p);
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, -0.2, 1.0).normalized();
  Eigen::Quaterniond body_to_world = Eigen::Quaterniond::Identity();
  // The turn over the window under way, taken sample by sample.
  Eigen::Quaternionf turned = Eigen::Quaternionf::Identity();
  float min_turned_w = 1.f;
  int64_t last_gyro_t = -1;
  int windows = 0, opened = 0, longest = 0, in_window = 0, empty = 0;
  int64_t t = 1'000'000'000;
  bool in_gap = false;
  for (int i = 0; t < 10'000'000'000; ++i) {
    const double s = (t - 1'000'000'000) * 1e-9;
    // 4 kHz for the first 1.5 s (windows of 2000 samples), then 200 Hz;
    // a gyroscope gap from 5.2 s to 6 s.
    const int64_t step = s < 1.5 ? 250'000 : 5'000'000;
    const bool gap = s >= 5.2 && s < 6.0;
    const double rate = s < 3.0 || s > 7.0 ? 0.8 : 0.05;
    body_to_world = body_to_world * Eigen::Quaterniond(Eigen::AngleAxisd(rate * step * 1e-9, axis));
    t += step;
    if (gap) {
      in_gap = true;
      continue;
    }
    const Eigen::Vector3f gyro = (rate * axis).cast<float>();
    for (EarthFieldGate* g : {&every, &alternate, &seldom}) g->Rotate(gyro, t);
    if (last_gyro_t < 0 || in_gap) {
      turned = Eigen::Quaternionf::Identity();
      min_turned_w = 1.f;
    } else {
      const float step_s = static_cast<float>(static_cast<double>(t - last_gyro_t) * 1e-9);
      turned = turned * common::QuaternionFromRotationVector(Eigen::Vector3f(gyro * step_s));
      common::NormalizeNearUnit(turned.coeffs());
      min_turned_w = std::min(min_turned_w, std::fabs(turned.w()));
    }
    last_gyro_t = t;
    if (in_gap) {  // a new window starts after the gap
      direct = Sums();
      in_window = 0;
      in_gap = false;
    }
    const Eigen::Quaterniond w2b = body_to_world.conjugate();
    // Noise, a magnet from 2 s to 4 s, no usable sample from 7.5 s to 8.2 s.
    Eigen::Vector3f field = (w2b * earth).cast<float>() +
                            0.4f * Eigen::Vector3f(std::sin(1.3f * i), std::cos(2.1f * i),
                                                   std::sin(0.7f * i + 1.f));
    if (s >= 2.0 && s < 4.0) field += Eigen::Vector3f(9.f, -4.f, 3.f);
    if (s >= 7.5 && s < 8.2) field.x() = std::nanf("");
    const Eigen::Vector3f up = (w2b * Eigen::Vector3d::UnitZ()).cast<float>();
    // The reference changes within the window from 4.25 s to 4.75 s.
    const float ref_norm = s < 4.4 ? 44.7f : 44.2f;
    const float ref_dip = s < 4.4 ? 1.107f : 1.1f;
    float dip = 0.f;
    const float norm = field.norm();
    if (std::isfinite(norm) && FieldDip(field, up, &dip)) {
      const double dn = norm - ref_norm, dd = dip - ref_dip;
      direct.norm += dn;
      direct.norm2 += dn * dn;
      direct.dip += dd;
      direct.dip2 += dd * dd;
      ++direct.samples;
    }
    ++in_window;
    const bool ended = every.AddField(field, up, ref_norm, ref_dip, t);
    ASSERT_EQ(alternate.AddField(field, up, ref_norm, ref_dip, t), ended) << "at " << s;
    ASSERT_EQ(seldom.AddField(field, up, ref_norm, ref_dip, t), ended) << "at " << s;
    if (!ended) continue;
    ++windows;
    longest = std::max(longest, in_window);
    in_window = 0;
    const EarthFieldGate::Window& w = every.last_window();
    EarthFieldGate::Window d;
    d.samples = direct.samples;
    if (direct.samples >= 2) {
      const double n = direct.samples;
      const double mean_norm = direct.norm / n, mean_dip = direct.dip / n;
      d.norm_deviation_ut = static_cast<float>(std::fabs(mean_norm));
      d.dip_deviation_rad = static_cast<float>(std::fabs(mean_dip));
      d.norm_stddev_ut =
          static_cast<float>(std::sqrt(std::max(0.0, direct.norm2 / n - mean_norm * mean_norm)));
      d.dip_stddev_rad =
          static_cast<float>(std::sqrt(std::max(0.0, direct.dip2 / n - mean_dip * mean_dip)));
      d.turn_rad = 2.f * std::acos(min_turned_w);
      EXPECT_GT(w.turn_rad, 0.f);
    } else {
      ++empty;
    }
    expect_same(w, d, "asked at once", windows);
    const bool open = d.samples >= 2 && d.norm_deviation_ut <= p.gate_max_norm_deviation_ut &&
                      d.dip_deviation_rad <= p.gate_max_dip_deviation_rad &&
                      d.norm_stddev_ut <= p.gate_max_norm_stddev_ut &&
                      d.dip_stddev_rad <= p.gate_max_dip_stddev_rad &&
                      d.turn_rad >= p.gate_min_turn_rad;
    EXPECT_EQ(every.open(), open) << "window " << windows;
    opened += open;
    if (windows % 2 == 0) {
      EXPECT_EQ(alternate.open(), open) << "window " << windows;
      expect_same(alternate.last_window(), w, "asked every other window", windows);
    }
    direct = Sums();
    turned = Eigen::Quaternionf::Identity();
    min_turned_w = 1.f;
  }
  // Asked only now: the last window, closed by what came after it or not.
  EXPECT_EQ(seldom.open(), every.open());
  expect_same(seldom.last_window(), every.last_window(), "asked at the end", windows);
  // The scenario reaches what it should.
  EXPECT_GT(longest, 1500);
  EXPECT_GE(opened, 3);
  EXPECT_GE(windows - opened - empty, 3);
  EXPECT_GE(empty, 1);
}

// A window ends with the first sample whose time from the window's start,
// in seconds as a double, is not below the setting: to the nanosecond.
TEST(EarthFieldGateTest, AWindowEndsWhenItsLengthReachesTheSetting) {
  const Eigen::Vector3f field(0.f, 20.f, -40.f), up = Eigen::Vector3f::UnitZ();
  for (float window_s : {2.f, 0.3f, 0.1f, 1e-3f, 7.7f, 1e-9f}) {
    // The least d with d * 1e-9 >= window_s, from near its decimal value.
    int64_t d = std::llround(static_cast<double>(window_s) * 1e9) + 3;
    while (d > 1 && static_cast<double>(d - 1) * 1e-9 >= window_s) --d;
    ASSERT_GE(static_cast<double>(d) * 1e-9, window_s);
    EarthFieldGate gate(Gate(window_s, 0.f, 0.f, 0.f, 0.f, 0.f));
    const int64_t start = 5'000'000'000;
    gate.Rotate(Eigen::Vector3f::Zero(), start);
    EXPECT_FALSE(gate.AddField(field, up, 44.7f, 1.1f, start + d - 1)) << window_s;
    EXPECT_TRUE(gate.AddField(field, up, 44.7f, 1.1f, start + d)) << window_s;
  }
}

// After a gyroscope gap the gate is closed, whatever the window before it
// showed; the figures of that window stay there to be read.
TEST(EarthFieldGateTest, AGapClosesTheGateButKeepsTheLastFigures) {
  const proto::OutlierRecoveryParameters p = Gate(1.f, 0.f, 0.f, 1.f, 0.f, 0.f);
  const Eigen::Vector3f field(0.f, 20.f, -40.f), up = Eigen::Vector3f::UnitZ();
  EarthFieldGate asked(p), unasked(p);
  int64_t t = 0;
  for (int i = 0; i <= 100; ++i) {
    t = i * 10'000'000LL;
    for (EarthFieldGate* g : {&asked, &unasked}) {
      g->Rotate(Eigen::Vector3f::Zero(), t);
      g->AddField(field, up, 44.7f, 1.1f, t);
    }
  }
  ASSERT_TRUE(asked.open());
  for (EarthFieldGate* g : {&asked, &unasked}) g->Rotate(Eigen::Vector3f::Zero(), t + 3'000'000'000);
  for (EarthFieldGate* g : {&asked, &unasked}) {
    EXPECT_FALSE(g->open());
    EXPECT_EQ(g->last_window().samples, 101);
    EXPECT_NEAR(g->last_window().norm_deviation_ut, field.norm() - 44.7f, 1e-4f);
  }
  // And so after a reset.
  EarthFieldGate reset(p);
  for (int i = 0; i <= 100; ++i) {
    reset.Rotate(Eigen::Vector3f::Zero(), i * 10'000'000LL);
    reset.AddField(field, up, 44.7f, 1.1f, i * 10'000'000LL);
  }
  reset.Reset();
  EXPECT_FALSE(reset.open());
  EXPECT_EQ(reset.last_window().samples, 101);
}

TEST(MotionAdaptationTest, GatedRecoveryLetsTheEarthFieldBackInButNotACarriedMagnet) {
  const MotionSettings m = SlowTurn(30.0);
  const auto ticks = GenerateMotion(m);
  const size_t fault = At(5.0, m), fault_end = At(6.0, m);
  // A gyroscope fault turns the heading 70 degrees away; the field stays
  // the Earth's, so the gate opens and the heading comes back.
  const float fault_rate = static_cast<float>(70 * kDeg);
  for (bool limits : {true, false}) {
    FilterRun run(WithRecovery(/*gated=*/true, limits), m);
    run.Feed(ticks, 0, fault);
    run.Feed(ticks, fault, fault_end, [&](Tick* t) {
      t->gyro.data += fault_rate * (t->truth.conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
    });
    run.Feed(ticks, fault_end, ticks.size());
    EXPECT_LT(run.ErrorAgainst(ticks).heading_rad / kDeg, 2.0) << "limits " << limits;
    EXPECT_GE(run.filter().covariance_reopen_count(), 1) << "limits " << limits;
  }
  // A magnet of about 30 uT fixed to the device from 5 s on: the outlier
  // test refuses it after a few degrees, the ungated recovery lets it in,
  // the gate keeps it out.
  const Eigen::Vector3f magnet(28.f, -12.f, 8.f);
  struct Case {
    bool gated, limits;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
    FilterRun run(WithRecovery(c.gated, c.limits), m);
    run.Feed(ticks, 0, fault);
    run.Feed(ticks, fault, ticks.size(), [&](Tick* t) { t->mag.data += magnet; });
    const double heading_deg = run.ErrorAgainst(ticks).heading_rad / kDeg;
    if (c.gated) {
      EXPECT_LT(heading_deg, 5.0) << "limits " << c.limits;
      EXPECT_EQ(run.filter().covariance_reopen_count(), 0) << "limits " << c.limits;
    } else {
      EXPECT_GT(heading_deg, 15.0) << "the magnet no longer pulls the ungated recovery";
    }
  }
}

TEST(MotionAdaptationTest, AccelerometerTrustFallsWithLinearAcceleration) {
  MotionSettings m;
  m.duration_s = 12.0;
  m.accel_noise = 0.05;
  m.gyro_noise = 0.002;
  m.mag_noise = 0.3;
  const auto ticks = GenerateMotion(m);
  // Two seconds of a steady 3 m/s^2 push along world east after 6 s.
  const size_t push = At(6.0, m), push_end = At(8.0, m);
  const Eigen::Vector3d east_push(3.0, 0.0, 0.0);
  double tilt_deg[2];
  for (bool trust : {false, true}) {
    // Without the outlier test, which would refuse the push as a whole.
    auto config = NineAxis();
    config.filter_flags.accel_flags.use_accel_verifier = false;
    config.pose_at_every_imu_sample = true;
    config.filter_parameters.has_accel_trust = trust;
    config.filter_parameters.accel_trust.norm_deviation_gain = trust ? 4.f : 0.f;
    FilterRun run(config, m);
    run.Feed(ticks, 0, push);
    run.Feed(ticks, push, push_end, [&](Tick* t) {
      t->accel.data += (t->truth.conjugate() * east_push).cast<float>();
    });
    tilt_deg[trust] = run.ErrorAgainst(ticks).tilt_rad / kDeg;
  }
  EXPECT_GT(tilt_deg[0], 1.0) << "the push no longer tilts the plain filter";
  EXPECT_LT(tilt_deg[1], 0.5 * tilt_deg[0]);
}

TEST(MotionAdaptationTest, GyroBiasIsLearnedAtRestAndGuardedInMotion) {
  // Still for 4 s, a one-second turn during which the bias steps by
  // 0.02 rad/s about z, then still again.
  MotionSettings m;
  m.duration_s = 8.0;
  m.angular_rate = [](double t) {
    return Eigen::Vector3d(0.0, 0.0, t >= 4.0 && t < 5.0 ? 1.0 : 0.0);
  };
  m.gyro_noise = 0.002;
  m.accel_noise = 0.05;
  m.mag_noise = 0.3;
  const auto ticks = GenerateMotion(m);
  const size_t step = At(4.0, m), check = At(8.0, m);
  const float bias_step = 0.02f;
  double bias_error[2];
  for (bool learning : {false, true}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    auto& b = config.filter_parameters.gyro_bias_learning;
    config.filter_parameters.has_gyro_bias_learning = learning;
    b.rest_bias_stddev_rps = learning ? 0.003f : 0.f;
    b.rest_min_duration_s = 0.5f;
    b.rest_gyro_deviation_rps = 0.05f;
    b.rest_max_rate_rps = 0.2f;
    b.rest_accel_deviation_mps2 = 0.5f;
    b.rest_bias_reopen_stddev_rps = 0.01f;
    FilterRun run(config, m);
    run.Feed(ticks, 0, step);
    run.Feed(ticks, step, check, [&](Tick* t) { t->gyro.data.z() += bias_step; });
    EXPECT_EQ(run.filter().at_rest(), learning);
    bias_error[learning] = std::fabs(run.bias().z() - bias_step);
  }
  EXPECT_LT(bias_error[1], 0.002);
  EXPECT_GT(bias_error[0], 0.005);

  // Turning faster than the guard rate, no update touches the bias; below
  // it, the updates do.
  MotionSettings turn = SlowTurn(6.0);
  turn.angular_rate = [](double t) { return Eigen::Vector3d(0.0, 0.0, t < 3.0 ? 0.2 : 2.0); };
  turn.gyro_bias = Eigen::Vector3d(0.01, -0.01, 0.0);
  const auto turning = GenerateMotion(turn);
  auto config = NineAxis();
  config.pose_at_every_imu_sample = true;
  config.filter_parameters.has_gyro_bias_learning = true;
  config.filter_parameters.gyro_bias_learning.motion_rate_rps = 1.f;
  FilterRun run(config, turn);
  run.Feed(turning, 0, At(1.0, turn));
  const Eigen::Vector3d slow_start = run.bias();
  run.Feed(turning, At(1.0, turn), At(3.0, turn));
  EXPECT_GT((run.bias() - slow_start).norm(), 1e-4);
  run.Feed(turning, At(3.0, turn), At(3.2, turn));
  const Eigen::Vector3d fast_start = run.bias();
  run.Feed(turning, At(3.2, turn), turning.size());
  EXPECT_EQ(run.bias(), fast_start);
}

TEST(MotionAdaptationTest, AttitudeProcessNoiseGrowsWithRotationRate) {
  MotionSettings m = SlowTurn(2.0);
  m.angular_rate = [](double) { return Eigen::Vector3d(0.0, 1.5, 0.0); };
  const auto ticks = GenerateMotion(m);
  auto config = NineAxis();
  config.pose_at_every_imu_sample = true;
  config.filter_parameters.has_motion_process_noise = true;
  config.filter_parameters.motion_process_noise.attitude_rate_gain = 0.01f;
  FilterRun run(config, m);
  run.Feed(ticks, 0, ticks.size());
  const float base = static_cast<float>(config.filter_parameters.process_noise_parameters.attitude_x);
  const float sigma = std::sqrt(run.filter().process_noise()(6, 6));
  EXPECT_NEAR(sigma, base + 0.01f * 1.5f, 0.002f);
  // Other elements keep their configured noise.
  EXPECT_EQ(run.filter().process_noise()(9, 9),
            static_cast<float>(config.filter_parameters.process_noise_parameters.gyro_bias_x *
                               config.filter_parameters.process_noise_parameters.gyro_bias_x));
}

// A second of gyroscope fault about a horizontal axis tilts the estimate by
// 10 degrees while the accelerometer is trusted little (as in hand motion)
// and the attitude process noise is small: the plain filter takes the error
// out over minutes. With tilt consistency the low-passed accelerometer
// direction shows the lean, the tilt covariance is raised, and the error is
// gone within a few windows; with the device still, nothing is raised.
TEST(MotionAdaptationTest, TiltConsistencyCorrectsAHiddenTiltError) {
  const MotionSettings m = SlowTurn(14.0);
  const auto ticks = GenerateMotion(m);
  const size_t fault = At(4.0, m), fault_end = At(5.0, m);
  const float fault_rate = static_cast<float>(10 * kDeg);
  double tilt_deg[2];
  for (bool consistency : {false, true}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    config.filter_flags.accel_flags.use_accel_verifier = false;
    config.filter_parameters.measurement_noise_parameters.accel_stddev = 3.f;
    auto& q = config.filter_parameters.process_noise_parameters;
    q.attitude_x = q.attitude_y = q.attitude_z = 3e-4;
    config.filter_parameters.has_tilt_consistency = consistency;
    config.filter_parameters.tilt_consistency.window_s = consistency ? 1.f : 0.f;
    config.filter_parameters.tilt_consistency.min_tilt_rad = 0.02f;
    FilterRun run(config, m);
    run.Feed(ticks, 0, fault);
    EXPECT_EQ(run.filter().tilt_covariance_raise_count(), 0);
    run.Feed(ticks, fault, fault_end, [&](Tick* t) {
      // About the world's east axis, in the sensor frame.
      t->gyro.data += fault_rate * (t->truth.conjugate() * Eigen::Vector3d::UnitX()).cast<float>();
    });
    EXPECT_GT(run.ErrorAgainst(ticks).tilt_rad / kDeg, 8.0);
    run.Feed(ticks, fault_end, ticks.size());
    tilt_deg[consistency] = run.ErrorAgainst(ticks).tilt_rad / kDeg;
    if (consistency) {
      EXPECT_GT(run.filter().tilt_covariance_raise_count(), 0);
    }
  }
  EXPECT_GT(tilt_deg[0], 5.0) << "the plain filter no longer keeps the tilt error";
  EXPECT_LT(tilt_deg[1], 1.5);
}

// A magnetometer that reports the field 50 ms late while the device turns
// at 1 rad/s about the vertical: the delay turns into a heading error unless
// the samples are carried forward over it. The pose lead then carries the
// published attitude ahead of the state by the configured time.
TEST(MotionAdaptationTest, MagnetometerDelayAndPoseLead) {
  MotionSettings m = SlowTurn(20.0);
  m.angular_rate = [](double) { return Eigen::Vector3d(0.0, 0.0, 1.0); };
  const auto ticks = GenerateMotion(m);
  const size_t delay_ticks = 5;
  const double delay_s = delay_ticks / m.rate_hz;
  double heading_deg[2];
  Eigen::Quaterniond published[2];
  for (bool compensate : {false, true}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    config.mag_delay_s = compensate ? static_cast<float>(delay_s) : 0.f;
    FilterRun run(config, m);
    size_t i = delay_ticks;
    run.Feed(ticks, delay_ticks, ticks.size(),
             [&](Tick* t) { t->mag.data = ticks[i++ - delay_ticks].mag.data; });
    heading_deg[compensate] = run.ErrorAgainst(ticks).heading_rad / kDeg;
    published[compensate] = PoseAttitude(run.filter().pose().state);
  }
  EXPECT_GT(heading_deg[0], 1.0) << "the delay no longer shows";
  EXPECT_LT(heading_deg[1], 0.5);

  auto config = NineAxis();
  config.pose_at_every_imu_sample = true;
  config.pose_lead_s = 0.02f;
  FilterRun lead(config, m);
  FilterRun plain(NineAxis(), m);
  for (FilterRun* run : {&lead, &plain}) run->Feed(ticks, 0, At(5.0, m));
  const auto& a = lead.filter().pose();
  const auto& b = plain.filter().pose();
  EXPECT_EQ(a.timestamp_ns, b.timestamp_ns);
  const Eigen::Quaterniond step = PoseAttitude(b.state).inverse() * PoseAttitude(a.state);
  EXPECT_NEAR(Eigen::AngleAxisd(step).angle(), 0.02, 0.002);
}

// The published part of the pose, formed without the rest, is pose()'s
// time, attitude, velocity, position and heading uncertainty, bit for bit.
void ExpectPublishedIsPartOfPose(const estimator::InertialNavigationFilter& filter, size_t i) {
  common::PublishedPose got;
  filter.GetPublishedPose(&got);
  const common::PublishedPose want = common::ToPublishedPose(filter.pose());
  EXPECT_EQ(got.timestamp_ns, want.timestamp_ns) << "sample " << i;
  EXPECT_EQ(got.attitude, want.attitude) << "sample " << i;
  EXPECT_EQ(got.velocity, want.velocity) << "sample " << i;
  EXPECT_EQ(got.position, want.position) << "sample " << i;
  EXPECT_EQ(got.heading_error_rad, want.heading_error_rad) << "sample " << i;
}

// The pose published with a lead carries the filter's current covariance
// factor and error state, also when they change between two readings and
// when they stay as they were over many samples (multi-rate filtering
// leaves them alone on most samples), with a reading on every sample or on
// every third. Its published part, read alone, is the same as pose()'s on
// every sample, before initialisation too, with and without a lead.
TEST(MotionAdaptationTest, LeadPoseCarriesTheCurrentFactor) {
  const MotionSettings m = SlowTurn(20.0);
  const auto ticks = GenerateMotion(m);
  for (size_t every : {1, 3}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    config.multi_rate_interval_s = 0.05f;
    auto lead_config = config;
    lead_config.pose_lead_s = 0.02f;
    FilterRun lead(lead_config, m);
    FilterRun plain(config, m);
    int changes = 0;
    Eigen::MatrixXf last = plain.filter().pose().sqrt_covariance;
    for (size_t i = 0; i < At(8.0, m); ++i) {
      lead.Feed(ticks, i, i + 1);
      plain.Feed(ticks, i, i + 1);
      if (every == 1) {
        ExpectPublishedIsPartOfPose(lead.filter(), i);
        ExpectPublishedIsPartOfPose(plain.filter(), i);
      }
      if (i % every != 0) continue;
      const auto& a = lead.filter().pose();
      const auto& b = plain.filter().pose();
      ASSERT_EQ(a.sqrt_covariance, b.sqrt_covariance) << "sample " << i << " every " << every;
      ASSERT_EQ(a.error_state, b.error_state) << "sample " << i << " every " << every;
      changes += b.sqrt_covariance != last;
      last = b.sqrt_covariance;
    }
    // Changed on a fifth of the samples (a propagation of the factor every
    // five); unchanged between readings too.
    const int readings = static_cast<int>((At(8.0, m) + every - 1) / every);
    EXPECT_GT(changes, 20);
    EXPECT_LT(changes, every == 1 ? readings / 2 : readings);
  }
}

// A field turned 20 degrees about the vertical at the same norm and dip (a
// magnet beside the device) moves sideways only. The full field model
// reads the move partly as a tilt about north, against the accelerometer,
// until the accelerometer takes it back; with the sideways part turning the
// attitude about the vertical only, the tilt stays where it is and the
// heading takes the move (a little tilt remains from the yaw-tilt
// correlation of the covariance).
TEST(MotionAdaptationTest, SidewaysFieldTurnsOnlyTheHeadingWithTheFullModel) {
  const MotionSettings m = SlowTurn(20.0);
  const auto ticks = GenerateMotion(m);
  const size_t start = At(6.0, m), end = At(8.0, m);
  const Eigen::Vector3d turned =
      Eigen::AngleAxisd(20 * kDeg, Eigen::Vector3d::UnitZ()) * keelmark_test::WorldField(m);
  double max_tilt_deg[2] = {}, heading_deg[2];
  for (bool sideways : {false, true}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    auto& mag = config.filter_flags.magnetometer_flags;
    mag.model_type = 0;
    mag.full_model_sideways_about_vertical = sideways;
    FilterRun run(config, m);
    run.Feed(ticks, 0, start);
    EXPECT_LT(run.ErrorAgainst(ticks).total_rad / kDeg, 0.5) << "sideways " << sideways;
    for (size_t i = start; i < end; ++i) {
      run.Feed(ticks, i, i + 1, [&](Tick* t) {
        t->mag.data = (t->truth.conjugate() * turned).cast<float>();
      });
      max_tilt_deg[sideways] =
          std::max(max_tilt_deg[sideways], run.ErrorAgainst(ticks).tilt_rad / kDeg);
    }
    heading_deg[sideways] = run.ErrorAgainst(ticks).heading_rad / kDeg;
  }
  EXPECT_GT(max_tilt_deg[0], 2.0) << "the full model no longer tilts";
  EXPECT_LT(max_tilt_deg[1], 0.35 * max_tilt_deg[0]);
  EXPECT_GT(heading_deg[1], 15.0);
  EXPECT_GT(heading_deg[1], heading_deg[0]);
}

// A magnetometer 50 ms late, uncompensated, while the device swings about
// the vertical at up to 3 rad/s: each late sample points up to 8.6 degrees
// off. Grown with the rotation rate, its noise hands the heading to the
// gyroscope while the swing is fast, and the slow turning points, where the
// late field is nearly right, correct it.
MotionSettings SwingAboutTheVertical() {
  MotionSettings m = SlowTurn(40.0);
  m.angular_rate = [](double t) {
    return Eigen::Vector3d(0.0, 0.0, t < 4.0 ? 0.0 : 3.0 * std::sin(2 * M_PI * 0.2 * t));
  };
  return m;
}
constexpr size_t kLateMagTicks = 5;

TEST(MotionAdaptationTest, MagnetometerTrustFallsWithRotationRate) {
  const MotionSettings m = SwingAboutTheVertical();
  const auto ticks = GenerateMotion(m);
  const size_t delay_ticks = kLateMagTicks;
  double rms_deg[2];
  for (bool trust : {false, true}) {
    auto config = NineAxis();
    config.pose_at_every_imu_sample = true;
    config.filter_parameters.has_mag_trust = trust;
    config.filter_parameters.mag_trust.rotation_rate_gain = trust ? 6.f : 0.f;
    config.filter_parameters.mag_trust.max_extra_stddev_ut = trust ? 20.f : 0.f;
    FilterRun run(config, m);
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = delay_ticks; i < ticks.size(); ++i) {
      run.Feed(ticks, i, i + 1, [&](Tick* t) { t->mag.data = ticks[i - delay_ticks].mag.data; });
      if (i < At(8.0, m)) continue;
      const double e = run.ErrorAgainst(ticks).heading_rad;
      sum += e * e;
      ++n;
    }
    rms_deg[trust] = std::sqrt(sum / n) / kDeg;
  }
  EXPECT_GT(rms_deg[0], 1.0) << "the late magnetometer no longer shows";
  EXPECT_LT(rms_deg[1], 0.5 * rms_deg[0]);
}

// The late magnetometer of the test above: its errors come and go with the
// swing, so the filter, averaging them as if independent, holds a heading
// variance far below the error's. Grown with the innovations (about twice
// here: the larger ones are refused), the measurement noise brings the two
// closer, by about the square root of its factor.
TEST(MotionAdaptationTest, InnovationScalingWidensTheCovarianceToTheErrors) {
  const MotionSettings m = SwingAboutTheVertical();
  const auto ticks = GenerateMotion(m);
  const size_t delay_ticks = kLateMagTicks;
  double nees[2], rms_deg[2];
  for (bool scaled : {false, true}) {
    auto config = NineAxis();
    // The NIS against the update's own noise figure.
    config.filter_parameters.nis_noise_parameters.mag_stddev =
        config.filter_parameters.measurement_noise_parameters.mag_stddev;
    config.filter_parameters.has_innovation_noise_scaling = scaled;
    config.filter_parameters.innovation_noise_scaling.time_constant_s = scaled ? 2.f : 0.f;
    config.filter_parameters.innovation_noise_scaling.max_scale = scaled ? 50.f : 0.f;
    FilterRun run(config, m);
    double sum_nees = 0.0, sum_sq = 0.0;
    size_t n = 0;
    for (size_t i = delay_ticks; i < ticks.size(); ++i) {
      run.Feed(ticks, i, i + 1, [&](Tick* t) { t->mag.data = ticks[i - delay_ticks].mag.data; });
      if (i < At(10.0, m)) continue;
      const double e = run.ErrorAgainst(ticks).heading_rad;
      sum_nees += e * e / common::AttitudeErrorVariances(run.filter().pose()).heading;
      sum_sq += e * e;
      ++n;
    }
    nees[scaled] = sum_nees / n;
    rms_deg[scaled] = std::sqrt(sum_sq / n) / kDeg;
  }
  EXPECT_GT(nees[0], 4.0) << "the noise figure no longer understates the noise";
  EXPECT_LT(nees[1], 0.9 * nees[0]);
  EXPECT_LT(rms_deg[1], 1.2 * rms_deg[0]);
}

TEST(MotionAdaptationHelpersTest, DipDisturbanceAndAccelerometerNoise) {
  const Eigen::Vector3f up(0.f, 0.f, 1.f);
  float dip = 0.f;
  ASSERT_TRUE(FieldDip(Eigen::Vector3f(0.f, 1.f, -1.f), up, &dip));
  EXPECT_NEAR(dip, M_PI / 4, 1e-6);
  EXPECT_FALSE(FieldDip(Eigen::Vector3f::Zero(), up, &dip));

  proto::MagneticDisturbanceParameters limits{};
  const Eigen::Vector3f field(0.f, 30.f, -30.f);  // norm 42.43, dip 45 deg
  EXPECT_FALSE(IsMagneticallyDisturbed(limits, 3.f * field, up, 42.43f, 0.f));  // nothing tested
  limits.max_norm_deviation_ut = 2.f;
  EXPECT_FALSE(IsMagneticallyDisturbed(limits, field, up, 42.43f, 0.f));
  EXPECT_TRUE(IsMagneticallyDisturbed(limits, 1.1f * field, up, 42.43f, 0.f));
  limits.max_dip_deviation_rad = 0.1f;
  EXPECT_FALSE(IsMagneticallyDisturbed(limits, field, up, 42.43f, 0.75f));
  EXPECT_TRUE(IsMagneticallyDisturbed(limits, field, up, 42.43f, 0.5f));

  proto::AccelerometerTrustParameters trust{};
  EXPECT_FLOAT_EQ(MotionAwareAccelStddev(trust, 0.4f, 12.f, 9.81f, 3.f), 0.4f);
  trust.norm_deviation_gain = 0.5f;
  trust.rotation_rate_gain = 0.1f;
  EXPECT_FLOAT_EQ(MotionAwareAccelStddev(trust, 0.4f, 7.81f, 9.81f, -3.f), 0.4f + 1.f + 0.3f);

  // Added magnetometer noise: off, proportional to the rate, capped.
  proto::MagnetometerTrustParameters mag{};
  EXPECT_EQ(MotionAwareMagExtraStddev(mag, 5.f), 0.f);
  mag.rotation_rate_gain = 2.f;
  EXPECT_FLOAT_EQ(MotionAwareMagExtraStddev(mag, 1.5f), 3.f);
  EXPECT_FLOAT_EQ(MotionAwareMagExtraStddev(mag, -1.5f), 3.f);
  mag.max_extra_stddev_ut = 2.5f;
  EXPECT_FLOAT_EQ(MotionAwareMagExtraStddev(mag, 1.5f), 2.5f);
  EXPECT_FLOAT_EQ(MotionAwareMagExtraStddev(mag, 1.f), 2.f);
}

TEST(MotionAdaptationHelpersTest, InnovationNoiseScaleFollowsTheMeanNis) {
  constexpr int64_t kMs = 1'000'000;
  struct Case {
    const char* label;
    float time_constant_s, max_scale, nis;
    float factor_after_5s;  // NIS every 10 ms for 5 s
  } cases[] = {
      {"off: no time constant", 0.f, 10.f, 30.f, 1.f},
      {"off: largest scale 1", 1.f, 1.f, 30.f, 1.f},
      {"consistent innovations", 1.f, 10.f, 3.f, 1.f},
      {"smaller than predicted: never below 1", 1.f, 10.f, 0.5f, 1.f},
      {"twice the predicted deviation", 1.f, 10.f, 12.f,
       static_cast<float>((3.0 + (12.0 - 3.0) * (1.0 - std::exp(-4.99))) / 3.0)},
      {"capped", 1.f, 2.f, 12.f, 2.f},
      {"not a number: left out", 1.f, 10.f, NAN, 1.f},
  };
  for (const Case& c : cases) {
    proto::InnovationNoiseScalingParameters p{};
    p.time_constant_s = c.time_constant_s;
    p.max_scale = c.max_scale;
    InnovationNoiseScale scale;
    // The first NIS only starts the clock.
    for (int i = 0; i < 500; ++i) scale.Add(p, c.nis, 10 * i * kMs);
    EXPECT_NEAR(scale.Factor(p), c.factor_after_5s, 1e-3f) << c.label;
  }
  // Back to consistent innovations: the factor falls with the time constant.
  proto::InnovationNoiseScalingParameters p{};
  p.time_constant_s = 1.f;
  p.max_scale = 10.f;
  InnovationNoiseScale scale;
  for (int i = 0; i < 1000; ++i) scale.Add(p, 12.f, 10 * i * kMs);
  for (int i = 1000; i < 1100; ++i) scale.Add(p, 3.f, 10 * i * kMs);
  EXPECT_NEAR(scale.Factor(p), 1.f + 3.f * std::exp(-1.f), 1e-3f);
}

// The vertical in the sensor frame, without the products by +z's zeros and
// ones, must be Eigen's to the bit (the disturbance test's verdicts on a
// sample near a limit hang on it): for unit attitudes and for any other,
// down to non-finite ones.
TEST(MotionAdaptationHelpersTest, VerticalInSensorFrameIsEigensToTheBit) {
  const auto eigen = [](const Eigen::Vector4d& q) -> Eigen::Vector3d {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).conjugate() * Eigen::Vector3d::UnitZ();
  };
  const auto same = [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    for (int i = 0; i < 3; ++i) {
      if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    }
    return true;
  };
  std::vector<Eigen::Vector4d> attitudes;
  std::srand(7);
  for (int i = 0; i < 20000; ++i) {
    const Eigen::Vector4d q = Eigen::Vector4d::Random();
    attitudes.push_back(q.normalized());
    attitudes.push_back(q * 3.0);
    attitudes.push_back(q * 1e-170);  // squares below the double range
    attitudes.push_back(q * 1e160);   // and above it
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  for (int i = 0; i < 4; ++i) {
    for (double bad : {inf, -inf, nan}) {
      Eigen::Vector4d q(0.1, -0.2, 0.3, 0.9);
      q[i] = bad;
      attitudes.push_back(q);
      q.setZero();
      q[i] = bad;
      attitudes.push_back(q);
    }
  }
  attitudes.push_back(Eigen::Vector4d(0, 0, 0, 1));
  attitudes.push_back(Eigen::Vector4d(1, 0, 0, 0));
  for (const Eigen::Vector4d& q : attitudes) {
    const Eigen::Vector3d v = VerticalInSensorFrame(q[0], q[1], q[2], q[3]);
    ASSERT_TRUE(same(v, eigen(q))) << q.transpose() << ": " << v.transpose() << " vs "
                                   << eigen(q).transpose();
  }
}

// A delayed magnetometer sample carried over the sensor's turn in float must
// be the double rotation's within a few float steps of its length, over
// every turn the float path takes, down to none, and must turn the right
// way; a larger or non-finite turn is left to the caller.
TEST(MotionAdaptationHelpersTest, CarryOverSmallTurnIsTheDoubleRotationInFloat) {
  const auto exact = [](const Eigen::Vector3f& turn, const Eigen::Vector3f& v) {
    const Eigen::Vector3d t = turn.cast<double>();
    return Eigen::Vector3d(Eigen::AngleAxisd(t.norm(), t.normalized()).inverse() *
                           v.cast<double>());
  };
  std::srand(11);
  double worst = 0.0;
  for (int i = 0; i < 20000; ++i) {
    const Eigen::Vector3f v = 60.f * Eigen::Vector3f::Random();
    const Eigen::Vector3f axis = Eigen::Vector3f::Random().normalized();
    // Angles up to the end of the float path, small and tiny.
    for (float angle : {0.999f * kMaxCarryTurnRad * std::abs(Eigen::Vector2f::Random()[0]),
                        1e-3f * (i + 1) / 20000.f, 1e-30f * i}) {
      const Eigen::Vector3f turn = angle * axis;
      Eigen::Vector3f carried;
      ASSERT_TRUE(CarryOverSmallTurn(turn, v, &carried)) << angle;
      const Eigen::Vector3d expected = angle > 0.f ? exact(turn, v) : v.cast<double>();
      const double error = (carried.cast<double>() - expected).norm() / v.norm();
      worst = std::max(worst, error);
    }
  }
  EXPECT_LT(worst, 1.5 * std::numeric_limits<float>::epsilon());

  // Turned by +0.1 rad about z, the sensor sees a world-fixed x at -0.1 rad.
  Eigen::Vector3f carried;
  ASSERT_TRUE(CarryOverSmallTurn(Eigen::Vector3f(0.f, 0.f, 0.1f), Eigen::Vector3f::UnitX(), &carried));
  EXPECT_NEAR(carried.x(), std::cos(0.1), 1e-7);
  EXPECT_NEAR(carried.y(), -std::sin(0.1), 1e-7);
  const Eigen::Vector3f v(12.f, -40.f, 31.f);
  ASSERT_TRUE(CarryOverSmallTurn(Eigen::Vector3f::Zero(), v, &carried));
  EXPECT_EQ(carried, v);

  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const Eigen::Vector3f untouched(1.f, 2.f, 3.f);
  for (const Eigen::Vector3f& turn :
       {Eigen::Vector3f(0.f, 0.25001f, 0.f), Eigen::Vector3f(3.f, 0.f, 0.f),
        Eigen::Vector3f(nan, 0.f, 0.f), Eigen::Vector3f(0.f, 0.f, inf)}) {
    carried = untouched;
    EXPECT_FALSE(CarryOverSmallTurn(turn, Eigen::Vector3f::UnitX(), &carried)) << turn.transpose();
    EXPECT_EQ(carried, untouched);
  }
}

// The kept bounds of the disturbance test must give IsMagneticallyDisturbed's
// verdict on every sample, above all on those whose dip lies within a few
// rounding steps of a limit, and follow a change of the reference field or
// of the limit at once.
TEST(MotionAdaptationHelpersTest, KeptDisturbanceTestAgreesWithTheDirectOne) {
  struct Case {
    Eigen::Vector3d field_world;
    float max_dip_rad;
  };
  const Case cases[] = {
      {Eigen::Vector3d(0.0, 30.0, -30.0), 0.1f},    // dip 45 deg
      {Eigen::Vector3d(5.0, 20.0, -45.0), 0.35f},   // steep field
      {Eigen::Vector3d(0.0, 40.0, 2.0), 0.05f},     // field slightly upwards
      {Eigen::Vector3d(0.0, 0.5, -48.0), 0.2f},     // limit reaches past straight down
      {Eigen::Vector3d(0.0, 30.0, -30.0), 4.f},     // no dip fails
      {Eigen::Vector3d(0.0, 30.0, -30.0), 0.f},     // dip not tested
      {Eigen::Vector3d(0.0, 30.0, -30.0), 1e-6f},   // all but the reference's dip fail
  };
  const Eigen::Vector3f up = Eigen::Vector3f(0.2f, -0.1f, 1.f).normalized();
  // A basis about the sensor-frame up: a sample at angle t from up.
  const Eigen::Vector3f side = up.unitOrthogonal();
  MagneticDisturbanceTest kept;
  proto::MagneticDisturbanceParameters limits{};
  limits.max_norm_deviation_ut = 5.f;
  int checked = 0, near_limit = 0;
  for (const Case& c : cases) {
    limits.max_dip_deviation_rad = c.max_dip_rad;
    float reference_dip = 0.f;
    ASSERT_TRUE(FieldDip(c.field_world.cast<float>(), Eigen::Vector3f::UnitZ(), &reference_dip));
    float kept_dip = 0.f;
    ASSERT_TRUE(kept.ReferenceDip(c.field_world, &kept_dip));
    EXPECT_EQ(kept_dip, reference_dip);
    const float norm = static_cast<float>(c.field_world.norm());
    // Coarse over the whole half-turn, then in float steps across each end.
    std::vector<double> angles;
    for (int i = 0; i <= 2000; ++i) angles.push_back(M_PI * i / 2000);
    for (double sign : {-1.0, 1.0}) {
      const double end = reference_dip + M_PI / 2 + sign * c.max_dip_rad;
      for (int i = -400; i <= 400; ++i) angles.push_back(end + i * 2e-8);
    }
    for (double t : angles) {
      for (float scale : {1.f, 1.2f}) {  // the norm test first
        const Eigen::Vector3f field =
            scale * norm *
            (static_cast<float>(std::cos(t)) * up + static_cast<float>(std::sin(t)) * side);
        const bool direct = IsMagneticallyDisturbed(limits, field, up, norm, reference_dip);
        ASSERT_EQ(kept.Disturbed(limits, field, up, c.field_world, norm), direct)
            << "angle " << t << " limit " << c.max_dip_rad << " scale " << scale;
        ++checked;
        float dip = 0.f;
        if (FieldDip(field, up, &dip) &&
            std::fabs(std::fabs(dip - reference_dip) - c.max_dip_rad) < 1e-6f) {
          ++near_limit;
        }
      }
    }
  }
  EXPECT_GT(near_limit, 100) << "the sweep no longer reaches the limits";
  // A short sample fails the dip test, a short reference passes all.
  limits.max_dip_deviation_rad = 0.1f;
  EXPECT_TRUE(kept.Disturbed(limits, Eigen::Vector3f::Zero(), up, cases[0].field_world, 0.f));
  EXPECT_FALSE(kept.Disturbed(limits, Eigen::Vector3f(0.f, 0.f, 99.f), up,
                              Eigen::Vector3d::Zero(), 42.f));
  float dip = 0.f;
  EXPECT_FALSE(kept.ReferenceDip(Eigen::Vector3d::Zero(), &dip));
}

TEST(MotionAdaptationHelpersTest, TiltLeanAveragesSwingsAndShowsASteadyLean) {
  const auto tilted = [](float rad) {
    return Eigen::Vector3f(std::sin(rad), 0.f, std::cos(rad));
  };
  TiltLeanFilter lean(1.f);
  EXPECT_EQ(lean.StepTo(0), 0.0);
  // A first sample is taken as it is.
  EXPECT_NEAR(lean.Update(tilted(0.3f), 0), 0.3f, 1e-6f);
  EXPECT_NEAR(lean.StepTo(5'000'000), 0.005, 1e-12);
  // Swings of +-0.3 rad about up, 5 ms apart for 10 s, average out.
  int64_t t = 0;
  float swinging = 0.f;
  for (int i = 1; i <= 2000; ++i) swinging = lean.Update(tilted(i % 2 ? -0.3f : 0.3f), t += 5'000'000);
  EXPECT_LT(swinging, 0.01f);
  // A steady lean of 0.1 rad shows after a few time constants.
  float steady = 0.f;
  for (int i = 0; i < 1000; ++i) steady = lean.Update(tilted(0.1f), t += 5'000'000);
  EXPECT_NEAR(steady, 0.1f, 0.002f);
  // A sample not later than the last one starts afresh.
  EXPECT_EQ(lean.StepTo(t), 0.0);
  EXPECT_NEAR(lean.Update(tilted(-0.2f), t), 0.2f, 1e-6f);
}

}  // namespace
}  // namespace estimator
}  // namespace motion
