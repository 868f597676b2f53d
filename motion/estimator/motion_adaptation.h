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

// IsMagneticallyDisturbed against a reference field given in the world
// frame (up along +z), with the same verdicts, but cheaper per sample: the
// reference's dip, and the range of the cosine between a sample and up
// that the dip limit allows, are kept until the field or the limit
// changes, so that the dip of a sample is only taken (an arc cosine) when
// its cosine lies too close to an end of that range to tell.
class MagneticDisturbanceTest {
 public:
  // Dip of `field_world` below the horizontal (FieldDip with up = +z);
  // false when the field is too short.
  bool ReferenceDip(const Eigen::Vector3d& field_world, float* dip_rad) {
    RefreshReference(field_world);
    *dip_rad = reference_dip_rad_;
    return reference_valid_;
  }
  // False when the reference field is too short, whatever the sample.
  bool Disturbed(const proto::MagneticDisturbanceParameters& limits, const Eigen::Vector3f& field,
                 const Eigen::Vector3f& up, const Eigen::Vector3d& field_world,
                 float reference_norm_ut) {
    return Disturbed(limits, field, field.norm(), up, field_world, reference_norm_ut);
  }
  // As above, with the sample's length `field_norm` (field.norm()) at hand.
  bool Disturbed(const proto::MagneticDisturbanceParameters& limits, const Eigen::Vector3f& field,
                 float field_norm, const Eigen::Vector3f& up, const Eigen::Vector3d& field_world,
                 float reference_norm_ut);

 private:
  // Called for every sample: the test of an unchanged field stays inline.
  void RefreshReference(const Eigen::Vector3d& field_world) {
    if (field_world.x() == field_world_.x() && field_world.y() == field_world_.y() &&
        field_world.z() == field_world_.z()) {
      return;
    }
    SetReference(field_world);
  }
  void SetReference(const Eigen::Vector3d& field_world);
  void SetBounds(float max_dip_deviation_rad);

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
class EarthFieldGate {
 public:
  // What a complete window showed.
  struct Window {
    float norm_deviation_ut = 0.f;  // of the mean norm from the reference
    float dip_deviation_rad = 0.f;  // of the mean dip from the reference
    float norm_stddev_ut = 0.f;
    float dip_stddev_rad = 0.f;
    float turn_rad = 0.f;  // the largest turn from the window's start
  };

  explicit EarthFieldGate(const proto::OutlierRecoveryParameters& parameters)
      : parameters_(parameters) {}

  bool enabled() const { return parameters_.gate_window_s > 0.f; }
  // Feeds a bias-corrected gyroscope sample (rad/s) at `timestamp_ns`. A
  // first sample, one not later than the last, or one after a gap longer
  // than the window closes the gate and starts a new window: the turn in
  // between is unknown.
  void Rotate(const Eigen::Vector3f& rate_rps, int64_t timestamp_ns);
  // Feeds a magnetometer sample `field` with the vertical `up`, both in the
  // sensor frame, against the reference norm and dip. Returns true when the
  // sample completed a window (see last_window()).
  bool AddField(const Eigen::Vector3f& field, const Eigen::Vector3f& up, float reference_norm_ut,
                float reference_dip_rad, int64_t timestamp_ns) {
    return AddField(field, field.norm(), up, reference_norm_ut, reference_dip_rad, timestamp_ns);
  }
  // As above, with the sample's length `field_norm` (field.norm()) at hand.
  bool AddField(const Eigen::Vector3f& field, float field_norm, const Eigen::Vector3f& up,
                float reference_norm_ut, float reference_dip_rad, int64_t timestamp_ns);
  // True while the last complete window passed.
  bool open() const { return open_; }
  const Window& last_window() const { return last_window_; }
  void Reset();

 private:
  void StartWindow(int64_t timestamp_ns);

  proto::OutlierRecoveryParameters parameters_;
  int64_t window_start_ns_ = -1;
  int64_t last_gyro_ns_ = -1;
  // The step of step_ns_ between gyroscope samples: in seconds, and whether
  // it is positive and within the window.
  int64_t step_ns_ = 0;
  float step_s_ = 0.f;
  bool step_fits_ = false;
  // Rotation of the sensor frame since the window's start.
  Eigen::Quaternionf turned_ = Eigen::Quaternionf::Identity();
  // The smallest |w| of turned_ so far: the largest turn is 2 acos of it.
  float min_turned_w_ = 1.f;
  // Sums over the window's samples, relative to the reference (for
  // precision): norm and dip deviations and their squares.
  double sum_norm_ = 0.0, sum_norm2_ = 0.0, sum_dip_ = 0.0, sum_dip2_ = 0.0;
  int field_samples_ = 0;
  bool open_ = false;
  Window last_window_;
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
  const Eigen::Vector3f turn = rate_rps * step_s_;
  if (turn.squaredNorm() > 0.f) {
    turned_ = turned_ * common::QuaternionFromRotationVector(turn);
    common::NormalizeNearUnit(turned_.coeffs());
    min_turned_w_ = std::min(min_turned_w_, std::fabs(turned_.w()));
  }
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
