// The simulated fast translation through a whole session: the hand's linear
// accelerations tilt the nine-axis filter that takes gravity from each
// accelerometer sample, and must not tilt it with the gravity low-passed in
// the gyroscope's frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "motion/estimator/presets.h"
#include "tests/tools/simulated_replay.h"
#include "tools/common/simulation_scenarios.h"

namespace keelmark_tools {
namespace {

struct Result {
  double inclination_deg;
  double heading_deg;
};

Result Replay(const SimulationOptions& options, const SimulatedRecording& recording,
              bool filtered_gravity, float norm_deviation_gain = 0.f) {
  motion::proto::InertialEstimatorConfiguration config;
  EXPECT_TRUE(motion::estimator::BuildPreset("nine-axis", &config));
  // The heading-only magnetometer model about the vertical, so that the
  // accelerometer alone holds the tilt (the full model's dip would help).
  auto& mag = config.inertial_navigation_filter_configuration.filter_flags.magnetometer_flags;
  mag.model_type = 1;
  mag.has_heading_only_about_vertical = true;
  mag.heading_only_about_vertical = true;
  auto& params = config.inertial_navigation_filter_configuration.filter_parameters;
  params.has_filtered_gravity = true;
  params.filtered_gravity = {};
  if (filtered_gravity) {
    auto& g = params.filtered_gravity;
    g.has_time_constant_s = g.has_stddev_mps2 = g.has_second_order = true;
    g.time_constant_s = 2.5f;
    g.stddev_mps2 = 0.12f;
    g.second_order = true;
    g.has_norm_deviation_gain = true;
    g.norm_deviation_gain = norm_deviation_gain;
  }
  const TruthComparison c = ReplaySimulated(config, options, recording);
  EXPECT_GT(c.matched_rows, c.moving_rows * 9 / 10);
  return {c.rmse_inclination_deg, c.rmse_heading_deg};
}

// The recording of a named scenario, with the options it was made with.
struct Recorded {
  SimulationOptions options;
  SimulatedRecording recording;
};

Recorded Simulated(const char* name) {
  Recorded s;
  EXPECT_TRUE(ApplyScenario(name, &s.options)) << name;
  std::string error;
  EXPECT_TRUE(Simulate(s.options, &s.recording, &error)) << error;
  return s;
}

TEST(FilteredGravityScenarioTest, FastTranslationNoLongerTiltsTheFilter) {
  const auto [options, recording] = Simulated("fast-translation");
  const Result raw = Replay(options, recording, false);
  const Result filtered = Replay(options, recording, true);
  EXPECT_GT(raw.inclination_deg, 2.0) << "the scenario no longer tilts the plain filter";
  EXPECT_LT(filtered.inclination_deg, 0.6);
  // The heading-only magnetometer update leans on the estimated vertical:
  // a sound tilt keeps the heading sound too.
  EXPECT_LT(filtered.heading_deg, 0.5);
}

// Slow figure-eights of a few metres: their accelerations last longer than
// the time constant and pass the low-pass; only the norm of the samples
// tells that the device accelerates.
TEST(FilteredGravityScenarioTest, NormDeviationDistrustsSustainedAcceleration) {
  const auto [options, recording] = Simulated("hand-motion");
  const Result plain = Replay(options, recording, true, 0.f);
  const Result distrusted = Replay(options, recording, true, 0.4f);
  EXPECT_GT(plain.inclination_deg, 2.0) << "the scenario no longer tilts the filtered gravity";
  EXPECT_LT(distrusted.inclination_deg, 0.6 * plain.inclination_deg);
}

}  // namespace
}  // namespace keelmark_tools
