// The part of a filter state that a session publishes with every new pose.
#ifndef MOTION_COMMON_PUBLISHED_POSE_H_
#define MOTION_COMMON_PUBLISHED_POSE_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/common/attitude_uncertainty.h"
#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

// The time, attitude, velocity, position and heading and tilt uncertainty
// of a state, without its error state and covariance factor.
struct PublishedPose {
  int64_t timestamp_ns = 0;
  // The attitude coefficients as the state vector holds them: x, y, z, w.
  Eigen::Vector4d attitude = Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  float heading_error_rad = 3.1415927f;
  // The root-mean-square tilt angle by the covariance, rad (at most pi).
  float tilt_error_rad = 3.1415927f;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// All but the attitude of `state`, whose attitude error variances are
// `variances`, into `pose`.
inline void CopyPublishedButAttitude(const PoseState& state, const AttitudeVariances& variances,
                                     PublishedPose* pose) {
  pose->timestamp_ns = state.timestamp_ns;
  pose->velocity = state.state.segment<3>(state_index::kVelocity);
  pose->position = state.state.segment<3>(state_index::kPosition);
  pose->heading_error_rad = state.heading_error_rad;
  pose->tilt_error_rad = TiltErrorRad(state, variances);
}

inline PublishedPose ToPublishedPose(const PoseState& state) {
  PublishedPose pose;
  CopyPublishedButAttitude(state, AttitudeErrorVariances(state), &pose);
  pose.attitude = state.state.segment<4>(state_index::kAttitude);
  return pose;
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_PUBLISHED_POSE_H_
