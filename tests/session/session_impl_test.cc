/*
 * Drives SessionImpl with a recording FakeEstimator in place of a real one. A sample given to the
 * session goes to the estimator, through the delay buffer when one is configured, and a newly
 * reported state then goes on to the pose buffer and the registered callbacks. Biases take a
 * separate path and are forwarded as calibrations when they change. The tests look at both ends of
 * these paths, and at the sensor log, which records samples whether or not their type is
 * supported.
 */
#include "motion/api/internal/session_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/fake_online_estimator.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace api {
namespace internal {
namespace {

using common::PoseState;
using common::Sensor3Axis;
using common::ThreeAxisSample;

using keelmark_test::FakeEstimator;

// With every byte zero the has_ flags are false, so a test switches on just the parts it needs. By
// default a session then has neither a pose buffer nor a delay buffer.
proto::InertialEstimatorConfiguration EmptyConfig() {
  proto::InertialEstimatorConfiguration c;
  std::memset(&c, 0, sizeof(c));
  return c;
}

ThreeAxisSample Sample(common::SensorType type, int64_t t, float x = 0.f) {
  ThreeAxisSample s;
  s.sensor_type = type;
  s.timestamp_ns = t;
  s.values[0] = x;
  return s;
}

// The timestamp is left at its default; a test that checks the bias time sets it afterwards.
ThreeAxisSample Bias(common::SensorType type, float x, float y, float z) {
  ThreeAxisSample s;
  s.sensor_type = type;
  s.calibrated = false;
  s.bias[0] = x;
  s.bias[1] = y;
  s.bias[2] = z;
  return s;
}

// The session owns the fake, and `estimator` is a borrowed pointer that is valid while `session`
// lives. The pose callback captures `this`, so a fixture must stay at the address where it was
// built.
struct SessionFixture {
  explicit SessionFixture(const proto::InertialEstimatorConfiguration& config = EmptyConfig()) {
    auto owned = std::make_unique<FakeEstimator>();
    // The pointer has to be taken before the move, which leaves `owned` empty.
    estimator = owned.get();
    session = std::make_unique<SessionImpl>(config, nullptr, std::move(owned));
    session->RegisterPoseCallback([this](const PoseState& p) { poses.push_back(p); });
  }
  FakeEstimator* estimator;
  std::unique_ptr<SessionImpl> session;
  std::vector<PoseState> poses;
};

TEST(SessionImplTest, SampleReachesEstimatorPoseBufferAndCallback) {
  auto config = EmptyConfig();
  config.has_session_configuration = true;
  // Cut to 32 bits, this period would be 1,410,065,408 ns, about 1.4 s, and the state 5 s later
  // would evict the first one.
  config.session_configuration.pose_buffer.max_time_period_nanos = 10'000'000'000LL;  // > 2^32
  SessionFixture f(config);
  ThreeAxisSample s = Sample(common::kSensorTypeGyroscope, 1000, 0.5f);
  s.values[2] = -2.f;
  ASSERT_TRUE(f.session->Add3AxisMeasurement(s));
  ASSERT_EQ(f.estimator->samples.size(), 1u);
  const Sensor3Axis& got = f.estimator->samples[0];
  EXPECT_EQ(got.sensor_type, common::kSensorTypeGyroscope);
  EXPECT_EQ(got.timestamp_ns, 1000);
  EXPECT_EQ(got.data, Eigen::Vector3f(0.5f, 0.f, -2.f));
  EXPECT_EQ(got.calibration_state, common::kCalibrationStateRaw);
  ASSERT_EQ(f.poses.size(), 1u);
  EXPECT_EQ(f.poses[0].timestamp_ns, 1000);
  // The pose handed to the callback is the fake's latest state, whose element 0 holds the sample
  // count, here 1.
  EXPECT_EQ(f.poses[0].state, f.estimator->state.state);
  ASSERT_NE(f.session->pose_state_manager(), nullptr);
  EXPECT_EQ(f.session->pose_state_manager()->size(), 1u);
  // The full 64-bit period is kept: a state 5 s later does not evict the first.
  ASSERT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 5'000'001'000)));
  EXPECT_EQ(f.session->pose_state_manager()->size(), 2u);

  // The fake now returns false from Set3AxisMeasurement. The session still returns true, since the
  // sample was accepted, but no pose is delivered and the count stays at 2.
  f.estimator->report_new_state = false;
  EXPECT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeAccelerometer, 2000)));
  EXPECT_EQ(f.poses.size(), 2u);
}

