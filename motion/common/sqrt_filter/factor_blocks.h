// The square-root filter's matrix types and the tests and dispatch that let
// its algebra work on a block of the error state, [Offset, Offset + Size),
// fixed at compile time: whether the factor splits around the block,
// whether a Jacobian stays within it, which Jacobian columns are not zero.
#ifndef MOTION_COMMON_SQRT_FILTER_FACTOR_BLOCKS_H_
#define MOTION_COMMON_SQRT_FILTER_FACTOR_BLOCKS_H_

#include <Eigen/Core>
#include <cstdint>
#include <type_traits>

#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace common {

constexpr int kErrorStateSize = error_index::kErrorStateSize;
using SqrtCovariance = Eigen::Matrix<float, kErrorStateSize, kErrorStateSize>;
using Jacobian3 = Eigen::Matrix<float, 3, kErrorStateSize>;
using Gain3 = Eigen::Matrix<float, kErrorStateSize, 3>;

// Whether the upper-triangular S couples no element of the block
// [Offset, Offset + Size) with one outside it: the rows above the block and
// the block's rows right of it are zero over the block's columns and rows
// (the entries below the diagonal are zero anyway). P = S^T S is then block
// diagonal, and updates confined to the block change only its part of S.
template <int Offset, int Size>
inline bool FactorIsSplitAround(const SqrtCovariance& S) {
  constexpr int kRight = kErrorStateSize - Offset - Size;
  // A sum of magnitudes is zero exactly when every term is (and NaN when
  // one is NaN).
  bool split = true;
  if constexpr (Offset > 0) {
    split = S.template block<Offset, Size>(0, Offset).cwiseAbs().sum() == 0.f;
  }
  if constexpr (kRight > 0) {
    split = split &&
            S.template block<Size, kRight>(Offset, Offset + Size).cwiseAbs().sum() == 0.f;
  }
  return split;
}

// Whether the rows of `M` outside [Offset, Offset + Size) are zero.
template <int Offset, int Size, typename Derived>
inline bool RowsAreWithin(const Eigen::MatrixBase<Derived>& M) {
  constexpr int kBelow = Derived::RowsAtCompileTime - Offset - Size;
  bool within = true;
  if constexpr (Offset > 0) within = M.template topRows<Offset>().cwiseAbs().sum() == 0.f;
  if constexpr (kBelow > 0) {
    within = within && M.template bottomRows<kBelow>().cwiseAbs().sum() == 0.f;
  }
  return within;
}

// A Jacobian confined to the block: no entries in the columns outside it.
template <int Offset, int Size>
inline bool JacobianIsWithin(const Jacobian3& H) {
  return RowsAreWithin<Offset, Size>(H.transpose());
}

// Calls f(offset, size) with the block of `range` as std::integral_constant
// arguments when that block is compiled in, else with the whole state. The
// blocks compiled in besides the whole state: the elements from the
// attitude on (attitude, gyroscope bias, inclination, accelerometer bias),
// all that the attitude-only dynamics move.
template <typename Function>
inline auto WithErrorStateBlock(const ErrorStateRange& range, Function&& f) {
  constexpr int kAttitude = error_index::kAttitude;
  if (range.offset == kAttitude && range.size == kErrorStateSize - kAttitude) {
    return f(std::integral_constant<int, kAttitude>(),
             std::integral_constant<int, kErrorStateSize - kAttitude>());
  }
  return f(std::integral_constant<int, 0>(), std::integral_constant<int, kErrorStateSize>());
}

// The error-state elements whose Jacobian columns are not zero, one bit per
// element.
inline uint32_t NonZeroColumns(const Jacobian3& H) {
  uint32_t columns = 0;
  for (int j = 0; j < kErrorStateSize; ++j) {
    if ((H.col(j).array() != 0.f).any()) columns |= uint32_t{1} << j;
  }
  return columns;
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SQRT_FILTER_FACTOR_BLOCKS_H_
