// Test helpers: random poses and error-state perturbations applied the way
// the filter injects its corrections.
#ifndef TESTS_MEASUREMENTS_POSE_PERTURBATION_H_
#define TESTS_MEASUREMENTS_POSE_PERTURBATION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <random>

#include "motion/common/sensor_pose_state.h"
#include "motion/measurements/three_axis_measurement_model.h"

namespace keelmark_test {

using motion::common::PoseState;
namespace si = motion::common::state_index;
namespace ei = motion::common::error_index;

// Quaternion (x, y, z, w) of the rotation vector `theta`.
inline Eigen::Vector4d RotationVectorQuaternion(const Eigen::Vector3d& theta) {
  const double angle = theta.norm();
  if (angle == 0.0) return Eigen::Vector4d(0, 0, 0, 1);
  const Eigen::Vector3d axis = theta / angle;
  const double s = std::sin(angle / 2);
  return Eigen::Vector4d(s * axis.x(), s * axis.y(), s * axis.z(), std::cos(angle / 2));
}

// Hamilton product of (x, y, z, w) quaternions.
inline Eigen::Vector4d QuaternionProduct(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const Eigen::Quaterniond qa(a.w(), a.x(), a.y(), a.z());
  const Eigen::Quaterniond qb(b.w(), b.x(), b.y(), b.z());
  const Eigen::Quaterniond p = qa * qb;
  return Eigen::Vector4d(p.x(), p.y(), p.z(), p.w());
}

// The pose after the error-state correction `dx`: the attitude error on the
// right of the quaternion, the inclination error on state element 13 and
// every other block added.
inline PoseState Perturbed(const PoseState& pose,
                           const Eigen::Matrix<double, ei::kErrorStateSize, 1>& dx) {
  PoseState out = pose;
  out.state.segment<3>(si::kPosition) += dx.segment<3>(ei::kPosition);
  out.state.segment<3>(si::kVelocity) += dx.segment<3>(ei::kVelocity);
  out.state.segment<4>(si::kAttitude) = QuaternionProduct(
      pose.state.segment<4>(si::kAttitude), RotationVectorQuaternion(dx.segment<3>(ei::kAttitude)));
  out.state.segment<3>(si::kGyroBias) += dx.segment<3>(ei::kGyroBias);
  out.state[si::kMagInclination] += dx[ei::kMagInclination];
  out.state.segment<3>(si::kAccelBias) += dx.segment<3>(ei::kAccelBias);
  return out;
}

// Central differences of f(pose) over each error-state element.
template <typename Function>
Eigen::Matrix<double, 3, ei::kErrorStateSize> NumericalJacobian(const PoseState& pose,
                                                                Function f, double step) {
  Eigen::Matrix<double, 3, ei::kErrorStateSize> J;
  for (int i = 0; i < ei::kErrorStateSize; ++i) {
    Eigen::Matrix<double, ei::kErrorStateSize, 1> dx =
        Eigen::Matrix<double, ei::kErrorStateSize, 1>::Zero();
    dx[i] = step;
    const Eigen::Vector3d plus = f(Perturbed(pose, dx)).template cast<double>();
    dx[i] = -step;
    const Eigen::Vector3d minus = f(Perturbed(pose, dx)).template cast<double>();
    J.col(i) = (plus - minus) / (2 * step);
  }
  return J;
}

// A pose with a uniformly random attitude and random other states.
inline PoseState RandomPose(std::mt19937* rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> inclination(-1.3, 1.3);
  PoseState pose;
  Eigen::Vector4d q(normal(*rng), normal(*rng), normal(*rng), normal(*rng));
  pose.state.segment<4>(si::kAttitude) = q.normalized();
  for (int i : {si::kPosition, si::kVelocity, si::kGyroBias, si::kAccelBias}) {
    for (int k = 0; k < 3; ++k) pose.state[i + k] = 0.1 * normal(*rng);
  }
  pose.state[si::kMagInclination] = inclination(*rng);
  return pose;
}

}  // namespace keelmark_test

#endif  // TESTS_MEASUREMENTS_POSE_PERTURBATION_H_
