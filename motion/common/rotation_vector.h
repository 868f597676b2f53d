// The unit quaternion of a rotation vector (axis times angle), for the
// small turns of one sensor step.
#ifndef MOTION_COMMON_ROTATION_VECTOR_H_
#define MOTION_COMMON_ROTATION_VECTOR_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <type_traits>

namespace motion {
namespace common {

// Half-angles up to this (rad) take the series below: their first omitted
// terms, h^12 / 12! and h^12 / 13!, are below 1e-17 there, under the
// rounding of a double near 1.
constexpr double kRotationSeriesMaxHalfAngle = 0.25;

// Half-angles up to this (rad) take the series only to h^6: the first
// omitted terms, h^8 / 8! and h^8 / 9!, are below 4e-18 there. That is a
// turn of 0.05 rad per step, 14 rad/s at 286 Hz, so most gyroscope steps
// take it. In single precision the short series holds over the whole
// range of the series: h^8 / 8! is below 4e-10 at 0.25.
constexpr double kShortRotationSeriesMaxHalfAngle = 0.025;

// The quaternion Eigen::AngleAxis(|v|, v / |v|) gives (the identity for a
// zero vector), to the rounding of its last bit, in double or float. A
// small turn, as a gyroscope step is, takes cos h and sin(h) / h of the
// half-angle h from their series in h^2 = |v|^2 / 4, with no square root,
// division or call of the library's sine; a larger one takes them from the
// library.
template <typename Scalar>
inline Eigen::Quaternion<Scalar> QuaternionFromRotationVector(
    const Eigen::Matrix<Scalar, 3, 1>& v) {
  using S = Scalar;
  constexpr double kShortMax =
      std::is_same<S, float>::value ? kRotationSeriesMaxHalfAngle : kShortRotationSeriesMaxHalfAngle;
  const S h2 = S(0.25) * v.squaredNorm();
  S c, sinc;  // cos h and sin(h) / h
  // Horner's scheme with the coefficients (-1)^k / (2k)! and
  // (-1)^k / (2k + 1)!.
  if (h2 <= S(kShortMax * kShortMax)) {
    c = S(1) + h2 * (S(-1.0 / 2) + h2 * (S(1.0 / 24) + h2 * S(-1.0 / 720)));
    sinc = S(1) + h2 * (S(-1.0 / 6) + h2 * (S(1.0 / 120) + h2 * S(-1.0 / 5040)));
  } else if (h2 <= S(kRotationSeriesMaxHalfAngle * kRotationSeriesMaxHalfAngle)) {
    c = S(1) + h2 * (S(-1.0 / 2) + h2 * (S(1.0 / 24) + h2 * (S(-1.0 / 720) +
                                                         h2 * (S(1.0 / 40320) +
                                                               h2 * S(-1.0 / 3628800)))));
    sinc = S(1) + h2 * (S(-1.0 / 6) + h2 * (S(1.0 / 120) + h2 * (S(-1.0 / 5040) +
                                                             h2 * (S(1.0 / 362880) +
                                                                   h2 * S(-1.0 / 39916800)))));
  } else {
    const S h = std::sqrt(h2);
    c = std::cos(h);
    sinc = std::sin(h) / h;
  }
  // sin(h) times the axis v / (2 h).
  const Eigen::Matrix<Scalar, 3, 1> xyz = (S(0.5) * sinc) * v;
  return Eigen::Quaternion<Scalar>(c, xyz.x(), xyz.y(), xyz.z());
}

// Scales the quaternion coefficients q (in place) to unit norm. A q within
// rounding of it, as a product of unit quaternions is, takes one Newton step
// of 1 / sqrt(|q|^2) from 1, q (3 - |q|^2) / 2: for |q|^2 = 1 + e its error
// is 3/8 e^2, below the rounding while |e| is within kNearUnit, and it needs
// no square root or division, which would otherwise lie on the chain from
// one sample's attitude to the next. Any other q is divided by its norm; a
// zero or non-finite one is left as it is.
template <typename Vector>
inline void NormalizeNearUnit(Vector&& q) {
  using S = typename std::decay_t<Vector>::Scalar;
  constexpr S kNearUnit = std::is_same<S, float>::value ? S(1e-4) : S(1e-8);
  const S n2 = q.squaredNorm();
  if (std::fabs(n2 - S(1)) <= kNearUnit) {
    q *= S(1.5) - S(0.5) * n2;
    return;
  }
  if (n2 > S(0)) q /= std::sqrt(n2);
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_ROTATION_VECTOR_H_
