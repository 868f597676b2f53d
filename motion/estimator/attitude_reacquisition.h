// Re-acquiring the heading or the tilt outright, for an attitude so far off
// that the measurement updates, linearised about it, cannot bring it back
// (and their outlier tests refuse the measurements that would).
//
// Attitudes rotate body to world (east-north-up, up along +z).
#ifndef MOTION_ESTIMATOR_ATTITUDE_REACQUISITION_H_
#define MOTION_ESTIMATOR_ATTITUDE_REACQUISITION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

namespace motion {
namespace estimator {

// Horizontal parts shorter than this (relative to the vector) tell no
// direction.
constexpr double kMinHorizontalShare = 0.05;

// `attitude` turned about the world's up by the angle that brings the field
// measured in the body, `field_body`, onto the horizontal direction of the
// reference field `reference_world`; the tilt stays. `turn_rad` (may be
// null) receives the angle, in (-pi, pi]. False, with `out` untouched, when
// either field has too short a horizontal part (or is not finite).
inline bool ReacquireHeading(const Eigen::Quaterniond& attitude, const Eigen::Vector3f& field_body,
                             const Eigen::Vector3d& reference_world, Eigen::Quaterniond* out,
                             double* turn_rad) {
  const Eigen::Vector3d seen = attitude * field_body.cast<double>();
  const double seen_h = std::hypot(seen.x(), seen.y());
  const double reference_h = std::hypot(reference_world.x(), reference_world.y());
  if (!(seen_h > kMinHorizontalShare * seen.norm()) ||
      !(reference_h > kMinHorizontalShare * reference_world.norm())) {
    return false;
  }
  double turn = std::atan2(reference_world.y(), reference_world.x()) - std::atan2(seen.y(), seen.x());
  turn = std::remainder(turn, 2.0 * M_PI);
  *out = (Eigen::AngleAxisd(turn, Eigen::Vector3d::UnitZ()) * attitude).normalized();
  if (turn_rad != nullptr) *turn_rad = turn;
  return true;
}

// `attitude` turned by the smallest rotation (about a body axis normal to
// both) that makes its up, seen in the body, the measured up `up_body` (the
// accelerometer's direction at rest, or a low-pass of it in motion).
// `turn_rad` (may be null) receives the angle. False, with `out` untouched,
// for an up that is too short or not finite.
inline bool ReacquireTilt(const Eigen::Quaterniond& attitude, const Eigen::Vector3f& up_body,
                          Eigen::Quaterniond* out, double* turn_rad) {
  const Eigen::Vector3d measured = up_body.cast<double>();
  if (!(measured.norm() > 1e-6) || !measured.allFinite()) return false;
  const Eigen::Vector3d estimated = attitude.conjugate() * Eigen::Vector3d::UnitZ();
  // The body turn that takes the measured up to the estimated one: the new
  // attitude then sees the world's up along the measured one.
  const Eigen::Quaterniond turn = Eigen::Quaterniond::FromTwoVectors(measured, estimated);
  *out = (attitude * turn).normalized();
  if (turn_rad != nullptr) turn_rad[0] = Eigen::AngleAxisd(turn).angle();
  return true;
}

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_ATTITUDE_REACQUISITION_H_
