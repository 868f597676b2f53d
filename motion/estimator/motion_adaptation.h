// Helpers that let the inertial navigation filter adapt to real motion:
// accelerometer trust that falls with motion, a magnetic disturbance test
// against the reference field, a timer for continuous outlier refusals and
// a rest detector for learning the gyroscope bias and a low-pass of the
// accelerometer direction that shows a tilt error.
#ifndef MOTION_ESTIMATOR_MOTION_ADAPTATION_H_
#define MOTION_ESTIMATOR_MOTION_ADAPTATION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "motion/common/all_finite.h"
#include "motion/common/rotation_vector.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

// Standard deviation (m/s^2) of one accelerometer sample: `base_stddev`
// grown by the deviation of `norm` from `gravity` and by `rotation_rate`
// (rad/s), as the trust parameters say. The parts add linearly.
float MotionAwareAccelStddev(const proto::AccelerometerTrustParameters& trust, float base_stddev,
                             float norm, float gravity, float rotation_rate);

// Standard deviation (uT) added in quadrature to a magnetometer sample's
// at `rotation_rate` (rad/s), as the trust parameters say; 0 when off.
float MotionAwareMagExtraStddev(const proto::MagnetometerTrustParameters& trust,
                                float rotation_rate);

// The mean NIS of one input's accepted updates, low-passed over time, and
// the factor by which it grows that input's measurement variance.
class InnovationNoiseScale {
 public:
  static bool Enabled(const proto::InnovationNoiseScalingParameters& p) {
    return p.time_constant_s > 0.f && p.max_scale > 1.f;
  }
  // An accepted update's NIS at `t_ns`; a value that is not finite is
  // left out.
  void Add(const proto::InnovationNoiseScalingParameters& p, float nis, int64_t t_ns);
  // At least 1; 1 while off.
  float Factor(const proto::InnovationNoiseScalingParameters& p) const;
  float mean_nis() const { return static_cast<float>(mean_nis_); }

 private:
  static constexpr double kDegreesOfFreedom = 3.0;
  double mean_nis_ = kDegreesOfFreedom;
  int64_t last_ns_ = -1;
};

// Vectors shorter than this are too short to tell a direction.
constexpr float kMinDirectionNorm = 1e-3f;

// Dip of `field` (sensor frame) below the plane normal to `up` (sensor
// frame), in radians, positive when the field points downwards. False when
// either vector is too short.
bool FieldDip(const Eigen::Vector3f& field, const Eigen::Vector3f& up, float* dip_rad);

// True when the sample `field` disagrees with the reference field (its norm
// and dip) beyond the limits; a limit that is not positive is not tested.
// `up` is the estimated vertical in the sensor frame.
bool IsMagneticallyDisturbed(const proto::MagneticDisturbanceParameters& limits,
                             const Eigen::Vector3f& field, const Eigen::Vector3f& up,
                             float reference_norm_ut, float reference_dip_rad);

// The world's up (+z) in the sensor frame of the attitude (x, y, z, w):
// what q.conjugate() * Eigen::Vector3d::UnitZ() gives, to the bit, with the
// products by the zeros and ones of +z left out (a non-finite attitude
// takes Eigen's way).
inline Eigen::Vector3d VerticalInSensorFrame(double x, double y, double z, double w) {
  if (!std::isfinite((x + y) + (z + w))) {
    return Eigen::Quaterniond(w, x, y, z).conjugate() * Eigen::Vector3d::UnitZ();
  }
  // Eigen's q * v is v + w uv + q.vec() x uv, uv = 2 q.vec() x v; here
  // q.vec() = -(x, y, z) and v = +z.
  const double uv0 = -y + -y, uv1 = x + x;
  return Eigen::Vector3d(w * uv0 + z * uv1, w * uv1 + -z * uv0, 1.0 + (-x * uv1 - -y * uv0));
}

