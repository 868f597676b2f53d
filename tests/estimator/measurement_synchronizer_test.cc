#include "motion/estimator/measurement_synchronizer.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "motion/estimator/attitude_history.h"
#include "motion/estimator/stream_clocks.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace {

using common::Sensor3Axis;
using common::SensorType;

constexpr SensorType kAccel = common::kSensorTypeAccelerometer;
constexpr SensorType kGyro = common::kSensorTypeGyroscope;
constexpr SensorType kMag = common::kSensorTypeMagnetometer;
constexpr SensorType kWifi = common::kSensorTypeWifi;
constexpr SensorType kVelocity = common::kSensorTypeVelocity;
constexpr SensorType kPosition = common::kSensorTypePosition;
constexpr int64_t kMs = 1000000;

Sensor3Axis Sample(SensorType type, int64_t t, float x) {
  Sensor3Axis s;
  s.sensor_type = type;
  s.timestamp_ns = t;
  s.data = Eigen::Vector3f(x, 2.f * x, -x);
  s.calibration_state = common::kCalibrationStateRaw;
  return s;
}

proto::SynchronizerConfiguration Config() {
  proto::SynchronizerConfiguration c = location_tenebrel_keelmark_SynchronizerConfiguration_init_zero;
  return c;
}

// One delivered output, as Flush handed it out.
struct Delivered {
  SensorType type;  // 0 for an IMU pair
  Sensor3Axis first;
  Sensor3Axis second;  // gyroscope of an IMU pair
};

// Flushes and records every output in delivery order.
struct Drain {
  std::vector<Delivered> out;
  std::vector<bool> imu_results;  // what the IMU callback answers, in turn
  bool result = false;

  explicit Drain(MeasurementSynchronizer& sync, std::vector<bool> answers = {}) {
    imu_results = std::move(answers);
    size_t calls = 0;
    auto single = [this](SensorType type) {
      return [this, type](const Sensor3Axis& s) { out.push_back({type, s, Sensor3Axis()}); };
    };
    result = sync.Flush(
        [&](const Sensor3Axis& a, const Sensor3Axis& g) {
          out.push_back({0, a, g});
          const bool answer = calls < imu_results.size() ? imu_results[calls] : false;
          ++calls;
          return answer;
        },
        single(kMag), single(kWifi), single(kVelocity), single(kPosition));
  }
  std::vector<Delivered> Of(SensorType type) const {
    std::vector<Delivered> r;
    for (const auto& d : out)
      if (d.type == type) r.push_back(d);
    return r;
  }
};

void ExpectData(const Sensor3Axis& s, float x) {
  EXPECT_NEAR(s.data.x(), x, 1e-5f);
  EXPECT_NEAR(s.data.y(), 2.f * x, 1e-5f);
  EXPECT_NEAR(s.data.z(), -x, 1e-5f);
}

TEST(MeasurementSynchronizerTest, DefaultsPairAtGyroTimesWithMeanAccel) {
  MeasurementSynchronizer sync;
  EXPECT_TRUE(sync.AddMeasurement(Sample(kAccel, 5 * kMs, 1.f)));
  EXPECT_TRUE(sync.AddMeasurement(Sample(kGyro, 10 * kMs, 7.f)));
  EXPECT_TRUE(sync.AddMeasurement(Sample(kAccel, 15 * kMs, 3.f)));
  Drain d(sync);
  ASSERT_EQ(d.out.size(), 1u);
  const Delivered& pair = d.out[0];
  EXPECT_EQ(pair.type, 0);
  EXPECT_EQ(pair.first.sensor_type, kAccel);
  EXPECT_EQ(pair.first.timestamp_ns, 10 * kMs);
  ExpectData(pair.first, 2.f);
  EXPECT_EQ(pair.second.sensor_type, kGyro);
  EXPECT_EQ(pair.second.timestamp_ns, 10 * kMs);
  ExpectData(pair.second, 7.f);
}

// Both time bases: the pair times come from the anchor sensor, the other
// one is interpolated (inside a bracket, or taken whole at its ends).
TEST(MeasurementSynchronizerTest, PairsOnEitherTimeBase) {
  struct Case {
    uint32_t timebase_field;
    SensorType anchor;
    SensorType interpolated;
  };
  for (const Case& c : {Case{1, kGyro, kAccel}, Case{2, kAccel, kGyro}}) {
    SCOPED_TRACE(c.timebase_field);
    proto::SynchronizerConfiguration config = Config();
    config.timebase_sensor_type = c.timebase_field;
    MeasurementSynchronizer sync(config);
    EXPECT_EQ(sync.sensor_to_interpolate_to(), c.anchor);
    // Interpolated sensor at 10, 20, 30 ms with values 1, 3, 4; anchors at
    // 12, 15, 20 and 27.5 ms.
    sync.AddMeasurement(Sample(c.interpolated, 10 * kMs, 1.f));
    sync.AddMeasurement(Sample(c.anchor, 12 * kMs, 100.f));
    sync.AddMeasurement(Sample(c.anchor, 15 * kMs, 101.f));
    sync.AddMeasurement(Sample(c.interpolated, 20 * kMs, 3.f));
    sync.AddMeasurement(Sample(c.anchor, 20 * kMs, 102.f));
    sync.AddMeasurement(Sample(c.anchor, 27500000, 103.f));
    sync.AddMeasurement(Sample(c.interpolated, 30 * kMs, 4.f));
    Drain d(sync);
    const std::vector<int64_t> times = {12 * kMs, 15 * kMs, 20 * kMs, 27500000};
    const std::vector<float> interpolated = {1.4f, 2.f, 3.f, 3.75f};
    ASSERT_EQ(d.out.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(i);
      const Sensor3Axis& anchor = c.anchor == kAccel ? d.out[i].first : d.out[i].second;
      const Sensor3Axis& other = c.anchor == kAccel ? d.out[i].second : d.out[i].first;
      EXPECT_EQ(d.out[i].first.sensor_type, kAccel);
      EXPECT_EQ(d.out[i].second.sensor_type, kGyro);
      EXPECT_EQ(anchor.timestamp_ns, times[i]);
      EXPECT_EQ(other.timestamp_ns, times[i]);
      ExpectData(anchor, 100.f + static_cast<float>(i));
      ExpectData(other, interpolated[i]);
      EXPECT_EQ(other.calibration_state, common::kCalibrationStateRaw);
    }
  }
}

