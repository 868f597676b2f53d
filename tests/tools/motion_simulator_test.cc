/*
 * Checks the motion simulator against physics worked out again in the tests: a script goes through
 * Simulate, the mixed recording is split by sensor, and each reading is compared with the one the
 * truth attitude of the same index predicts. Gyroscope rates are also integrated back to the
 * attitude, and accelerometer readings back to a position. The truth attitude turns body vectors
 * into the world, where z is up and the field's horizontal part lies along y, so its conjugate
 * brings gravity and field into the body. The remaining tests cover sample order and gaps, refused
 * scripts and options, and the streaming form.
 */
#include "tools/common/motion_simulator.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <cmath>
#include <string>
#include <vector>

namespace keelmark_tools {
namespace {

using Eigen::Quaterniond;
using Eigen::Vector3d;
using motion::common::ThreeAxisSample;

// Radians per degree: angularDistance returns radians, so a bound of 0.2 * kDeg means 0.2 degrees.
constexpr double kDeg = M_PI / 180.0;

Vector3d Values(const ThreeAxisSample& s) { return Vector3d(s.values[0], s.values[1], s.values[2]); }

// One rate for both kinds of sensor makes magnetometer and IMU samples fall on the same times,
// which the index-by-index comparisons need. The gyroscope bias keeps its default here, so tests
// that use the rates must subtract options.gyro_bias_rps. A script that does not parse fails the
// test but does not stop it.
SimulationOptions NoiseFree(const std::string& script, double rate_hz) {
  SimulationOptions o;
  o.imu_rate_hz = rate_hz;
  o.mag_rate_hz = rate_hz;
  o.accel_noise_mps2 = 0.0;
  o.gyro_noise_rps = 0.0;
  o.mag_noise_ut = 0.0;
  std::string error;
  EXPECT_TRUE(ParseMotionScript(script, &o.script, &error)) << error;
  return o;
}

// Samples of one type, each with the truth row of its time (the simulator
// writes one truth row per IMU time, and magnetometer times here coincide).
struct Timeline {
  // Index i means the same instant in all four vectors only while the rates are equal; tests that
  // rely on this assert equal sizes first.
  std::vector<ThreeAxisSample> gyro, accel, mag;
  std::vector<TruthRow> truth;
};

// Keeps the recording's order within each sensor, so neighbours in a stream are neighbours in
// time. The integrations depend on that.
Timeline Split(const SimulatedRecording& r) {
  Timeline t;
  for (const ThreeAxisSample& s : r.samples) {
    if (s.sensor_type == motion::common::kSensorTypeGyroscope) t.gyro.push_back(s);
    if (s.sensor_type == motion::common::kSensorTypeAccelerometer) t.accel.push_back(s);
    if (s.sensor_type == motion::common::kSensorTypeMagnetometer) t.mag.push_back(s);
  }
  t.truth = r.truth;
  return t;
}

// Exact comparison without tolerances, since equal options must reproduce every value. Attitudes
// are compared by coefficients, so q and -q count as different although they are the same
// rotation. Accuracy and bias are not compared.
bool SameRecording(const SimulatedRecording& a, const SimulatedRecording& b) {
  if (a.samples.size() != b.samples.size() || a.truth.size() != b.truth.size()) return false;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const ThreeAxisSample &x = a.samples[i], &y = b.samples[i];
    if (x.sensor_type != y.sensor_type || x.timestamp_ns != y.timestamp_ns ||
        x.calibrated != y.calibrated || Values(x) != Values(y)) {
      return false;
    }
  }
  for (size_t i = 0; i < a.truth.size(); ++i) {
    if (a.truth[i].timestamp_ns != b.truth[i].timestamp_ns ||
        a.truth[i].attitude.coeffs() != b.truth[i].attitude.coeffs()) {
      return false;
    }
  }
  return true;
}

TEST(MotionSimulatorTest, EqualOptionsGiveEqualRecordingsAndTheSeedChangesOnlyNoise) {
  SimulationOptions options;
  options.script = DefaultTour(20.0);
  SimulatedRecording a, b, c;
  std::string error;
  ASSERT_TRUE(Simulate(options, &a, &error)) << error;
  ASSERT_TRUE(Simulate(options, &b, &error));
  EXPECT_TRUE(SameRecording(a, b));
  // Nothing but the seed changes between a and c, so the samples must differ while the attitudes
  // stay equal to the last bit: the random numbers must not reach the motion.
  options.seed = 2;
  ASSERT_TRUE(Simulate(options, &c, &error));
  EXPECT_FALSE(SameRecording(a, c));
  ASSERT_EQ(a.truth.size(), c.truth.size());
  for (size_t i = 0; i < a.truth.size(); ++i) {
    ASSERT_EQ(a.truth[i].attitude.coeffs(), c.truth[i].attitude.coeffs());
  }

  // The noise has the configured spread: the gyroscope at rest scatters
  // around its bias with the given standard deviation.
  options.script = {{MotionKind::kStill, 200.0}};
  options.gyro_noise_rps = 0.01;
  ASSERT_TRUE(Simulate(options, &a, &error));
  const Timeline t = Split(a);
  // Deviations are taken from the configured bias, not from the sample mean, so a wrong bias shows
  // up in the mean below.
  Vector3d sum = Vector3d::Zero(), sum_sq = Vector3d::Zero();
  for (const ThreeAxisSample& s : t.gyro) {
    const Vector3d d = Values(s) - options.gyro_bias_rps;
    sum += d;
    sum_sq += d.cwiseProduct(d);
  }
  const double n = static_cast<double>(t.gyro.size());
  // The mean of n samples scatters by 0.01 / sqrt(n): 10,000 samples give 1e-4, a fifth of the
  // tolerance. The root mean square stands for the standard deviation because the mean is held
  // near zero; a mean off by 5e-4 would raise it only to 0.0100125.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(sum[i] / n, 0.0, 5e-4);
    EXPECT_NEAR(std::sqrt(sum_sq[i] / n), 0.01, 5e-4);
  }
}

