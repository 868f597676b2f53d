// The Android session on a scripted provider and on pushed samples.
#include "motion/api/internal/android_session_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "motion/api/internal/ndk_sensor_type_helper.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/debug_log_protobuf.h"
#include "tests/support/fake_online_estimator.h"
#include "tests/support/log_capture.h"
#include "tests/support/synthetic_motion.h"

namespace motion {
namespace api {
namespace internal {
namespace {

using common::ThreeAxisSample;
using keelmark_test::FakeEstimator;
using keelmark_test::LogCapture;

// A provider whose answers are scripted and whose events are handed over
// when the test says so.
class FakeProvider : public SensorDataProviderInterface {
 public:
  // Kept outside the provider because the session takes ownership of the provider. The test
  // declares the record before the session, so the counts stay readable and outlive the provider
  // that writes to them.
  struct Record {
    std::vector<int32_t> registered_types;
    std::vector<int32_t> registered_periods;
    int starts = 0;
    int threaded_starts = 0;
    int stops = 0;
  };

  explicit FakeProvider(Record* record) : record_(record) {}

  // A scripted refusal returns before anything is stored, so `registered_types` stays empty.
  // StartPicksFallbacksOrFailsWithoutSession relies on that to tell a refused registration from a
  // failed start.
  bool RegisterSensors(EventsReadyCallback callback, const std::vector<int32_t>& types,
                       const std::vector<int32_t>& periods) override {
    if (!register_ok) return false;
    callback_ = std::move(callback);
    record_->registered_types = types;
    record_->registered_periods = periods;
    return true;
  }
  // Walks both lists in step and takes the fallback at the same index when the required type is
  // missing. With device {1, 14, 4}, required {1, 14, 16} and fallback {1, 2, 4} it chooses {1,
  // 14, 4}. `fallback` must be at least as long as `required`. One pair with neither type present
  // empties `chosen` again, so no partial choice gets out.
  bool GetSupportedSensors(const std::vector<int32_t>& required,
                           const std::vector<int32_t>& fallback,
                           std::vector<int32_t>* chosen) override {
    chosen->clear();
    for (size_t i = 0; i < required.size(); ++i) {
      if (Has(required[i])) {
        chosen->push_back(required[i]);
      } else if (Has(fallback[i])) {
        chosen->push_back(fallback[i]);
      } else {
        chosen->clear();
        return false;
      }
    }
    return true;
  }
  // Swapping with the cleared output leaves `pending` empty, so each batch is handed out once and
  // a second call gives no samples. The return value is a status, not the number of samples.
  int GetEvents(std::vector<ThreeAxisSample>* samples) override {
    samples->clear();
    samples->swap(pending);
    return 0;
  }
  // The count goes up even when `start_ok` is false: it records attempts, not successes. The
  // threaded variant does the same with its own counter, which shows which of the two the session
  // picked.
  bool Start() override {
    ++record_->starts;
    return start_ok;
  }
  bool StartWithMultiThread() override {
    ++record_->threaded_starts;
    return start_ok;
  }
  void Stop() override { ++record_->stops; }

  // Hands `events` over as one batch, as the platform would.
  void Deliver(std::vector<ThreeAxisSample> events) {
    // The batch must be in place before the callback runs, because the callback is what makes the
    // session fetch it through GetEvents(). The callback runs on the calling thread, so the test
    // can check results as soon as Deliver() returns. RegisterSensors() must have succeeded
    // before, since only it sets `callback_`.
    pending = std::move(events);
    callback_();
  }

  // Holds the uncalibrated types and their calibrated counterparts, so by default no fallback is
  // needed. Tests replace the list to describe a poorer device.
  std::vector<int32_t> device = {kNdkAccelerometer, kNdkMagneticFieldUncalibrated,
                                 kNdkGyroscopeUncalibrated, kNdkMagneticField, kNdkGyroscope};
  // Both flags are read at the moment of the call, so they have to be set before the session's
  // Start().
  bool register_ok = true;
  bool start_ok = true;
  std::vector<ThreeAxisSample> pending;

