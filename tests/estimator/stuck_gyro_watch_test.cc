// A gyroscope that repeats its reading while the other sensors show a turn
// is stuck; one that repeats it at rest, or that keeps changing, is not.
#include "motion/estimator/filter/stuck_gyro_watch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace motion {
namespace estimator {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Answer {
  int64_t t_ms;
  bool first;
};

// Feeds 3 s at 100 Hz: the gyroscope repeats one reading unless `noisy`;
// the accelerometer turns about x at `accel_turn_rps`, the field about z
// at `field_turn_rps`. Returns the answers.
std::vector<Answer> Watch(float window_s, bool noisy, double accel_turn_rps, double field_turn_rps) {
  StuckGyroWatch watch(window_s);
  std::vector<Answer> answers;
  for (int i = 0; i < 300; ++i) {
    const double t = i * 0.01;
    const float gyro_x = noisy ? 0.001f * static_cast<float>(i % 7) : 0.f;
    const Eigen::Vector3f gyro(gyro_x, 0.f, 0.f);
    const Eigen::Vector3f accel(0.f, static_cast<float>(9.81 * std::sin(accel_turn_rps * t)),
                                static_cast<float>(9.81 * std::cos(accel_turn_rps * t)));
    const Eigen::Vector3f field(static_cast<float>(20.0 * std::cos(field_turn_rps * t)),
                                static_cast<float>(20.0 * std::sin(field_turn_rps * t)), -40.f);
    bool first = false;
    if (watch.Update(gyro, accel, field, i * 10 * kMs, &first)) answers.push_back({i * 10, first});
  }
  return answers;
}

TEST(StuckGyroWatchTest, RepeatedReadingsWhileTheOtherSensorsTurn) {
  struct Case {
    const char* name;
    bool noisy;
    double accel_turn_rps, field_turn_rps;
    std::vector<int64_t> answers_ms;  // the first of them opens the episode
  };
  const Case cases[] = {
      // A turn of 0.1 rad shows after 200 ms; the window of 0.5 s decides;
      // then once a second.
      {"stuck while the accelerometer turns", false, 0.5, 0.0, {500, 1500, 2500}},
      {"stuck while the field turns", false, 0.0, 0.5, {500, 1500, 2500}},
      {"stuck at rest", false, 0.0, 0.0, {}},
      {"a working gyroscope", true, 0.5, 0.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Answer> answers = Watch(0.5f, c.noisy, c.accel_turn_rps, c.field_turn_rps);
    ASSERT_EQ(answers.size(), c.answers_ms.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].t_ms, c.answers_ms[i]);
      EXPECT_EQ(answers[i].first, i == 0);
    }
  }
  EXPECT_TRUE(Watch(0.f, false, 0.5, 0.5).empty());
}

}  // namespace
}  // namespace estimator
}  // namespace motion