// A world-fixed vector `v`, seen in the sensor frame, carried over the
// sensor's turn `turn` (a rotation vector in the sensor frame, of angle t):
// `v` turned back by it, v - s (turn x v) + k turn x (turn x v) with
// s = sin(t) / t and k = (1 - cos t) / t^2. In float, as the samples are,
// for the small turns of a sensor delay, t up to kMaxCarryTurnRad: there the
// series of s and k to t^4 leave out less than t^7 / 7! of |v| (1.2e-8),
// below the rounding of a float. False, with `carried` untouched, for a
// larger turn or one that is not finite.
constexpr float kMaxCarryTurnRad = 0.25f;
inline bool CarryOverSmallTurn(const Eigen::Vector3f& turn, const Eigen::Vector3f& v,
                               Eigen::Vector3f* carried) {
  const float t2 = turn.squaredNorm();
  if (!(t2 <= kMaxCarryTurnRad * kMaxCarryTurnRad)) return false;
  const float s = 1.f + t2 * (-1.f / 6 + t2 * (1.f / 120));
  const float k = 0.5f + t2 * (-1.f / 24 + t2 * (1.f / 720));
  // Four lanes, the last zero, as the vector units take them.
  const Eigen::Vector4f t4(turn.x(), turn.y(), turn.z(), 0.f), v4(v.x(), v.y(), v.z(), 0.f);
  const Eigen::Vector4f a = t4.cross3(v4);
  *carried = (v4 - s * a + k * t4.cross3(a)).head<3>();
  return true;
}

// IsMagneticallyDisturbed against a reference field given in the world
// frame (up along +z), with the same verdicts, but cheaper per sample: the
// reference's dip, and the range of the cosine between a sample and up
// that the dip limit allows, are kept until the field or the limit
// changes, so that the dip of a sample is only taken (an arc cosine) when
// its cosine lies too close to an end of that range to tell. The cosine
// itself is not formed either: the dot product of the sample and up is
// compared with the ends scaled by their lengths.
class MagneticDisturbanceTest {
 public:
  // Keeps `field_world` as the reference, unless it is the one kept.
  void Refresh(const Eigen::Vector3d& field_world) {
    if (field_world.x() == field_world_.x() && field_world.y() == field_world_.y() &&
        field_world.z() == field_world_.z()) {
      return;
    }
    SetReference(field_world);
  }
  // Dip of the kept reference below the horizontal (FieldDip with up =
  // +z); false when the field is too short.
  bool reference_dip(float* dip_rad) const {
    *dip_rad = reference_dip_rad_;
    return reference_valid_;
  }
  // Refresh, then reference_dip.
  bool ReferenceDip(const Eigen::Vector3d& field_world, float* dip_rad) {
    Refresh(field_world);
    return reference_dip(dip_rad);
  }
  // The verdict on `field` of length `field_norm` (field.norm()), with the
  // estimated vertical `up`, against the kept reference; false when that is
  // too short, whatever the sample.
  bool DisturbedAgainstKept(const proto::MagneticDisturbanceParameters& limits,
                            const Eigen::Vector3f& field, float field_norm,
                            const Eigen::Vector3f& up, float reference_norm_ut);
  // Refresh, then DisturbedAgainstKept.
  bool Disturbed(const proto::MagneticDisturbanceParameters& limits, const Eigen::Vector3f& field,
                 const Eigen::Vector3f& up, const Eigen::Vector3d& field_world,
                 float reference_norm_ut) {
    Refresh(field_world);
    return DisturbedAgainstKept(limits, field, field.norm(), up, reference_norm_ut);
  }

 private:
  void SetReference(const Eigen::Vector3d& field_world);
  void SetBounds(float max_dip_deviation_rad);
  // The dip verdict taken from the cosine, and near the ends of its range
  // from the dip itself.
  bool DipDisturbed(const Eigen::Vector3f& field, float field_norm, const Eigen::Vector3f& up,
                    float max_dip_deviation_rad) const;

  // NaN until the first call, so that it compares unequal to any field.
  Eigen::Vector3d field_world_ = Eigen::Vector3d::Constant(std::nan(""));
  float max_dip_deviation_rad_ = 0.f;
  bool bounds_stale_ = true;
  bool reference_valid_ = false;
  float reference_dip_rad_ = 0.f;
  // Cosines (a sample's with up) inside (pass_low_, pass_high_) keep the
  // dip within the limit; those outside [fail_low_, fail_high_] do not.
  float pass_low_ = 1.f, pass_high_ = -1.f, fail_low_ = -2.f, fail_high_ = 2.f;
};

// Measures how long an outlier test has refused without a break.
class RefusalTimer {
 public:
  // Feeds the verdict of one update at `timestamp_ns`; returns the time of
  // continuous refusal so far (0 when the update was accepted).
  double Update(bool accepted, int64_t timestamp_ns);
  void Reset() { refusing_since_ns_ = -1; }
  bool refusing() const { return refusing_since_ns_ >= 0; }