TEST(MeasurementSynchronizerTest, StaleSamplesOfEitherImuSensorAreTrimmed) {
  MeasurementSynchronizer sync;
  // A gyroscope time older than every accelerometer sample has no bracket
  // and is dropped; accelerometer samples that cannot bracket the next gyro
  // time are dropped too.
  sync.AddMeasurement(Sample(kGyro, 1 * kMs, 50.f));
  sync.AddMeasurement(Sample(kAccel, 2 * kMs, 9.f));
  sync.AddMeasurement(Sample(kAccel, 5 * kMs, 1.f));
  sync.AddMeasurement(Sample(kGyro, 10 * kMs, 60.f));
  EXPECT_EQ(sync.QueuedMeasurementCount(kAccel), 1u);  // 2 ms is gone
  sync.AddMeasurement(Sample(kAccel, 15 * kMs, 3.f));
  EXPECT_EQ(sync.QueuedMeasurementCount(kAccel), 2u);  // 5 and 15 ms remain
  EXPECT_EQ(sync.QueuedMeasurementCount(kGyro), 0u);
  Drain d(sync);
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].second.timestamp_ns, 10 * kMs);
  ExpectData(d.out[0].first, 2.f);
}

TEST(MeasurementSynchronizerTest, OriginOneRetimesToImuPairTimes) {
  proto::SynchronizerConfiguration config = Config();
  config.timestamp_origin = 1;
  MeasurementSynchronizer sync(config);
  ASSERT_EQ(sync.timestamp_origin(), 1u);
  int calls = 0;
  sync.SetMeasurementInterpolationTimeFunction([&calls] {
    ++calls;
    return int64_t{0};
  });
  sync.AddMeasurement(Sample(kMag, 0, 10.f));
  sync.AddMeasurement(Sample(kAccel, 5 * kMs, 0.f));
  sync.AddMeasurement(Sample(kGyro, 10 * kMs, 0.f));
  sync.AddMeasurement(Sample(kAccel, 15 * kMs, 0.f));
  sync.AddMeasurement(Sample(kMag, 20 * kMs, 30.f));
  sync.AddMeasurement(Sample(kGyro, 20 * kMs, 0.f));
  sync.AddMeasurement(Sample(kAccel, 25 * kMs, 0.f));
  sync.AddMeasurement(Sample(kGyro, 30 * kMs, 0.f));
  sync.AddMeasurement(Sample(kAccel, 35 * kMs, 0.f));
  // No pair at or after 40 ms yet, so this one waits.
  sync.AddMeasurement(Sample(kMag, 40 * kMs, 50.f));
  Drain d(sync);
  const auto mags = d.Of(kMag);
  ASSERT_EQ(mags.size(), 2u);
  EXPECT_EQ(mags[0].first.timestamp_ns, 10 * kMs);
  ExpectData(mags[0].first, 20.f);
  EXPECT_EQ(mags[1].first.timestamp_ns, 20 * kMs);
  ExpectData(mags[1].first, 30.f);
  EXPECT_EQ(d.Of(0).size(), 3u);
  EXPECT_EQ(sync.QueuedMeasurementCount(kMag), 1u);
  EXPECT_EQ(calls, 0);  // the time function is not consulted with origin 1
}

