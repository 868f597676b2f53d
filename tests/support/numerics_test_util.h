// Random well-conditioned covariances and double-precision references for
// the square-root filter tests.
#ifndef TESTS_SUPPORT_NUMERICS_TEST_UTIL_H_
#define TESTS_SUPPORT_NUMERICS_TEST_UTIL_H_

#include <Eigen/Core>
#include <random>

#include "motion/common/sensor_pose_state.h"

namespace keelmark_test {

using Matrix16d = Eigen::Matrix<double, 16, 16>;
using Matrix16f = Eigen::Matrix<float, 16, 16>;

// A random orthogonal matrix (Gram-Schmidt on a Gaussian matrix).
inline Matrix16d RandomOrthogonal(std::mt19937* rng) {
  std::normal_distribution<double> normal;
  Matrix16d q;
  for (int i = 0; i < q.size(); ++i) q.data()[i] = normal(*rng);
  for (int j = 0; j < 16; ++j) {
    for (int k = 0; k < j; ++k) q.col(j) -= q.col(k).dot(q.col(j)) * q.col(k);
    q.col(j).normalize();
  }
  return q;
}

// A symmetric positive definite matrix with eigenvalues spread over
// [0.01, 1] (condition number 100), scaled per axis so that the diagonal
// varies over two orders of magnitude like a filter covariance.
inline Matrix16d RandomCovariance(std::mt19937* rng) {
  const Matrix16d q = RandomOrthogonal(rng);
  Eigen::Matrix<double, 16, 1> eig;
  for (int i = 0; i < 16; ++i) eig[i] = std::pow(100.0, -i / 15.0);
  Eigen::Matrix<double, 16, 1> axis_scale;
  for (int i = 0; i < 16; ++i) axis_scale[i] = std::pow(10.0, (i % 4) / 3.0 - 0.5);
  const Matrix16d p = q * eig.asDiagonal() * q.transpose();
  return axis_scale.asDiagonal() * p * axis_scale.asDiagonal();
}

// The same with no correlation between the elements before `offset` and
// those from it on (what the attitude-only dynamics keep).
inline Matrix16d RandomSplitCovariance(std::mt19937* rng, int offset) {
  Matrix16d p = RandomCovariance(rng);
  p.topRightCorner(offset, 16 - offset).setZero();
  p.bottomLeftCorner(16 - offset, offset).setZero();
  return p;
}

// Relative Frobenius distance.
template <typename A, typename B>
double RelativeError(const A& actual, const B& expected) {
  return (actual - expected).norm() / expected.norm();
}

template <typename M>
bool IsUpperTriangular(const M& m) {
  for (int j = 0; j < m.cols(); ++j)
    for (int i = j + 1; i < m.rows(); ++i)
      if (m(i, j) != 0) return false;
  return true;
}

}  // namespace keelmark_test

#endif  // TESTS_SUPPORT_NUMERICS_TEST_UTIL_H_