// The published part of each new state reaches its callback alone, beside
// the whole-state callback, and beside the pose buffer; an emptied callback
// is no longer called, and the other keeps being called.
TEST(SessionImplTest, PublishedPoseCallbackTakesEachNewStateAloneOrBesideTheWhole) {
  auto buffered = EmptyConfig();
  buffered.has_session_configuration = true;
  buffered.session_configuration.pose_buffer.max_time_period_nanos = 1'000'000'000;
  const struct {
    // Whether the whole-state callback that the fixture registers stays in place.
    bool whole;
    bool buffer;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "whole " << c.whole << " buffer " << c.buffer);
    SessionFixture f(c.buffer ? buffered : EmptyConfig());
    if (!c.whole) f.session->RegisterPoseCallback(nullptr);
    std::vector<common::PublishedPose> published;
    f.session->RegisterPublishedPoseCallback(
        [&](const common::PublishedPose& p) { published.push_back(p); });
    // The fake overwrites just the timestamp and state element 0 on a sample, so the attitude,
    // velocity and heading error set here are still there when the state is published.
    f.estimator->state.state.segment<4>(common::state_index::kAttitude) << 0.5, -0.5, 0.5, 0.5;
    f.estimator->state.state.segment<3>(common::state_index::kVelocity) << 4, 5, 6;
    f.estimator->state.heading_error_rad = 0.25f;
    ASSERT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 1000)));
    ASSERT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 2000)));
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(f.poses.size(), c.whole ? 2u : 0u);
    const common::PublishedPose& p = published[1];
    EXPECT_EQ(p.timestamp_ns, 2000);
    EXPECT_EQ(p.position, Eigen::Vector3d(2, 0, 0));  // the fake's sample count
    EXPECT_EQ(p.velocity, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(p.attitude, Eigen::Vector4d(0.5, -0.5, 0.5, 0.5));
    EXPECT_EQ(p.heading_error_rad, 0.25f);

    // Only the published-pose callback is emptied. The third sample leaves `published` at 2, while
    // `poses` grows to 3 where the whole-state callback is registered.
    f.session->RegisterPublishedPoseCallback(nullptr);
    ASSERT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 3000)));
    EXPECT_EQ(published.size(), 2u);
    EXPECT_EQ(f.poses.size(), c.whole ? 3u : 0u);
  }
}

TEST(SessionImplTest, UnsupportedTypesAreRefusedButStillLogged) {
  SessionFixture f;
  // The empty configuration has no session part, so no pose buffer is created.
  EXPECT_EQ(f.session->pose_state_manager(), nullptr);
  char dir[] = "/tmp/keelmark_session_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log.txt";
  f.session->StartSensorLogging();
  keelmark_test::LogCapture capture;
  for (common::SensorType type : {0, 4, 8, -3}) {
    EXPECT_FALSE(f.session->Add3AxisMeasurement(Sample(type, 10)));
  }
  EXPECT_TRUE(capture.Contains("Unsupported sensor type: 4. Skipping the online estimation for "
                               "current sensor updated."));
  EXPECT_TRUE(f.estimator->samples.empty());
  ASSERT_TRUE(f.session->WriteSensorLogToFile(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string written = text.str();
  // One line per sample: all four refused samples were recorded.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);
  // Writing turned logging off: the next sample is not recorded.
  f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 20));
  // A successful write cannot simply be repeated. After a failed write the log is kept, and the
  // retry in WriteFailureLeavesLoggingOff succeeds.
  EXPECT_FALSE(f.session->WriteSensorLogToFile(path));
  // The file has to go first, because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(SessionImplTest, WriteFailureLeavesLoggingOff) {
  SessionFixture f;
  f.session->StartSensorLogging();
  f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 1));
  // Ordinary files and directories cannot be created under /proc, so this write fails whatever
  // rights the test runs with.
  EXPECT_FALSE(f.session->WriteSensorLogToFile("/proc/keelmark/no/such/file"));
  // The failed write has also stopped logging, so this sample must not show up in the file written
  // below.
  f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 2));
  char dir[] = "/tmp/keelmark_session_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log.txt";
  ASSERT_TRUE(f.session->WriteSensorLogToFile(path));  // only the first sample was kept
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 1);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(SessionImplTest, BiasIsForwardedOnlyWhenItChanges) {
  SessionFixture f;
  struct Step {
    common::SensorType type;
    float x, y, z;
    bool result;
    // Total number of calibrations the estimator has received after this step, over both sensor
    // types, not the number added by the step.
    size_t forwarded;
  };
  // The rows run in order against one session, so each is judged by what came before. A shift of
  // 0.5e-5 on each axis is accepted but too small to forward, while 2.5e-5 on y is forwarded. The
  // magnetometer bias is forwarded once and its repeat is not. The accelerometer bias is refused
  // and forwards nothing.
  const Step steps[] = {
      {common::kSensorTypeGyroscope, 0.f, 0.f, 0.f, true, 0},  // equals the initial zero
      {common::kSensorTypeGyroscope, 0.5e-5f, 0.5e-5f, 0.5e-5f, true, 0},
      {common::kSensorTypeGyroscope, 0.5e-5f, 2.5e-5f, 0.5e-5f, true, 1},
      {common::kSensorTypeMagnetometer, 3.f, 0.f, 0.f, true, 2},
      {common::kSensorTypeMagnetometer, 3.f, 0.f, 0.f, true, 2},
      {common::kSensorTypeAccelerometer, 1.f, 1.f, 1.f, false, 2},
  };
  for (const Step& s : steps) {
    ThreeAxisSample b = Bias(s.type, s.x, s.y, s.z);
    b.timestamp_ns = 77;
    EXPECT_EQ(f.session->Add3AxisBias(b), s.result);
    EXPECT_EQ(f.estimator->calibrations.size(), s.forwarded);
  }
  // The last row was refused, so the newest calibration is still the magnetometer's from the
  // fourth row. Its time is the 77 set on the sample.
  const auto& cal = f.estimator->calibrations.back();
  EXPECT_EQ(cal.sensor_type(), common::kSensorTypeMagnetometer);
  EXPECT_EQ(cal.source(), common::kCalSourceUncalSensor);
  EXPECT_EQ(cal.bias(), Eigen::Vector3f(3.f, 0.f, 0.f));
  EXPECT_EQ(cal.bias_timestamp_ns(), 77);
  EXPECT_EQ(f.estimator->flag_values.back(), 1u);
}