TEST(MeasurementSynchronizerTest, OriginTwoRetimesToTheTimeFunction) {
  MeasurementSynchronizer sync;
  ASSERT_EQ(sync.timestamp_origin(), 2u);
  // With the default time function (-1) nothing is ever re-timed.
  sync.AddMeasurement(Sample(kMag, 0, 10.f));
  sync.AddMeasurement(Sample(kMag, 20 * kMs, 30.f));
  EXPECT_TRUE(Drain(sync).out.empty());
  EXPECT_EQ(sync.QueuedMeasurementCount(kMag), 2u);

  int64_t now = 12 * kMs;
  EXPECT_TRUE(sync.SetMeasurementInterpolationTimeFunction([&now] { return now; }));
  sync.AddMeasurement(Sample(kMag, 40 * kMs, 50.f));  // target 12 ms: 0..20 brackets it
  {
    Drain d(sync);
    ASSERT_EQ(d.out.size(), 1u);
    EXPECT_EQ(d.out[0].first.timestamp_ns, 12 * kMs);
    ExpectData(d.out[0].first, 22.f);
  }
  // An arriving IMU pair asks the function again, and the target is its
  // answer (not the pair time).
  now = 20 * kMs;
  sync.AddMeasurement(Sample(kAccel, 5 * kMs, 0.f));
  sync.AddMeasurement(Sample(kGyro, 6 * kMs, 0.f));
  sync.AddMeasurement(Sample(kAccel, 7 * kMs, 0.f));
  Drain d(sync);
  const auto mags = d.Of(kMag);
  ASSERT_EQ(mags.size(), 1u);
  EXPECT_EQ(mags[0].first.timestamp_ns, 20 * kMs);
  ExpectData(mags[0].first, 30.f);
  EXPECT_EQ(d.Of(0).size(), 1u);

  // An empty function restores the default one.
  EXPECT_FALSE(sync.SetMeasurementInterpolationTimeFunction(nullptr));
  sync.AddMeasurement(Sample(kMag, 60 * kMs, 70.f));
  EXPECT_TRUE(Drain(sync).out.empty());
}

// A target landing exactly on the later of two bracketing samples hands it
// out but keeps it as the next lower bracket; the same target arriving again
// (the filter time only moves when pairs are flushed) must not hand the
// sample out twice.
TEST(MeasurementSynchronizerTest, SampleHitExactlyByARepeatedTargetIsHandedOutOnce) {
  MeasurementSynchronizer sync;
  int64_t filter_time = -1;
  sync.SetMeasurementInterpolationTimeFunction([&filter_time] { return filter_time; });
  std::vector<int64_t> mag_times;
  const auto add = [&](SensorType type, int64_t t) {
    sync.AddMeasurement(Sample(type, t * kMs, static_cast<float>(t)));
    Drain d(sync);
    for (const auto& o : d.out) {
      if (o.type == 0) filter_time = o.first.timestamp_ns;
      if (o.type == kMag) mag_times.push_back(o.first.timestamp_ns / kMs);
    }
  };
  add(kAccel, 10);
  add(kGyro, 10);
  add(kMag, 5);
  add(kAccel, 20);
  add(kGyro, 20);
  add(kMag, 20);  // filter time 20: handed out, and kept as lower bracket
  add(kAccel, 30);
  add(kGyro, 30);  // asks again while the filter time is still 20
  add(kMag, 40);
  add(kAccel, 40);
  add(kGyro, 40);
  add(kMag, 50);  // filter time 40: the sample at 40
  EXPECT_EQ(mag_times, (std::vector<int64_t>{20, 40}));
}

TEST(MeasurementSynchronizerTest, FlushOrderVelocityPositionSensorsByTimeThenImu) {
  MeasurementSynchronizer sync;
  int64_t now = -1;
  sync.SetMeasurementInterpolationTimeFunction([&now] { return now; });
  for (int64_t t : {5, 15, 25}) sync.AddMeasurement(Sample(kAccel, t * kMs, 0.f));
  sync.AddMeasurement(Sample(kGyro, 10 * kMs, 1.f));
  sync.AddMeasurement(Sample(kGyro, 20 * kMs, 2.f));

  now = 100;
  sync.AddMeasurement(Sample(kMag, 90, 0.f));
  sync.AddMeasurement(Sample(kMag, 110, 0.f));  // mag at 100
  now = 50;
  sync.AddMeasurement(Sample(kWifi, 40, 0.f));
  sync.AddMeasurement(Sample(kWifi, 60, 0.f));  // wifi at 50
  now = 150;
  sync.AddMeasurement(Sample(kMag, 150, 0.f));   // mag at 150
  sync.AddMeasurement(Sample(kWifi, 160, 0.f));  // wifi at 150
  now = 200;
  sync.AddMeasurement(Sample(kPosition, 200, 0.f));  // position at 200
  now = 300;
  sync.AddMeasurement(Sample(kVelocity, 300, 0.f));  // velocity at 300

  Drain d(sync, {false, true});
  std::vector<std::string> order;
  for (const auto& o : d.out)
    order.push_back(std::to_string(o.type) + "@" + std::to_string(o.first.timestamp_ns));
  EXPECT_EQ(order, (std::vector<std::string>{"7@300", "8@200", "6@50", "3@100", "3@150", "6@150",
                                             "0@10000000", "0@20000000"}));
  EXPECT_TRUE(d.result);  // OR of the IMU answers
  // Everything was handed out once.
  EXPECT_TRUE(Drain(sync).out.empty());
}