 private:
  int64_t refusing_since_ns_ = -1;
};

// Tells a field that behaves like the Earth's, over windows of the device's
// turning, from one disturbed or carried with the device (see the gate
// parameters of OutlierRecoveryParameters). Off while the window is not
// positive; allocates nothing.
//
// The verdict of a window is wanted seldom (when a lock-out has lasted), so
// a sample is only copied into a buffer, and so is a gyroscope step's turn;
// a window's figures, and its turn, are worked out when open() or
// last_window() first asks after it ended, and a window that ends unasked
// for is dropped. The sums and the products of the turns take the samples
// in their order whenever that happens, so the figures are those of taking
// each sample as it came.
class EarthFieldGate {
 public:
  // What the last window that ended showed.
  struct Window {
    float norm_deviation_ut = 0.f;  // of the mean norm from the reference
    float dip_deviation_rad = 0.f;  // of the mean dip from the reference
    float norm_stddev_ut = 0.f;
    float dip_stddev_rad = 0.f;
    float turn_rad = 0.f;  // the largest turn from the window's start
    // The samples the figures stand on; with fewer than two the window
    // showed nothing (all figures 0) and closed the gate.
    int samples = 0;
  };

  explicit EarthFieldGate(const proto::OutlierRecoveryParameters& parameters);
  EarthFieldGate(const EarthFieldGate&) = delete;
  EarthFieldGate& operator=(const EarthFieldGate&) = delete;

  bool enabled() const { return parameters_.gate_window_s > 0.f; }
  // Feeds a bias-corrected gyroscope sample (rad/s) at `timestamp_ns`. A
  // first sample, one not later than the last, or one after a gap longer
  // than the window closes the gate and starts a new window: the turn in
  // between is unknown.
  void Rotate(const Eigen::Vector3f& rate_rps, int64_t timestamp_ns);
  // Feeds a magnetometer sample `field` with the vertical `up`, both in the
  // sensor frame, against the reference norm and dip. Returns true when the
  // sample ended a window (see last_window()).
  bool AddField(const Eigen::Vector3f& field, const Eigen::Vector3f& up, float reference_norm_ut,
                float reference_dip_rad, int64_t timestamp_ns) {
    return AddField(field, field.norm(), up, reference_norm_ut, reference_dip_rad, timestamp_ns);
  }
  // As above, with the sample's length `field_norm` (field.norm()) at hand.
  bool AddField(const Eigen::Vector3f& field, float field_norm, const Eigen::Vector3f& up,
                float reference_norm_ut, float reference_dip_rad, int64_t timestamp_ns);
  // True while the last window that ended passed.
  bool open() {
    Settle();
    return open_;
  }
  const Window& last_window() {
    Settle();
    return last_window_;
  }
  void Reset();

 private:
  // A window holds up to this many samples unsummed (two seconds at 500 Hz),
  // and as many gyroscope turns untaken; beyond, the buffered ones are
  // summed, or taken, to make room.
  static constexpr int kBufferCapacity = 1024;

  struct FieldSample {
    Eigen::Vector3f field;
    float norm;
    Eigen::Vector3f up;
  };
  // Sums over a window's samples, relative to the reference (for
  // precision): norm and dip deviations and their squares.
  struct Sums {
    double norm = 0.0, norm2 = 0.0, dip = 0.0, dip2 = 0.0;
    int samples = 0;
  };
  // A window's samples: those summed, and those waiting in its half of
  // buffer_ (from `first` to `next`) against the reference they came with;
  // and its gyroscope turns: those taken, and those waiting in its half of
  // turns_ (from `first` to `next_turn`).
  struct WindowSamples {
    Sums sums;
    int first = 0, next = 0;
    float reference_norm_ut = 0.f;
    float reference_dip_rad = 0.f;
    int next_turn = 0;
    // Rotation of the sensor frame from the window's start over the turns
    // taken, and the smallest |w| it had: the largest turn is 2 acos of it.
    Eigen::Quaternionf turned = Eigen::Quaternionf::Identity();
    float min_turned_w = 1.f;
  };

