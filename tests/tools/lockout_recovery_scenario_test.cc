// A short gyroscope outage while the hand moves: the estimator refuses the
// samples and takes one long step, the tilt and heading come out wrong, the
// magnetometer's disturbance and outlier tests refuse the truth, and only a
// recovery from the lock-out brings the heading back. The recovery gated on
// an Earth-like field must do so, and the nine-axis preset has it; without
// recovery the heading stays wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "motion/estimator/presets.h"
#include "tests/tools/simulated_replay.h"
#include "tools/common/simulation_scenarios.h"

namespace keelmark_tools {
namespace {

constexpr double kOutageStartS = 12.0;
constexpr double kOutageS = 0.5;

// The largest heading error over the last 3 s of the recording (at rest),
// in degrees.
enum class Recovery { kNone, kGated, kAsShipped };

double FinalHeadingErrorDeg(const SimulationOptions& options, const SimulatedRecording& recording,
                            Recovery recovery) {
  motion::proto::InertialEstimatorConfiguration config;
  EXPECT_TRUE(motion::estimator::BuildPreset("nine-axis", &config));
  auto& params = config.inertial_navigation_filter_configuration.filter_parameters;
  if (recovery != Recovery::kAsShipped) {
    params.has_outlier_recovery = recovery == Recovery::kGated;
    params.outlier_recovery = {};
  }
  if (recovery == Recovery::kGated) {
    auto& r = params.outlier_recovery;
    r.has_max_refusal_s = r.has_reopen_attitude_stddev_rad = r.has_reopen_gyro_bias_stddev_rps =
        true;
    r.max_refusal_s = 5.f;
    r.reopen_attitude_stddev_rad = 0.5f;
    r.reopen_gyro_bias_stddev_rps = 0.01f;
    r.has_gate_window_s = r.has_gate_max_norm_deviation_ut = r.has_gate_max_dip_deviation_rad =
        r.has_gate_max_norm_stddev_ut = r.has_gate_max_dip_stddev_rad = r.has_gate_min_turn_rad =
            true;
    r.gate_window_s = 2.f;
    r.gate_max_norm_deviation_ut = 5.f;
    r.gate_max_dip_deviation_rad = 0.1f;
    r.gate_max_norm_stddev_ut = 1.f;
    r.gate_max_dip_stddev_rad = 0.03f;
    r.gate_min_turn_rad = 0.5f;
  }
  const TruthComparison c = ReplaySimulated(config, options, recording);
  const int64_t end_ns = recording.truth.back().timestamp_ns;
  double worst = std::numeric_limits<double>::quiet_NaN();
  for (const ErrorPoint& e : c.series) {
    if (end_ns - e.timestamp_ns > 3'000'000'000) continue;
    const double deg = e.error.heading_rad * 180.0 / M_PI;
    if (!(worst >= deg)) worst = deg;
  }
  return worst;
}

TEST(LockoutRecoveryScenarioTest, GyroscopeOutageInMotionRecoversWithTheGatedRecovery) {
  SimulationOptions options;
  // The hand's swings with its translation, as in the hand-motion scenario.
  ASSERT_TRUE(ApplyScenario("hand-motion", &options));
  using K = MotionKind;
  options.script = {{K::kStill, 5.0}, {K::kFastCombined, 20.0}, {K::kStill, 15.0}};
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const int64_t from = options.start_ns + static_cast<int64_t>(kOutageStartS * 1e9);
  const int64_t to = from + static_cast<int64_t>(kOutageS * 1e9);
  for (auto& s : recording.samples) {
    if (s.sensor_type == motion::common::kSensorTypeGyroscope && s.timestamp_ns >= from &&
        s.timestamp_ns < to) {
      s.values[0] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  EXPECT_GT(FinalHeadingErrorDeg(options, recording, Recovery::kNone), 10.0)
      << "the outage no longer locks the preset's magnetometer out";
  EXPECT_LT(FinalHeadingErrorDeg(options, recording, Recovery::kGated), 3.0);
  EXPECT_LT(FinalHeadingErrorDeg(options, recording, Recovery::kAsShipped), 3.0);
}

}  // namespace
}  // namespace keelmark_tools