TEST(MeasurementSynchronizerTest, FlushResultIsFalseWithoutPairsOrAccepted) {
  MeasurementSynchronizer sync;
  EXPECT_FALSE(Drain(sync, {true}).result);
  sync.AddMeasurement(Sample(kAccel, 0, 0.f));
  sync.AddMeasurement(Sample(kGyro, 0, 0.f));
  Drain d(sync, {false});
  EXPECT_EQ(d.out.size(), 1u);
  EXPECT_FALSE(d.result);
  // Empty callbacks discard the outputs without failing.
  sync.AddMeasurement(Sample(kAccel, 10, 0.f));
  sync.AddMeasurement(Sample(kGyro, 10, 0.f));
  EXPECT_FALSE(sync.Flush(nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(Drain(sync).out.empty());
}

TEST(MeasurementSynchronizerTest, NonIncreasingTimestampsAreDroppedWithWarning) {
  struct Case {
    int64_t t;
  };
  for (const Case& c : {Case{20 * kMs}, Case{15 * kMs}, Case{std::numeric_limits<int64_t>::min()}}) {
    SCOPED_TRACE(c.t);
    MeasurementSynchronizer sync;
    sync.AddMeasurement(Sample(kAccel, 10 * kMs, 1.f));
    sync.AddMeasurement(Sample(kAccel, 20 * kMs, 3.f));
    keelmark_test::LogCapture capture;
    EXPECT_FALSE(sync.AddMeasurement(Sample(kAccel, c.t, 99.f)));
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 'W');
    EXPECT_EQ(lines[0].message, "Measurement timestamp " + std::to_string(c.t) +
                                    " for measurement type: 1 was not strictly greater than "
                                    "existing queued timestamps: 20000000 . Current number of "
                                    "elements in the queue is: 2");
    EXPECT_EQ(sync.QueuedMeasurementCount(kAccel), 2u);
    // The queue still pairs as if the bad sample never came.
    sync.AddMeasurement(Sample(kGyro, 15 * kMs, 0.f));
    Drain d(sync);
    ASSERT_EQ(d.out.size(), 1u);
    ExpectData(d.out[0].first, 2.f);
  }
}

TEST(MeasurementSynchronizerTest, ExtremeTimestampsInterpolateWithoutOverflow) {
  MeasurementSynchronizer sync;
  sync.AddMeasurement(Sample(kAccel, std::numeric_limits<int64_t>::min(), 0.f));
  sync.AddMeasurement(Sample(kAccel, std::numeric_limits<int64_t>::max(), 4.f));
  sync.AddMeasurement(Sample(kGyro, 0, 0.f));
  Drain d(sync);
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].first.timestamp_ns, 0);
  ExpectData(d.out[0].first, 2.f);
}

// Random streams with repeated, late, extreme and invalid samples: a sample
// is accepted exactly when its queue is empty or it is newer than the last
// queued one, outputs stay well formed, and re-timed outputs of a type never
// repeat or go back in time.
TEST(MeasurementSynchronizerTest, RandomBadInputKeepsQueuesConsistent) {
  std::mt19937 rng(1234);
  const SensorType types[] = {kAccel, kGyro, kMag, kWifi, kVelocity, kPosition, 0, 4, 11};
  for (uint32_t origin : {1u, 2u}) {
    proto::SynchronizerConfiguration config = Config();
    config.timestamp_origin = origin;
    config.timebase_sensor_type = origin;  // both time bases too
    MeasurementSynchronizer sync(config);
    int64_t filter_time = 0;
    sync.SetMeasurementInterpolationTimeFunction([&filter_time] { return filter_time; });
    std::map<SensorType, int64_t> last_accepted;
    std::map<SensorType, int64_t> last_output;
    size_t pairs = 0, retimed = 0;
    int64_t clock = 0;
    for (int step = 0; step < 20000; ++step) {
      const SensorType type = types[rng() % 9];
      int64_t t = clock;
      switch (rng() % 8) {
        case 0: t = clock - static_cast<int64_t>(rng() % 50); break;  // late or repeated
        case 1: t = std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng() % 3); break;
        default: clock += static_cast<int64_t>(rng() % 20); t = clock; break;
      }
      if (rng() % 16 == 0) filter_time = clock - static_cast<int64_t>(rng() % 100);
      keelmark_test::LogCapture quiet;
      const bool valid = type == kAccel || type == kGyro || type == kMag || type == kWifi ||
                         type == kVelocity || type == kPosition;
      const bool newer = sync.QueuedMeasurementCount(type) == 0 || t > last_accepted[type];
      ASSERT_EQ(sync.AddMeasurement(Sample(type, t, static_cast<float>(step % 7))),
                valid && newer)
          << step;
      if (valid && newer) last_accepted[type] = t;
      Drain d(sync);
      for (const auto& o : d.out) {
        EXPECT_TRUE(o.first.data.allFinite());
        EXPECT_LE(o.first.data.x(), 6.f);
        EXPECT_GE(o.first.data.x(), 0.f);
        if (o.type == 0) {
          ASSERT_EQ(o.first.sensor_type, kAccel);
          ASSERT_EQ(o.second.sensor_type, kGyro);
          ASSERT_EQ(o.first.timestamp_ns, o.second.timestamp_ns);
          ++pairs;
          if (origin == 2) filter_time = o.first.timestamp_ns;
        } else {
          ASSERT_EQ(o.first.sensor_type, o.type);
          if (last_output.count(o.type)) {
            ASSERT_GT(o.first.timestamp_ns, last_output[o.type]);
          }
          last_output[o.type] = o.first.timestamp_ns;
          ++retimed;
        }
      }
    }
    EXPECT_GT(pairs, 1000u);
    EXPECT_GT(retimed, 1000u);
  }
}

