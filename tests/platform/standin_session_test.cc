// The device path end to end on the host stand-in of the sensor service:
// the NDK provider with its production NDK access, the Android session and
// the estimator, fed by scripted devices and recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/android_standin/standin_client.h"
#include "motion/api/internal/android_session_impl.h"
#include "motion/api/internal/ndk_api_wrapper.h"
#include "motion/api/internal/ndk_sensor_data_provider.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/estimator/presets.h"
#include "tests/support/fake_online_estimator.h"
#include "tests/support/log_capture.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/replay_session.h"

namespace motion {
namespace api {
namespace internal {
namespace {

using common::ThreeAxisSample;
using keelmark_standin::StandinClient;
using keelmark_test::LogCapture;
using keelmark_tools::PoseRecord;

StandinClient* Standin() {
  std::string error;
  StandinClient* client = StandinClient::Get(KEELMARK_STANDIN_LIBRARY, &error);
  EXPECT_NE(client, nullptr) << error;
  return client;
}

// A fresh stand-in with `device` and `samples` for each test.
StandinClient* Prepare(const std::string& device, const std::vector<ThreeAxisSample>& samples) {
  StandinClient* standin = Standin();
  // Null travels on to the test, which has to stop itself with ASSERT_NE; this helper cannot end
  // it.
  if (standin == nullptr) return nullptr;
  // The reset goes first, since it would otherwise undo the device and samples set below. A step
  // that fails is recorded, but the pointer still comes back, so the test runs on and reports
  // further failures.
  EXPECT_TRUE(standin->Reset()) << standin->LastError();
  EXPECT_TRUE(standin->SetDevice(device)) << standin->LastError();
  EXPECT_TRUE(standin->AddSamples(samples)) << standin->LastError();
  return standin;
}

std::vector<ThreeAxisSample> Recording(bool uncalibrated, double duration_s) {
  keelmark_tools::SimulationOptions options;
  options.uncalibrated = uncalibrated;
  options.script = keelmark_tools::DefaultTour(duration_s);
  keelmark_tools::SimulatedRecording recording;
  std::string error;
  EXPECT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
  return recording.samples;
}

// The pose comparisons need one configuration for both roads, so a test builds it once and passes
// it to PlainReplay and DeviceReplay alike.
proto::InertialEstimatorConfiguration NineAxis() {
  proto::InertialEstimatorConfiguration config;
  EXPECT_TRUE(estimator::BuildPreset("nine-axis", &config));
  return config;
}

// Gives the reference poses: the samples go straight into a replay session in vector order, with
// no provider, queue or thread between them.
std::vector<PoseRecord> PlainReplay(const proto::InertialEstimatorConfiguration& config,
                                    const std::vector<ThreeAxisSample>& samples) {
  keelmark_tools::ReplaySession replay(config, nullptr);
  for (const ThreeAxisSample& s : samples) replay.Feed(s);
  return replay.poses();
}

// Runs the samples through an Android session reading the stand-in; with
// `own_thread` false the test thread polls its looper.
std::vector<PoseRecord> DeviceReplay(const proto::InertialEstimatorConfiguration& config,
                                     bool own_thread, StandinClient* standin) {
  AndroidSessionImpl session(std::make_unique<NdkSensorDataProvider>(), config);
  std::vector<PoseRecord> poses;
  // The callback appends to a local vector without a lock. That works because poses are delivered
  // from one thread at a time and the vector is read only after the stop.
  EXPECT_TRUE(session.RegisterPoseCallback(
      [&](const common::PoseState& pose) { poses.push_back(keelmark_tools::ToPoseRecord(pose)); }));
  EXPECT_TRUE(session.Start(own_thread));
  if (own_thread) {
    // The session's own thread does the reading here, so this thread only waits. The limit turns a
    // stalled delivery into a test failure instead of a hang.
    EXPECT_TRUE(standin->WaitUntilDrained(60000));
  } else {
    // A separate wrapper is enough, because polling acts on the looper of the calling thread, the
    // one that started the session. Without these polls no event would be delivered and the loop
    // would never end.
    NdkApiWrapper ndk;
    int fd, events;
    void* data;
    while (!standin->WaitUntilDrained(0)) ndk.PollAll(kWorkerPollTimeoutMs, &fd, &events, &data);
  }
  // The stop must come before the return: a callback still running would write to the vector while
  // it is handed to the caller.
  EXPECT_TRUE(session.Stop());
  return poses;
}

// Compares with exact equality and no tolerance, as both roads must do the same arithmetic on the
// same input. The size check comes first so that b[i] exists for each index of a. A failed ASSERT
// leaves only this function, not the calling test.
void ExpectSamePoses(const std::vector<PoseRecord>& a, const std::vector<PoseRecord>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].timestamp_ns, b[i].timestamp_ns) << i;
    ASSERT_EQ(a[i].attitude.coeffs(), b[i].attitude.coeffs()) << i;
    ASSERT_EQ(a[i].velocity, b[i].velocity) << i;
    ASSERT_EQ(a[i].heading_error_rad, b[i].heading_error_rad) << i;
  }
}

TEST(StandinProviderTest, LooperModeDeliversOnlyWhileThePollingThreadPolls) {
  // Gyroscope samples recorded uncalibrated, on a phone that only has the
  // calibrated gyroscope: they arrive with the bias taken off.
  ThreeAxisSample gyro;
  // Both numbers are exact in binary, so taking off the bias gives exactly 0.5 - 0.125 = 0.375,
  // the value expected below.
  gyro.sensor_type = common::kSensorTypeGyroscope;
  gyro.calibrated = false;
  gyro.values[0] = 0.5f;
  gyro.bias[0] = 0.125f;
  gyro.timestamp_ns = 1000;
  // The copy carries over calibrated = false, so the magnetometer sample is uncalibrated too. Its
  // sensor is present on this device in that form, so value and bias must arrive apart, as 30 and
  // 2.
  ThreeAxisSample mag = gyro;
  mag.sensor_type = common::kSensorTypeMagnetometer;
  mag.values[0] = 30.f;
  mag.bias[0] = 2.f;
  mag.timestamp_ns = 2000;
  StandinClient* standin = Prepare("1,14,4", {gyro, mag});
  ASSERT_NE(standin, nullptr);

  NdkSensorDataProvider provider;
  std::vector<int32_t> chosen;
  // The two lists pair up by position: a wanted sensor and its fallback. The device has 1 and 14
  // but not 16, so the third place falls back to 4 and the result is {1, 14, 4}.
  ASSERT_TRUE(provider.GetSupportedSensors({1, 14, 16}, {1, 2, 4}, &chosen));
  EXPECT_EQ(chosen, (std::vector<int32_t>{1, 14, 4}));
  std::vector<ThreeAxisSample> received;
  std::atomic<int> ready_calls{0};
  const std::thread::id test_thread = std::this_thread::get_id();
  // The periods match `chosen` by position: 10000 for sensor 1, 20000 for 14 and 10000 for 4. The
  // one differing value lets the period checks below notice a mix-up between sensors.
  ASSERT_TRUE(provider.RegisterSensors(
      [&] {
        // Delivery has to happen inside PollAll on the test thread. This is also why `received`
        // can be a plain vector without a lock.
        EXPECT_EQ(std::this_thread::get_id(), test_thread);
        ++ready_calls;
        std::vector<ThreeAxisSample> batch;
        provider.GetEvents(&batch);
        received.insert(received.end(), batch.begin(), batch.end());
      },
      chosen, {10000, 20000, 10000}));
  ASSERT_TRUE(provider.Start());
  // Nobody polls: the events wait in the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ready_calls, 0);
  NdkApiWrapper ndk;
  int fd, events;
  void* data;
  // One poll may bring one event or both, so the loop counts samples, not polls. A hundred tries
  // bound the wait if nothing arrives.
  for (int i = 0; i < 100 && received.size() < 2; ++i) ndk.PollAll(10, &fd, &events, &data);
  // This has to be an ASSERT, because the lines below index both elements.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_TRUE(received[0].calibrated);
  EXPECT_FLOAT_EQ(received[0].values[0], 0.375f);
  EXPECT_FALSE(received[1].calibrated);
  EXPECT_FLOAT_EQ(received[1].values[0], 30.f);
  EXPECT_FLOAT_EQ(received[1].bias[0], 2.f);
  EXPECT_EQ(received[1].accuracy, -2);

  KeelmarkStandinStats stats = standin->Stats();
  EXPECT_EQ(stats.getter, KEELMARK_STANDIN_GETTER_PACKAGE);
  EXPECT_STREQ(stats.package_name, kSensorManagerPackageName);
  EXPECT_EQ(stats.period_us[1], 10000);
  EXPECT_EQ(stats.period_us[14], 20000);
  EXPECT_EQ(stats.period_us[4], 10000);
  EXPECT_EQ(stats.sensors_enabled, 3);
  provider.Stop();
  // The statistics are a snapshot, so they are fetched again to see the effect of the stop: the
  // queue is gone and the three sensors are off.
  stats = standin->Stats();
  EXPECT_EQ(stats.queues_live, 0);
  EXPECT_EQ(stats.sensors_enabled, 0);
  EXPECT_EQ(stats.invalid_calls, 0);
}

// The stand-in hands a queue its events in batches: at consumer pace it
// refills the queue as fast as it is read, each callback's drain ending with
// at most the queue's capacity; at real-time pace the events go out as they
// fall due. Either way every event arrives once and in order.
TEST(StandinProviderTest, BothPacesDeliverEveryEventInOrderInBoundedBatches) {
  struct Case {
    const char* name;
    int pace;
    double speed;
    int capacity;
  };
  const Case cases[] = {
      {"consumer", KEELMARK_STANDIN_PACE_CONSUMER, 1.0, 150},
      // 2 s of events played in 0.1 s, into a queue that holds them all.
      {"realtime", KEELMARK_STANDIN_PACE_REALTIME, 20.0, 2000},
  };
  // Accelerometer events only: at real-time pace the playback begins with
  // the first sensor enabled, and events of a sensor enabled later would be
  // dropped until then.
  constexpr int kEvents = 2000;
  std::vector<ThreeAxisSample> samples;
  for (int i = 0; i < kEvents; ++i) {
    ThreeAxisSample s;
    s.sensor_type = common::kSensorTypeAccelerometer;
    s.values[2] = 9.81f;
    s.timestamp_ns = 1'000'000 * (i + 1);
    samples.push_back(s);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandinClient* standin = Prepare("1,4", samples);
    ASSERT_NE(standin, nullptr);
    ASSERT_TRUE(standin->SetPace(c.pace, c.speed));
    ASSERT_TRUE(standin->SetQueueCapacity(c.capacity));
    NdkSensorDataProvider provider;
    std::vector<int64_t> times;
    size_t largest_batch = 0;
    std::vector<ThreeAxisSample> batch;
    ASSERT_TRUE(provider.RegisterSensors(
        [&] {
          EXPECT_EQ(provider.GetEvents(&batch), 0);
          largest_batch = std::max(largest_batch, batch.size());
          for (const ThreeAxisSample& s : batch) times.push_back(s.timestamp_ns);
        },
        {1, 4}, {10000, 10000}));
    ASSERT_TRUE(provider.Start());
    NdkApiWrapper ndk;
    int fd, events;
    void* data;
    for (int i = 0; i < 1000 && !standin->WaitUntilDrained(0); ++i) {
      ndk.PollAll(10, &fd, &events, &data);
    }
    provider.Stop();
    ASSERT_EQ(times.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(times[i], 1'000'000 * (i + 1)) << i;
    EXPECT_LE(largest_batch, static_cast<size_t>(c.capacity));
    EXPECT_EQ(standin->Stats().events_dropped, 0);
  }
}

TEST(StandinSessionTest, BothDeliveryModesGiveThePosesOfThePlainReplay) {
  const std::vector<ThreeAxisSample> samples = Recording(false, 20.0);
  const proto::InertialEstimatorConfiguration config = NineAxis();
  const std::vector<PoseRecord> plain = PlainReplay(config, samples);
  // Two empty pose lists would compare equal, so the reference must first prove that it holds a
  // real run.
  ASSERT_GT(plain.size(), 500u);
  // A phone without uncalibrated sensors: the session takes the fallbacks,
  // and the recorded events reach it unchanged.
  for (bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread ? "own thread" : "looper");
    StandinClient* standin = Prepare("1,2,4", samples);
    ASSERT_NE(standin, nullptr);
    // The capture must exist before DeviceReplay builds and starts the session, or the fallback
    // message would be missed.
    LogCapture log;
    const std::vector<PoseRecord> device = DeviceReplay(config, own_thread, standin);
    EXPECT_TRUE(log.Contains("Using the fallback sensor Gyroscope for Gyroscope Uncalibrated"))
        << log.Text();
    ExpectSamePoses(plain, device);
    const KeelmarkStandinStats stats = standin->Stats();
    // Equal counts show that each recorded sample was read once, so matching poses do not hide a
    // lost event.
    EXPECT_EQ(stats.events_read, static_cast<int64_t>(samples.size()));
    EXPECT_EQ(stats.events_dropped, 0);
    EXPECT_EQ(stats.invalid_calls, 0);
  }
}

// With the platform's uncalibrated sensors the magnetometer bias takes the
// platform calibration state instead of the session core's bias input. With
// one constant platform bias both roads hand the estimator the same record
// before the first magnetometer sample, so the poses are the same.
TEST(StandinSessionTest, UncalibratedPhoneGivesThePosesOfThePlainReplay) {
  std::vector<ThreeAxisSample> samples = Recording(true, 20.0);
  const float kMagBias[3] = {6.f, -4.f, 2.5f};
  for (ThreeAxisSample& s : samples) {
    if (s.sensor_type != common::kSensorTypeMagnetometer) continue;
    ASSERT_FALSE(s.calibrated);
    // Adding the offset to the value and also storing it as the bias leaves their difference
    // unchanged: a reading of 20 on the x axis becomes 26 with bias 6, which is still 20 once
    // corrected.
    for (int i = 0; i < 3; ++i) {
      s.values[i] += kMagBias[i];
      s.bias[i] = kMagBias[i];
    }
  }
  const proto::InertialEstimatorConfiguration config = NineAxis();
  const std::vector<PoseRecord> plain = PlainReplay(config, samples);
  StandinClient* standin = Prepare("1,2,4,14,16,35", samples);
  ASSERT_NE(standin, nullptr);
  const std::vector<PoseRecord> device = DeviceReplay(config, true, standin);
  const KeelmarkStandinStats stats = standin->Stats();
  EXPECT_EQ(stats.events_read, static_cast<int64_t>(samples.size()));
  EXPECT_EQ(stats.events_dropped, 0);
  ExpectSamePoses(plain, device);
}

// Everything but the time and the x bias is constant, so a calibration entry in the journal can
// only stem from a bias change.
ThreeAxisSample PlatformMag(int64_t t, float bias_x) {
  ThreeAxisSample s;
  s.sensor_type = common::kSensorTypeMagnetometer;
  s.calibrated = false;
  s.values[0] = 30.f;
  s.bias[0] = bias_x;
  s.timestamp_ns = t;
  return s;
}

TEST(StandinSessionTest, PlatformBiasReachesTheEstimatorBeforeItsSample) {
  std::vector<ThreeAxisSample> samples;
  // The integer division gives neighbours the same bias: samples 0 and 1 have 0, samples 2 and 3
  // have 0.5, and so on up to 4.5 for samples 18 and 19. Times run from 1000 to 20000.
  for (int i = 0; i < 20; ++i) samples.push_back(PlatformMag(1000 * (i + 1), 0.5f * (i / 2)));
  StandinClient* standin = Prepare("1,2,4,14,16", samples);
  ASSERT_NE(standin, nullptr);
  proto::InertialEstimatorConfiguration config;
  std::memset(&config, 0, sizeof(config));
  AndroidSessionImpl session(std::make_unique<NdkSensorDataProvider>(), config);
  // The stop destroys the estimator; it leaves its journal behind.
  struct Journaling : keelmark_test::FakeEstimator {
    // The pointer is written in the destructor, so the vector behind it has to outlive the
    // estimator.
    explicit Journaling(std::vector<std::string>* out) : out(out) {}
    ~Journaling() override { *out = journal; }
    std::vector<std::string>* out;
  };
  std::vector<std::string> journal;
  // The fake goes in before the start, so that the running session feeds it and not an estimator
  // built from the zeroed configuration.
  session.InitSessionWithSessionImpl(std::make_unique<SessionImpl>(
      config, nullptr, std::make_unique<Journaling>(&journal)));
  ASSERT_TRUE(session.Start(true));
  ASSERT_TRUE(standin->WaitUntilDrained(10000));
  // The journal is still empty until this stop destroys the estimator, so it can be compared only
  // afterwards.
  ASSERT_TRUE(session.Stop());
  // The first event hands over; then every second event changes the bias.
  std::vector<std::string> expected;
  // Sample 0 yields a calibration and a sample entry at 1000, sample 1 only a sample entry at
  // 2000, and sample 2 both again at 3000. That makes 10 calibrations and 20 samples, each
  // calibration just ahead of the sample that brought it.
  for (int i = 0; i < 20; ++i) {
    const std::string t = std::to_string(1000 * (i + 1));
    if (i == 0 || i % 2 == 0) expected.push_back("calibration 3 " + t);
    expected.push_back("sample 3 " + t);
  }
  EXPECT_EQ(journal, expected);
}

TEST(StandinSessionTest, NoUsableSensorMeansNoStart) {
  // The device has neither 16 nor its fallback 4, so one missing pair is enough to refuse the
  // start although sensors 1 and 2 are there.
  StandinClient* standin = Prepare("1,2", {PlatformMag(1000, 0.f)});
  ASSERT_NE(standin, nullptr);
  proto::InertialEstimatorConfiguration config;
  std::memset(&config, 0, sizeof(config));
  AndroidSessionImpl session(std::make_unique<NdkSensorDataProvider>(), config);
  LogCapture log;
  EXPECT_FALSE(session.IsSupported());
  EXPECT_FALSE(session.Start(true));
  EXPECT_TRUE(log.Contains("Requested sensor:16 and fallback sensor: 4 are both unavailable."));
  EXPECT_TRUE(log.Contains("Session start failed. Required sensors are not supported. "));
  EXPECT_FALSE(session.has_session());
  const KeelmarkStandinStats stats = standin->Stats();
  // The refusal must come before any queue is made; the prepared sample therefore stays
  // undelivered.
  EXPECT_EQ(stats.queues_created, 0);
  EXPECT_EQ(stats.events_delivered, 0);
}

// Unset gives 60 cycles. Text that is not a number reads as 0 and is raised to 1, as are negative
// numbers, so at least one cycle runs.
int CyclesFromEnvironment() {
  const char* text = std::getenv("KEELMARK_START_STOP_CYCLES");
  return text != nullptr ? std::max(1, std::atoi(text)) : 60;
}

// Start and stop, in both modes, while another thread pushes samples and a
// third queries the session. Nothing is read from a queue once it is
// destroyed, and every stop returns within a few poll periods.
TEST(StandinSessionTest, StartStopRacesWithPushingAndQuerying) {
  StandinClient* standin = Prepare("1,2,4,14,16", Recording(true, 2.0));
  ASSERT_NE(standin, nullptr);
  // Looping keeps samples coming through all the cycles; a two-second recording could otherwise
  // run out and leave later starts with nothing to race against.
  standin->SetLoop(true);
  // Short batches: a stop waits for the batch under way, then for the poll.
  ASSERT_TRUE(standin->SetQueueCapacity(64));
  proto::InertialEstimatorConfiguration config = NineAxis();
  config.has_session_configuration = true;
  config.session_configuration.has_health_logging = true;
  config.session_configuration.health_logging.enable_health_logging = true;
  config.session_configuration.health_logging.debug_log_buffer_size = 2048;
  AndroidSessionImpl session(std::make_unique<NdkSensorDataProvider>(), config);
  // The counter is atomic because poses can come from the session's worker, from the polling test
  // thread or from the pusher.
  std::atomic<int64_t> poses{0};
  ASSERT_TRUE(session.RegisterPoseCallback([&](const common::PoseState&) { ++poses; }));

  std::atomic<bool> done{false};
  std::thread pusher([&] {
    ThreeAxisSample s;
    s.sensor_type = common::kSensorTypeAccelerometer;
    s.values[2] = 9.81f;
    while (!done) {
      // Each push moves the time on by one millisecond, so the pushed samples never repeat a
      // timestamp.
      s.timestamp_ns += 1000000;
      session.Add3AxisMeasurement(s);
      std::this_thread::yield();
    }
  });
  std::thread querier([&] {
    std::vector<uint8_t> log;
    while (!done) {
      // The results are ignored on purpose: these calls are here to overlap with Start and Stop,
      // and their answers depend on timing.
      session.GetDebugLog(&log);
      session.IsSupported();
      session.started();
      session.has_session();
    }
  });

  LogCapture quiet;  // the pushes between sessions log their refusals
  const int cycles = CyclesFromEnvironment();
  NdkApiWrapper ndk;
  double worst_stop_ms = 0.0;
  for (int i = 0; i < cycles; ++i) {
    // Even cycles use the session's own thread and odd ones the looper, so the default 60 cycles
    // give 30 of each and the mode switches at each restart.
    const bool own_thread = i % 2 == 0;
    ASSERT_TRUE(session.Start(own_thread));
    if (!own_thread) {
      int fd, events;
      void* data;
      ndk.PollAll(1, &fd, &events, &data);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.Stop());
    worst_stop_ms = std::max(
        worst_stop_ms,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    const int64_t read_at_stop = standin->Stats().events_read;
    // Only every sixteenth cycle pauses to see that the read counter stands still after the stop.
    // With 60 cycles these are 0, 16, 32 and 48, which adds about 20 ms in all.
    if (i % 16 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(standin->Stats().events_read, read_at_stop);
    }
  }
  // Both threads loop until this flag is set, so it must precede the joins. The joins must in turn
  // end before the session goes out of scope, as both threads use it.
  done = true;
  pusher.join();
  querier.join();

  const KeelmarkStandinStats stats = standin->Stats();
  // Exactly one queue per start, and none left alive, shows that no cycle reuses or leaks a queue.
  EXPECT_EQ(stats.queues_created, cycles);
  EXPECT_EQ(stats.queues_live, 0);
  EXPECT_EQ(stats.reads_after_destroy, 0);
  EXPECT_EQ(stats.invalid_calls, 0);
  EXPECT_GT(stats.events_read, 0);
  EXPECT_GT(poses.load(), 0);
  // One poll period is 33 ms; a loaded machine (or a sanitizer) adds to it.
  EXPECT_LT(worst_stop_ms, 10.0 * kWorkerPollTimeoutMs);
  std::printf("start-stop cycles: %d, worst stop: %.1f ms, events read: %lld\n", cycles,
              worst_stop_ms, static_cast<long long>(stats.events_read));
}

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
