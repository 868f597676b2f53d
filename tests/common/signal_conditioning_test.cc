/*
 * Exercises the stages that judge raw sensor samples: estimating the sample rate and time gaps
 * from timestamps, flagging saturated axes, keeping one sample in n, and telling stillness from
 * the variance of sample norms. The stillness detector runs its input through a downsampler, so
 * the rounding and fallback rules tested for the downsampler also decide which samples reach the
 * detector's window. Most tests walk a table of cases with a fresh object for each, and compare
 * return codes, callbacks and captured log lines. The log texts are compared word for word, so
 * rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "motion/common/norm_stillness_detector.h"
#include "motion/common/sample_rate_estimator.h"
#include "motion/common/sensor_saturation_handler.h"
#include "motion/impairment_models/downsampler/downsampler.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace common {
namespace {

using Status = SampleRateEstimator::Status;
// Nanoseconds in a millisecond. Timestamps are int64 nanoseconds, so intervals of 10 * kMs make a
// 100 Hz stream.
constexpr int64_t kMs = 1000000;

// Rate estimator with its callbacks recorded.
struct RateFixture {
  // The default limits are a gap above one second and a rate change threshold of 0.1.
  explicit RateFixture(float max_gap_s = 1.f, float threshold = 0.1f)
      : estimator(max_gap_s, threshold, "gyro") {
    // Both callbacks hold `this`, so a fixture must stay where it was built: a copy's estimator
    // would still write to the first one's vectors. They are registered in the body, when `rates`
    // and `gaps` already exist.
    EXPECT_TRUE(estimator.AddRateChangeCallback([this](float hz) { rates.push_back(hz); }));
    EXPECT_TRUE(estimator.AddTimeGapCallback([this](float s) { gaps.push_back(s); }));
  }
  // Feeds `count` timestamps `period_ns` apart after the last one; returns
  // the number of rate announcements each caused, in order.
  std::vector<size_t> Feed(int count, int64_t period_ns) {
    std::vector<size_t> announced;
    for (int i = 0; i < count; ++i) {
      const size_t before = rates.size();
      t += period_ns;
      // Each timestamp must come back as UPDATED, so Feed cannot be used across a gap, nor before
      // the first timestamp has been given to the estimator directly.
      EXPECT_EQ(estimator.AddTimestamp(t), Status::UPDATED) << t;
      announced.push_back(rates.size() - before);
    }
    return announced;
  }
  SampleRateEstimator estimator;
  std::vector<float> rates;
  std::vector<float> gaps;
  // The last timestamp Feed sent. Timestamps given straight to the estimator do not move it, which
  // is why tests start the stream at 0 before they call Feed.
  int64_t t = 0;
};

// The result Feed should give when one announcement comes at the zero-based `index` and none
// elsewhere; `index` must be below `count`.
std::vector<size_t> AnnouncedAt(size_t count, size_t index) {
  std::vector<size_t> v(count, 0);
  v[index] = 1;
  return v;
}

TEST(SampleRateEstimatorTest, AnnouncesFirstRateAtTheTenthInterval) {
  RateFixture f;
  EXPECT_EQ(f.estimator.AddTimestamp(0), Status::FIRST_TIMESTAMP);
  // Index 9 is the tenth interval, reached with the eleventh timestamp, since the first one opens
  // no interval.
  EXPECT_EQ(f.Feed(10, 10 * kMs), AnnouncedAt(10, 9));
  ASSERT_EQ(f.rates.size(), 1u);
  EXPECT_NEAR(f.rates[0], 100.f, 1e-3f);
  // More of the same rate must stay silent: the callback tells of changes, not of each refilled
  // window.
  f.Feed(25, 10 * kMs);
  EXPECT_EQ(f.rates.size(), 1u);
  EXPECT_TRUE(f.gaps.empty());
}

TEST(SampleRateEstimatorTest, ConfirmedRateChangeIsAnnouncedAfterTenNewIntervals) {
  RateFixture f;
  f.estimator.AddTimestamp(0);
  f.Feed(10, 10 * kMs);
  EXPECT_EQ(f.Feed(10, 20 * kMs), AnnouncedAt(10, 9));
  ASSERT_EQ(f.rates.size(), 2u);
  // 50 Hz needs the old intervals gone from the estimate: a single 10 ms interval among nine of 20
  // ms would make the mean 19 ms, or 52.6 Hz.
  EXPECT_NEAR(f.rates[1], 50.f, 1e-3f);
  EXPECT_NEAR(f.estimator.estimate_hz(), 50.f, 1e-3f);
}

TEST(SampleRateEstimatorTest, SingleLateSampleIsDroppedWhenTheWindowRefills) {
  RateFixture f;
  f.estimator.AddTimestamp(0);
  f.Feed(10, 10 * kMs);
  // One interval of 15 ms reads as 66.7 Hz against 100 Hz, enough to raise suspicion, but the 10
  // ms intervals after it do not bear it out.
  f.Feed(1, 15 * kMs);
  f.Feed(30, 10 * kMs);
  EXPECT_EQ(f.rates.size(), 1u);
  // The next real change is still detected afterwards.
  f.Feed(10, 20 * kMs);
  EXPECT_EQ(f.rates.size(), 2u);
}

TEST(SampleRateEstimatorTest, ChangeBeforeTheFirstEstimateIsAnnouncedThenConfirmed) {
  RateFixture f;
  f.estimator.AddTimestamp(0);
  f.Feed(5, 10 * kMs);
  // The suspected change fills a new window and is announced; the first
  // estimate follows on the next interval, at the same rate.
  std::vector<size_t> expected(12, 0);
  expected[9] = expected[10] = 1;
  EXPECT_EQ(f.Feed(12, 20 * kMs), expected);
  // Listeners can thus be told the same rate twice in a row.
  ASSERT_EQ(f.rates.size(), 2u);
  EXPECT_NEAR(f.rates[0], 50.f, 1e-3f);
  EXPECT_NEAR(f.rates[1], 50.f, 1e-3f);
}

TEST(SampleRateEstimatorTest, GapIsReportedWhenTheStreamResumes) {
  RateFixture f;
  EXPECT_EQ(f.estimator.AddTimestamp(0), Status::FIRST_TIMESTAMP);
  EXPECT_EQ(f.estimator.AddTimestamp(10 * kMs), Status::UPDATED);
  // 2000 ms after the last timestamp is over the one second limit. The callback waits for the next
  // timestamp, because this one could still prove to be a stray jump.
  EXPECT_EQ(f.estimator.AddTimestamp(2010 * kMs), Status::GAP_STARTED);
  EXPECT_TRUE(f.gaps.empty());
  EXPECT_EQ(f.estimator.AddTimestamp(2020 * kMs), Status::GAP_ENDED);
  ASSERT_EQ(f.gaps.size(), 1u);
  // The gap runs from 10 ms to 2010 ms; the 10 ms interval that ended it is not counted in.
  EXPECT_NEAR(f.gaps[0], 2.0f, 1e-5f);
  EXPECT_EQ(f.estimator.AddTimestamp(2030 * kMs), Status::UPDATED);
}

TEST(SampleRateEstimatorTest, ConsecutiveLongIntervalsMakeOneGapFromTheFirstStart) {
  RateFixture f;
  f.estimator.AddTimestamp(0);
  f.estimator.AddTimestamp(10 * kMs);
  EXPECT_EQ(f.estimator.AddTimestamp(3010 * kMs), Status::GAP_STARTED);
  EXPECT_EQ(f.estimator.AddTimestamp(6010 * kMs), Status::GAP_STARTED);
  EXPECT_EQ(f.estimator.AddTimestamp(6020 * kMs), Status::GAP_ENDED);
  ASSERT_EQ(f.gaps.size(), 1u);
  // Measured from 10 ms, where the first long interval began, to 6010 ms, where the last one
  // ended: 6 s in one report, not two of 3 s.
  EXPECT_NEAR(f.gaps[0], 6.0f, 1e-4f);
}

TEST(SampleRateEstimatorTest, JumpForwardFollowedByOlderTimestampIsTakenBack) {
  RateFixture f;
  f.estimator.AddTimestamp(0);
  f.estimator.AddTimestamp(10 * kMs);
  EXPECT_EQ(f.estimator.AddTimestamp(5000 * kMs), Status::GAP_STARTED);
  // 20 ms is older than the 5000 ms just seen but later than the 10 ms before it. Accepting it
  // requires the estimator to keep the timestamp from before the suspected gap, and the gap is
  // then dropped without a report.
  EXPECT_EQ(f.estimator.AddTimestamp(20 * kMs), Status::UPDATED);
  EXPECT_TRUE(f.gaps.empty());
  // The stream goes on from 20 ms.
  EXPECT_EQ(f.estimator.AddTimestamp(30 * kMs), Status::UPDATED);
}

TEST(SampleRateEstimatorTest, BadTimestampsAreRejectedWithMessagesAndChangeNothing) {
  struct Case {
    int64_t t;
    Status status;
    std::string message;
  };
  // The stream stands at 20 ms in each case, so an equal timestamp is refused like an older one.
  // With the smallest int64, subtracting the last timestamp would overflow, so the sign has to be
  // tested before any difference is taken.
  const Case cases[] = {
      {-5, Status::NEGATIVE_TIMESTAMP,
       "Rate change detector type: gyro: The negative timestamp: -5 will be ignored."},
      {std::numeric_limits<int64_t>::min(), Status::NEGATIVE_TIMESTAMP,
       "Rate change detector type: gyro: The negative timestamp: -9223372036854775808 will be "
       "ignored."},
      {20 * kMs, Status::NON_INCREASING,
       "Rate change detector type: gyro: The entered timestamp: 20000000 cannot be smaller than "
       "or equal to the previous timestamp: 20000000"},
      {15 * kMs, Status::NON_INCREASING,
       "Rate change detector type: gyro: The entered timestamp: 15000000 cannot be smaller than "
       "or equal to the previous timestamp: 20000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    RateFixture f;
    f.estimator.AddTimestamp(10 * kMs);
    f.estimator.AddTimestamp(20 * kMs);
    // Capturing starts after the valid timestamps, so the one line counted below belongs to the
    // refused timestamp.
    keelmark_test::LogCapture capture;
    EXPECT_EQ(f.estimator.AddTimestamp(c.t), c.status);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message, c.message);
    // The interval must run from 20 ms, the last accepted timestamp. Had the refused 15 ms been
    // stored, it would be 15 ms long instead of 10 and the estimate would leave 100 Hz.
    EXPECT_EQ(f.estimator.AddTimestamp(30 * kMs), Status::UPDATED);
    EXPECT_NEAR(f.estimator.estimate_hz(), 100.f, 1e-3f);
  }
}

// Once the stream is steady its repeats take a short path: a timestamp that
// is negative or not after the last one must still be refused there, and
// leave the stream where it was.
TEST(SampleRateEstimatorTest, BadTimestampsInASteadyStreamAreRefused) {
  RateFixture f;
  EXPECT_EQ(f.estimator.AddTimestamp(0), Status::FIRST_TIMESTAMP);
  // Forty equal intervals are enough to announce the rate and then settle into the repeats.
  f.Feed(40, 10 * kMs);
  ASSERT_EQ(f.rates.size(), 1u);
  const int64_t last = f.t;
  const struct {
    int64_t t;
    Status status;
  } cases[] = {{-5, Status::NEGATIVE_TIMESTAMP},
               {std::numeric_limits<int64_t>::min(), Status::NEGATIVE_TIMESTAMP},
               {-10 * kMs, Status::NEGATIVE_TIMESTAMP},
               {last, Status::NON_INCREASING},
               {last - 10 * kMs, Status::NON_INCREASING}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    keelmark_test::LogCapture capture;
    EXPECT_EQ(f.estimator.AddTimestamp(c.t), c.status);
    EXPECT_EQ(capture.Lines().size(), 1u);
  }
  // The first of these follows `last` by one normal period. Had `last - 10 ms` been stored, that
  // interval would be 20 ms and look like a rate change.
  f.Feed(30, 10 * kMs);
  EXPECT_EQ(f.t, last + 300 * kMs);
  EXPECT_EQ(f.rates.size(), 1u);
  EXPECT_TRUE(f.gaps.empty());
  EXPECT_NEAR(f.estimator.estimate_hz(), 100.f, 1e-3f);
}

TEST(SampleRateEstimatorTest, EmptyCallbacksAreRefusedAndResetStartsOver) {
  SampleRateEstimator estimator(1.f, 0.1f, "pose");
  keelmark_test::LogCapture capture;
  EXPECT_FALSE(estimator.AddRateChangeCallback(nullptr));
  EXPECT_FALSE(estimator.AddTimeGapCallback(nullptr));
  const std::string message =
      "Rate change detector type: pose: The callback function pointer cannot be nullptr.";
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{message, message}));

  estimator.AddTimestamp(100 * kMs);
  estimator.AddTimestamp(110 * kMs);
  estimator.Reset();
  // An estimate of 0 means that none exists yet.
  EXPECT_EQ(estimator.estimate_hz(), 0.f);
  // 5 ms lies before the 110 ms seen earlier; it is accepted because Reset also forgets the last
  // timestamp.
  EXPECT_EQ(estimator.AddTimestamp(5 * kMs), Status::FIRST_TIMESTAMP);
}

// Keeps the float values an estimator logs, in order of arrival. The estimator is expected to log
// single values only, so any other shape, or a call for another element type, fails the test.
class RecordingMatrixLogger : public debug::DebugMatrixLoggerInterface {
 public:
  struct Entry {
    std::string name;
    int64_t t;
    float value;
  };
  void LogFloatMatrix(const char* name, int64_t t, const float* data, int rows, int cols,
                      bool column_major) override {
    EXPECT_EQ(rows * cols, 1);
    EXPECT_FALSE(column_major);
    // The name and value are stored as copies, so an entry does not depend on the caller's buffers
    // after the call.
    entries.push_back({name, t, data[0]});
  }
  void LogDoubleMatrix(const char*, int64_t, const double*, int, int, bool) override {
    ADD_FAILURE();
  }
  void LogIntMatrix(const char*, int64_t, const int32_t*, int, int, bool) override {
    ADD_FAILURE();
  }
  std::vector<Entry> entries;
};

TEST(SampleRateEstimatorTest, DebugLoggerGetsPeriodRawRateAndEstimate) {
  RecordingMatrixLogger logger;
  SampleRateEstimator estimator(1.f, 0.1f, "gyro", &logger);
  estimator.AddTimestamp(0);
  estimator.AddTimestamp(10 * kMs);
  estimator.AddTimestamp(30 * kMs);  // a suspected change: 50 Hz against 100 Hz
  // Three entries for each of the two intervals; the first timestamp has no interval and logs
  // nothing.
  ASSERT_EQ(logger.entries.size(), 6u);
  const std::vector<std::string> names = {"gyro sample_period", "gyro_raw_freq_input_hz",
                                          "gyro_sample_rate_estimate_hz"};
  // The second trio shows the estimate going to 50 Hz at once with the suspected change. A mean
  // over both intervals would be 15 ms, or 66.7 Hz.
  const std::vector<float> values = {0.01f, 100.f, 100.f, 0.02f, 50.f, 50.f};
  for (size_t i = 0; i < logger.entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logger.entries[i].name, names[i % 3]);
    EXPECT_EQ(logger.entries[i].t, i < 3 ? 10 * kMs : 30 * kMs);
    EXPECT_NEAR(logger.entries[i].value, values[i], 1e-3f);
  }
  // A gap logs nothing; its end logs only the period.
  estimator.AddTimestamp(3000 * kMs);
  estimator.AddTimestamp(3010 * kMs);
  ASSERT_EQ(logger.entries.size(), 7u);
  EXPECT_EQ(logger.entries.back().name, "gyro sample_period");
}

// A traced estimator takes every interval through the window; an untraced
// one lets repeats of a steady interval through without it. Both must agree
// bit for bit at every timestamp: steady runs of every length modulo the
// window, each followed by jitter within the change threshold, rate changes
// and a gap.
TEST(SampleRateEstimatorTest, SteadyRepeatsLeaveEveryResultAsTheFullPathGivesIt) {
  RecordingMatrixLogger logger;
  SampleRateEstimator traced(1.f, 0.1f, "gyro", &logger);
  SampleRateEstimator untraced(1.f, 0.1f, "gyro");
  std::vector<float> traced_events;
  std::vector<float> untraced_events;
  // Gaps are stored negated, so that one list holds rates and gaps and their relative order is
  // compared as well.
  const auto record = [](SampleRateEstimator& estimator, std::vector<float>* events) {
    estimator.AddRateChangeCallback([events](float hz) { events->push_back(hz); });
    estimator.AddTimeGapCallback([events](float s) { events->push_back(-s); });
  };
  record(traced, &traced_events);
  record(untraced, &untraced_events);
  std::vector<int64_t> intervals;
  uint32_t jitter = 12345;
  for (int run = 0; run < 24; ++run) {
    // The period switches between about 286 Hz and 200 Hz every four runs, which makes five rate
    // changes over the 24 runs. The extra 0 to 2 microseconds keep neighbouring runs from having
    // quite the same period.
    const int64_t period = (run % 8 < 4 ? 3'500'000 : 5'000'000) + 1'000 * (run % 3);
    for (int i = 0; i < 10 + run; ++i) intervals.push_back(period);
    for (int i = 0; i < 7; ++i) {
      // A fixed seed and unsigned arithmetic, whose wrap-around is defined, give the same sequence
      // in every run, so a failing index can be reproduced.
      jitter = jitter * 1103515245u + 12345u;
      // The offset is at most 75 microseconds, about 2 percent of the shorter period and well
      // inside the 0.1 threshold.
      intervals.push_back(period + static_cast<int64_t>(jitter >> 16) % 150'000 - 75'000);
    }
    if (run == 11) intervals.push_back(2'000'000'000);  // a gap
  }
  int64_t t = 1'000'000'000;
  ASSERT_EQ(traced.AddTimestamp(t), untraced.AddTimestamp(t));
  for (size_t i = 0; i < intervals.size(); ++i) {
    SCOPED_TRACE(i);
    t += intervals[i];
    ASSERT_EQ(traced.AddTimestamp(t), untraced.AddTimestamp(t));
    // Exact equality of the floats is intended: a short path that rounded differently would drift
    // from the full one. The ASSERT stops at the first timestamp where they part.
    ASSERT_EQ(traced.estimate_hz(), untraced.estimate_hz());
    ASSERT_EQ(traced_events, untraced_events);
  }
  // Two empty lists would agree as well, so this makes sure that events did occur.
  EXPECT_GE(traced_events.size(), 4u);
}

// --- saturation ----------------------------------------------------------

proto::SaturationThresholds Thresholds(float accel, float gyro, float mag) {
  // Starting from the zero initialiser leaves no field of the message indeterminate.
  proto::SaturationThresholds t = location_tenebrel_keelmark_SaturationThresholds_init_zero;
  t.accel_threshold = accel;
  t.gyro_threshold = gyro;
  t.mag_threshold = mag;
  return t;
}

// The default timestamp of 7 is what the saturation messages and the recorded callback strings
// below expect.
Sensor3Axis Sample(SensorType type, float x, float y, float z, int64_t t = 7) {
  Sensor3Axis s;
  s.sensor_type = type;
  s.data = Eigen::Vector3f(x, y, z);
  s.timestamp_ns = t;
  s.calibration_state = kCalibrationStateRaw;
  return s;
}

TEST(SensorSaturationHandlerTest, AnyAxisAtOrBeyondTheThresholdSaturates) {
  SensorSaturationHandler handler(Thresholds(78.f, 34.9f, 2000.f));
  std::vector<std::string> calls;
  for (const char* name : {"first", "second"}) {
    ASSERT_TRUE(handler.AddSaturationCallback(
        kSensorTypeGyroscope, [&calls, name](const Sensor3Axis& s) {
          // `name` is captured by value because it changes with each turn of the loop, while
          // `calls` is shared by both callbacks.
          calls.push_back(std::string(name) + "@" + std::to_string(s.timestamp_ns));
        }));
  }
  struct Case {
    Sensor3Axis sample;
    bool usable;
  };
  // Each axis is compared by magnitude, and reaching the threshold counts. It is not the norm that
  // decides: three axes of 77.9 have a norm of about 135, yet pass a threshold of 78. Types
  // without a threshold, such as velocity, pass with any value.
  const Case cases[] = {
      {Sample(kSensorTypeGyroscope, 0.f, 0.f, 34.9f), false},
      {Sample(kSensorTypeGyroscope, -34.9f, 0.f, 0.f), false},
      {Sample(kSensorTypeGyroscope, 0.f, 34.89f, -34.89f), true},
      {Sample(kSensorTypeAccelerometer, 0.f, -78.f, 0.f), false},
      {Sample(kSensorTypeAccelerometer, 77.9f, 77.9f, 77.9f), true},
      {Sample(kSensorTypeMagnetometer, 0.f, 0.f, 2500.f), false},
      {Sample(kSensorTypeVelocity, 1e9f, 1e9f, 1e9f), true},
      {Sample(kSensorTypeWifi, 1e9f, 0.f, 0.f), true},
  };
  for (const Case& c : cases) {
    keelmark_test::LogCapture capture;
    EXPECT_EQ(handler.Check(c.sample), c.usable) << c.sample.data.transpose();
    if (c.usable) {
      EXPECT_TRUE(capture.Lines().empty());
    } else {
      const auto lines = capture.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].priority, 'W');
      EXPECT_EQ(lines[0].message, "Detected sensor type: " +
                                      std::to_string(c.sample.sensor_type) +
                                      " saturation at timestamp: 7");
    }
  }
  // Only the gyroscope callbacks exist; each saturated gyro sample called both, in order.
  EXPECT_EQ(calls, (std::vector<std::string>{"first@7", "second@7", "first@7", "second@7"}));
}

TEST(SensorSaturationHandlerTest, NonPositiveThresholdsAndBadRegistrationsAreReported) {
  keelmark_test::LogCapture capture;
  // NaN must be reported along with zero and negative thresholds, which a plain `threshold <= 0`
  // would miss, as comparisons with NaN are false.
  SensorSaturationHandler handler(Thresholds(0.f, -1.f, std::nanf("")));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.priority, 'E');
    EXPECT_EQ(line.message.rfind("FATAL ERROR. ", 0), 0u) << line.message;
  }
  // The construction went on: with a zero threshold everything saturates.
  EXPECT_FALSE(handler.Check(Sample(kSensorTypeAccelerometer, 0.f, 0.f, 0.f)));

  keelmark_test::LogCapture registration;
  // A type the handler has no threshold for is refused and named by its number, so the message
  // depends on the enum value 4.
  EXPECT_FALSE(handler.AddSaturationCallback(kSensorTypeImuTemperature,
                                             [](const Sensor3Axis&) {}));
  EXPECT_EQ(registration.Messages(),
            (std::vector<std::string>{"SensorSaturationHandler does not support sensor type: 4 "
                                      ".This function call will be ignored."}));
  EXPECT_FALSE(handler.AddSaturationCallback(kSensorTypeGyroscope, nullptr));
  // A value of 1 lies beyond the threshold of -1, so the handler goes through its gyroscope
  // callbacks here. A stored empty function would be called at this point.
  EXPECT_FALSE(handler.Check(Sample(kSensorTypeGyroscope, 0.f, 0.f, 1.f)));  // no crash
}

// --- downsampler ---------------------------------------------------------

std::vector<int> KeptPositions(Downsampler& d, int samples) {
  // Positions count from 1. Keep moves the cycle on with each call, so a later call carries on
  // where this one stopped unless the downsampler is reset.
  std::vector<int> kept;
  for (int i = 1; i <= samples; ++i)
    if (d.Keep()) kept.push_back(i);
  return kept;
}

TEST(DownsamplerTest, KeepsOneOfEveryNthAtTheShift) {
  struct Case {
    float input, requested;
    int32_t shift;
    int32_t nth;
    float output;
    std::vector<int> kept;  // 1-based positions among the first 12 samples
  };
  // The cycle is the rate ratio rounded to the nearest whole number, halves upward: 75 / 50 = 1.5
  // gives 2, 125 / 50 = 2.5 gives 3, and 110 / 50 = 2.2 gives 2. The output rate is the input over
  // that cycle, so it can land on either side of the request. A shift of s makes sample s + 1 the
  // first one kept.
  const Case cases[] = {
      {200.f, 50.f, 0, 4, 50.f, {1, 5, 9}},
      {200.f, 50.f, 3, 4, 50.f, {4, 8, 12}},
      {75.f, 50.f, 0, 2, 37.5f, {1, 3, 5, 7, 9, 11}},
      {125.f, 50.f, 0, 3, 125.f / 3.f, {1, 4, 7, 10}},
      {110.f, 50.f, 1, 2, 55.f, {2, 4, 6, 8, 10, 12}},
      {50.f, 50.f, 0, 1, 50.f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Downsampler d;
    keelmark_test::LogCapture capture;
    EXPECT_FLOAT_EQ(d.Configure(c.input, c.requested, c.shift), c.output);
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_EQ(d.nth_sample(), c.nth);
    EXPECT_EQ(KeptPositions(d, 12), c.kept);
    d.Reset();
    EXPECT_EQ(KeptPositions(d, 12), c.kept);
  }
}

TEST(DownsamplerTest, UnusableRequestsKeepTheInputRate) {
  struct Case {
    float input, requested;
    std::string message;
  };
  const Case cases[] = {
      {40.f, 50.f,
       "Requested frequency fs_requested = 50 is larger than source frequency fs_input = 40. "
       "Downsampler is keeping input sampling frequency."},
      {100.f, 0.f,
       "Requested frequency is equal or smaller than 0. fs_requested = 0. Downsampler is keeping "
       "input sampling frequency."},
      {100.f, -2.5f,
       "Requested frequency is equal or smaller than 0. fs_requested = -2.5. Downsampler is "
       "keeping input sampling frequency."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Downsampler d;
    // A valid setup with a cycle of 4 comes first, so the refused request has to put the cycle
    // back to 1 and not just leave it alone.
    d.Configure(200.f, 50.f, 0);
    keelmark_test::LogCapture capture;
    EXPECT_EQ(d.Configure(c.input, c.requested, 0), c.input);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'W');
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(d.nth_sample(), 1);
    EXPECT_EQ(KeptPositions(d, 3), (std::vector<int>{1, 2, 3}));
  }
}

TEST(DownsamplerTest, ShiftOutsideTheCycleIsReducedWithMessage) {
  struct Case {
    float input;
    int32_t shift;
    int32_t expected;
    std::vector<int> kept;
  };
  // The shift is brought into 0 to 3 by a remainder that is never negative: 5 gives 1, 4 gives 0,
  // -1 gives 3 and -6 gives 2. The plain % operator would give -2 for -6. 210 / 50 = 4.2 still
  // rounds to a cycle of 4.
  const Case cases[] = {
      {210.f, 5, 1, {2, 6, 10}},
      {200.f, 4, 0, {1, 5, 9}},
      {200.f, -1, 3, {4, 8, 12}},
      {200.f, -6, 2, {3, 7, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    Downsampler d;
    keelmark_test::LogCapture capture;
    d.Configure(c.input, 50.f, c.shift);
    EXPECT_EQ(d.nth_sample(), 4);
    EXPECT_EQ(d.shift(), c.expected);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'E');
    EXPECT_EQ(lines[0].message, "Requested sample shift = " + std::to_string(c.shift) +
                                    " is equal, negative or larger than nth_sample = 4 Sample "
                                    "shift is set = " +
                                    std::to_string(c.expected));
    EXPECT_EQ(KeptPositions(d, 12), c.kept);
  }
  Downsampler d;
  d.Configure(210.f, 50.f, 0);
  // The output rate follows from the whole cycle: 210 / 4 = 52.5, not the 50 requested.
  EXPECT_FLOAT_EQ(d.output_hz(), 52.5f);
}

TEST(DownsamplerTest, ExtremeRatesGiveAUsableCycle) {
  keelmark_test::LogCapture capture;  // the shift of 3 is reduced, with a message
  Downsampler d;
  // A NaN rate falls back to a cycle of 1, where 0 is the only possible shift, so 3 becomes 0.
  d.Configure(std::nanf(""), 50.f, 3);
  EXPECT_EQ(d.nth_sample(), 1);
  EXPECT_EQ(d.shift(), 0);
  // The ratio of about 3e68 is beyond the range of float, let alone int32. The cycle is held at
  // the largest int32, since converting such a value directly is undefined.
  d.Configure(3e38f, 1e-30f, 7);
  EXPECT_EQ(d.nth_sample(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(d.shift(), 7);
  // With a shift of 7 the first sample kept is the eighth.
  EXPECT_FALSE(d.Keep());
}

// --- stillness -----------------------------------------------------------

TEST(NormStillnessDetectorTest, InitializationNeedsNinetyPercentOfFiftyHertz) {
  struct Case {
    float input;
    bool ok;
    int32_t nth;
    std::vector<std::string> messages;  // the downsampler's; the rest is verbose
  };
  // The limit is 0.9 * 50 = 45 Hz, inclusive, and NaN is refused. It applies to the input rate,
  // not to the rate after downsampling: 75 Hz is accepted although a cycle of 2 leaves 37.5 Hz. At
  // 45 Hz the downsampler cannot reach 50 and says so, but initialization still succeeds.
  const Case cases[] = {
      {44.9f, false, 1, {}},
      {std::nanf(""), false, 1, {}},
      {45.f, true, 1,
       {"Requested frequency fs_requested = 50 is larger than source frequency fs_input = 45. "
        "Downsampler is keeping input sampling frequency."}},
      {100.f, true, 2, {}},
      {75.f, true, 2, {}},
      {200.f, true, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    NormStillnessDetector detector;
    EXPECT_EQ(detector.Update(Sample(kSensorTypeGyroscope, 1.f, 0.f, 0.f)),
              NormStillnessDetector::kNotInitialized);
    keelmark_test::LogCapture capture;
    EXPECT_EQ(detector.Initialize(c.input), c.ok);
    EXPECT_EQ(capture.Messages(), c.messages);
    EXPECT_EQ(detector.downsampler().nth_sample(), c.nth);
    // A failed Initialize leaves the detector refusing samples just as before the call.
    EXPECT_EQ(detector.Update(Sample(kSensorTypeGyroscope, 1.f, 0.f, 0.f)),
              c.ok ? NormStillnessDetector::kWindowFilling : NormStillnessDetector::kNotInitialized);
  }
}

TEST(NormStillnessDetectorTest, WindowFillsWithKeptSamplesOnly) {
  NormStillnessDetector detector;
  EXPECT_FALSE(detector.initialized());
  ASSERT_TRUE(detector.Initialize(100.f));
  EXPECT_TRUE(detector.initialized());
  // Kept samples have norm 5; the dropped ones in between would add variance.
  for (int i = 1; i <= 101; ++i) {
    // 100 Hz gives a cycle of 2, so the odd samples are kept. The 101st input is the 51st kept
    // one, which closes 50 intervals of 20 ms.
    const bool kept = i % 2 == 1;
    const Sensor3Axis s = kept ? Sample(kSensorTypeGyroscope, 3.f, 4.f, 0.f)
                               : Sample(kSensorTypeGyroscope, 100.f, 0.f, 0.f);
    EXPECT_EQ(detector.Update(s), i == 101 ? NormStillnessDetector::kWindowFull
                                           : NormStillnessDetector::kWindowFilling)
        << i;
    EXPECT_EQ(detector.ready(), i == 101);
  }
  // Exactly zero is expected, as all the kept norms equal 5; a single dropped sample of norm 100
  // would show up here.
  EXPECT_EQ(detector.variance(), 0.f);
  EXPECT_FLOAT_EQ(detector.mean(), 5.f);
  // Reset empties the window but keeps the configuration, so no new Initialize is needed.
  detector.Reset();
  EXPECT_FALSE(detector.ready());
  EXPECT_TRUE(detector.initialized());
  EXPECT_EQ(detector.Update(Sample(kSensorTypeGyroscope, 3.f, 4.f, 0.f)),
            NormStillnessDetector::kWindowFilling);
}

// The window's span in time: with exact_rate one second (50 intervals of
// 20 ms) at every rate a phone delivers; by default 50 kept intervals of n
// input samples, n the rounded rate ratio.
TEST(NormStillnessDetectorTest, ExactRateWindowSpansOneSecondAtEveryRate) {
  for (const float rate : {50.f, 60.f, 70.f, 75.f, 99.f, 120.f, 200.f, 286.f, 333.f, 500.f}) {
    for (const bool exact : {false, true}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, exact " << exact);
      NormStillnessDetector detector;
      ASSERT_TRUE(detector.Initialize(rate, exact));
      int samples = 0;
      // The bound ends the loop if the window never fills; the span check then fails instead of
      // the test hanging.
      while (!detector.ready() && samples < 10000) {
        detector.Update(Sample(kSensorTypeGyroscope, 1.f, 0.f, 0.f));
        ++samples;
      }
      const double span_s = (samples - 1) / rate;
      const double n = std::max(1.0, std::round(rate / 50.0));
      // At 75 Hz, n is 2 and the default window spans 50 * 2 / 75 = 1.33 s; at 70 Hz, n is 1 and
      // it spans 0.71 s. With exact_rate both come to 1 s.
      const double expected_s = exact ? 1.0 : 50.0 * n / rate;
      // The window can only end on an input sample, so the span may be off by one input interval;
      // the extra one percent leaves room for rounding.
      EXPECT_NEAR(span_s, expected_s, 1.01 / rate);
      // A reset starts the same span again.
      detector.Reset();
      int again = 0;
      while (!detector.ready() && again < 10000) {
        detector.Update(Sample(kSensorTypeGyroscope, 1.f, 0.f, 0.f));
        ++again;
      }
      EXPECT_NEAR(again, samples, 1);
    }
  }
}

TEST(NormStillnessDetectorTest, ProbabilityFollowsTheVarianceBand) {
  NormStillnessDetector detector;
  ASSERT_TRUE(detector.Initialize(50.f));
  // Norms alternating 1 and 3 over 51 samples: 26 ones and 25 threes,
  // sample variance 51 / 50 * (1 - (1/51)^2) = 1.02 * 2600 / 2601.
  for (int i = 0; i < 51; ++i) {
    detector.Update(Sample(kSensorTypeGyroscope, i % 2 == 0 ? 1.f : 3.f, 0.f, 0.f));
  }
  // The mean is 101 / 51, which is 1/51 below 2, hence the term taken off 1. The factor 51 / 50
  // turns the mean square deviation into the sample variance, about 1.0196.
  ASSERT_NEAR(detector.variance(), 1.02f * 2600.f / 2601.f, 1e-4f);
  // The bands are placed around the measured variance, so its own rounding does not shift the
  // expected probabilities.
  const float v = detector.variance();
  struct Case {
    float center, half_width, expected;
  };
  // Across the band the probability falls linearly from 1 to 0 as (center + half_width - v) / (2 *
  // half_width), clamped outside. For a centre of v - 0.25 and a half width of 0.5 that is 0.25 /
  // 1 = 0.25. With zero width the formula would divide by zero, so the result there is a step with
  // 0.5 at the centre itself.
  const Case cases[] = {
      {v - 0.6f, 0.5f, 0.f},           // above the band
      {v + 0.6f, 0.5f, 1.f},           // below the band
      {v, 0.5f, 0.5f},                 // at the centre
      {v - 0.25f, 0.5f, 0.25f},        // three quarters up the band
      {v + 0.25f, 0.5f, 0.75f},        // one quarter up the band
      {v, 0.f, 0.5f},                  // a band of zero width
      {v + 1.f, 0.f, 1.f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.center);
    EXPECT_NEAR(detector.StillnessProbability(c.center, c.half_width), c.expected, 1e-3f);
  }
}

}  // namespace
}  // namespace common
}  // namespace motion