// Takes every output itself, as the online estimator does, and moves the
// time that origin 2 re-times to with every pair, as the filter does.
struct RecordingSink {
  bool OnImuPair(const Sensor3Axis& a, const Sensor3Axis& g) {
    out.push_back({0, a, g});
    filter_time = a.timestamp_ns;
    return a.timestamp_ns % 3 != 0;
  }
  void OnMagnetometer(const Sensor3Axis& s) { out.push_back({kMag, s, Sensor3Axis()}); }
  void OnWifi(const Sensor3Axis& s) { out.push_back({kWifi, s, Sensor3Axis()}); }
  void OnVelocity(const Sensor3Axis& s) { out.push_back({kVelocity, s, Sensor3Axis()}); }
  void OnPosition(const Sensor3Axis& s) { out.push_back({kPosition, s, Sensor3Axis()}); }

  std::vector<Delivered> out;
  int64_t filter_time = -1;
};

bool SameSample(const Sensor3Axis& a, const Sensor3Axis& b) {
  return a.sensor_type == b.sensor_type && a.timestamp_ns == b.timestamp_ns &&
         a.calibration_state == b.calibration_state &&
         std::memcmp(a.data.data(), b.data.data(), sizeof(float) * 3) == 0;
}

// The direct path of AddMeasurementAndFlushTo against AddMeasurement and
// FlushTo, on both time bases and both origins: mostly orderly instants of
// gyroscope, accelerometer and magnetometer samples, with samples missing,
// swapped, late, repeated, other streams now and then, and queues cleared.
// Every output, every result, every queue and every log line must agree.
TEST(MeasurementSynchronizerTest, DirectPathMatchesAddAndFlush) {
  for (uint32_t timebase : {1u, 2u}) {
    for (uint32_t origin : {1u, 2u}) {
     for (bool faults : {false, true}) {
      SCOPED_TRACE(testing::Message() << "timebase " << timebase << " origin " << origin
                                      << " late samples and silences " << faults);
      proto::SynchronizerConfiguration config = Config();
      config.timebase_sensor_type = timebase;
      config.timestamp_origin = origin;
      if (faults) {
        config.max_late_s = 0.05f;
        config.max_accel_silence_s = 0.02f;
      }
      int silent_instants = 0;
      MeasurementSynchronizer queued(config);
      MeasurementSynchronizer direct(config);
      RecordingSink queued_sink;
      RecordingSink direct_sink;
      queued.SetMeasurementInterpolationTimeFunction([&] { return queued_sink.filter_time; });
      direct.SetMeasurementInterpolationTimeFunction([&] { return direct_sink.filter_time; });
      std::mt19937 rng(77 + timebase * 10 + origin);
      std::vector<Sensor3Axis> stream;
      for (int instant = 0; instant < 3000; ++instant) {
        const int64_t t = 1000 * kMs + instant * 3 * kMs + (rng() % 8 == 0 ? 1 : 0);
        std::vector<SensorType> types = {kGyro, kAccel, kMag};
        if (rng() % 6 == 0) std::swap(types[rng() % 3], types[rng() % 3]);
        if (rng() % 10 == 0) types.erase(types.begin() + rng() % 3);
        if (rng() % 20 == 0) types.push_back(static_cast<SensorType>(kWifi + rng() % 3));
        // With the fault options, now and then a silent accelerometer.
        if (faults && silent_instants == 0 && rng() % 300 == 0) silent_instants = 20;
        if (silent_instants > 0) {
          --silent_instants;
          types.erase(std::remove(types.begin(), types.end(), kAccel), types.end());
        }
        for (SensorType type : types) {
          // Now and then a late sample, or one from a few instants back.
          const int64_t late = rng() % 25 == 0 ? static_cast<int64_t>(rng() % 4) * 3 * kMs : 0;
          stream.push_back(Sample(type, t - late, static_cast<float>(rng() % 100) * 0.1f));
        }
      }
      size_t direct_pairs = 0;
      for (size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 997 == 0) {
          const SensorType type = stream[i].sensor_type;
          ASSERT_EQ(queued.ClearQueue(type), direct.ClearQueue(type));
        }
        keelmark_test::LogCapture queued_log;
        queued.AddMeasurement(stream[i]);
        const bool queued_result = queued.FlushTo(queued_sink);
        const std::vector<std::string> queued_messages = queued_log.Messages();
        keelmark_test::LogCapture direct_log;
        const size_t before = direct_sink.out.size();
        ASSERT_EQ(direct.AddMeasurementAndFlushTo(stream[i], direct_sink), queued_result);
        ASSERT_EQ(direct_log.Messages(), queued_messages);
        ASSERT_EQ(direct_sink.out.size(), queued_sink.out.size());
        for (size_t k = before; k < direct_sink.out.size(); ++k) {
          ASSERT_EQ(direct_sink.out[k].type, queued_sink.out[k].type);
          ASSERT_TRUE(SameSample(direct_sink.out[k].first, queued_sink.out[k].first));
          ASSERT_TRUE(SameSample(direct_sink.out[k].second, queued_sink.out[k].second));
          direct_pairs += direct_sink.out[k].type == 0;
        }
        for (SensorType type : {kAccel, kGyro, kMag, kWifi, kVelocity, kPosition}) {
          ASSERT_EQ(direct.QueuedMeasurementCount(type), queued.QueuedMeasurementCount(type));
        }
      }
      EXPECT_GT(direct_pairs, 2000u);
     }
    }
  }
}