  void StartWindow(int64_t timestamp_ns);
  // Sums the buffered samples of `w`, in their order.
  void Sum(WindowSamples* w) const;
  // Takes the buffered turns of `w` into its rotation, in their order.
  void TakeTurns(WindowSamples* w) const;
  // Sums what waits in the window under way, for a full buffer or a new
  // reference.
  void MakeRoom(float reference_norm_ut, float reference_dip_rad);
  // Ends the window under way with the sample at `timestamp_ns`, unless
  // no window ever ends; returns whether it did.
  bool EndWindow(int64_t timestamp_ns);
  // Works out the figures, and the verdict, of the window that ended, if
  // not yet done.
  void Settle() {
    if (pending_) SettlePending();
  }
  void SettlePending();

  proto::OutlierRecoveryParameters parameters_;
  // The shortest time from a window's start (ns) that ends it: the least
  // d with d * 1e-9 (in double) not below gate_window_s; none when
  // window_never_ends_ (a window longer than the int64 range).
  int64_t window_ns_ = 0;
  bool window_never_ends_ = false;
  int64_t window_start_ns_ = -1;
  int64_t last_gyro_ns_ = -1;
  // The step of step_ns_ between gyroscope samples: in seconds, and whether
  // it is positive and within the window.
  int64_t step_ns_ = 0;
  float step_s_ = 0.f;
  bool step_fits_ = false;
  // The window under way, and the last one that ended, each in one half of
  // buffer_. The figures of the one that ended are not yet worked out
  // while `pending_`; its verdict is still to be set while
  // `verdict_pending_` (nothing closed the gate since it ended).
  WindowSamples current_, ended_;
  bool pending_ = false;
  bool verdict_pending_ = false;
  bool open_ = false;
  Window last_window_;
  FieldSample buffer_[2 * kBufferCapacity];
  // The turn (rad) of each gyroscope step, the rate times the step.
  Eigen::Vector3f turns_[2 * kBufferCapacity];
};

// Rest: for a minimum duration every gyroscope sample stays close to its
// low-passed value and below a rate limit, and the accelerometer norm stays
// close to gravity.
class RestDetector {
 public:
  explicit RestDetector(const proto::GyroBiasLearningParameters& parameters)
      : parameters_(parameters) {}

  // Feeds the gyroscope sample and the norm of the accelerometer sample of
  // one instant; returns true while at rest.
  bool Update(const Eigen::Vector3f& gyro, float accel_norm, float gravity, int64_t timestamp_ns);
  void Reset();
  bool at_rest() const { return at_rest_; }

 private:
  // Time constant of the gyroscope low-pass.
  static constexpr double kLowPassTimeConstantS = 0.2;

  proto::GyroBiasLearningParameters parameters_;
  Eigen::Vector3f low_passed_gyro_ = Eigen::Vector3f::Zero();
  int64_t last_timestamp_ns_ = -1;
  int64_t quiet_since_ns_ = -1;
  bool at_rest_ = false;
  // The low-pass gain of a step of alpha_step_ns_ (none yet: 0).
  int64_t alpha_step_ns_ = 0;
  float alpha_ = 0.f;
};

// The accelerometer direction in the world frame, low-passed: how far it
// leans away from up shows the tilt error of the attitude that turned it.
class TiltLeanFilter {
 public:
  explicit TiltLeanFilter(float time_constant_s) : time_constant_s_(time_constant_s) {}

  // Feeds the unit accelerometer direction turned into the world frame at
  // `timestamp_ns`; returns the lean of the low-passed direction from up,
  // in radians. A first sample, or one not later than the last, starts the
  // low-pass afresh.
  float Update(const Eigen::Vector3f& world_direction, int64_t timestamp_ns);
  // Seconds from the last sample fed to `timestamp_ns`; 0 before a first
  // sample or for one not later than the last.
  double StepTo(int64_t timestamp_ns) const;
  void Reset() { last_timestamp_ns_ = -1; }

 private:
  float time_constant_s_;
  Eigen::Vector3f low_passed_ = Eigen::Vector3f::UnitZ();
  int64_t last_timestamp_ns_ = -1;
};

// Called for every IMU sample: defined here so that they inline.

inline void EarthFieldGate::Rotate(const Eigen::Vector3f& rate_rps, int64_t timestamp_ns) {
  if (!enabled()) return;
  const bool first = last_gyro_ns_ < 0;
  const int64_t step_ns = timestamp_ns - last_gyro_ns_;
  last_gyro_ns_ = timestamp_ns;
  // Sample steps repeat: what is known of the last one is kept.
  if (step_ns != step_ns_) {
    step_ns_ = step_ns;
    const double dt = static_cast<double>(step_ns) * 1e-9;
    step_fits_ = dt > 0.0 && !(dt > parameters_.gate_window_s);
    step_s_ = static_cast<float>(dt);
  }
  if (first || !step_fits_ || !common::AllFinite(rate_rps)) {
    // The turn since the last sample is unknown: nothing seen so far counts.
    open_ = false;
    StartWindow(timestamp_ns);
    return;
  }
  WindowSamples& w = current_;
  if (w.next_turn == w.first + kBufferCapacity) TakeTurns(&w);
  turns_[w.next_turn++] = rate_rps * step_s_;
}