TEST(MotionSimulatorTest, SensorsReadGravityAndFieldRotatedIntoTheBody) {
  SimulationOptions options =
      NoiseFree("still:1,rotate-x:2,still:1,rotate-y:2,gap:1,still:1,figure-eight:5,"
                "mag-disturbance:3,still:1",
                50.0);
  options.field_norm_ut = 48.0;
  options.field_dip_rad = 1.1;
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const Timeline t = Split(recording);
  ASSERT_EQ(t.accel.size(), t.truth.size());
  ASSERT_EQ(t.mag.size(), t.truth.size());
  // At rest the accelerometer reads the reaction to gravity, which points up, hence the positive
  // z.
  const Vector3d up_force(0, 0, 9.81);
  // A positive dip points below the horizon: 1.1 rad at 48 uT gives about 21.8 along y and -42.8
  // along z.
  const Vector3d field = 48.0 * Vector3d(0, std::cos(1.1), -std::sin(1.1));
  size_t still = 0, undisturbed = 0, disturbed = 0;
  for (size_t i = 0; i < t.truth.size(); ++i) {
    const Quaterniond& q = t.truth[i].attitude;
    ASSERT_EQ(t.accel[i].timestamp_ns, t.truth[i].timestamp_ns);
    // Gravity alone explains the reading only at rest; in the figure-eight the linear acceleration
    // adds to it.
    if (!t.truth[i].moving) {
      ++still;
      EXPECT_LT((Values(t.accel[i]) - q.conjugate() * up_force).norm(), 1e-4) << i;
    }
    // The field is read in the body frame everywhere but in the disturbance.
    const double deviation = (Values(t.mag[i]) - q.conjugate() * field).norm();
    if (deviation < 1e-3) {
      ++undisturbed;
    } else {
      ++disturbed;
      // The bound is sqrt(625 + 225 + 400), about 35.4 uT: the disturbance may be weaker than this
      // vector, as when it fades in or out, but not stronger.
      EXPECT_LE(deviation, Vector3d(25, -15, 20).norm() + 1e-3);
    }
  }
  // Four still segments of 1 s at 50 Hz make 200 rows. The count is exact, so rows of the
  // disturbance segment must be marked as moving, and the gap must add none.
  EXPECT_EQ(still, 4u * 50u);
  // The script has 16 s of samples, 800 rows, of which the disturbance may touch fewer than its
  // own 150. A field altered outside that segment would push the count below the limit.
  EXPECT_GT(undisturbed, t.truth.size() - 3u * 50u);
  EXPECT_GT(disturbed, 100u);
  // The still parts after the turns and the gap are tilted and turned: the
  // checks above were not all made at the identity.
  EXPECT_LT(std::abs(t.truth.back().attitude.w()), 0.99);
}

