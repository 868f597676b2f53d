#include "motion/common/rotation_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace motion {
namespace common {
namespace {

// Against Eigen's angle-axis quaternion over turns from far below a
// gyroscope step's to a full turn, on both sides of the end of the series
// and about every axis direction sampled: within a few rounding steps in
// every component, and a unit quaternion; in double and in float. Both ends
// of the short series are taken too.
template <typename Scalar>
void ExpectAngleAxisQuaternions(Scalar tolerance) {
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  const Vector3 axes[] = {Vector3::UnitX(), Vector3(0, -1, 0), Vector3(1, 2, -3).normalized(),
                          Vector3(-0.3, 0.1, 0.9).normalized()};
  const double edge = 2.0 * kRotationSeriesMaxHalfAngle;
  const double short_edge = 2.0 * kShortRotationSeriesMaxHalfAngle;
  const double angles[] = {1e-12, 1e-6, 1e-3, 0.02, short_edge * (1.0 - 1e-7), short_edge,
                           short_edge * (1.0 + 1e-7), 0.1, 0.3, edge * (1.0 - 1e-7),
                           edge, edge * (1.0 + 1e-7), 0.7, 2.0, M_PI, 6.0};
  for (const Vector3& axis : axes) {
    for (double angle : angles) {
      const Scalar a = static_cast<Scalar>(angle);
      const Eigen::Quaternion<Scalar> expected(Eigen::AngleAxis<Scalar>(a, axis));
      const Eigen::Quaternion<Scalar> q = QuaternionFromRotationVector<Scalar>(a * axis);
      for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q.coeffs()[i], expected.coeffs()[i], tolerance) << "angle " << angle << " " << i;
      }
      EXPECT_NEAR(q.squaredNorm(), Scalar(1), 2 * tolerance) << "angle " << angle;
    }
  }
  EXPECT_EQ(QuaternionFromRotationVector<Scalar>(Vector3::Zero()).coeffs(),
            Eigen::Quaternion<Scalar>::Identity().coeffs());
  const Scalar nan = std::numeric_limits<Scalar>::quiet_NaN();
  EXPECT_FALSE(QuaternionFromRotationVector<Scalar>(Vector3(nan, 0, 0)).coeffs().allFinite());
}

TEST(RotationVectorTest, MatchesTheAngleAxisQuaternion) {
  ExpectAngleAxisQuaternions<double>(4e-16);
  ExpectAngleAxisQuaternions<float>(2.5e-7f);
}

// Near unit norm, as after a product of unit quaternions, the Newton step
// gives what a division by the norm gives to the rounding, and keeps the
// norm at 1 over a long chain of products; far from it (a scaled
// quaternion, an error as large as the step would leave uncorrected) the
// division is taken; zero and non-finite coefficients stay as they are.
template <typename Scalar>
void ExpectUnitNorms(Scalar tolerance) {
  using Vector4 = Eigen::Matrix<Scalar, 4, 1>;
  using Q = Eigen::Quaternion<Scalar>;
  const Vector4 unit = Vector4(0.3, -0.1, 0.5, 0.8).normalized();
  const Scalar near = std::is_same<Scalar, float>::value ? Scalar(5e-5) : Scalar(4e-9);
  const Scalar far = std::is_same<Scalar, float>::value ? Scalar(3e-4) : Scalar(3e-8);
  for (const Scalar scale : {Scalar(1), Scalar(1) + near, Scalar(1) - near, Scalar(1) + far,
                             Scalar(1) - far, Scalar(3), Scalar(1e-3)}) {
    Vector4 q = scale * unit;
    NormalizeNearUnit(q);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], unit[i], tolerance) << "scale " << scale;
  }
  Q chain = Q::Identity();
  const Q step = QuaternionFromRotationVector<Scalar>(Eigen::Matrix<Scalar, 3, 1>(0.01, -0.02, 0.03));
  for (int k = 0; k < 100000; ++k) {
    chain = chain * step;
    NormalizeNearUnit(chain.coeffs());
  }
  EXPECT_NEAR(chain.squaredNorm(), Scalar(1), 2 * tolerance);
  Vector4 zero = Vector4::Zero();
  NormalizeNearUnit(zero);
  EXPECT_EQ(zero, Vector4::Zero());
  Vector4 nan = Vector4::Constant(std::numeric_limits<Scalar>::quiet_NaN());
  NormalizeNearUnit(nan);
  EXPECT_FALSE(nan.allFinite());
}

TEST(RotationVectorTest, NormalizeNearUnitGivesUnitQuaternions) {
  ExpectUnitNorms<double>(4e-16);
  ExpectUnitNorms<float>(2.5e-7f);
}

}  // namespace
}  // namespace common
}  // namespace motion