inline bool MagneticDisturbanceTest::DisturbedAgainstKept(
    const proto::MagneticDisturbanceParameters& limits, const Eigen::Vector3f& field, float norm,
    const Eigen::Vector3f& up, float reference_norm_ut) {
  if (!reference_valid_) return false;
  if (limits.max_norm_deviation_ut > 0.f &&
      !(std::fabs(norm - reference_norm_ut) <= limits.max_norm_deviation_ut)) {
    return true;
  }
  if (!(limits.max_dip_deviation_rad > 0.f)) return false;
  if (bounds_stale_ || !(limits.max_dip_deviation_rad == max_dip_deviation_rad_)) {
    SetBounds(limits.max_dip_deviation_rad);
  }
  // The cosine d / r against the ends of its range, as d against the ends
  // times r: the two differ by a rounding, far inside the margins of the
  // ends, and whatever lies between the pass and fail ends goes on to the
  // dip. NaN goes on as well and is told there.
  const float un = up.norm();
  if (norm >= kMinDirectionNorm && un >= kMinDirectionNorm) {
    const float r = norm * un, d = field.dot(up);
    if (d > pass_low_ * r && d < pass_high_ * r) return false;
    if (d < fail_low_ * r || d > fail_high_ * r) return true;
  }
  return DipDisturbed(field, norm, up, limits.max_dip_deviation_rad);
}

inline bool EarthFieldGate::AddField(const Eigen::Vector3f& field, float norm,
                                     const Eigen::Vector3f& up, float reference_norm_ut,
                                     float reference_dip_rad, int64_t timestamp_ns) {
  if (!enabled() || window_start_ns_ < 0) return false;
  WindowSamples& w = current_;
  if (w.next == w.first + kBufferCapacity || !(reference_norm_ut == w.reference_norm_ut) ||
      !(reference_dip_rad == w.reference_dip_rad)) {
    MakeRoom(reference_norm_ut, reference_dip_rad);
  }
  FieldSample& f = buffer_[w.next++];
  f.field = field;
  f.norm = norm;
  f.up = up;
  if (timestamp_ns - window_start_ns_ < window_ns_) return false;
  return EndWindow(timestamp_ns);
}

inline bool RestDetector::Update(const Eigen::Vector3f& gyro, float accel_norm, float gravity,
                          int64_t timestamp_ns) {
  const auto& p = parameters_;
  if (last_timestamp_ns_ < 0 || timestamp_ns <= last_timestamp_ns_) {
    low_passed_gyro_ = gyro;
    last_timestamp_ns_ = timestamp_ns;
    quiet_since_ns_ = -1;
    at_rest_ = false;
    return false;
  }
  // Sample steps repeat: the gain of the last one is kept.
  const int64_t step_ns = timestamp_ns - last_timestamp_ns_;
  last_timestamp_ns_ = timestamp_ns;
  if (step_ns != alpha_step_ns_) {
    alpha_step_ns_ = step_ns;
    alpha_ = static_cast<float>(
        std::min(1.0, static_cast<double>(step_ns) * 1e-9 / kLowPassTimeConstantS));
  }
  const float alpha = alpha_;
  low_passed_gyro_ += alpha * (gyro - low_passed_gyro_);
  const bool quiet = (gyro - low_passed_gyro_).norm() <= p.rest_gyro_deviation_rps &&
                     gyro.norm() <= p.rest_max_rate_rps &&
                     std::fabs(accel_norm - gravity) <= p.rest_accel_deviation_mps2;
  if (!quiet) {
    quiet_since_ns_ = -1;
    at_rest_ = false;
    return false;
  }
  if (quiet_since_ns_ < 0) quiet_since_ns_ = timestamp_ns;
  at_rest_ = static_cast<double>(timestamp_ns - quiet_since_ns_) * 1e-9 >= p.rest_min_duration_s;
  return at_rest_;
}

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_MOTION_ADAPTATION_H_