TEST(MotionSimulatorTest, GyroscopeIntegratesToTheTrueAttitude) {
  SimulationOptions options =
      NoiseFree("still:1,rotate-x:3,rotate-y:3,rotate-z:3,figure-eight:10,mag-disturbance:4", 400.0);
  options.gyro_bias_rps = Vector3d(0.01, -0.02, 0.005);
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const Timeline t = Split(recording);
  ASSERT_EQ(t.gyro.size(), t.truth.size());

  // Starting from the true attitude leaves only the errors of the rates and of the integration to
  // be measured.
  Quaterniond q = t.truth.front().attitude;
  double worst = 0.0;
  for (size_t i = 1; i < t.gyro.size(); ++i) {
    const double dt = static_cast<double>(t.gyro[i].timestamp_ns - t.gyro[i - 1].timestamp_ns) * 1e-9;
    // The mean of two neighbouring rates stands for the whole step. Both carry the same bias, so
    // it is subtracted once.
    const Vector3d rate =
        0.5 * (Values(t.gyro[i - 1]) + Values(t.gyro[i])) - options.gyro_bias_rps;
    const double angle = rate.norm() * dt;
    // The rates are in the body frame, so each step multiplies on the right. A zero rate has no
    // axis to turn about and is skipped.
    if (angle > 0) q = q * Quaterniond(Eigen::AngleAxisd(angle, rate.normalized()));
    q.normalize();
    // The worst error over all rows is kept, so one that cancels out before the end still counts.
    worst = std::max(worst, q.angularDistance(t.truth[i].attitude));
  }
  EXPECT_LT(worst, 0.2 * kDeg);
}