 private:
  bool Has(int32_t type) const {
    for (int32_t t : device)
      if (t == type) return true;
    return false;
  }
  Record* record_;
  EventsReadyCallback callback_;
};

// The zero fill clears every `has_` flag and every value, so a session built from it is given no
// explicit settings. Without it the struct's plain fields could hold leftover stack contents.
proto::InertialEstimatorConfiguration EmptyConfig() {
  proto::InertialEstimatorConfiguration c;
  std::memset(&c, 0, sizeof(c));
  return c;
}

// Each nested message and each field carries its own `has_` flag, so presence is marked at every
// level next to the value. Setting only the innermost value would leave the enclosing messages
// marked as absent.
proto::InertialEstimatorConfiguration HealthConfig(int32_t buffer_size) {
  proto::InertialEstimatorConfiguration c = EmptyConfig();
  c.has_session_configuration = true;
  c.session_configuration.has_health_logging = true;
  c.session_configuration.health_logging.has_enable_health_logging = true;
  c.session_configuration.health_logging.enable_health_logging = true;
  c.session_configuration.health_logging.has_debug_log_buffer_size = true;
  c.session_configuration.health_logging.debug_log_buffer_size = buffer_size;
  return c;
}

// Sets only type, time and values; the other fields keep the defaults of ThreeAxisSample.
// Uncalibrated() starts from this result and overrides calibration flag, bias and accuracy.
ThreeAxisSample Measurement(common::SensorType type, int64_t t, float x, float y, float z) {
  ThreeAxisSample s;
  s.sensor_type = type;
  s.timestamp_ns = t;
  s.values[0] = x;
  s.values[1] = y;
  s.values[2] = z;
  return s;
}

// The values are fixed at 1, 2, 3 so that a test can recognise them at the estimator, while the
// bias varies per call. The accuracy of -2 is the one NdkProviderTest expects on converted
// uncalibrated events.
ThreeAxisSample Uncalibrated(common::SensorType type, int64_t t, float bx, float by, float bz) {
  ThreeAxisSample s = Measurement(type, t, 1.f, 2.f, 3.f);
  s.calibrated = false;
  s.bias[0] = bx;
  s.bias[1] = by;
  s.bias[2] = bz;
  s.accuracy = -2;
  return s;
}

// A session with a fake estimator installed; `estimator` stays valid while
// that session core lives.
struct FakeCore {
  // The raw pointer is taken before the move, after which `owned` is null. The core is installed
  // before Start(), and the test expects events in this estimator's journal, so Start() has to
  // keep a core that is already there. Once Stop() destroys the core, `estimator` dangles.
  explicit FakeCore(AndroidSessionImpl* session) {
    auto owned = std::make_unique<FakeEstimator>();
    estimator = owned.get();
    session->InitSessionWithSessionImpl(
        std::make_unique<SessionImpl>(EmptyConfig(), nullptr, std::move(owned)));
  }
  FakeEstimator* estimator;
};

// Simulates a steady turn of 0.3 about the z axis and flattens every tick into three samples, in
// the order gyroscope, accelerometer, magnetometer. Tests store the result and replay the same
// vector when they compare two runs.
std::vector<ThreeAxisSample> SyntheticSamples(double duration_s) {
  keelmark_test::MotionSettings settings;
  settings.duration_s = duration_s;
  settings.angular_rate = [](double) { return Eigen::Vector3d(0.0, 0.0, 0.3); };
  std::vector<ThreeAxisSample> out;
  for (const keelmark_test::Tick& tick : keelmark_test::GenerateMotion(settings)) {
    for (const common::Sensor3Axis* s : {&tick.gyro, &tick.accel, &tick.mag}) {
      out.push_back(Measurement(s->sensor_type, s->timestamp_ns, s->data.x(), s->data.y(),
                                s->data.z()));
    }
  }
  return out;
}

// A null provider puts the session in push mode: the test feeds samples through
// Add3AxisMeasurement() and poses come back through the callback. The callback is registered
// before Start(), because registration is refused while the session runs.
TEST(AndroidSessionTest, PushedSamplesGivePosesWithoutProvider) {
  AndroidSessionImpl session(nullptr, EmptyConfig());
  std::vector<int64_t> pose_times;
  ASSERT_TRUE(session.RegisterPoseCallback(
      [&](const common::PoseState& pose) { pose_times.push_back(pose.timestamp_ns); }));
  {
    LogCapture log;
    // The session core exists only between Start() and Stop(), so a sample pushed earlier is
    // refused and logged rather than queued.
    EXPECT_FALSE(session.Add3AxisMeasurement(Measurement(common::kSensorTypeGyroscope, 1, 0, 0, 0)));
    EXPECT_TRUE(log.Contains("Add3AxisMeasurement failed. session_ is null."));
  }
  // With no provider there are no device sensors to ask about, and the session counts as
  // supported.
  EXPECT_TRUE(session.IsSupported());
  ASSERT_TRUE(session.Start(false));
  const std::vector<ThreeAxisSample> samples = SyntheticSamples(3.0);
  for (const ThreeAxisSample& s : samples) session.Add3AxisMeasurement(s);
  // Guards the loop below, which would pass without checking anything if few or no poses had
  // arrived.
  ASSERT_GT(pose_times.size(), 100u);
  for (size_t i = 1; i < pose_times.size(); ++i) ASSERT_GT(pose_times[i], pose_times[i - 1]);
  const size_t first_run = pose_times.size();

  // Stop destroys the session core; a new start builds a fresh one that
  // gives the same poses for the same samples.
  ASSERT_TRUE(session.Stop());
  EXPECT_FALSE(session.has_session());
  // The same samples carry the same timestamps, so the second run starts again at the early times.
  // The callback is not registered again: it survives the stop and must reach the new core.
  pose_times.clear();
  ASSERT_TRUE(session.Start(true));
  for (const ThreeAxisSample& s : samples) session.Add3AxisMeasurement(s);
  EXPECT_EQ(pose_times.size(), first_run);
}

// Compares exactly, without a tolerance, because both sides are expected to come from the same
// arithmetic. A NaN would make the poses unequal, since it does not equal itself.
bool SamePublished(const common::PublishedPose& a, const common::PublishedPose& b) {
  return a.timestamp_ns == b.timestamp_ns && a.attitude == b.attitude &&
         a.velocity == b.velocity && a.position == b.position &&
         a.heading_error_rad == b.heading_error_rad;
}

// The published callback alone (the session core then never forms the whole
// state) gives exactly the published part of what the whole-state callback
// sees, and it reaches the core that each new start builds.
TEST(AndroidSessionTest, PublishedPosesEqualThePartsOfTheWholeState) {
  const std::vector<ThreeAxisSample> samples = SyntheticSamples(3.0);
  AndroidSessionImpl whole(nullptr, EmptyConfig());
  std::vector<common::PublishedPose> expected;
  // Each whole state is reduced to its published part on arrival, which gives the reference
  // sequence for the second session.
  ASSERT_TRUE(whole.RegisterPoseCallback(
      [&](const common::PoseState& pose) { expected.push_back(common::ToPublishedPose(pose)); }));
  ASSERT_TRUE(whole.Start(false));
  for (const ThreeAxisSample& s : samples) whole.Add3AxisMeasurement(s);
  ASSERT_GT(expected.size(), 100u);

  AndroidSessionImpl published(nullptr, EmptyConfig());
  std::vector<common::PublishedPose> got;
  ASSERT_TRUE(published.RegisterPublishedPoseCallback(
      [&](const common::PublishedPose& pose) { got.push_back(pose); }));
  // Run 0 starts with the flag false and run 1 with true, both on one registration made before the
  // loop. The Stop() inside the loop is required, as a session that is still started refuses
  // another Start().
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    got.clear();
    ASSERT_TRUE(published.Start(run == 1));
    for (const ThreeAxisSample& s : samples) published.Add3AxisMeasurement(s);
    ASSERT_TRUE(published.Stop());
    // Has to hold before the loop, which indexes both vectors by the size of `got`.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(SamePublished(got[i], expected[i])) << "pose " << i;
    }
  }
}

// Walks one session through three phases: calls before Start(), a second Start() and late
// registrations while running, and registration after Stop(). Each refusal is checked by its
// return value and its log message.
TEST(AndroidSessionTest, LifecycleErrors) {
  FakeProvider::Record record;
  AndroidSessionImpl session(std::make_unique<FakeProvider>(&record), EmptyConfig());
  LogCapture log;
  estimator::InertialTraceMetadataProto metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  EXPECT_FALSE(session.ConfigureMetadata(metadata));
  EXPECT_TRUE(log.Contains("ConfigureMetadata() called before Start()"));
  EXPECT_FALSE(session.Stop());
  EXPECT_TRUE(log.Contains("Called Stop() before session has started."));
  EXPECT_FALSE(session.Add3AxisBias(Uncalibrated(common::kSensorTypeGyroscope, 1, 0, 0, 0)));
  EXPECT_TRUE(log.Contains("Add3AxisBias failed. session_ is null."));
  EXPECT_FALSE(session.WriteSensorLogToFile("/nonexistent/x"));
  EXPECT_TRUE(log.Contains("WriteSensorLogToFile failed. session_ is null."));
  // The logging switches are called without a result to check, so the log message is the only sign
  // of the refusal.
  session.StartSensorLogging();
  EXPECT_TRUE(log.Contains("StartSensorLogging failed. session_ is null."));
  session.StopSensorLogging();
  EXPECT_TRUE(log.Contains("StopSensorLogging failed. session_ is null."));

  ASSERT_TRUE(session.Start(false));
  EXPECT_TRUE(session.ConfigureMetadata(metadata));
  EXPECT_FALSE(session.Start(false));
  EXPECT_TRUE(log.Contains("Session start failed. Session is already started."));
  // Still 1 after two calls of Start(): the second one was turned down before it reached the
  // provider.
  EXPECT_EQ(record.starts, 1);

  int late_calls = 0;
  EXPECT_FALSE(session.RegisterPoseCallback([&](const common::PoseState&) { ++late_calls; }));
  EXPECT_FALSE(
      session.RegisterPublishedPoseCallback([&](const common::PublishedPose&) { ++late_calls; }));
  EXPECT_FALSE(session.RegisterPoseRateCallback([&](float) { ++late_calls; }));
  EXPECT_FALSE(session.RegisterFilterReInitCallback([&](int64_t) { ++late_calls; }));
  EXPECT_FALSE(
      session.RegisterCalibrationCallback([&](const common::ThreeAxisCalibrationData&) {}));
  EXPECT_TRUE(log.Contains("callback cannot be registered after Session started"));
  ASSERT_TRUE(session.Stop());
  // Counts only the stop of the running session. The early Stop() at the top of the test never got
  // through to the provider.
  EXPECT_EQ(record.stops, 1);
  // After the stop, registration works again.
  EXPECT_TRUE(session.RegisterPoseCallback([&](const common::PoseState&) {}));
  EXPECT_TRUE(session.RegisterPublishedPoseCallback([&](const common::PublishedPose&) {}));
}

// Each row describes a device and scripted answers, then the types that should reach the provider.
// The message is null exactly in the rows that start, and the failure branch below depends on that
// when it passes the pointer on.
TEST(AndroidSessionTest, StartPicksFallbacksOrFailsWithoutSession) {
  struct Case {
    std::vector<int32_t> device;
    bool register_ok, start_ok, threaded;
    bool expect_start;
    std::vector<int32_t> expect_registered;
    const char* expect_message;
  };
  // The first three rows start with no fallback, with the gyroscope fallback, and with both
  // gyroscope and magnetometer fallbacks. The fourth has no gyroscope at all. The fifth is refused
  // at registration, so nothing is recorded, while the sixth fails only at the start, after its
  // types {1, 14, 16} were recorded.
  const Case cases[] = {
      {{1, 14, 16}, true, true, false, true, {1, 14, 16}, nullptr},
      {{1, 14, 4}, true, true, true, true, {1, 14, 4}, nullptr},
      {{1, 2, 4}, true, true, false, true, {1, 2, 4}, nullptr},
      {{1, 14}, true, true, false, false, {},
       "Session start failed. Required sensors are not supported. "},
      {{1, 14, 16}, false, true, false, false, {},
       "Session start failed. Error when registering sensor callback to sensor_data_provider."},
      {{1, 14, 16}, true, false, false, false, {1, 14, 16},
       "Session start failed. Error when starting sensor_data_provider."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.device));
    FakeProvider::Record record;
    auto provider = std::make_unique<FakeProvider>(&record);
    provider->device = c.device;
    provider->register_ok = c.register_ok;
    provider->start_ok = c.start_ok;
    AndroidSessionImpl session(std::move(provider), EmptyConfig());
    LogCapture log;
    // Support depends only on the sensor list, so of the failing rows just the "Required sensors"
    // one is unsupported. The null test comes first because a std::string cannot be built from a
    // null pointer.
    EXPECT_EQ(session.IsSupported(), c.expect_message == nullptr ||
                                         std::string(c.expect_message).find("Required") ==
                                             std::string::npos);
    EXPECT_EQ(session.Start(c.threaded), c.expect_start);
    EXPECT_EQ(record.registered_types, c.expect_registered);
    if (c.expect_start) {
      // The periods follow the order of the chosen types: 10000 us for accelerometer and
      // gyroscope, 20000 us for the magnetometer. They do not change when a fallback is chosen.
      EXPECT_EQ(record.registered_periods, (std::vector<int32_t>{10000, 20000, 10000}));
      EXPECT_EQ(c.threaded ? record.threaded_starts : record.starts, 1);
      EXPECT_TRUE(session.has_session());
    } else {
      EXPECT_TRUE(log.Contains(c.expect_message)) << log.Text();
      // A failed start must leave no half-built state behind: no core, not started, and pushed
      // samples still refused.
      EXPECT_FALSE(session.has_session());
      EXPECT_FALSE(session.started());
      EXPECT_FALSE(session.Add3AxisMeasurement(Measurement(common::kSensorTypeGyroscope, 1, 0,
                                                           0, 0)));
    }
  }
}

// The platform bias of an uncalibrated event reaches the estimator before
// the event's sample; magnetometer biases go through the platform
// calibration state, gyroscope biases through the session core.
TEST(AndroidSessionTest, BiasOfUncalibratedEventsGoesFirst) {
  FakeProvider::Record record;
  auto owned_provider = std::make_unique<FakeProvider>(&record);
  // Taken before the move, so the test can go on delivering events through the provider that the
  // session now owns.
  FakeProvider* provider = owned_provider.get();
  AndroidSessionImpl session(std::move(owned_provider), EmptyConfig());
  FakeCore core(&session);
  ASSERT_TRUE(session.Start(false));

  provider->Deliver({
      Uncalibrated(common::kSensorTypeMagnetometer, 100, 0.f, 0.f, 0.f),
      Uncalibrated(common::kSensorTypeGyroscope, 110, 0.f, 0.f, 0.f),
      Measurement(common::kSensorTypeAccelerometer, 120, 0.f, 0.f, 9.81f),
      Uncalibrated(common::kSensorTypeMagnetometer, 200, 5.f, 6.f, 7.f),
      Uncalibrated(common::kSensorTypeMagnetometer, 300, 5.f, 6.f, 7.f),
      Uncalibrated(common::kSensorTypeGyroscope, 310, 0.1f, 0.f, 0.f),
  });
  // The first magnetometer event hands a calibration over although its
  // bias is zero (the session core would not have forwarded a zero bias);
  // the zero gyroscope bias is not forwarded; the repeated bias is not
  // handed over again.
  const std::vector<std::string> expected = {
      "calibration 3 100", "sample 3 100", "sample 2 110", "sample 1 120",
      "calibration 3 200", "sample 3 200", "sample 3 300", "calibration 2 310",
      "sample 2 310"};
  // Journal entries read as kind, sensor type, time. At 200 the magnetometer bias changes from
  // zero to (5, 6, 7), so a calibration precedes the sample; at 300 it is the same and only the
  // sample appears. At 310 the gyroscope bias is no longer zero, so it is forwarded first.
  EXPECT_EQ(core.estimator->journal, expected);
  ASSERT_EQ(core.estimator->calibrations.size(), 3u);
  EXPECT_EQ(core.estimator->calibrations[1].source(), common::kCalSourceUncalSensor);
  EXPECT_FLOAT_EQ(core.estimator->calibrations[1].bias().y(), 6.f);
  EXPECT_EQ(core.estimator->samples[0].data, Eigen::Vector3f(1.f, 2.f, 3.f));

  // An in-situ magnetometer calibration is preferred (selection mode 0)
  // once the platform state is asked to hand over again, as after a stop.
  common::ThreeAxisCalibrationData internal;
  internal.SetSensorType(common::kSensorTypeMagnetometer);
  internal.SetBias(Eigen::Vector3f(-1.f, -2.f, -3.f), common::kCalSourceInternal, 250);
  // Checks that there is exactly one subscriber before the test calls it directly, in place of an
  // estimator that has found a calibration of its own.
  ASSERT_EQ(core.estimator->calibration_subscribers.size(), 1u);
  core.estimator->calibration_subscribers[0](internal);
  // The z bias moves from 7 to 8, and this change triggers the hand-over. What arrives is the
  // in-situ bias (-1, -2, -3) and not the platform's, yet its source is still reported as the
  // uncalibrated sensor.
  provider->Deliver({Uncalibrated(common::kSensorTypeMagnetometer, 400, 5.f, 6.f, 8.f)});
  ASSERT_EQ(core.estimator->calibrations.size(), 4u);
  EXPECT_FLOAT_EQ(core.estimator->calibrations[3].bias().x(), -1.f);
  EXPECT_EQ(core.estimator->calibrations[3].source(), common::kCalSourceUncalSensor);
  ASSERT_TRUE(session.Stop());
}

TEST(AndroidSessionTest, DebugLogOfARunningSessionParsesWithProtobuf) {
  {
    AndroidSessionImpl off(nullptr, EmptyConfig());
    ASSERT_TRUE(off.Start(false));
    for (const ThreeAxisSample& s : SyntheticSamples(1.0)) off.Add3AxisMeasurement(s);
    // Starts with contents so that the check proves the call empties the output when health
    // logging is off, rather than leaving it alone.
    std::vector<uint8_t> log = {1, 2, 3};
    off.GetDebugLog(&log);
    EXPECT_TRUE(log.empty());
  }
  AndroidSessionImpl session(nullptr, HealthConfig(4096));
  ASSERT_TRUE(session.Start(false));
  for (const ThreeAxisSample& s : SyntheticSamples(3.0)) session.Add3AxisMeasurement(s);
  std::vector<uint8_t> log;
  // Read while the session is running, because Stop() destroys the core.
  session.GetDebugLog(&log);
  ASSERT_FALSE(log.empty());
  const std::vector<std::string> lines = keelmark_test::ParseDebugLogWithProtobufLibrary(log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.front(), "events 0");
  EXPECT_EQ(lines.back(), "reencoded same");
  // Event type 1 is the first IMU time.
  bool first_imu = false;
  // rfind() with position 0 only matches at the start of the line. The space after the digit keeps
  // types such as 10 or 12 from matching.
  for (const std::string& line : lines) first_imu |= line.rfind("1 ", 0) == 0;
  EXPECT_TRUE(first_imu);
  ASSERT_TRUE(session.Stop());
}

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
