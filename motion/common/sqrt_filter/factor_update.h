// Measurement updates of the square-root factor: the square-root Joseph
// form for any gain, the rank-3 change of a general factor and the
// triangle-only sweep of an upper-triangular one for the gain as computed,
// and the rank-3 addition P <- P + V V^T.
#ifndef MOTION_COMMON_SQRT_FILTER_FACTOR_UPDATE_H_
#define MOTION_COMMON_SQRT_FILTER_FACTOR_UPDATE_H_

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "motion/common/sqrt_filter/factor_blocks.h"
#include "motion/common/sqrt_filter/gain.h"
#include "motion/common/sqrt_filter/triangularization.h"

namespace motion {
namespace common {

// Square-root Joseph form: S becomes upper triangular with
// S^T S = (I - K H) P (I - K H)^T + K diag(measurement_variances) K^T.
inline void UpdateSqrtCovariance(const Gain3& K, const Jacobian3& H,
                                 const Eigen::Vector3f& measurement_variances,
                                 SqrtCovariance* sqrt_covariance, bool* sqrt_covariance_is_upper) {
  // The stack [S (I - K H)^T; (K D)^T], D = diag(sqrt(r)), transposed:
  // [(I - K H) S^T, K D], where (I - K H) S^T = S^T - K (H S^T).
  Eigen::Matrix<float, kErrorStateSize, kErrorStateSize + 3> t;
  const Eigen::Matrix<float, 3, kErrorStateSize> HSt =
      FactorTimesJacobianTransposed(*sqrt_covariance, H).transpose();
  t.leftCols<kErrorStateSize>() = sqrt_covariance->transpose() - K.lazyProduct(HSt);
  t.rightCols<3>() = K * measurement_variances.cwiseSqrt().asDiagonal();
  TriangularizeTransposed(&t);
  *sqrt_covariance = t.leftCols<kErrorStateSize>().transpose();
  *sqrt_covariance_is_upper = true;
}

// The same covariance for the gain exactly as ComputeSqrtKalmanGain returned
// it (K = S^T A Z^-1), for which the Joseph form equals P - K Z K^T =
// S^T (I - A Z^-1 A^T) S. Its square root is taken without any
// triangularisation: S <- (I - A (U + V)^-1 U^-T A^T) S with V = diag(sqrt(r)),
// a rank-3 change of S; the result is a general factor (flag cleared).
inline void UpdateSqrtCovarianceWithOptimalGain(const SqrtGainTerms& terms,
                                                const Eigen::Vector3f& measurement_variances,
                                                SqrtCovariance* sqrt_covariance,
                                                bool* sqrt_covariance_is_upper) {
  const Gain3& A = terms.A;
  const Eigen::Matrix3f& U = terms.U;
  // C = U^-T B with B = A^T S (forward substitution), then
  // E = (U + V)^-1 C (back substitution); S <- S - A E.
  // Both solves are those of the gain, on the rows of C.
  const Eigen::Matrix<float, 3, kErrorStateSize> B = A.transpose().lazyProduct(*sqrt_covariance);
  Eigen::Matrix<float, 3, kErrorStateSize> C;
  auto C_rows = C.transpose();
  internal::SolveTimesInverseFactor(U, B.transpose(), &C_rows);
  Eigen::Matrix3f M = U;
  M.diagonal() += measurement_variances.cwiseSqrt();
  internal::SolveTimesInverseFactorTransposed(M, &C_rows);
  sqrt_covariance->noalias() -= A.lazyProduct(C);
  *sqrt_covariance_is_upper = false;
}

namespace internal {

// Folding one measurement row h with variance r into an upper-triangular S
// (P <- P - P h^T h P / (h P h^T + r)) maps S to L S with L upper
// triangular: with a = S h^T and rho_i^2 = r + sum over k >= i of a_k^2,
// row i of the new factor is
//   c_i S_i - d_i sum over k > i of a_k S_k,
//   c_i = rho_{i+1} / rho_i,  d_i = a_i / (rho_i rho_{i+1}),
// which is what plane rotations of the stack [sqrt(r) 0; a S], from its
// last row up, give (they keep the sign of each diagonal entry). The
// rotation angles follow from the suffix sums alone, so the square roots
// and divisions are independent of each other. Rows with a_i = 0 get
// exactly c_i = 1 and d_i = 0.
template <int Size>
struct RowFold {
  using Vector = Eigen::Matrix<float, Size, 1>;
  Vector a;  // S h^T
  Vector c;
  Vector d;

