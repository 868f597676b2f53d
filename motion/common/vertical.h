// The world's vertical seen in the sensor frame of an attitude.
#ifndef MOTION_COMMON_VERTICAL_H_
#define MOTION_COMMON_VERTICAL_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

namespace motion {
namespace common {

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

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_VERTICAL_H_