// With max_accel_silence_s, gyroscope samples that the accelerometer has
// left behind for longer than that pair with an empty sample (no reading),
// and pairing goes on as before once it is back; without, they wait.
TEST(MeasurementSynchronizerTest, SilentAccelerometerLeavesPairsWithAnEmptySample) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    proto::SynchronizerConfiguration config = Config();
    config.max_accel_silence_s = enabled ? 0.1f : 0.f;
    MeasurementSynchronizer sync(config);
    std::vector<Delivered> pairs;
    const auto feed = [&](SensorType type, int64_t t) {
      sync.AddMeasurement(Sample(type, t * kMs, 1.f));
      for (const Delivered& d : Drain(sync).Of(0)) pairs.push_back(d);
    };
    feed(kAccel, 0);
    feed(kGyro, 0);
    for (int64_t t = 10; t <= 300; t += 10) feed(kGyro, t);
    // The pair at 0 ms; with the option every gyroscope sample from 10 ms on
    // (once the one at 110 ms is in the silence).
    EXPECT_EQ(pairs.size(), enabled ? 31u : 1u);
    feed(kAccel, 305);
    feed(kGyro, 310);
    feed(kAccel, 315);
    // Without the option the waiting samples pair now, interpolated across
    // the silence; then 310 ms with a reading.
    ASSERT_EQ(pairs.size(), 32u);
    EXPECT_EQ(pairs.front().first.calibration_state, common::kCalibrationStateRaw);
    EXPECT_EQ(pairs.back().second.timestamp_ns, 310 * kMs);
    EXPECT_EQ(pairs.back().first.calibration_state, common::kCalibrationStateRaw);
    if (!enabled) continue;
    for (size_t i = 1; i + 1 < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].second.timestamp_ns, static_cast<int64_t>(i) * 10 * kMs);
      EXPECT_EQ(pairs[i].first.timestamp_ns, pairs[i].second.timestamp_ns);
      EXPECT_EQ(pairs[i].first.calibration_state, MeasurementSynchronizer::kNoReading);
      EXPECT_TRUE(pairs[i].first.data.isZero());
    }
  }
}

// With max_late_s, magnetometer samples older than the target time that no
// later target can bracket (a batch delivered late) are handed out with
// their own times, unless older than the limit; without, they wait.
TEST(MeasurementSynchronizerTest, LateMagnetometerSamplesAreHandedOutWithTheirTimes) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    proto::SynchronizerConfiguration config = Config();
    config.max_late_s = enabled ? 0.35f : 0.f;
    MeasurementSynchronizer sync(config);
    sync.SetMeasurementInterpolationTimeFunction([] { return 500 * kMs; });
    for (int64_t t : {100, 200, 300, 400}) sync.AddMeasurement(Sample(kMag, t * kMs, 1.f));
    const std::vector<Delivered> mags = Drain(sync).Of(kMag);
    std::vector<int64_t> times;
    for (const Delivered& d : mags) times.push_back(d.first.timestamp_ns / kMs);
    // 100 ms is older than the limit; 400 ms waits for its successor.
    EXPECT_EQ(times, enabled ? (std::vector<int64_t>{200, 300}) : std::vector<int64_t>{});
    // A sample that brackets the target is interpolated as before.
    sync.AddMeasurement(Sample(kMag, 600 * kMs, 3.f));
    const std::vector<Delivered> next = Drain(sync).Of(kMag);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].first.timestamp_ns, 500 * kMs);
    ExpectData(next[0].first, 2.f);
  }
}