TEST(MotionSimulatorTest, TumbleTurnsThroughEveryDirectionAndTheMagnetometerIsDistorted) {
  SimulationOptions options = NoiseFree("still:1,tumble:11,still:1", 200.0);
  options.mag_hard_iron_ut = Vector3d(20.0, -15.0, 30.0);
  options.mag_soft_iron << 1.03, 0.02, -0.01, 0.02, 0.97, 0.015, -0.01, 0.015, 1.01;
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const Timeline t = Split(recording);
  ASSERT_EQ(t.mag.size(), t.truth.size());
  const Vector3d field = 45.0 * Vector3d(0, std::cos(1.0), -std::sin(1.0));
  // Which signed body axes the field came within 60 degrees of.
  bool seen[3][2] = {};
  Quaterniond q = t.truth.front().attitude;
  double worst_integration = 0.0;
  for (size_t i = 0; i < t.truth.size(); ++i) {
    const Vector3d body = t.truth[i].attitude.conjugate() * field;
    // The order matters: the soft iron matrix acts on the field in the body, and the hard iron
    // offset is added afterwards, unscaled.
    const Vector3d expected = options.mag_soft_iron * body + options.mag_hard_iron_ut;
    ASSERT_LT((Values(t.mag[i]) - expected).norm(), 1e-4) << i;
    for (int axis = 0; axis < 3; ++axis) {
      // The cosine of 60 degrees is 0.5, so a component above 22.5 of the 45 uT puts the field
      // within 60 degrees of that axis. Index 0 is the positive direction, index 1 the negative.
      if (body[axis] > 0.5 * 45.0) seen[axis][0] = true;
      if (body[axis] < -0.5 * 45.0) seen[axis][1] = true;
    }
    // The first row has no earlier sample to integrate from, but its field has been checked above.
    if (i == 0) continue;
    const double dt = static_cast<double>(t.gyro[i].timestamp_ns - t.gyro[i - 1].timestamp_ns) * 1e-9;
    const Vector3d rate =
        0.5 * (Values(t.gyro[i - 1]) + Values(t.gyro[i])) - options.gyro_bias_rps;
    if (rate.norm() > 0) q = q * Quaterniond(Eigen::AngleAxisd(rate.norm() * dt, rate.normalized()));
    q.normalize();
    worst_integration = std::max(worst_integration, q.angularDistance(t.truth[i].attitude));
  }
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_TRUE(seen[axis][0] && seen[axis][1]) << axis;
  }
  EXPECT_LT(worst_integration, 0.5 * kDeg);
  // Whole turns: the tumble ends where it began.
  EXPECT_LT(t.truth.back().attitude.angularDistance(t.truth.front().attitude), 1e-6);
}

TEST(MotionSimulatorTest, AccelerometerIntegratesBackAroundTheFigureEight) {
  SimulationOptions options = NoiseFree("still:1,figure-eight:12,still:1", 400.0);
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const Timeline t = Split(recording);
  Vector3d v = Vector3d::Zero(), p = Vector3d::Zero(), previous = Vector3d::Zero();
  double farthest = 0.0, largest_force_change = 0.0;
  const double dt = 1.0 / 400.0;
  for (size_t i = 0; i < t.accel.size(); ++i) {
    // Specific force in the world minus gravity's reaction is acceleration.
    const Vector3d a = t.truth[i].attitude * Values(t.accel[i]) - Vector3d(0, 0, 9.81);
    // Rotation does not change the length of a vector, so a length other than 9.81 can only come
    // from linear acceleration.
    largest_force_change = std::max(largest_force_change, std::abs(Values(t.accel[i]).norm() - 9.81));
    if (i > 0) {
      // Trapezoid rule twice: velocity from two accelerations, then position from the old and new
      // velocity. v may be replaced only after p has used both.
      const Vector3d v_next = v + 0.5 * (previous + a) * dt;
      p += 0.5 * (v + v_next) * dt;
      v = v_next;
    }
    previous = a;
    farthest = std::max(farthest, p.norm());
  }
  EXPECT_GT(farthest, 1.0);               // it did travel
  EXPECT_GT(largest_force_change, 0.1);   // and the accelerometer felt it
  EXPECT_LT(v.norm(), 0.01);              // back at rest
  EXPECT_LT(p.norm(), 0.05);              // where it started
}

