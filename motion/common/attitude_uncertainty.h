// The attitude's uncertainty split into heading and tilt, from a state's
// covariance factor.
#ifndef MOTION_COMMON_ATTITUDE_UNCERTAINTY_H_
#define MOTION_COMMON_ATTITUDE_UNCERTAINTY_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

// The attitude block of P = S^T S: only the three attitude columns of the
// factor S are read.
template <typename StateScalar>
inline Eigen::Matrix3d AttitudeCovariance(const SensorPoseState<StateScalar, float>& pose) {
  const Eigen::Matrix<double, error_index::kErrorStateSize, 3> columns =
      pose.sqrt_covariance.template middleCols<3>(error_index::kAttitude).template cast<double>();
  // A coefficient-wise product: for a 3x3 result over 16 rows Eigen would
  // otherwise take its general (blocked) matrix product, which costs more
  // than the rest of a pose.
  return columns.transpose().lazyProduct(columns);
}

// The attitude error's variance about the vertical (heading, rad^2) and its
// variance about the two horizontal axes together (tilt, rad^2: the mean
// squared tilt angle).
struct AttitudeVariances {
  double heading = 0.0;
  double tilt = 0.0;
};

// `block` is the covariance of the attitude error, a rotation in the body
// frame; `up` is the world's vertical seen in the body frame (unit length).
inline AttitudeVariances SplitAttitudeCovariance(const Eigen::Matrix3d& block,
                                                 const Eigen::Vector3d& up) {
  // Rounding may leave a tiny negative; a value that is not a number stays
  // one.
  AttitudeVariances v;
  v.heading = up.dot(block * up);
  if (v.heading < 0.0) v.heading = 0.0;
  v.tilt = block.trace() - v.heading;
  if (v.tilt < 0.0) v.tilt = 0.0;
  return v;
}

template <typename StateScalar>
inline AttitudeVariances AttitudeErrorVariances(const SensorPoseState<StateScalar, float>& pose) {
  const auto& s = pose.state;
  const int a = state_index::kAttitude;
  const Eigen::Quaterniond q(static_cast<double>(s[a + 3]), static_cast<double>(s[a]),
                             static_cast<double>(s[a + 1]), static_cast<double>(s[a + 2]));
  return SplitAttitudeCovariance(AttitudeCovariance(pose),
                                 q.conjugate() * Eigen::Vector3d::UnitZ());
}

// The root-mean-square tilt angle of the state, rad, at most pi: by its
// covariance, scaled and widened as the pose's two tilt terms say.
template <typename StateScalar>
inline float TiltErrorRad(const SensorPoseState<StateScalar, float>& pose) {
  constexpr double kPi = 3.14159265358979323846;
  const double rms =
      std::sqrt(static_cast<double>(pose.tilt_variance_scale) * AttitudeErrorVariances(pose).tilt +
                static_cast<double>(pose.tilt_extra_variance));
  return static_cast<float>(std::isnan(rms) ? rms : std::min(rms, kPi));
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_ATTITUDE_UNCERTAINTY_H_