TEST(SessionImplTest, DelayBufferOrdersSamplesAndVelocityBypassesIt) {
  auto config = EmptyConfig();
  config.has_measurement_delay = true;
  config.measurement_delay.use_time_delay_buffer = true;
  // The delay is 20 ns, so the small sample times below are enough to reach it.
  config.measurement_delay.buffer_time_delay_ns = 20;
  SessionFixture f(config);
  ASSERT_TRUE(f.session->has_measurement_delay_buffer());
  // Logging on and off again leaves the buffer in the path.
  f.session->StartSensorLogging();
  f.session->StopSensorLogging();
  EXPECT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeAccelerometer, 10)));
  EXPECT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeGyroscope, 5)));
  // Both adds returned true although the estimator has seen nothing: true means that the sample
  // was accepted, not that it was processed.
  EXPECT_TRUE(f.estimator->samples.empty());
  EXPECT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeVelocity, 7)));
  // The velocity sample at 7 overtakes the queued gyroscope sample at 5, because it never enters
  // the queue.
  ASSERT_EQ(f.estimator->samples.size(), 1u);
  EXPECT_EQ(f.estimator->samples[0].sensor_type, common::kSensorTypeVelocity);
  // The queue now spans 5 to 30, which is 25 ns and more than the delay of 20, so the sample at 5
  // is released; 10 and 30 stay queued.
  EXPECT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeAccelerometer, 30)));
  ASSERT_EQ(f.estimator->samples.size(), 2u);
  EXPECT_EQ(f.estimator->samples[1].timestamp_ns, 5);  // released in time order
  // A refused sample is reported.
  keelmark_test::LogCapture capture;
  // A second accelerometer sample at 30 is not later than the last of its type, so the buffer
  // refuses it and the session passes the failure on.
  EXPECT_FALSE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeAccelerometer, 30)));
  EXPECT_TRUE(capture.Contains("FATAL ERROR. "));
}

// The delay keeps the zero from EmptyConfig(). Capturing has to start before the fixture is built,
// because the session logs the warning during construction.
TEST(SessionImplTest, NonPositiveDelayGivesWarningAndNoBuffer) {
  auto config = EmptyConfig();
  config.has_measurement_delay = true;
  config.measurement_delay.use_time_delay_buffer = true;
  keelmark_test::LogCapture capture;
  SessionFixture f(config);
  EXPECT_FALSE(f.session->has_measurement_delay_buffer());
  EXPECT_EQ(capture.Messages(),
            std::vector<std::string>{
                "Buffer time delay: 0 is not positive. Proceeding without the time delay buffer."});
  // Without a buffer the sample reaches the estimator within the same call.
  EXPECT_TRUE(f.session->Add3AxisMeasurement(Sample(common::kSensorTypeMagnetometer, 3)));
  EXPECT_EQ(f.estimator->samples.size(), 1u);
}

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