TEST(MotionSimulatorTest, TimeGapLeavesNoSamplesAndTurnsTheDevice) {
  SimulationOptions options = NoiseFree("still:1,gap:2,still:1", 100.0);
  // A quarter of the IMU rate: the 2 s with samples give 200 gyroscope and 50 magnetometer
  // samples.
  options.mag_rate_hz = 25.0;
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const Timeline t = Split(recording);
  ASSERT_EQ(t.gyro.size(), 200u);
  ASSERT_EQ(t.mag.size(), 50u);
  // Sample 99 is at 0.99 s and sample 100 at 3.00 s: the 2 s gap plus one ordinary 10 ms step.
  EXPECT_EQ(t.gyro[100].timestamp_ns - t.gyro[99].timestamp_ns, 2010000000);
  EXPECT_EQ(t.gyro[0].timestamp_ns, options.start_ns);
  // Recording order: by time, gyroscope then accelerometer then
  // magnetometer at equal times.
  const auto rank = [](const ThreeAxisSample& s) {
    return s.sensor_type == motion::common::kSensorTypeGyroscope       ? 0
           : s.sensor_type == motion::common::kSensorTypeAccelerometer ? 1
                                                                        : 2;
  };
  for (size_t i = 1; i < recording.samples.size(); ++i) {
    const ThreeAxisSample &a = recording.samples[i - 1], &b = recording.samples[i];
    // Strict in both parts, so two samples of the same sensor at the same time fail as well.
    ASSERT_TRUE(a.timestamp_ns < b.timestamp_ns ||
                (a.timestamp_ns == b.timestamp_ns && rank(a) < rank(b)))
        << i;
  }
  // The device is still on both sides of the gap, so the quarter turn between these two rows
  // belongs to the gap alone.
  const double turned = t.truth[99].attitude.angularDistance(t.truth[100].attitude);
  EXPECT_NEAR(turned, M_PI / 2.0, 0.02);
}

TEST(MotionSimulatorTest, UncalibratedModeAttachesTheGyroscopeBias) {
  SimulationOptions options = NoiseFree("still:1", 10.0);
  options.uncalibrated = true;
  // These values are exact in binary floating point, so the attached bias can be compared for
  // equality even if it is stored in single precision.
  options.gyro_bias_rps = Vector3d(0.5, -0.25, 0.125);
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  for (const ThreeAxisSample& s : recording.samples) {
    if (s.sensor_type == motion::common::kSensorTypeAccelerometer) {
      EXPECT_TRUE(s.calibrated);
      continue;
    }
    EXPECT_FALSE(s.calibrated);
    EXPECT_EQ(s.accuracy, -2);
    if (s.sensor_type == motion::common::kSensorTypeGyroscope) {
      EXPECT_EQ(Vector3d(s.bias[0], s.bias[1], s.bias[2]), options.gyro_bias_rps);
      // The bias is reported but not removed: at rest the reading itself still equals it.
      EXPECT_LT((Values(s) - options.gyro_bias_rps).norm(), 1e-6);
    }
  }
}

