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

// AllFinite of `kCount` elements in a run of memory from `data`, written
// for the vector unit: Eigen's reduction of a long unaligned run is slower.
template <int kCount, typename Scalar>
bool AllFiniteRun(const Scalar* data) {
  constexpr int kLanes = 16 / static_cast<int>(sizeof(Scalar));
  using Lanes = Eigen::Array<Scalar, kLanes, 1>;
  Lanes sums = Lanes::Zero();
  int i = 0;
  for (; i + kLanes <= kCount; i += kLanes) {
    sums += Eigen::Map<const Lanes>(data + i) * Scalar(0);
  }
  Scalar tail = Scalar(0);
  for (; i < kCount; ++i) tail += data[i] * Scalar(0);
  return sums.sum() + tail == Scalar(0);
}

// AllFinite of the trailing block of a column-major `m` from row
// `kRowOffset` and column `kColOffset` to its ends, by whole vector
// registers: each column is read from the register-sized row at or before
// kRowOffset (so up to a register less one of the rows above the block are
// tested too) and the columns are summed side by side, with none of the
// strided reduction of an odd-sized block.
template <int kRowOffset, int kColOffset, typename Scalar, int kRows, int kCols, int kOptions>
bool AllFiniteTrailingBlock(const Eigen::Matrix<Scalar, kRows, kCols, kOptions>& m) {
  static_assert(!(kOptions & Eigen::RowMajor), "column-major");
  static_assert(kRowOffset >= 0 && kRowOffset < kRows && kColOffset >= 0 && kColOffset < kCols,
                "a block inside the matrix");
  constexpr int kLanes = 16 / static_cast<int>(sizeof(Scalar));
  constexpr int kFirstRow = kRowOffset / kLanes * kLanes;
  using Column = Eigen::Array<Scalar, kRows - kFirstRow, 1>;
  Column sums = Column::Zero();
  for (int j = kColOffset; j < kCols; ++j) {
    sums += m.col(j).template segment<kRows - kFirstRow>(kFirstRow).array() * Scalar(0);
  }
  return sums.sum() == Scalar(0);
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_ALL_FINITE_H_