// A stream whose clock jumps back beyond the limit, and then goes on
// forward, continues one sample period after its last sample (the first
// sample after the jump keeps its time, to be refused); samples that keep
// going back, smaller steps back, forward jumps, other streams and a
// disabled aligner keep their times. Each jump is one time gap, but jumps
// of several streams that land together make one.
TEST(StreamClocksTest, BackwardJumpsContinueTheStream) {
  struct Step {
    SensorType type;
    int64_t in_ms;
    int64_t out_ms;
  };
  struct Case {
    const char* name;
    float jump_s;
    std::vector<Step> steps;
    int64_t jumps;
    int gaps;
  };
  const Case cases[] = {
      {"back 2 s", 1.5f,
       {{kGyro, 1000, 1000}, {kGyro, 1010, 1010}, {kGyro, -990, -990}, {kGyro, -980, 1020},
        {kGyro, -970, 1030}},
       1, 1},
      {"going back and back (a reversed log)", 1.5f,
       {{kGyro, 3000, 3000}, {kGyro, 1000, 1000}, {kGyro, 990, 990}, {kGyro, 980, 980}},
       0, 0},
      {"back within the limit", 1.5f, {{kGyro, 1000, 1000}, {kGyro, 1010, 1010}, {kGyro, 0, 0}},
       0, 0},
      {"a lone sample far back, the stream going on: the next far back one starts afresh", 1.5f,
       {{kGyro, 3000, 3000}, {kGyro, 1000, 1000}, {kGyro, 3010, 3010}, {kGyro, 1010, 1010}},
       0, 0},
      {"forward", 1.5f, {{kGyro, 1000, 1000}, {kGyro, 1010, 1010}, {kGyro, 9000, 9000}}, 0, 0},
      {"one stream alone", 1.5f,
       {{kGyro, 2990, 2990}, {kAccel, 2990, 2990}, {kGyro, 3000, 3000}, {kAccel, 3000, 3000},
        {kGyro, 1000, 1000}, {kAccel, 3010, 3010}, {kGyro, 1010, 3010}, {kAccel, 3020, 3020}},
       1, 1},
      {"every stream", 1.5f,
       {{kGyro, 2990, 2990}, {kAccel, 2990, 2990}, {kGyro, 3000, 3000}, {kAccel, 3000, 3000},
        {kGyro, 1000, 1000}, {kAccel, 1000, 1000}, {kGyro, 1010, 3010}, {kAccel, 1010, 3010},
        {kGyro, 1020, 3020}, {kAccel, 1020, 3020}},
       2, 1},
      {"back twice, far apart", 1.5f,
       {{kGyro, 3000, 3000}, {kGyro, 3010, 3010}, {kGyro, 1000, 1000}, {kGyro, 1010, 3020},
        {kGyro, 5000, 7010}, {kGyro, 5010, 7020}, {kGyro, 100, 2110}, {kGyro, 110, 7030}},
       2, 2},
      {"off", 0.f, {{kGyro, 3000, 3000}, {kGyro, 1010, 1010}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClocks clocks(c.jump_s);
    int gaps = 0;
    for (const Step& step : c.steps) {
      EXPECT_EQ(clocks.Align(step.type, step.in_ms * kMs), step.out_ms * kMs) << step.in_ms;
      float gap_s = 0.f;
      if (clocks.TakeGap(&gap_s)) {
        ++gaps;
        EXPECT_GT(gap_s, 1.5f);
      }
    }
    EXPECT_EQ(clocks.jumps(), c.jumps);
    EXPECT_EQ(gaps, c.gaps);
  }
}

// A world-fixed vector seen at an earlier state is turned by the attitude
// change since then (interpolated between the kept states).
TEST(AttitudeHistoryTest, CarriesAVectorOverTheTurnSinceItsTime) {
  AttitudeHistory history;
  const Eigen::Vector3f east(1.f, 0.f, 0.f);
  Eigen::Vector3f carried;
  EXPECT_FALSE(history.CarryToNewest(0, east, &carried));
  for (int i = 0; i <= 90; ++i) {
    // Turning about up by 1 deg per millisecond.
    history.Add(i * kMs, Eigen::Quaterniond(Eigen::AngleAxisd(i * M_PI / 180.0,
                                                              Eigen::Vector3d::UnitZ())));
  }
  // Seen at 0 ms along body x, east lies along body -y 90 deg later.
  ASSERT_TRUE(history.CarryToNewest(0, east, &carried));
  EXPECT_NEAR((carried - Eigen::Vector3f(0.f, -1.f, 0.f)).norm(), 0.f, 1e-5f);
  // Between two states: seen at 44.5 ms, 45.5 deg of turn are left.
  const Eigen::Vector3f seen =
      (Eigen::AngleAxisd(-44.5 * M_PI / 180.0, Eigen::Vector3d::UnitZ()) * Eigen::Vector3d::UnitX())
          .cast<float>();
  ASSERT_TRUE(history.CarryToNewest(44500000, seen, &carried));
  EXPECT_NEAR((carried - Eigen::Vector3f(0.f, -1.f, 0.f)).norm(), 0.f, 1e-5f);
  EXPECT_FALSE(history.CarryToNewest(-1, east, &carried));
  EXPECT_FALSE(history.CarryToNewest(91 * kMs, east, &carried));
}

TEST(MeasurementSynchronizerTest, UnrecognizedTypesAreRefusedAndNotQueued) {
  for (SensorType type : {0, 4, 5, 9, -1}) {
    SCOPED_TRACE(type);
    MeasurementSynchronizer sync;
    keelmark_test::LogCapture capture;
    EXPECT_FALSE(sync.AddMeasurement(Sample(type, 10, 1.f)));
    EXPECT_FALSE(sync.AddMeasurement(Sample(type, 10, 1.f)));
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"Unrecognized type " +
                                                                std::to_string(type),
                                                            "Unrecognized type " +
                                                                std::to_string(type)}));
    EXPECT_EQ(sync.QueuedMeasurementCount(type), 0u);
    EXPECT_FALSE(sync.ClearQueue(type));
    EXPECT_TRUE(Drain(sync).out.empty());
  }
}

