// The Euclidean norm of a vector on the estimation hot path.
#ifndef MOTION_COMMON_VECTOR_NORM_H_
#define MOTION_COMMON_VECTOR_NORM_H_

#include <Eigen/Core>
#include <cmath>

namespace motion {
namespace common {

// v.norm(), to the bit (the correctly rounded square root of the squared
// norm), by the square root of the standard library: Eigen's own square
// root of a float passes its argument through a general register, to clear
// the other lanes of a vector register, which lengthens every chain a norm
// is on (the samples' lengths that the fusion tests at once).
template <typename Derived>
inline typename Derived::Scalar Norm(const Eigen::MatrixBase<Derived>& v) {
  return std::sqrt(v.squaredNorm());
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_VECTOR_NORM_H_
