/*
 * Generates synthetic gyroscope, accelerometer and magnetometer samples, with the true attitude,
 * from a script of motion segments. RelativeMotion gives the pose inside one segment; Trajectory
 * chains segments by storing the pose at each start, and finds rates and accelerations by
 * differencing StateAt, so a motion is defined by its pose formula alone. Simulate checks the
 * options, then merges the IMU and magnetometer clocks in time order and hands each sample to a
 * sink, which can stop the run by returning false. One seeded noise stream is drawn in loop order,
 * so an added or reordered draw alters the noise that follows.
 */
#include "tools/common/motion_simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "tools/common/flags.h"

namespace keelmark_tools {
namespace {

using Eigen::AngleAxisd;
using Eigen::Quaterniond;
using Eigen::Vector3d;

constexpr double kTwoPi = 2.0 * M_PI;
// Step of the numerical derivatives, in seconds.
constexpr double kRateStep = 1e-5;
// Must stay well above kRateStep: AccelerationWorld divides by the square of this step, so
// rounding in a position grows by 1e6 here but would grow by 1e10 at 1e-5 s.
constexpr double kAccelStep = 1e-3;

struct NamedKind {
  MotionKind kind;
  const char* name;
};
// Read in both directions, by ParseMotionKind and MotionKindName. A kind without a row here cannot
// be named in a script and prints as "?".
constexpr NamedKind kKindNames[] = {
    {MotionKind::kStill, "still"},
    {MotionKind::kRotateX, "rotate-x"},
    {MotionKind::kRotateY, "rotate-y"},
    {MotionKind::kRotateZ, "rotate-z"},
    {MotionKind::kFigureEight, "figure-eight"},
    {MotionKind::kMagneticDisturbance, "mag-disturbance"},
    {MotionKind::kTimeGap, "gap"},
    {MotionKind::kFastRotation, "fast-rotation"},
    {MotionKind::kFastCombined, "fast-combined"},
    {MotionKind::kTumble, "tumble"},
    {MotionKind::kTranslation, "translation"},
};

// Smooth step from 0 to 1 whose slope is zero at both ends, so that the
// angular rate and the velocity start and end at zero in every segment.
double SmoothStep(double u) { return u - std::sin(kTwoPi * u) / kTwoPi; }

Quaterniond Yaw(double angle) { return Quaterniond(AngleAxisd(angle, Vector3d::UnitZ())); }

// 0 at both ends of a segment of `duration` s, 1 from `ramp` s in, with
// zero slope at the ends of the ramps.
double Envelope(double t, double duration, double ramp) {
  // In a segment shorter than two ramps, the fades meet in the middle: 1.5 s with a 1 s ramp uses
  // 0.75 s each way and touches 1 at t = 0.75. Without this the envelope would turn back before
  // reaching 1, with a kink at the middle.
  ramp = std::min(ramp, 0.5 * duration);
  const double edge = std::min(t, duration - t);
  if (edge <= 0.0) return 0.0;
  if (edge >= ramp) return 1.0;
  return SmoothStep(edge / ramp);
}

// Hand-held swings: a rotation vector of incommensurate sinusoids about the
// three body axes (peak rates about 3 to 5 rad/s), faded in and out over 1 s,
// on top of whole turns about up (about one per 8 s, so that the heading
// keeps moving one way, as when walking around); with `translate`, a hand's
// back-and-forth of 10 to 15 cm at 0.9 to 1.4 Hz as well. Starts and ends at
// rest.
void FastMotion(double t, double duration, bool translate, Quaterniond* rotation,
                Vector3d* displacement) {
  const double w = Envelope(t, duration, 1.0);
  const Vector3d v = w * Vector3d(1.1 * std::sin(kTwoPi * 0.63 * t),
                                  0.9 * std::sin(kTwoPi * 0.81 * t + 1.0),
                                  1.3 * std::sin(kTwoPi * 0.52 * t + 2.0));
  // Whole turns bring the heading back to its start, and the swing fades to nothing, so the
  // segment ends in the attitude it began with. A 30 s segment makes round(3.75) = 4 turns; a very
  // short one still makes 1.
  const double turns = std::max(1.0, std::round(duration / 8.0));
  *rotation = Yaw(kTwoPi * turns * SmoothStep(t / duration));
  // A zero vector has no direction to normalize, so the swing is left out where the envelope or
  // the sinusoids vanish. Multiplying on the right applies the swing in the body frame, after the
  // turn about up.
  if (v.norm() > 0.0) *rotation = *rotation * Quaterniond(AngleAxisd(v.norm(), v.normalized()));
  if (translate) {
    *displacement = w * Vector3d(0.15 * std::sin(kTwoPi * 1.1 * t),
                                 0.12 * std::sin(kTwoPi * 1.4 * t + 0.5),
                                 0.10 * std::sin(kTwoPi * 0.9 * t + 1.0));
  }
}

// A hand moving the device fast back and forth by 8 to 20 cm at 0.7 to
// 1.2 Hz (peak linear accelerations of 2 to 9 m/s^2, mostly horizontal),
// while the attitude sways by a few degrees and the heading by about 15;
// faded in and out over 1 s, so it starts and ends at rest.
void Translation(double t, double duration, Quaterniond* rotation, Vector3d* displacement) {
  // Scales the displacement and all three angles alike, so both ends have zero displacement and
  // identity rotation, and the next segment starts from an unchanged pose.
  const double w = Envelope(t, duration, 1.0);
  *displacement = w * Vector3d(0.20 * std::sin(kTwoPi * 0.9 * t),
                               0.15 * std::sin(kTwoPi * 1.2 * t + 0.5),
                               0.08 * std::sin(kTwoPi * 0.7 * t + 1.0));
  *rotation = Yaw(w * 0.25 * std::sin(kTwoPi * 0.11 * t)) *
              Quaterniond(AngleAxisd(w * 0.06 * std::sin(kTwoPi * 0.23 * t), Vector3d::UnitX())) *
              Quaterniond(AngleAxisd(w * 0.05 * std::sin(kTwoPi * 0.17 * t + 1.0), Vector3d::UnitY()));
}

// Motion relative to the segment's start: body-frame rotation and world
// displacement at the fraction `u` of the segment.
void RelativeMotion(const MotionSegment& segment, double u, Quaterniond* rotation,
                    Vector3d* displacement) {
  // The slope of `s` is 1 - cos(2 pi u), which peaks at 2 halfway. One turn in 6 s therefore
  // averages 1.05 rad/s but peaks at 2.09 rad/s.
  const double s = SmoothStep(u);
  *rotation = Quaterniond::Identity();
  // The callers pass uninitialized objects, and several cases, as well as FastMotion without
  // `translate`, never write the displacement. They rely on these defaults.
  displacement->setZero();
  switch (segment.kind) {
    case MotionKind::kStill:
      break;
    case MotionKind::kRotateX:
      *rotation = Quaterniond(AngleAxisd(kTwoPi * s, Vector3d::UnitX()));
      break;
    case MotionKind::kRotateY:
      *rotation = Quaterniond(AngleAxisd(kTwoPi * s, Vector3d::UnitY()));
      break;
    case MotionKind::kRotateZ:
      *rotation = Yaw(kTwoPi * s);
      break;
    case MotionKind::kFigureEight: {
      // Whole loops make the sines zero at the end, so the path closes: 16 s gives round(1.6) = 2
      // loops. The sideways term runs at twice the phase, which crosses the path over itself in
      // the middle.
      const double loops = std::max(1.0, std::round(segment.duration_s / 10.0));
      const double phase = kTwoPi * loops * s;
      const double radius = 2.0;
      *displacement = Vector3d(radius * std::sin(phase), 0.5 * radius * std::sin(2.0 * phase),
                               0.2 * std::sin(phase));
      *rotation = Yaw(M_PI / 3.0 * std::sin(phase)) *
                  Quaterniond(AngleAxisd(M_PI / 12.0 * std::sin(2.0 * phase), Vector3d::UnitY())) *
                  Quaterniond(AngleAxisd(M_PI / 18.0 * std::sin(phase), Vector3d::UnitX()));
      break;
    }
    case MotionKind::kMagneticDisturbance:
      *rotation = Yaw(M_PI / 4.0 * std::sin(kTwoPi * s));
      break;
    // The quarter turn is not undone. Simulate emits nothing during this segment, so the first
    // sample after it finds the heading 90 degrees from where it was.
    case MotionKind::kTimeGap:
      *rotation = Yaw(M_PI / 2.0 * s);
      break;
    case MotionKind::kFastRotation:
    case MotionKind::kFastCombined:
      // These motions take seconds rather than `s`, because their sinusoids have fixed frequencies
      // and they fade themselves in and out with Envelope.
      FastMotion(u * segment.duration_s, segment.duration_s,
                 segment.kind == MotionKind::kFastCombined, rotation, displacement);
      break;
    case MotionKind::kTumble: {
      // About one turn about up every 4 s and about the body x axis every
      // 5.5 s, whole turns only, so the segment ends as it began.
      const double yaw_turns = std::max(1.0, std::round(segment.duration_s / 4.0));
      const double roll_turns = std::max(1.0, std::round(segment.duration_s / 5.5));
      *rotation = Yaw(kTwoPi * yaw_turns * s) *
                  Quaterniond(AngleAxisd(kTwoPi * roll_turns * s, Vector3d::UnitX()));
      break;
    }
    case MotionKind::kTranslation:
      Translation(u * segment.duration_s, segment.duration_s, rotation, displacement);
      break;
  }
}

// Gaussian noise from a fixed generator, independent of the standard
// library's distribution algorithms.
class Noise {
 public:
  explicit Noise(uint64_t seed) : engine_(seed) {}
  // Box-Muller: two uniform numbers give two independent normal ones, and the second is kept for
  // the next call. The engine therefore advances by two on every other call.
  double Gaussian() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // The shift leaves 53 bits, which a double holds exactly. Adding 1 keeps u1 above zero, where
    // the logarithm would be infinite; the smallest u1, 2^-53, limits the result to about 8.6 in
    // size.
    const double u1 = (static_cast<double>(engine_() >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    const double u2 = static_cast<double>(engine_() >> 11) * 0x1.0p-53;          // [0, 1)
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(kTwoPi * u2);
    has_spare_ = true;
    return r * std::cos(kTwoPi * u2);
  }
  Vector3d Gaussian3(double sigma) {
    // Separate declarations fix the order of the draws. Calls written as constructor arguments may
    // be evaluated in any order, which would let the axes swap between compilers. The draws happen
    // even for a zero sigma, so switching one noise off leaves the others unchanged.
    const double x = Gaussian(), y = Gaussian(), z = Gaussian();
    return sigma * Vector3d(x, y, z);
  }

 private:
  std::mt19937_64 engine_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

motion::common::ThreeAxisSample MakeSample(motion::common::SensorType type, int64_t t_ns,
                                           const Vector3d& values, const Vector3d& bias,
                                           bool calibrated) {
  motion::common::ThreeAxisSample s;
  s.sensor_type = type;
  s.calibrated = calibrated;
  s.timestamp_ns = t_ns;
  for (int i = 0; i < 3; ++i) {
    s.values[i] = static_cast<float>(values[i]);
    s.bias[i] = static_cast<float>(bias[i]);
  }
  s.accuracy = calibrated ? 3 : -2;
  return s;
}

bool IsFiniteNonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

bool Validate(const SimulationOptions& o, std::string* error) {
  const auto fail = [error](const std::string& text) {
    *error = text;
    return false;
  };
  // Written as the negation of the valid range so that NaN, which fails every ordered comparison,
  // is refused too. The other negated tests here work the same way.
  if (!(o.imu_rate_hz > 0.0 && o.imu_rate_hz <= 10000.0)) {
    return fail("the IMU rate must lie in (0, 10000] Hz");
  }
  if (!(o.mag_rate_hz > 0.0 && o.mag_rate_hz <= 10000.0)) {
    return fail("the magnetometer rate must lie in (0, 10000] Hz");
  }
  if (o.script.empty()) return fail("the motion script is empty");
  double total = 0.0;
  for (const MotionSegment& segment : o.script) {
    if (!(std::isfinite(segment.duration_s) && segment.duration_s > 0.0)) {
      return fail("every motion needs a positive duration");
    }
    total += segment.duration_s;
  }
  if (!(total <= 86400.0)) return fail("the script lasts more than a day");
  // Sample times are start + k / rate; the last must still fit the clock
  // (a second of margin for the rounding of the rates).
  if (o.start_ns < 0) return fail("the start time must not be negative");
  // Compared in floating point, since adding the script's length to the start as integers could
  // itself overflow. A 60 s script needs a start at least 61e9 ns below the limit.
  if (static_cast<double>(o.start_ns) > static_cast<double>(INT64_MAX) - (total + 1.0) * 1e9) {
    return fail("the start time " + std::to_string(o.start_ns) + " ns leaves no room for " +
                std::to_string(total) + " s of samples before the 64-bit clock overflows");
  }
  if (!(o.gravity_mps2 > 0.0 && std::isfinite(o.gravity_mps2))) {
    return fail("gravity must be positive");
  }
  if (!(o.field_norm_ut > 0.0 && std::isfinite(o.field_norm_ut))) {
    return fail("the field norm must be positive");
  }
  if (!(std::abs(o.field_dip_rad) <= M_PI / 2.0)) return fail("the dip must lie in [-pi/2, pi/2]");
  if (!IsFiniteNonNegative(o.accel_noise_mps2) || !IsFiniteNonNegative(o.gyro_noise_rps) ||
      !IsFiniteNonNegative(o.mag_noise_ut)) {
    return fail("noise levels must be finite and not negative");
  }
  if (!o.gyro_bias_rps.allFinite() || !o.disturbance_ut.allFinite()) {
    return fail("bias and disturbance must be finite");
  }
  if (!o.mag_hard_iron_ut.allFinite() || !o.mag_soft_iron.allFinite() ||
      !o.magnet_ut.allFinite()) {
    return fail("the magnetometer hard-iron offset and soft-iron matrix must be finite");
  }
  return true;
}

}  // namespace

Trajectory::Trajectory(std::vector<MotionSegment> script) {
  for (const MotionSegment& segment : script) {
    // StateAt divides by the duration, so segments without a positive one are dropped, NaN
    // included. The still segment added below to an empty list ensures that IndexAt has something
    // to point at.
    if (segment.duration_s > 0.0) segments_.push_back(segment);
  }
  if (segments_.empty()) segments_.push_back({MotionKind::kStill, 1.0});
  BodyState state;
  for (const MotionSegment& segment : segments_) {
    starts_.push_back(duration_s_);
    start_states_.push_back(state);
    Quaterniond rotation;
    Vector3d displacement;
    RelativeMotion(segment, 1.0, &rotation, &displacement);
    // The rotation is relative to the body and so multiplies on the right, while the displacement
    // is in world axes and is added without being turned. Normalizing stops rounding errors from
    // building up along a long script.
    state.attitude = (state.attitude * rotation).normalized();
    state.position += displacement;
    duration_s_ += segment.duration_s;
  }
}

size_t Trajectory::IndexAt(double t) const {
  // Finds the first start after `t` and steps back one, so a boundary belongs to the later
  // segment. With starts 0, 5 and 11, t = 4.9 gives 0 and t = 5 gives 1. A time before the first
  // start gives 0, and one past the end gives the last segment.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), t);
  return it == starts_.begin() ? 0 : static_cast<size_t>(it - starts_.begin()) - 1;
}

const MotionSegment& Trajectory::SegmentAt(double t) const { return segments_[IndexAt(t)]; }

BodyState Trajectory::StateAt(double t) const {
  const size_t k = IndexAt(t);
  // Clamping holds the first pose before the script and the last one after it. The difference
  // formulas and a delayed truth do ask for such times.
  const double u = std::clamp((t - starts_[k]) / segments_[k].duration_s, 0.0, 1.0);
  Quaterniond rotation;
  Vector3d displacement;
  RelativeMotion(segments_[k], u, &rotation, &displacement);
  BodyState state;
  state.attitude = (start_states_[k].attitude * rotation).normalized();
  state.position = start_states_[k].position + displacement;
  return state;
}

// Central difference: the rotation from t - h to t + h, seen from the body, divided by 2h. When
// nothing turns the angle is zero, so the result is zero whatever the axis.
Eigen::Vector3d Trajectory::AngularRateBody(double t) const {
  const Quaterniond before = StateAt(t - kRateStep).attitude;
  Quaterniond delta = before.conjugate() * StateAt(t + kRateStep).attitude;
  // A quaternion and its negative are the same rotation; the one with w >= 0 describes the short
  // way round, with an angle of at most pi.
  if (delta.w() < 0.0) delta.coeffs() = -delta.coeffs();
  const AngleAxisd rotation(delta);
  return rotation.axis() * (rotation.angle() / (2.0 * kRateStep));
}

Eigen::Vector3d Trajectory::AngularAccelerationBody(double t) const {
  return (AngularRateBody(t + kAccelStep) - AngularRateBody(t - kAccelStep)) / (2.0 * kAccelStep);
}

Eigen::Vector3d Trajectory::AccelerationWorld(double t) const {
  const Vector3d before = StateAt(t - kAccelStep).position;
  const Vector3d here = StateAt(t).position;
  const Vector3d after = StateAt(t + kAccelStep).position;
  // Second difference of the position, without gravity; Simulate adds that before turning the sum
  // into the body frame.
  return (after - 2.0 * here + before) / (kAccelStep * kAccelStep);
}

double Trajectory::DisturbanceLevel(double t) const {
  const size_t k = IndexAt(t);
  if (segments_[k].kind != MotionKind::kMagneticDisturbance) return 0.0;
  const double u = std::clamp((t - starts_[k]) / segments_[k].duration_s, 0.0, 1.0);
  // The squared sine starts and ends at zero with zero slope, so the field does not jump at the
  // segment's edges. In an 8 s segment the level is 0.5 after 2 s and 1 after 4 s.
  const double bump = std::sin(M_PI * u);
  return bump * bump;
}

// Weights the random hand acceleration. It falls to zero at both ends of a moving segment, so the
// extra acceleration does not jump where a still one follows.
double Trajectory::MotionLevel(double t) const {
  const size_t k = IndexAt(t);
  const MotionKind kind = segments_[k].kind;
  if (kind == MotionKind::kStill || kind == MotionKind::kTimeGap) return 0.0;
  return Envelope(t - starts_[k], segments_[k].duration_s, 0.5);
}

bool Simulate(const SimulationOptions& options, SimulatedRecording* recording,
              std::string* error) {
  *recording = SimulatedRecording();
  // Collects everything in memory through the streaming overload. The recording was emptied first,
  // so it stays empty when the options are refused.
  SimulationSink sink;
  sink.sample = [recording](const motion::common::ThreeAxisSample& s) {
    recording->samples.push_back(s);
    return true;
  };
  sink.truth = [recording](const TruthRow& row) {
    recording->truth.push_back(row);
    return true;
  };
  return Simulate(options, sink, error);
}

// False has two meanings: refused options leave a message in `error`, while a sink that stops the
// run leaves `error` untouched.
bool Simulate(const SimulationOptions& options, const SimulationSink& sink, std::string* error) {
  if (!Validate(options, error) || !ValidateRealism(options.realism, error)) return false;
  const RealismOptions& realism = options.realism;
  const Eigen::Matrix3d gyro_errors = GyroErrorMatrix(realism);
  // Takes the seed and not the noise stream, so changing the hand's acceleration does not shift
  // the sensor noise.
  const HandAcceleration hand(options.seed, realism.hand_accel_mps2);
  const bool lever = !realism.lever_arm_m.isZero();
  const Trajectory trajectory(options.script);
  Noise noise(options.seed);
  // Points up because an accelerometer at rest reads the support force, not the pull: a level,
  // still device reads +g on z.
  const Vector3d gravity(0.0, 0.0, options.gravity_mps2);
  // The world field, tilted to a larger dip as a disturbance episode peaks.
  const auto field_at = [&](double t) {
    const double dip =
        options.field_dip_rad + trajectory.DisturbanceLevel(t) * realism.disturbance_dip_rad;
    // A positive dip points the field down: 50 uT at 60 degrees gives (0, 25, -43.3). The explicit
    // Vector3d evaluates the product here; the lambda would otherwise return an Eigen expression
    // that refers to temporaries already gone.
    return Vector3d(options.field_norm_ut * Vector3d(0.0, std::cos(dip), -std::sin(dip)));
  };
  const bool calibrated = !options.uncalibrated;
  // The bias is added to the gyroscope values in both modes. The mode decides whether the sample
  // also reports it, so that a reader could subtract it.
  const Vector3d reported_gyro_bias = calibrated ? Vector3d::Zero() : options.gyro_bias_rps;
  const auto in_gap = [&trajectory](double t) {
    return trajectory.SegmentAt(t).kind == MotionKind::kTimeGap;
  };
  const auto time_ns = [&options](int64_t index, double rate) {
    // Computed from the index instead of adding up periods, so rounding does not accumulate: at
    // 300 Hz the times are 3333333, 6666667 and 10000000 ns.
    return options.start_ns + std::llround(static_cast<double>(index) * 1e9 / rate);
  };

  const double duration = trajectory.duration_s();
  // Counts the samples from 0 up to but not including the end: 10 s at 100 Hz gives 1000, the last
  // at 9.99 s.
  const int64_t imu_count = static_cast<int64_t>(std::ceil(duration * options.imu_rate_hz));
  const int64_t mag_count = static_cast<int64_t>(std::ceil(duration * options.mag_rate_hz));
  int64_t i = 0, j = 0;
  while (i < imu_count || j < mag_count) {
    // A finished stream gets the largest time, so the other one wins the comparison until it ends
    // too. On a tie the IMU goes first, which puts gyroscope and accelerometer ahead of the
    // magnetometer.
    const int64_t imu_ns = i < imu_count ? time_ns(i, options.imu_rate_hz) : INT64_MAX;
    const int64_t mag_ns = j < mag_count ? time_ns(j, options.mag_rate_hz) : INT64_MAX;
    if (imu_ns <= mag_ns) {
      // The index advances before the gap test, so a skipped sample still uses up its slot;
      // otherwise the loop would never leave a gap. Skipped samples draw no noise.
      const double t = static_cast<double>(i++) / options.imu_rate_hz;
      if (in_gap(t)) continue;
      const BodyState state = trajectory.StateAt(t);
      const Eigen::Matrix3d world_to_body = state.attitude.conjugate().toRotationMatrix();
      const Vector3d true_rate = trajectory.AngularRateBody(t);
      const Vector3d rate = gyro_errors * true_rate + options.gyro_bias_rps +
                            noise.Gaussian3(options.gyro_noise_rps);
      Vector3d accel = world_to_body * (trajectory.AccelerationWorld(t) +
                                        trajectory.MotionLevel(t) * hand.At(t) + gravity);
      if (lever) {
        // Uses the true rate, because the gyroscope's scale errors, bias and noise do not act on
        // the real motion of the sensor.
        accel += LeverArmAcceleration(true_rate, trajectory.AngularAccelerationBody(t),
                                      realism.lever_arm_m);
      }
      accel += noise.Gaussian3(options.accel_noise_mps2);
      if (!sink.sample(MakeSample(motion::common::kSensorTypeGyroscope, imu_ns, rate,
                                  reported_gyro_bias, calibrated)) ||
          !sink.sample(MakeSample(motion::common::kSensorTypeAccelerometer, imu_ns, accel,
                                  Vector3d::Zero(), true))) {
        return false;
      }
      TruthRow row;
      row.timestamp_ns = imu_ns;
      // With a delay of 0.1 s, the row at 2.0 s holds the attitude of 1.9 s. Near the start the
      // shifted time is negative and StateAt returns the first pose.
      const Quaterniond truth = realism.truth_delay_s == 0.0
                                    ? state.attitude
                                    : trajectory.StateAt(t - realism.truth_delay_s).attitude;
      // Picks the sign with w >= 0, so components can flip sign between neighbouring rows even
      // though the rotation is continuous.
      row.attitude = truth.w() < 0.0 ? Quaterniond(-truth.coeffs()) : truth;
      row.valid = true;
      row.moving = trajectory.SegmentAt(t).kind != MotionKind::kStill;
      // The truth callback may be left empty, but the sample callback is called without a test and
      // must be set.
      if (sink.truth && !sink.truth(row)) return false;
    } else {
      const double t = static_cast<double>(j++) / options.mag_rate_hz;
      if (in_gap(t)) continue;
      const BodyState state = trajectory.StateAt(t);
      // Soft iron acts on the world field turned into the body frame. Hard iron, the disturbance
      // and the magnet are added afterwards in body axes, so they do not turn with the attitude.
      // The magnet's interval includes its start and excludes its end.
      const Vector3d mag = options.mag_soft_iron * (state.attitude.conjugate() * field_at(t)) +
                           options.mag_hard_iron_ut +
                           trajectory.DisturbanceLevel(t) * options.disturbance_ut +
                           (t >= options.magnet_from_s && t < options.magnet_to_s
                                ? options.magnet_ut
                                : Vector3d::Zero()) +
                           noise.Gaussian3(options.mag_noise_ut);
      if (!sink.sample(MakeSample(motion::common::kSensorTypeMagnetometer, mag_ns, mag,
                                  Vector3d::Zero(), calibrated))) {
        return false;
      }
    }
  }
  return true;
}

std::vector<MotionSegment> DefaultTour(double duration_s) {
  const std::vector<MotionSegment> tour = {
      {MotionKind::kStill, 5.0},       {MotionKind::kRotateX, 6.0},
      {MotionKind::kRotateY, 6.0},     {MotionKind::kRotateZ, 6.0},
      {MotionKind::kStill, 3.0},       {MotionKind::kFigureEight, 16.0},
      {MotionKind::kStill, 3.0},       {MotionKind::kMagneticDisturbance, 8.0},
      {MotionKind::kTimeGap, 2.0},     {MotionKind::kStill, 5.0},
  };
  double total = 0.0;
  for (const MotionSegment& segment : tour) total += segment.duration_s;
  std::vector<MotionSegment> scaled = tour;
  // The listed durations add up to 60 s, so they are exact for a 60 s tour; 30 s halves each one,
  // pauses and gap included.
  for (MotionSegment& segment : scaled) segment.duration_s *= duration_s / total;
  return scaled;
}

bool ParseMotionKind(const std::string& name, MotionKind* kind) {
  for (const NamedKind& entry : kKindNames) {
    if (name == entry.name) {
      *kind = entry.kind;
      return true;
    }
  }
  return false;
}

const char* MotionKindName(MotionKind kind) {
  for (const NamedKind& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "?";
}

bool ParseMotionScript(const std::string& text, std::vector<MotionSegment>* script,
                       std::string* error) {
  script->clear();
  size_t start = 0;
  // `<=` lets an empty item at the very end be seen, so "still:5," and an empty text are errors
  // and not silently accepted.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t colon = item.find(':');
    MotionSegment segment;
    // The colon test comes first, as the later substr calls depend on it. ParseDouble must use up
    // the rest of the item, so "still:5:6" is refused. On failure `script` keeps the items read
    // before the bad one.
    if (colon == std::string::npos || !ParseMotionKind(item.substr(0, colon), &segment.kind) ||
        !ParseDouble(item.substr(colon + 1), &segment.duration_s) || segment.duration_s <= 0.0) {
      *error = "bad motion '" + item + "': expected NAME:SECONDS with a positive duration and "
               "NAME one of still, rotate-x, rotate-y, rotate-z, figure-eight, "
               "mag-disturbance, gap, fast-rotation, fast-combined, tumble";
      return false;
    }
    script->push_back(segment);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace keelmark_tools
