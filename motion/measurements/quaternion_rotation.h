// Quaternion helpers shared by the measurement models. Quaternions are held
// as (x, y, z, w) with the scalar last, the layout of the filter state.
#ifndef MOTION_MEASUREMENTS_QUATERNION_ROTATION_H_
#define MOTION_MEASUREMENTS_QUATERNION_ROTATION_H_

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace measurements {

// Attitude quaternion (x, y, z, w) of a pose, as stored.
inline Eigen::Vector4d AttitudeOf(const common::PoseState& pose) {
  return pose.state.segment<4>(common::state_index::kAttitude);
}

// Conjugate divided by the squared norm; the zero quaternion when the
// squared norm is not positive. No normalisation is applied.
inline Eigen::Vector4d InverseQuaternion(const Eigen::Vector4d& q) {
  const double squared_norm = q.squaredNorm();
  if (!(squared_norm > 0.0)) return Eigen::Vector4d::Zero();
  return Eigen::Vector4d(-q.x(), -q.y(), -q.z(), q.w()) / squared_norm;
}

// The unit-quaternion rotation formula applied to q as it is:
// t = 2 (u x v), v' = v + w t + u x t, with u the vector and w the scalar part.
inline Eigen::Vector3d RotateByQuaternion(const Eigen::Vector4d& q, const Eigen::Vector3d& v) {
  const Eigen::Vector3d u = q.head<3>();
  const Eigen::Vector3d t = 2.0 * u.cross(v);
  return v + q.w() * t + u.cross(t);
}

// World-frame vector expressed in the sensor frame of attitude q.
inline Eigen::Vector3d RotateByInverseQuaternion(const Eigen::Vector4d& q,
                                                 const Eigen::Vector3d& v) {
  return RotateByQuaternion(InverseQuaternion(q), v);
}

// [a]x with [a]x b = a x b.
inline Eigen::Matrix3f CrossProductMatrix(const Eigen::Vector3f& a) {
  Eigen::Matrix3f m;
  m << 0.f, -a.z(), a.y(),
       a.z(), 0.f, -a.x(),
       -a.y(), a.x(), 0.f;
  return m;
}

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_QUATERNION_ROTATION_H_