  RowFold(const Vector& a_in, float variance) : a(a_in) {
    Eigen::Matrix<float, Size + 1, 1> rho;
    rho[Size] = variance;
    for (int i = Size - 1; i >= 0; --i) rho[i] = rho[i + 1] + a[i] * a[i];
    // std::sqrt one by one: Eigen's vectorised square root may be the
    // approximate one.
    for (int i = 0; i <= Size; ++i) rho[i] = std::sqrt(rho[i]);
    const auto head = rho.template head<Size>();
    const auto tail = rho.template tail<Size>();
    if (variance > 0.f) {
      c = tail.cwiseQuotient(head);
      d = a.cwiseQuotient(head.cwiseProduct(tail));
      return;
    }
    // A zero variance leaves rho zero below the last non-zero a_i; the rows
    // there stay as they are.
    for (int i = 0; i < Size; ++i) {
      c[i] = rho[i] > 0.f ? rho[i + 1] / rho[i] : 1.f;
      d[i] = rho[i + 1] > 0.f ? a[i] / (rho[i] * rho[i + 1]) : 0.f;
    }
  }

  // x <- L x.
  void Apply(Vector* x) const {
    float sum = 0.f;  // sum over k > i of a_k x_k
    for (int i = Size - 1; i >= 0; --i) {
      const float t = (*x)[i];
      (*x)[i] = c[i] * t - d[i] * sum;
      sum += a[i] * t;
    }
  }
};

// Rows [First, Last) of the sweep of UpdateUpperSqrtCovarianceWithOptimalGain,
// from the last one up, over the vector registers [First / 4 * 4, Padded)
// of each row, which hold all of its non-zero entries; the bounds are fixed
// at compile time per group of four rows. The folds cover at least the
// rows swept; `rows` may hold more.
template <int First, int Last, int Padded, int FoldSize, int Held>
inline void SweepRows(const RowFold<FoldSize> (&folds)[3], Eigen::Matrix<float, Padded, Held>* rows,
                      Eigen::Matrix<float, Padded, 3>* sums) {
  static_assert(Last <= FoldSize && FoldSize <= Held, "the folds cover the rows swept");
  constexpr int kFrom = First / 4 * 4;
  constexpr int kLength = Padded - kFrom;
  using Row = Eigen::Matrix<float, kLength, 1>;
  if constexpr (Last - First > 4) {
    SweepRows<First + 4, Last, Padded>(folds, rows, sums);
    SweepRows<First, First + 4, Padded>(folds, rows, sums);
  } else {
    for (int i = Last - 1; i >= First; --i) {
      Row row = rows->col(i).template segment<kLength>(kFrom);
      for (int f = 0; f < 3; ++f) {
        auto sum = sums->col(f).template segment<kLength>(kFrom);
        const Row folded = folds[f].c[i] * row - folds[f].d[i] * sum;
        sum += folds[f].a[i] * row;
        row = folded;
      }
      rows->col(i).template segment<kLength>(kFrom) = row;
    }
  }
}

// The rows of the upper-triangular block of S as the columns of a copy
// padded to whole vector registers, and back. Row k is held from the
// register holding its diagonal on (k / 4 * 4), the entries left of the
// diagonal zero; the registers before it, which no sweep reads, are left
// unset.
template <int Size>
constexpr int kPaddedSize = (Size + 3) / 4 * 4;

// Zeroes, for each group of four rows from First on, their registers from
// the group's first on.
template <int First, int Padded, int Rows>
inline void ZeroFromDiagonalRegisters(Eigen::Matrix<float, Padded, Rows>* rows) {
  constexpr int kEnd = First + 4 < Rows ? First + 4 : Rows;
  rows->template block<Padded - First, kEnd - First>(First, First).setZero();
  if constexpr (kEnd < Rows) ZeroFromDiagonalRegisters<kEnd>(rows);
}

// Only the first Rows rows of the triangle are held when Rows is given.
template <int Offset, int Size, int Rows = Size>
inline Eigen::Matrix<float, kPaddedSize<Size>, Rows> TransposedTriangle(
    const SqrtCovariance& sqrt_covariance) {
  Eigen::Matrix<float, kPaddedSize<Size>, Rows> rows;
  ZeroFromDiagonalRegisters<0>(&rows);
  rows.template topRows<Size>().template triangularView<Eigen::Lower>() =
      sqrt_covariance.template block<Rows, Size>(Offset, Offset).transpose();
  return rows;
}

template <int Offset, int Size, int Rows>
inline void StoreTransposedTriangle(const Eigen::Matrix<float, kPaddedSize<Size>, Rows>& rows,
                                    SqrtCovariance* sqrt_covariance) {
  sqrt_covariance->template block<Rows, Size>(Offset, Offset)
      .template triangularView<Eigen::Upper>() = rows.template topRows<Size>().transpose();
}

// Rows [First, Size) of AddToRows, four per compile-time start: rows
// k >= First and the columns of V are zero left of First, so only the
// vector registers from First on take part.
template <int First, int Padded, int Size>
inline void AddToRowsFrom(Eigen::Matrix<float, Padded, 1> (&v)[3],
                          Eigen::Matrix<float, Padded, Size>* rows) {
  constexpr int kEnd = First + 4 < Size ? First + 4 : Size;
  constexpr int kLength = Padded - First;
  using Segment = Eigen::Matrix<float, kLength, 1>;
  for (int k = First; k < kEnd; ++k) {
    auto row = rows->col(k).template segment<kLength>(First);
    for (int c = 0; c < 3; ++c) {
      const float vk = v[c][k];
      if (vk == 0.f) continue;
      auto vc = v[c].template segment<kLength>(First);
      const float d = row[k - First];
      const float inverse = 1.f / std::sqrt(d * d + vk * vk);
      const float cs = d * inverse;
      const float sn = vk * inverse;
      const Segment s = row;
      row = cs * s + sn * vc;
      vc = cs * vc - sn * s;
      v[c][k] = 0.f;
    }
  }
  if constexpr (kEnd < Size) AddToRowsFrom<kEnd>(v, rows);
}

// P <- P + V V^T on rows held as by TransposedTriangle: each column v of V
// is folded in by plane rotations of the stack [S; v^T] from v's first
// non-zero entry on. A rotation works on the row's vector registers from
// the one holding its diagonal on; left of the diagonal of row k both the
// row and v are zero and stay zero.
//
// Rotation (k, c), of row k with column c, reads row k as rotation
// (k, c - 1) left it and column c as rotation (k - 1, c) left it, so
// taking row k with the three columns before row k + 1 gives the same
// numbers as one column after the other; the columns' chains of square
// roots and divisions then overlap.
template <int Padded, int Size, typename Added>
inline void AddToRows(const Added& V, Eigen::Matrix<float, Padded, Size>* rows) {
  using Row = Eigen::Matrix<float, Padded, 1>;
  Row v[3];
  for (int c = 0; c < 3; ++c) {
    v[c].setZero();
    v[c].template head<Size>() = V.col(c);
  }
  AddToRowsFrom<0>(v, rows);
}

}  // namespace internal

// The covariance update for the gain of `terms` exactly as
// ComputeSqrtGainTerms returned them (on the same S), P <- P - K Z K^T,
// for an upper-triangular S, which it keeps upper triangular. With a
// diagonal measurement noise this is the same as taking the three rows of
// H one after the other, S <- L3 L2 L1 S (see internal::RowFold). The
// vector S h_k^T of row k is L_{k-1} ... L_1 applied to column k of
// A = S H^T, so the coefficients of all three come from A; then one sweep
// from the last row of S up passes each row through the three maps. The
// rows are held for the sweep as the columns of a copy of the triangle
// padded to whole vector registers, the entries left of the diagonal
// zero. On a block, only the block of S takes part.
//
// With `added` given, P <- P + V V^T follows on the same copy, V =
// *added (see AddToUpperSqrtCovariance; on a block, V's rows outside it
// must be zero).
//
// When H has no column past the block's first Rows, neither has A a row
// past them (S being upper triangular), so the maps leave the block's later
// rows exactly as they are (c = 1, d = 0 there): only the first Rows rows
// take part in them. The rank-3 addition still reaches every row of the
// block.
template <int Offset = 0, int Size = kErrorStateSize, int Rows = Size>
inline void UpdateUpperSqrtCovarianceWithOptimalGain(const SqrtGainTerms& terms,
                                                     const Eigen::Vector3f& measurement_variances,
                                                     SqrtCovariance* sqrt_covariance,
                                                     const Gain3* added = nullptr) {
  static_assert(Rows >= 1 && Rows <= Size, "rows within the block");
  using Vector = Eigen::Matrix<float, Rows, 1>;
  constexpr int kPadded = internal::kPaddedSize<Size>;
  const auto Ab = terms.A.template block<Rows, 3>(Offset, 0);
  Vector a1 = Ab.col(1);
  Vector a2 = Ab.col(2);
  const internal::RowFold<Rows> first(Ab.col(0), measurement_variances[0]);
  first.Apply(&a1);
  first.Apply(&a2);
  const internal::RowFold<Rows> second(a1, measurement_variances[1]);
  second.Apply(&a2);
  const internal::RowFold<Rows> folds[3] = {first, second,
                                            internal::RowFold<Rows>(a2, measurement_variances[2])};

  Eigen::Matrix<float, kPadded, 3> sums = Eigen::Matrix<float, kPadded, 3>::Zero();
  if (added != nullptr) {
    auto rows = internal::TransposedTriangle<Offset, Size>(*sqrt_covariance);
    internal::SweepRows<0, Rows, kPadded>(folds, &rows, &sums);
    internal::AddToRows(added->template middleRows<Size>(Offset), &rows);
    internal::StoreTransposedTriangle<Offset, Size, Size>(rows, sqrt_covariance);
    return;
  }
  auto rows = internal::TransposedTriangle<Offset, Size, Rows>(*sqrt_covariance);
  internal::SweepRows<0, Rows, kPadded>(folds, &rows, &sums);
  internal::StoreTransposedTriangle<Offset, Size, Rows>(rows, sqrt_covariance);
}

// Calls f with std::integral_constant<int, Rows> for the fewest rows of
// a block of Size that UpdateUpperSqrtCovarianceWithOptimalGain can take
// when the block's first `reach` rows hold all of A's non-zero rows.
template <int Size, typename Function>
inline void WithRowsReached(int reach, Function&& f) {
  if constexpr (Size > 3) {
    if (reach <= 3) return f(std::integral_constant<int, 3>());
  }
  if constexpr (Size > 6) {
    if (reach <= 6) return f(std::integral_constant<int, 6>());
  }
  if constexpr (Size > 7) {
    if (reach <= 7) return f(std::integral_constant<int, 7>());
  }
  f(std::integral_constant<int, Size>());
}

// The number of rows of the block [Offset, Offset + Size) up to the last
// of `columns` (bit j for error state j) within it; 0 without any.
template <int Offset, int Size>
inline int RowsReached(uint32_t columns) {
  const uint32_t in_block = columns & (((uint32_t{1} << Size) - 1u) << Offset);
  if (in_block == 0) return 0;
  const int last = 31 - __builtin_clz(in_block);
  return last + 1 - Offset;
}

// The same from H: A = S H^T is formed first.
template <int Offset = 0, int Size = kErrorStateSize>
inline void UpdateUpperSqrtCovarianceWithOptimalGain(const Jacobian3& H,
                                                     const Eigen::Vector3f& measurement_variances,
                                                     SqrtCovariance* sqrt_covariance) {
  SqrtGainTerms terms;
  terms.A = FactorTimesJacobianTransposed<Offset, Size>(*sqrt_covariance, H);
  UpdateUpperSqrtCovarianceWithOptimalGain<Offset, Size>(terms, measurement_variances,
                                                         sqrt_covariance);
}

// P <- P + V V^T for an upper-triangular S, which stays upper triangular
// (see internal::AddToRows). On a block, V's rows outside it must be zero.
template <int Offset = 0, int Size = kErrorStateSize>
inline void AddToUpperSqrtCovariance(const Gain3& V, SqrtCovariance* sqrt_covariance) {
  auto rows = internal::TransposedTriangle<Offset, Size>(*sqrt_covariance);
  internal::AddToRows(V.template middleRows<Size>(Offset), &rows);
  internal::StoreTransposedTriangle<Offset, Size>(rows, sqrt_covariance);
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SQRT_FILTER_FACTOR_UPDATE_H_
