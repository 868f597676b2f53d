#include "motion/common/rotation_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace motion {
namespace common {
namespace {

// Against Eigen's angle-axis quaternion over turns from far below a
// gyroscope step's to a full turn, on both sides of the end of the series
// and about every axis direction sampled: within a few rounding steps in
// every component, and a unit quaternion.
TEST(RotationVectorTest, MatchesTheAngleAxisQuaternion) {
  const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d(0.0, -1.0, 0.0),
                                  Eigen::Vector3d(1.0, 2.0, -3.0).normalized(),
                                  Eigen::Vector3d(-0.3, 0.1, 0.9).normalized()};
  const double edge = 2.0 * kRotationSeriesMaxHalfAngle;
  const double angles[] = {1e-12, 1e-6, 1e-3, 0.02, 0.1, 0.3, edge * (1.0 - 1e-12),
                           edge,  edge * (1.0 + 1e-12), 0.7, 2.0, M_PI, 6.0};
  for (const Eigen::Vector3d& axis : axes) {
    for (double angle : angles) {
      const Eigen::Quaterniond expected(Eigen::AngleAxisd(angle, axis));
      const Eigen::Quaterniond q = QuaternionFromRotationVector(angle * axis);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q.coeffs()[i], expected.coeffs()[i], 4e-16) << "angle " << angle << " " << i;
      }
      EXPECT_NEAR(q.squaredNorm(), 1.0, 1e-15) << "angle " << angle;
    }
  }
  EXPECT_EQ(QuaternionFromRotationVector(Eigen::Vector3d::Zero()).coeffs(),
            Eigen::Quaterniond::Identity().coeffs());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(QuaternionFromRotationVector(Eigen::Vector3d(nan, 0.0, 0.0)).coeffs().allFinite());
}

}  // namespace
}  // namespace common
}  // namespace motion
