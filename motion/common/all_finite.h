// Finiteness test for fixed-size matrices on the estimation hot path.
#ifndef MOTION_COMMON_ALL_FINITE_H_
#define MOTION_COMMON_ALL_FINITE_H_

#include <Eigen/Core>

namespace motion {
namespace common {

// True when no element of `m` is NaN or infinite. x * 0 is (signed) zero for
// every finite x and NaN for NaN and both infinities, and a sum of zeros is
// zero while a NaN term makes it NaN; so the whole matrix is tested with a
// few vector operations and no branch per element. Large finite elements
// cannot overflow the sum, since every term is zero. Relies on IEEE
// arithmetic (not valid under -ffinite-math-only, which also makes
// Eigen's own allFinite meaningless).
template <typename Derived>
bool AllFinite(const Eigen::MatrixBase<Derived>& m) {
  using Scalar = typename Derived::Scalar;
  return (m.array() * Scalar(0)).sum() == Scalar(0);
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_ALL_FINITE_H_
