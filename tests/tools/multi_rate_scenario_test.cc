// Multi-rate filtering through a whole session on the simulated hand-held
// scenarios: the covariance factor propagated and the updates applied once
// per interval must estimate the attitude as well as the filter that does
// both on every sample.
#include <gtest/gtest.h>

#include <string>

#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/estimator/presets.h"
#include "tests/tools/simulated_replay.h"
#include "tools/common/simulation_scenarios.h"

namespace keelmark_tools {
namespace {

TEST(MultiRateScenarioTest, EstimatesLikeTheFilterThatUpdatesOnEverySample) {
  for (const char* name : {"fast-rotation-breaks", "magnetic-disturbance", "hand-motion"}) {
    SimulationOptions options;
    ASSERT_TRUE(ApplyScenario(name, &options)) << name;
    SimulatedRecording recording;
    std::string error;
    ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
    motion::proto::InertialEstimatorConfiguration multi_rate;
    ASSERT_TRUE(motion::estimator::BuildPreset("nine-axis", &multi_rate));
    ASSERT_GT(multi_rate.inertial_navigation_filter_configuration.multi_rate_interval_s, 0.f);
    motion::proto::InertialEstimatorConfiguration every_sample = multi_rate;
    every_sample.inertial_navigation_filter_configuration.multi_rate_interval_s = 0.f;
    const TruthComparison paced = ReplaySimulated(multi_rate, options, recording);
    const TruthComparison reference = ReplaySimulated(every_sample, options, recording);
    ASSERT_GT(reference.matched_rows, reference.moving_rows * 9 / 10) << name;
    EXPECT_EQ(paced.matched_rows, reference.matched_rows) << name;
    EXPECT_LT(paced.rmse_inclination_deg, 1.15 * reference.rmse_inclination_deg + 0.1) << name;
    EXPECT_LT(paced.rmse_heading_deg, 1.15 * reference.rmse_heading_deg + 0.1) << name;
  }
}

// The pacer of one stream: every sample while off; with an interval, the
// first sample at or after each tick, its variance shrunk by the stream's
// sample period over the interval (at most 1, and 1 without a period yet);
// with a noise period, a sample period beyond it shrinks the variance by
// the noise period over the sample period as well, paced or not.
TEST(UpdatePacerTest, LetsTheFirstSampleOfEachTickThrough) {
  constexpr int64_t kMs = 1'000'000;
  struct Step {
    int64_t t_ms10;  // sample time, tenths of a millisecond
    int64_t tick_ms10;
    bool due;
    float scale;
  };
  struct Case {
    const char* name;
    double interval_s;
    double max_period_s;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"off", 0.0, 0.0, {{0, -1, true, 1.f}, {35, -1, true, 1.f}, {70, 0, true, 1.f}}},
      {"paced", 0.028, 0.0,
       {{0, 0, true, 1.f},
        {35, 0, false, 0.f},
        {245, 0, false, 0.f},
        {280, 280, true, 0.125f},
        {315, 280, false, 0.f},
        // A stream that leads the tick waits for it.
        {525, 560, false, 0.f},
        {560, 560, true, 0.125f}}},
      {"slower than the interval", 0.028, 0.0,
       {{0, 0, true, 1.f}, {1000, 1000, true, 1.f}, {2000, 1960, true, 1.f}}},
      {"slower than the noise period (10 Hz)", 0.028, 0.02,
       {{0, 0, true, 1.f}, {1000, 1000, true, 0.2f}, {2000, 1960, true, 0.2f}}},
      {"paced, the sample period between the noise period and the interval", 0.028, 0.02,
       {{0, 0, true, 1.f}, {35, 0, false, 0.f}, {280, 280, true, 20.f / 28.f}}},
      {"within the noise period", 0.028, 0.02,
       {{0, 0, true, 1.f}, {245, 0, false, 0.f}, {280, 280, true, 0.125f}}},
      {"not paced, with a noise period", 0.0, 0.02,
       {{0, -1, true, 1.f}, {100, -1, true, 1.f}, {600, -1, true, 0.4f}}},
      {"a gap counts as the longest period", 0.0, 0.02,
       {{0, -1, true, 1.f}, {20000, -1, true, 0.08f}}},
  };
  for (const Case& c : cases) {
    motion::estimator::UpdatePacer pacer(c.interval_s, c.max_period_s);
    for (const Step& s : c.steps) {
      // As the filter calls it: the scale starts at 1.
      float scale = 1.f;
      pacer.Seen(s.t_ms10 * kMs / 10);
      const int64_t tick = s.tick_ms10 < 0 ? -1 : s.tick_ms10 * kMs / 10;
      EXPECT_EQ(pacer.Due(s.t_ms10 * kMs / 10, tick, &scale), s.due) << c.name << " " << s.t_ms10;
      if (s.due) {
        EXPECT_FLOAT_EQ(scale, s.scale) << c.name << " " << s.t_ms10;
      }
    }
  }
  // After a reset the next sample is the first of its stream again.
  motion::estimator::UpdatePacer pacer(0.028);
  float scale = 0.f;
  EXPECT_TRUE(pacer.Due(0, 0, &scale));
  EXPECT_TRUE(pacer.Due(28 * kMs, 28 * kMs, &scale));
  pacer.Reset();
  EXPECT_TRUE(pacer.Due(56 * kMs, 28 * kMs, &scale));
  EXPECT_FLOAT_EQ(scale, 1.f);
}

}  // namespace
}  // namespace keelmark_tools
