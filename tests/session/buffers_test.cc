/*
 * Checks two time-ordered queues through their public calls and the messages they log: a pose
 * history limited by a time span and by a count, and a buffer that holds sensor samples back so
 * that late ones can still be sorted in. The pose tests add states that carry only a timestamp and
 * read back which times are left. The delay tests share a fixture whose callback records what the
 * buffer releases, so they can compare what came out with what is still held.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "motion/common/pose_state_manager.h"
#include "motion/measurements/measurement_delay_buffer/measurement_delay_buffer.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace {

using common::PoseState;
using common::Sensor3Axis;

PoseState At(int64_t t) {
  PoseState s;
  s.timestamp_ns = t;
  return s;
}

std::vector<int64_t> Times(const common::PoseStateManager& m) {
  std::vector<int64_t> out;
  for (const auto& s : m.states()) out.push_back(s.timestamp_ns);
  return out;
}

TEST(PoseStateManagerTest, KeepsWindowAndRefusesOlderStates) {
  common::PoseStateManager m(10);
  for (int64_t t : {0, 5, 10}) ASSERT_TRUE(m.AddState(At(t)));
  EXPECT_EQ(Times(m), (std::vector<int64_t>{0, 5, 10}));
  ASSERT_TRUE(m.AddState(At(11)));
  // The span is measured back from the newest state and its limit is inclusive: 10 - 0 = 10 kept
  // the first state above, 11 - 0 = 11 drops it here, and 11 - 5 = 6 keeps the next one.
  EXPECT_EQ(Times(m), (std::vector<int64_t>{5, 10, 11}));
  ASSERT_TRUE(m.AddState(At(11)));  // equal time is accepted
  keelmark_test::LogCapture capture;
  EXPECT_FALSE(m.AddState(At(3)));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Input state timestamp is out of order."});
  // A jump far ahead leaves only the newest state.
  ASSERT_TRUE(m.AddState(At(1000)));
  EXPECT_EQ(Times(m), std::vector<int64_t>{1000});
}

TEST(PoseStateManagerTest, ZeroPeriodRefusesEveryState) {
  keelmark_test::LogCapture capture;
  // Built after the capture starts, so that anything the constructor logs is compared too.
  common::PoseStateManager m(0);
  EXPECT_FALSE(m.AddState(At(1)));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"FATAL ERROR. ", "max_buffer_time_period is null."}));
}

// A period no memory can hold (as a configuration may give): the buffer
// stops growing at its cap, keeping the newest states.
TEST(PoseStateManagerTest, LongestPeriodKeepsTheBufferBounded) {
  common::PoseStateManager m(INT64_MAX);
  keelmark_test::LogCapture capture;
  const int64_t n = common::PoseStateManager::kMaxStates + 1000;
  for (int64_t i = 0; i < n; ++i) ASSERT_TRUE(m.AddState(At(i * 3'500'000)));
  EXPECT_EQ(m.size(), common::PoseStateManager::kMaxStates);
  EXPECT_EQ(m.states().back().timestamp_ns, (n - 1) * 3'500'000);
  // With n = kMaxStates + 1000 the oldest 1000 states are gone, so the front is at 1000 * 3.5 ms =
  // 3.5 s.
  EXPECT_EQ(m.states().front().timestamp_ns, (n - m.size()) * 3'500'000);
  ASSERT_EQ(capture.Messages().size(), 1u);  // reported once
  EXPECT_NE(capture.Messages()[0].find("Pose buffer holds at most"), std::string::npos);
}

class DelayBufferTest : public ::testing::Test {
 protected:
  DelayBufferTest() : buffer_(20'000'000) {
    buffer_.SetOutputCallback([this](const Sensor3Axis& s) { released_.push_back(s); });
  }
  bool Add(common::SensorType type, int64_t t_ms) {
    Sensor3Axis s;
    s.sensor_type = type;
    s.timestamp_ns = t_ms * 1'000'000;
    return buffer_.Add(s);
  }
  std::vector<std::pair<int, int64_t>> Released() const {
    std::vector<std::pair<int, int64_t>> out;
    for (const auto& s : released_) out.emplace_back(s.sensor_type, s.timestamp_ns / 1'000'000);
    return out;
  }
  measurements::MeasurementDelayBuffer buffer_;
  std::vector<Sensor3Axis> released_;
};

TEST_F(DelayBufferTest, ReleasesInTimeOrderOnceTheSpanIsReached) {
  ASSERT_TRUE(Add(1, 0));
  ASSERT_TRUE(Add(1, 10));
  ASSERT_TRUE(Add(1, 20));
  EXPECT_EQ(Released(), (std::vector<std::pair<int, int64_t>>{{1, 0}}));
  ASSERT_TRUE(Add(2, 15));  // late gyroscope sample goes before the 20 ms one
  ASSERT_TRUE(Add(1, 40));
  ASSERT_TRUE(Add(1, 41));
  // One add releases one sample here, even when more are due: 40 lets out 10, and 41 lets out 15.
  // The 20 ms sample is still held although 41 - 20 = 21 ms exceeds the span.
  EXPECT_EQ(Released(), (std::vector<std::pair<int, int64_t>>{{1, 0}, {1, 10}, {2, 15}}));
}

TEST_F(DelayBufferTest, EqualTimesReleaseMagnetometerAccelerometerGyroscope) {
  ASSERT_TRUE(Add(2, 5));
  ASSERT_TRUE(Add(1, 5));
  ASSERT_TRUE(Add(3, 5));
  // Three later samples are needed to drain the three equal ones, one release per add; 30 - 5 = 25
  // ms is already past the span.
  for (int t = 30; t < 33; ++t) ASSERT_TRUE(Add(3, t));
  EXPECT_EQ(Released(), (std::vector<std::pair<int, int64_t>>{{3, 5}, {1, 5}, {2, 5}}));
}

TEST_F(DelayBufferTest, RefusesBadSamplesWithMessages) {
  keelmark_test::LogCapture capture;
  ASSERT_TRUE(Add(2, 7));
  EXPECT_FALSE(Add(2, 7));
  EXPECT_FALSE(Add(4, 8));
  // Filled by hand because the fixture's Add() scales milliseconds to nanoseconds and could not
  // produce -3 ns.
  Sensor3Axis negative;
  negative.sensor_type = 1;
  negative.timestamp_ns = -3;
  EXPECT_FALSE(buffer_.Add(negative));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{
                "Rejected backwards timestamped measurement for meas type:2 . Input timestamp: "
                "7000000 must be greater than the last timestamp: 7000000",
                "Measurement type:4 is not supported.",
                "Rejected negative timestamp: -3 for meas type:1"}));
  EXPECT_EQ(buffer_.size(), 1u);
}

TEST_F(DelayBufferTest, FullQueueReleasesOnePerAdd) {
  // Each type's own times must keep rising, so the types take turns: 31 samples cover 0 to 10 ms.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(Add(1 + i % 3, i / 3));  // span stays below 20 ms
  EXPECT_TRUE(released_.empty());
  // The span is now only 11 ms, so the count alone forces this release.
  ASSERT_TRUE(Add(1, 11));
  EXPECT_EQ(released_.size(), 1u);
  EXPECT_EQ(buffer_.size(), 31u);
}

}  // namespace
}  // namespace motion