TEST(MotionSimulatorTest, ScriptsAndOptionsAreValidated) {
  std::vector<MotionSegment> script;
  std::string error;
  ASSERT_TRUE(ParseMotionScript("still:1.5,rotate-z:6,gap:0.25", &script, &error)) << error;
  ASSERT_EQ(script.size(), 3u);
  EXPECT_EQ(script[1].kind, MotionKind::kRotateZ);
  EXPECT_DOUBLE_EQ(script[2].duration_s, 0.25);
  for (const char* bad : {"", "still", "still:", "still:0", "still:-1", "still:nan", "spin:3",
                          "still:1,", "still:1,,rotate-x:1", "still:1x"}) {
    EXPECT_FALSE(ParseMotionScript(bad, &script, &error)) << bad;
  }
  // The name of each kind listed here must parse back to the same kind.
  for (MotionKind kind : {MotionKind::kStill, MotionKind::kRotateX, MotionKind::kRotateY,
                          MotionKind::kRotateZ, MotionKind::kFigureEight,
                          MotionKind::kMagneticDisturbance, MotionKind::kTimeGap,
                          MotionKind::kTumble}) {
    MotionKind parsed;
    ASSERT_TRUE(ParseMotionKind(MotionKindName(kind), &parsed));
    EXPECT_EQ(parsed, kind);
  }

  double total = 0.0;
  for (const MotionSegment& s : DefaultTour(90.0)) total += s.duration_s;
  EXPECT_NEAR(total, 90.0, 1e-9);

  const struct {
    const char* name;
    void (*change)(SimulationOptions*);
  } bad_options[] = {
      {"rate", [](SimulationOptions* o) { o->imu_rate_hz = 0; }},
      {"mag rate", [](SimulationOptions* o) { o->mag_rate_hz = -5; }},
      {"empty script", [](SimulationOptions* o) { o->script.clear(); }},
      {"noise", [](SimulationOptions* o) { o->gyro_noise_rps = -1; }},
      {"field", [](SimulationOptions* o) { o->field_norm_ut = 0; }},
      {"dip", [](SimulationOptions* o) { o->field_dip_rad = 2.0; }},
      {"bias", [](SimulationOptions* o) { o->gyro_bias_rps.x() = NAN; }},
      {"hard iron", [](SimulationOptions* o) { o->mag_hard_iron_ut.y() = INFINITY; }},
      {"soft iron", [](SimulationOptions* o) { o->mag_soft_iron(2, 1) = NAN; }},
      {"duration", [](SimulationOptions* o) { o->script[0].duration_s = INFINITY; }},
      // The last sample's time would overflow the clock.
      {"start near the end of the clock", [](SimulationOptions* o) { o->start_ns = INT64_MAX - 5; }},
      {"start a second short", [](SimulationOptions* o) { o->start_ns = INT64_MAX - 1'000'000'000; }},
      {"negative start", [](SimulationOptions* o) { o->start_ns = -1; }},
  };
  for (const auto& c : bad_options) {
    SimulationOptions o;
    // The options are valid before the change, so the refusal is due to that one change. The
    // script must be set first, because the duration case writes to script[0].
    o.script = {{MotionKind::kStill, 1.0}};
    c.change(&o);
    SimulatedRecording r;
    EXPECT_FALSE(Simulate(o, &r, &error)) << c.name;
    EXPECT_FALSE(error.empty());
  }
}

// The streaming form hands over what the recording form keeps, in order,
// and stops where its sink says so.
TEST(MotionSimulatorTest, StreamingGivesTheRecordingAndStopsOnRequest) {
  SimulationOptions options;
  std::string error;
  ASSERT_TRUE(ParseMotionScript("still:1,rotate-z:1", &options.script, &error));
  SimulatedRecording recording;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  std::vector<int64_t> times;
  size_t rows = 0;
  SimulationSink sink;
  sink.sample = [&](const motion::common::ThreeAxisSample& s) {
    times.push_back(s.timestamp_ns);
    return true;
  };
  // Counts the row and returns true in one expression, so the truth side never stops the run.
  sink.truth = [&](const TruthRow&) { return ++rows > 0; };
  ASSERT_TRUE(Simulate(options, sink, &error));
  ASSERT_EQ(times.size(), recording.samples.size());
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], recording.samples[i].timestamp_ns);
  EXPECT_EQ(rows, recording.truth.size());

  size_t taken = 0;
  // The tenth call returns false. Simulate must then report failure, and a count of exactly 10
  // shows that no further sample was handed over.
  sink.sample = [&](const motion::common::ThreeAxisSample&) { return ++taken < 10; };
  EXPECT_FALSE(Simulate(options, sink, &error));
  EXPECT_EQ(taken, 10u);
}

// The latest start time that still fits is accepted, and its last sample
// lies within the clock.
TEST(MotionSimulatorTest, StartTimeCloseToTheEndOfTheClock) {
  SimulationOptions options;
  options.script = {{MotionKind::kStill, 1.0}};
  // Leaves 3 s of clock for a script of 1 s; the validation test above expects a refusal when only
  // 1 s is left.
  options.start_ns = INT64_MAX - 3'000'000'000;
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  ASSERT_FALSE(recording.samples.empty());
  // A time that wrapped past the end of the clock would put the last sample before the first.
  EXPECT_GT(recording.samples.back().timestamp_ns, recording.samples.front().timestamp_ns);
}

}  // namespace
}  // namespace keelmark_tools