TEST(MeasurementSynchronizerTest, ClearingOneQueueKeepsTheOthersAndOutputs) {
  MeasurementSynchronizer sync;
  sync.AddMeasurement(Sample(kAccel, 0, 0.f));
  sync.AddMeasurement(Sample(kGyro, 0, 0.f));  // one pair already produced
  sync.AddMeasurement(Sample(kAccel, 10, 0.f));
  sync.AddMeasurement(Sample(kGyro, 20, 0.f));
  sync.AddMeasurement(Sample(kMag, 20, 0.f));
  EXPECT_TRUE(sync.ClearQueue(kAccel));
  EXPECT_EQ(sync.QueuedMeasurementCount(kAccel), 0u);
  EXPECT_EQ(sync.QueuedMeasurementCount(kGyro), 1u);
  EXPECT_EQ(sync.QueuedMeasurementCount(kMag), 1u);
  // A sample older than the cleared ones is accepted again.
  EXPECT_TRUE(sync.AddMeasurement(Sample(kAccel, 5, 0.f)));
  sync.AddMeasurement(Sample(kAccel, 30, 3.f));
  Drain d(sync);
  ASSERT_EQ(d.out.size(), 2u);
  EXPECT_EQ(d.out[0].second.timestamp_ns, 0);
  EXPECT_EQ(d.out[1].second.timestamp_ns, 20);
  ExpectData(d.out[1].first, 1.8f);
}

TEST(MeasurementSynchronizerTest, InvalidConfigurationValuesAreLoggedAndKeepSettings) {
  struct Case {
    const char* name;
    uint32_t timebase, origin, imu, mag, other;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"timebase", 3, 0, 0, 0, 0, {"Invalid sensor type for timebase."}},
      {"origin", 0, 3, 0, 0, 0, {"Unsupported timestamp origin 3"}},
      {"methods", 0, 0, 2, 7, 4000000000u,
       {"Unsupported interpolation method 2", "Unsupported interpolation method 7",
        "Unsupported interpolation method 4000000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::SynchronizerConfiguration good = Config();
    good.timebase_sensor_type = 2;
    good.timestamp_origin = 1;
    MeasurementSynchronizer sync(good);
    sync.AddMeasurement(Sample(kAccel, 0, 0.f));  // emptied by the reconfiguration
    proto::SynchronizerConfiguration bad = Config();
    bad.timebase_sensor_type = c.timebase;
    bad.timestamp_origin = c.origin;
    bad.imu_interpolation_method = c.imu;
    bad.magnetometer_interpolation_method = c.mag;
    bad.other_interpolation_method = c.other;
    keelmark_test::LogCapture capture;
    sync.ConfigureFromProto(bad);
    EXPECT_EQ(capture.Messages(), c.messages);
    for (const auto& line : capture.Lines()) EXPECT_EQ(line.priority, 'E');
    EXPECT_EQ(sync.QueuedMeasurementCount(kAccel), 0u);
    // An invalid field keeps the previous value; valid (absent) fields take
    // the defaults.
    EXPECT_EQ(sync.sensor_to_interpolate_to(), c.timebase == 3 ? kAccel : kGyro);
    EXPECT_EQ(sync.timestamp_origin(), c.origin == 3 ? 1u : 2u);
    for (SensorType type : {kAccel, kMag, kWifi, kVelocity, kPosition})
      EXPECT_EQ(sync.interpolation_method(type), 1u);  // stored methods are never removed
  }
}

TEST(MeasurementSynchronizerTest, InvalidFirstMethodLeavesTypeWithoutMethod) {
  proto::SynchronizerConfiguration config = Config();
  config.imu_interpolation_method = 2;
  config.other_interpolation_method = 3;
  config.timestamp_origin = 1;
  keelmark_test::LogCapture capture;
  MeasurementSynchronizer sync(config);
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"Unsupported interpolation method 2",
                                                          "Unsupported interpolation method 3"}));
  EXPECT_EQ(sync.interpolation_method(kAccel), 0u);
  EXPECT_EQ(sync.interpolation_method(kMag), 1u);
  EXPECT_EQ(sync.interpolation_method(kVelocity), 0u);

  keelmark_test::LogCapture pairing;
  sync.AddMeasurement(Sample(kAccel, 0, 0.f));
  sync.AddMeasurement(Sample(kGyro, 0, 0.f));
  sync.AddMeasurement(Sample(kVelocity, 0, 0.f));
  const std::string not_implemented = "Selected interpolation method 0 is not yet implemented.";
  EXPECT_EQ(pairing.Messages(),
            (std::vector<std::string>{not_implemented, not_implemented, not_implemented}));
  EXPECT_TRUE(Drain(sync).out.empty());
}

TEST(MeasurementSynchronizerTest, ReconfigurationEmptiesQueuesAndRestoresTimeFunction) {
  MeasurementSynchronizer sync;
  sync.SetMeasurementInterpolationTimeFunction([] { return int64_t{10}; });
  sync.AddMeasurement(Sample(kMag, 10, 1.f));  // re-timed at once
  sync.AddMeasurement(Sample(kAccel, 0, 0.f));
  sync.AddMeasurement(Sample(kGyro, 0, 0.f));  // pair produced
  sync.AddMeasurement(Sample(kGyro, 5, 0.f));
  sync.ConfigureFromProto(Config());
  EXPECT_EQ(sync.QueuedMeasurementCount(kGyro), 0u);
  EXPECT_TRUE(Drain(sync).out.empty());
  sync.AddMeasurement(Sample(kMag, 10, 1.f));
  EXPECT_TRUE(Drain(sync).out.empty());  // default time function again
  EXPECT_EQ(sync.QueuedMeasurementCount(kMag), 1u);
}

}  // namespace
}  // namespace estimator
}  // namespace motion
