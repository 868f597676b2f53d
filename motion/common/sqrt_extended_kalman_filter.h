// Gain and square-root covariance algebra of the error-state Kalman filter.
//
// The error covariance is carried as a single-precision factor S with
// P = S^T * S; the pose's flag tells whether S is upper triangular. A
// triangular factor stays triangular through the update with the computed
// gain and through the error reset, so that propagation, updates and resets
// work on its triangle only. Triangularisations skip the entries known or
// found to be zero. Every size is fixed at compile time; nothing
// here allocates.
//
// The gain and the updates of an upper-triangular factor also work on a
// block of the error state, [Offset, Offset + Size), fixed at compile time:
// when S couples no element of the block with one outside it and the
// Jacobian has no entries outside it, the block of S is all that changes,
// and the rest of S is neither read nor written. The whole state is the
// block at offset 0 of size 16; the callers check the conditions
// (FactorIsSplitAround, JacobianIsWithin) before they pass a smaller one.
#ifndef MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_
#define MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "motion/common/logging.h"
#include "motion/common/physical_constants.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/common/small_square_sparse_mat.h"

namespace motion {
namespace common {

constexpr int kErrorStateSize = error_index::kErrorStateSize;
using SqrtCovariance = Eigen::Matrix<float, kErrorStateSize, kErrorStateSize>;
using Jacobian3 = Eigen::Matrix<float, 3, kErrorStateSize>;
using Gain3 = Eigen::Matrix<float, kErrorStateSize, 3>;

// Reset-Jacobian entries below this magnitude are dropped (ten times the
// single-precision machine epsilon).
constexpr float kResetJacobianEpsilon = 1.1920929e-06f;

namespace internal {

// Householder reflection of stack rows, each held contiguously from the
// same first column on: zeroes entry k of the rows row(0) ... row(n - 1)
// (n <= MaxRows) against entry k of `pivot`, and applies the reflection to
// the Len entries of all of them; nothing when those entries are all zero.
// `row(m)` gives the first entry of row m. The rows are read once before
// the reflection is known: their sum weighted by their entries k, whose
// entry k is the sum of the squares of those entries.
template <int Len, int MaxRows, typename RowAt>
inline void ReflectRowSegments(float* pivot, const RowAt& row, int n, int k) {
  using Segment = Eigen::Map<Eigen::Matrix<float, Len, 1>>;
  using Vector = Eigen::Matrix<float, Len, 1>;
  float x[MaxRows];
  Vector weighted = Vector::Zero();
  for (int m = 0; m < n; ++m) {
    const float* r = row(m);
    x[m] = r[k];
    weighted.noalias() += x[m] * Eigen::Map<const Vector>(r);
  }
  const float sigma = weighted[k];
  if (sigma == 0.f) {
    // Zero entries, or squares that underflow.
    bool any = false;
    for (int m = 0; m < n; ++m) any = any || x[m] != 0.f;
    if (!any) return;
  }
  float alpha = pivot[k];
  float beta = alpha > 0.f ? -std::sqrt(alpha * alpha + sigma) : std::sqrt(alpha * alpha + sigma);
  float diagonal = beta;
  // The reflection stays the same when alpha, x and beta are scaled alike.
  // When the squares of the entries underflow, beta (beta - alpha) could
  // vanish: the reflection vector is then scaled by its norm, taken in
  // double precision.
  if (sigma < 1e-30f) {
    double sum = static_cast<double>(alpha) * alpha;
    for (int m = 0; m < n; ++m) sum += static_cast<double>(x[m]) * x[m];
    const double norm = std::sqrt(sum);
    diagonal = static_cast<float>(alpha > 0.f ? -norm : norm);
    const double inverse = 1.0 / norm;
    alpha = static_cast<float>(alpha * inverse);
    for (int m = 0; m < n; ++m) x[m] = static_cast<float>(x[m] * inverse);
    weighted = Vector::Zero();
    for (int m = 0; m < n; ++m) weighted.noalias() += x[m] * Eigen::Map<const Vector>(row(m));
    beta = alpha > 0.f ? -1.f : 1.f;
  }
  // Reflection by u = (alpha - beta) e_k + x: I - u u^T / (beta (beta - alpha)).
  const float u0 = alpha - beta;
  const Vector w = (u0 * Segment(pivot) + weighted) * (1.f / (beta * u0));
  Segment(pivot).noalias() += u0 * w;
  for (int m = 0; m < n; ++m) {
    float* r = row(m);
    Segment(r).noalias() += x[m] * w;
    r[k] = 0.f;
  }
  pivot[k] = diagonal;
}

// Householder reflection k of a stack held transposed (column i of `t` is
// row i of the stack): zeroes the entries of stack column k held by stack
// rows rows[0..n) against its diagonal, and applies the reflection to the
// columns right of k. Working on the transpose makes every operation a
// fixed-length vector operation on stack rows. Stack columns left of k are
// zero in every row taking part, so only columns [Start, Cols) are touched,
// Start <= k being fixed at compile time.
template <int Start, int Cols, int Rows>
inline void ReflectRows(Eigen::Matrix<float, Cols, Rows>* stack_transposed, int k, const int* rows,
                        int n) {
  auto& t = *stack_transposed;
  float* others[Rows];
  for (int m = 0; m < n; ++m) others[m] = &t(Start, rows[m]);
  ReflectRowSegments<Cols - Start, Rows>(&t(Start, k), [&others](int m) { return others[m]; }, n,
                                         k - Start);
}

// The same for the rows [lo, Rows) of column k, those whose entry is zero
// left out (the reflection does not touch them).
template <int Start, int Cols, int Rows>
inline void ReflectTransposed(Eigen::Matrix<float, Cols, Rows>* stack_transposed, int k, int lo) {
  const auto& t = *stack_transposed;
  int rows[Rows];
  int n = 0;
  for (int i = lo; i < Rows; ++i) {
    if (t(k, i) != 0.f) rows[n++] = i;
  }
  if (n == 0) return;
  ReflectRows<Start>(stack_transposed, k, rows, n);
}

// Reflections Start ... Cols - 1, four columns per compile-time start so
// that the touched part shrinks as the factor fills.
template <int Start, int Cols, int Rows>
inline void TriangularizeTransposedFrom(Eigen::Matrix<float, Cols, Rows>* stack_transposed,
                                        bool top_is_upper) {
  constexpr int kEnd = Start + 4 < Cols ? Start + 4 : Cols;
  for (int k = Start; k < kEnd && k + 1 < Rows; ++k) {
    ReflectTransposed<Start>(stack_transposed, k, top_is_upper ? Cols : k + 1);
  }
  if constexpr (kEnd < Cols) TriangularizeTransposedFrom<kEnd>(stack_transposed, top_is_upper);
}

}  // namespace internal

// QR triangularisation of a Rows x Cols stack given as its transpose
// (Cols x Rows). On return the left Cols x Cols block of
// `stack_transposed` is R^T, with R upper triangular and R^T R equal to the
// stack's M^T M; the columns right of it are zero.
template <int Cols, int Rows>
inline void TriangularizeTransposed(Eigen::Matrix<float, Cols, Rows>* stack_transposed) {
  static_assert(Rows >= Cols, "the stack has at least as many rows as columns");
  internal::TriangularizeTransposedFrom<0>(stack_transposed, false);
}

// The same for a stack whose top Cols x Cols block is already upper
// triangular (the left block of the transpose lower triangular): each
// reflection mixes only the diagonal row with the Rows - Cols rows below the
// block, and the zeros of the block are neither read nor written.
template <int Cols, int Rows>
inline void TriangularizeTransposedUpperStack(Eigen::Matrix<float, Cols, Rows>* stack_transposed) {
  static_assert(Rows > Cols, "rows below the triangular block");
  internal::TriangularizeTransposedFrom<0>(stack_transposed, true);
}

// Which stack rows take part in each reflection of a triangularisation,
// worked out once from the structure of the stack (which entries can be
// non-zero) rather than from its values. `row_columns[i]` has bit j set
// when row i can hold a non-zero in column j.
template <int Cols, int Rows>
class ReflectionPlan {
 public:
  static_assert(Cols <= 32, "column sets are 32-bit masks");

  void Build(const uint32_t (&row_columns)[Rows]) {
    uint32_t pattern[Rows];
    for (int i = 0; i < Rows; ++i) pattern[i] = row_columns[i];
    for (int k = 0; k < Cols; ++k) {
      const uint32_t bit = uint32_t{1} << k;
      const uint32_t right = ~((bit << 1) - 1u);
      count_[k] = 0;
      uint32_t fill = pattern[k];
      for (int i = k + 1; i < Rows; ++i) {
        if ((pattern[i] & bit) == 0) continue;
        rows_[k][count_[k]++] = static_cast<int8_t>(i);
        fill |= pattern[i];
      }
      if (count_[k] == 0) continue;
      // Every row taking part may afterwards hold what any of them held.
      pattern[k] = fill & ~(bit - 1u);
      for (int m = 0; m < count_[k]; ++m) pattern[rows_[k][m]] = fill & right;
    }
  }

  int count(int k) const { return count_[k]; }
  int row(int k, int m) const { return rows_[k][m]; }

 private:
  int8_t rows_[Cols][Rows];
  int8_t count_[Cols] = {};
};

namespace internal {

// Reflections Start ... Cols - 1 over the rows that the plan names, four
// columns per compile-time start.
template <int Start, int Cols, int Rows>
inline void TriangularizeTransposedByPlanFrom(Eigen::Matrix<float, Cols, Rows>* stack_transposed,
                                              const ReflectionPlan<Cols, Rows>& plan) {
  constexpr int kEnd = Start + 4 < Cols ? Start + 4 : Cols;
  for (int k = Start; k < kEnd; ++k) {
    const int n = plan.count(k);
    if (n == 0) continue;
    int rows[Rows];
    for (int m = 0; m < n; ++m) rows[m] = plan.row(k, m);
    ReflectRows<Start>(stack_transposed, k, rows, n);
  }
  if constexpr (kEnd < Cols) TriangularizeTransposedByPlanFrom<kEnd>(stack_transposed, plan);
}

}  // namespace internal

// QR triangularisation of a stack given as its transpose, as
// TriangularizeTransposed, reflecting only the rows that `plan` names; the
// plan must have been built for a structure that covers the stack's
// non-zero entries.
template <int Cols, int Rows>
inline void TriangularizeTransposedByPlan(Eigen::Matrix<float, Cols, Rows>* stack_transposed,
                                          const ReflectionPlan<Cols, Rows>& plan) {
  internal::TriangularizeTransposedByPlanFrom<0>(stack_transposed, plan);
}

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

namespace internal {

// Ab += S_J^T H(:, J)^T for the columns J >= First of the block named in
// `columns`, one compile-time length per column: column J of an
// upper-triangular factor is zero below row J, so only its rows from the
// block's start to J are read.
template <int Offset, int Size, bool Upper, int J, typename Block>
inline void AddFactorColumnsTimesJacobian(const SqrtCovariance& sqrt_covariance,
                                          const Jacobian3& H, uint32_t columns, Block* Ab) {
  if constexpr (J < Offset + Size) {
    if (((columns >> J) & 1u) != 0) {
      constexpr int kLength = Upper ? J + 1 - Offset : Size;
      const auto s = sqrt_covariance.col(J).template segment<kLength>(Offset);
      // Zero entries of H (the identity and cross-product blocks have
      // many) add nothing: A starts at +0 and never holds -0, and a column
      // named in `columns` has a non-zero entry that carries any NaN of s.
      for (int c = 0; c < 3; ++c) {
        if (H(c, J) != 0.f) Ab->col(c).template head<kLength>() += H(c, J) * s;
      }
    }
    AddFactorColumnsTimesJacobian<Offset, Size, Upper, J + 1>(sqrt_covariance, H, columns, Ab);
  }
}

}  // namespace internal

// A = S H^T, one column of S per column of H named in `columns` (bit j for
// column j; the others must be zero): measurement Jacobians touch few
// error-state elements. Only the block's rows and columns are read; the
// other rows of A are zero. With Upper, S is taken as upper triangular and
// its zeros below the diagonal are not read.
template <int Offset = 0, int Size = kErrorStateSize, bool Upper = false>
inline Gain3 FactorTimesJacobianTransposed(const SqrtCovariance& sqrt_covariance,
                                           const Jacobian3& H, uint32_t columns) {
  Gain3 A = Gain3::Zero();
  auto Ab = A.template middleRows<Size>(Offset);
  internal::AddFactorColumnsTimesJacobian<Offset, Size, Upper, Offset>(sqrt_covariance, H, columns,
                                                                       &Ab);
  return A;
}

// The same over the columns of H that are not zero.
template <int Offset = 0, int Size = kErrorStateSize>
inline Gain3 FactorTimesJacobianTransposed(const SqrtCovariance& sqrt_covariance,
                                           const Jacobian3& H) {
  return FactorTimesJacobianTransposed<Offset, Size>(sqrt_covariance, H, NonZeroColumns(H));
}

// Terms of one gain computation that the covariance update and the state
// increment reuse: A = S H^T and the upper-triangular U with U^T U = Z.
struct SqrtGainTerms {
  Gain3 A;
  Eigen::Matrix3f U;
};

// A = S H^T over `columns` (see FactorTimesJacobianTransposed) and the
// upper Cholesky factor U of Z = A^T A + diag(measurement_variances); when
// `nis_factor_out` is given, also U_nis for diag(nis_variances) in place of
// the measurement variances. False with no output written when a pivot of
// either factorisation is not positive and finite (a zero variance with a
// degenerate factor, or non-finite input).
template <int Offset = 0, int Size = kErrorStateSize>
inline bool ComputeSqrtGainTerms(const SqrtCovariance& sqrt_covariance, const Jacobian3& H,
                                 uint32_t columns, const Eigen::Vector3f& measurement_variances,
                                 const Eigen::Vector3f& nis_variances, SqrtGainTerms* terms_out,
                                 Eigen::Matrix3f* nis_factor_out, bool factor_is_upper = false) {
  // The R factors of the QR decompositions of A stacked over diag(sqrt(v))
  // are the upper Cholesky factors of A^T A + diag(v); the 3x3 Gram matrix
  // is formed and factored in double precision, which keeps them as
  // accurate as single-precision reflections would.
  // A block is only ever taken of an upper-triangular factor.
  const Gain3 A =
      Offset > 0 || factor_is_upper
          ? FactorTimesJacobianTransposed<Offset, Size, true>(sqrt_covariance, H, columns)
          : FactorTimesJacobianTransposed<Offset, Size, false>(sqrt_covariance, H, columns);
  const Eigen::Matrix<double, Size, 3> Ad = A.template middleRows<Size>(Offset).template cast<double>();
  // The upper triangle of the symmetric Gram matrix, one dot product per
  // entry; the factorisation reads nothing else.
  Eigen::Matrix3d gram;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i <= j; ++i) gram(i, j) = Ad.col(i).dot(Ad.col(j));
  }
  // Upper Cholesky factor of gram + diag(variances), written out for 3x3;
  // false when a pivot is not positive and finite.
  auto upper_factor = [&gram](const Eigen::Vector3f& variances, Eigen::Matrix3f* u) {
    const auto pivot_ok = [](double p) { return p > 0.0 && p <= 1e300; };  // false for NaN
    const Eigen::Vector3d d = gram.diagonal() + variances.cast<double>();
    if (!pivot_ok(d[0])) return false;
    const double u00 = std::sqrt(d[0]);
    const double u01 = gram(0, 1) / u00;
    const double u02 = gram(0, 2) / u00;
    const double p1 = d[1] - u01 * u01;
    if (!pivot_ok(p1)) return false;
    const double u11 = std::sqrt(p1);
    const double u12 = (gram(1, 2) - u01 * u02) / u11;
    const double p2 = d[2] - u02 * u02 - u12 * u12;
    if (!pivot_ok(p2)) return false;
    const double u22 = std::sqrt(p2);
    const Eigen::Vector3d diagonal(u00, u11, u22);
    // Single-precision pivots must stay non-zero for the solves.
    if (!(diagonal.cast<float>().array() > 0.f).all()) return false;
    *u << static_cast<float>(u00), static_cast<float>(u01), static_cast<float>(u02), 0.f,
        static_cast<float>(u11), static_cast<float>(u12), 0.f, 0.f, static_cast<float>(u22);
    return true;
  };
  // upper_factor writes its output only when it succeeds.
  Eigen::Matrix3f U;
  if (!upper_factor(measurement_variances, &U) ||
      (nis_factor_out != nullptr && !upper_factor(nis_variances, nis_factor_out))) {
    return false;
  }
  terms_out->A = A;
  terms_out->U = U;
  return true;
}

namespace internal {

// Y U = B for an upper-triangular 3x3 U, solved forward on whole columns
// of a right-hand side with three columns.
template <typename Rhs, typename Result>
inline void SolveTimesInverseFactor(const Eigen::Matrix3f& U, const Rhs& B, Result* Y_out) {
  auto& Y = *Y_out;
  Y.col(0) = B.col(0) / U(0, 0);
  Y.col(1) = (B.col(1) - U(0, 1) * Y.col(0)) / U(1, 1);
  Y.col(2) = (B.col(2) - U(0, 2) * Y.col(0) - U(1, 2) * Y.col(1)) / U(2, 2);
}

// X U^T = X in place for an upper-triangular 3x3 U, solved backward on
// whole columns.
template <typename Matrix>
inline void SolveTimesInverseFactorTransposed(const Eigen::Matrix3f& U, Matrix* X_inout) {
  auto& X = *X_inout;
  X.col(2) /= U(2, 2);
  X.col(1) = (X.col(1) - U(1, 2) * X.col(2)) / U(1, 1);
  X.col(0) = (X.col(0) - U(0, 1) * X.col(1) - U(0, 2) * X.col(2)) / U(0, 0);
}

// Y with Y U = A on the block's rows of A.
template <int Offset, int Size>
inline Eigen::Matrix<float, Size, 3> BlockTimesInverseFactor(const SqrtGainTerms& terms) {
  Eigen::Matrix<float, Size, 3> Y;
  SolveTimesInverseFactor(terms.U, terms.A.template middleRows<Size>(Offset), &Y);
  return Y;
}

}  // namespace internal

// The gain K = S^T A Z^-1 = S^T X with X = A U^-1 U^-T, solved on whole
// columns: Y U = A forward, then X U^T = Y backward. On a block, the
// gain's rows outside it are zero.
template <int Offset = 0, int Size = kErrorStateSize>
inline Gain3 GainFromTerms(const SqrtCovariance& sqrt_covariance, const SqrtGainTerms& terms) {
  Eigen::Matrix<float, Size, 3> X = internal::BlockTimesInverseFactor<Offset, Size>(terms);
  internal::SolveTimesInverseFactorTransposed(terms.U, &X);
  Gain3 K;
  if constexpr (Size < kErrorStateSize) K.setZero();
  K.template middleRows<Size>(Offset) =
      sqrt_covariance.template block<Size, Size>(Offset, Offset).transpose().lazyProduct(X);
  return K;
}

namespace internal {

// Rows I, I + 1, ... of B = S_b^T X for the upper-triangular block S_b of
// S at [Offset, Offset + Size): row i of B takes the block's column i down
// to its diagonal (i + 1 entries) times X's first i + 1 rows; only the
// rows named in `wanted` (bit Offset + i for row i) are formed.
template <int Offset, int Size, int I, typename X, typename Out>
inline void TriangleTransposedTimes(const SqrtCovariance& sqrt_covariance, const X& x,
                                    uint32_t wanted, Out* out) {
  if constexpr (I < Size) {
    if (((wanted >> (Offset + I)) & 1u) != 0) {
      const auto column = sqrt_covariance.col(Offset + I).template segment<I + 1>(Offset);
      for (int c = 0; c < X::ColsAtCompileTime; ++c) {
        (*out)(I, c) = column.dot(x.col(c).template head<I + 1>());
      }
    }
    TriangleTransposedTimes<Offset, Size, I + 1>(sqrt_covariance, x, wanted, out);
  }
}

}  // namespace internal

// For the gain of `terms` with the rows named in `dropped` (bit i for
// error state i, all within the block) set to zero: the V with
// (K - K0) Z (K - K0)^T = V V^T, K0 the gain as computed. Its row i is
// -K0_i U^T = -(column i of S)^T A U^-1 for a dropped row, zero otherwise.
// An upper-triangular S (always so on a block) is read down to its
// diagonal only.
template <int Offset = 0, int Size = kErrorStateSize>
inline Gain3 DroppedGainRowsChange(const SqrtCovariance& sqrt_covariance, const SqrtGainTerms& terms,
                                   uint32_t dropped, bool factor_is_upper = false) {
  const Eigen::Matrix<float, Size, 3> Y = internal::BlockTimesInverseFactor<Offset, Size>(terms);
  Gain3 V = Gain3::Zero();
  if (Offset > 0 || factor_is_upper) {
    auto Vb = V.template middleRows<Size>(Offset);
    internal::TriangleTransposedTimes<Offset, Size, 0>(sqrt_covariance, Y, dropped, &Vb);
    for (int i = Offset; i < Offset + Size; ++i) {
      if ((dropped >> i & 1u) != 0) V.row(i) = -V.row(i);
    }
    return V;
  }
  for (int i = Offset; i < Offset + Size; ++i) {
    if ((dropped >> i & 1u) == 0) continue;
    V.row(i) = -(sqrt_covariance.template block<Size, 1>(Offset, i).transpose().lazyProduct(Y));
  }
  return V;
}

// K innovation for the gain of `terms` without forming K:
// S^T (A (Z^-1 innovation)), Z^-1 by the two triangular solves with U. On
// a block, the entries outside it are zero.
template <int Offset = 0, int Size = kErrorStateSize>
inline Eigen::Matrix<float, kErrorStateSize, 1> GainTimes(const SqrtCovariance& sqrt_covariance,
                                                          const SqrtGainTerms& terms,
                                                          const Eigen::Vector3f& innovation,
                                                          bool factor_is_upper = false) {
  // Z^-1 innovation as the row y^T with y^T U^T U = innovation^T.
  Eigen::Matrix<float, 1, 3> y;
  internal::SolveTimesInverseFactor(terms.U, innovation.transpose(), &y);
  internal::SolveTimesInverseFactorTransposed(terms.U, &y);
  const Eigen::Matrix<float, Size, 1> v =
      terms.A.template middleRows<Size>(Offset).lazyProduct(y.transpose());
  Eigen::Matrix<float, kErrorStateSize, 1> dx;
  if constexpr (Size < kErrorStateSize) dx.setZero();
  if (Offset > 0 || factor_is_upper) {
    // An upper-triangular S (always so on a block): down to the diagonal.
    auto dx_block = dx.template segment<Size>(Offset);
    internal::TriangleTransposedTimes<Offset, Size, 0>(sqrt_covariance, v, ~uint32_t{0},
                                                       &dx_block);
    return dx;
  }
  dx.template segment<Size>(Offset) =
      sqrt_covariance.template block<Size, Size>(Offset, Offset).transpose().lazyProduct(v);
  return dx;
}

// Kalman gain K = P H^T Z^-1 with Z = H P H^T + diag(measurement_variances),
// computed from the factor only. When `nis_factor_out` is given it receives
// the upper-triangular U_nis with U_nis^T U_nis = H P H^T + diag(nis_variances);
// `terms_out`, when given, the intermediate terms. Returns false (after a
// report) when `gain_out` is missing, and false with no output written when
// no gain exists (see ComputeSqrtGainTerms). On a block, the gain's rows
// outside it are zero.
template <int Offset = 0, int Size = kErrorStateSize>
inline bool ComputeSqrtKalmanGain(const SqrtCovariance& sqrt_covariance, const Jacobian3& H,
                                  const Eigen::Vector3f& measurement_variances,
                                  const Eigen::Vector3f& nis_variances, Gain3* gain_out,
                                  Eigen::Matrix3f* nis_factor_out,
                                  SqrtGainTerms* terms_out = nullptr) {
  if (gain_out == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ComputeSqrtKalmanGain called without a gain output.";
    return false;
  }
  SqrtGainTerms terms;
  if (!ComputeSqrtGainTerms<Offset, Size>(sqrt_covariance, H, NonZeroColumns(H),
                                          measurement_variances, nis_variances, &terms,
                                          nis_factor_out)) {
    return false;
  }
  *gain_out = GainFromTerms<Offset, Size>(sqrt_covariance, terms);
  if (terms_out != nullptr) *terms_out = terms;
  return true;
}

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
  const Eigen::Matrix<float, 3, kErrorStateSize> B = A.transpose().lazyProduct(*sqrt_covariance);
  Eigen::Matrix<float, 3, kErrorStateSize> C;
  C.row(0) = B.row(0) / U(0, 0);
  C.row(1) = (B.row(1) - U(0, 1) * C.row(0)) / U(1, 1);
  C.row(2) = (B.row(2) - U(0, 2) * C.row(0) - U(1, 2) * C.row(1)) / U(2, 2);
  Eigen::Matrix3f M = U;
  M.diagonal() += measurement_variances.cwiseSqrt();
  C.row(2) /= M(2, 2);
  C.row(1) = (C.row(1) - M(1, 2) * C.row(2)) / M(1, 1);
  C.row(0) = (C.row(0) - M(0, 1) * C.row(1) - M(0, 2) * C.row(2)) / M(0, 0);
  sqrt_covariance->noalias() -= A.lazyProduct(C);
  *sqrt_covariance_is_upper = false;
}

namespace internal {

// Plane rotation of rows p and q of S over columns [from, 16) that zeroes
// S(q, from) against S(p, from); nothing when S(q, from) is zero already.
inline void RotateRowsToZero(SqrtCovariance* sqrt_covariance, int p, int q, int from) {
  auto& S = *sqrt_covariance;
  const float b = S(q, from);
  if (b == 0.f) return;
  const float a = S(p, from);
  // Factor entries are far from the ends of the float range (as in the
  // reflections, their squares are summed directly).
  const float inverse = 1.f / std::sqrt(a * a + b * b);
  const float c = a * inverse;
  const float s = b * inverse;
  for (int j = from; j < kErrorStateSize; ++j) {
    const float sp = S(p, j);
    const float sq = S(q, j);
    S(p, j) = c * sp + s * sq;
    S(q, j) = c * sq - s * sp;
  }
  S(q, from) = 0.f;
}

}  // namespace internal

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

// Moves the error state into the nominal state, applies the matching reset
// Jacobian to the factor and zeroes the error state. An upper-triangular
// factor stays upper triangular: the reset changes only the attitude
// columns, and three plane rotations of the attitude rows restore the
// triangle (P = S^T S is the same). Any other factor is multiplied by the
// reset Jacobian as a sparse matrix and its upper flag cleared. With an
// upper-triangular factor that the block [Offset, 16) splits from the rest
// (Offset at most the attitude's), the attitude columns are zero above row
// Offset and only their rows from Offset on are read and written.
template <int Offset = 0, typename StateScalar>
inline void InjectErrorState(SensorPoseState<StateScalar, float>* pose) {
  static_assert(Offset >= 0 && Offset <= error_index::kAttitude, "a block from the attitude on");
  if (pose == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. InjectErrorState called without a pose.";
    return;
  }
  auto& x = pose->state;
  const auto& dx = pose->error_state;
  const Eigen::Matrix<StateScalar, 3, 1> h = StateScalar(0.5) * dx.template segment<3>(error_index::kAttitude);

  Eigen::Matrix<StateScalar, 4, 1> dq(h.x(), h.y(), h.z(), StateScalar(1));
  const StateScalar dq_norm = dq.norm();
  if (dq_norm > StateScalar(0)) dq /= dq_norm;
  const Eigen::Matrix<StateScalar, 4, 1> q = x.template segment<4>(state_index::kAttitude);
  // Hamilton product q (x) dq with the vector part first.
  x[state_index::kAttitude + 0] = q[3] * dq[0] + q[0] * dq[3] + q[1] * dq[2] - q[2] * dq[1];
  x[state_index::kAttitude + 1] = q[3] * dq[1] + q[1] * dq[3] + q[2] * dq[0] - q[0] * dq[2];
  x[state_index::kAttitude + 2] = q[3] * dq[2] + q[2] * dq[3] + q[0] * dq[1] - q[1] * dq[0];
  x[state_index::kAttitude + 3] = q[3] * dq[3] - q[0] * dq[0] - q[1] * dq[1] - q[2] * dq[2];

  x.template segment<3>(state_index::kPosition) += dx.template segment<3>(error_index::kPosition);
  x.template segment<3>(state_index::kVelocity) += dx.template segment<3>(error_index::kVelocity);
  x.template segment<3>(state_index::kGyroBias) += dx.template segment<3>(error_index::kGyroBias);
  x.template segment<3>(state_index::kAccelBias) += dx.template segment<3>(error_index::kAccelBias);
  StateScalar inclination = x[state_index::kMagInclination] + dx[error_index::kMagInclination];
  if (inclination > StateScalar(kMaxMagInclinationRad)) inclination = StateScalar(kMaxMagInclinationRad);
  if (inclination < StateScalar(-kMaxMagInclinationRad)) inclination = StateScalar(-kMaxMagInclinationRad);
  x[state_index::kMagInclination] = inclination;

  const int a = error_index::kAttitude;
  // G = I with its attitude block reduced by [h]x; entries below the
  // threshold are dropped.
  const float hx = static_cast<float>(h.x());
  const float hy = static_cast<float>(h.y());
  const float hz = static_cast<float>(h.z());
  const float block[3][3] = {{1.f, hz, -hy}, {-hz, 1.f, hx}, {hy, -hx, 1.f}};
  if (pose->sqrt_covariance_is_upper) {
    auto& S = pose->sqrt_covariance;
    // Columns a..a+2 of S G^T: rows Offset to a + 2 of the triangle.
    constexpr int kRows = a + 3 - Offset;
    Eigen::Matrix<float, kRows, 3> columns = Eigen::Matrix<float, kRows, 3>::Zero();
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const float g = block[i][j];
        if (std::fabs(g) >= kResetJacobianEpsilon) {
          columns.col(i) += g * S.col(a + j).template segment<kRows>(Offset);
        }
      }
    }
    S.template block<kRows, 3>(Offset, a) = columns;
    internal::RotateRowsToZero(&S, a, a + 1, a);
    internal::RotateRowsToZero(&S, a, a + 2, a);
    internal::RotateRowsToZero(&S, a + 1, a + 2, a + 1);
    pose->error_state.setZero();
    return;
  }
  SmallSquareSparseMat G;
  for (int i = 0; i < kErrorStateSize; ++i) {
    if (i < a || i >= a + 3) {
      G.AddEntry(i, i, 1.f);
      continue;
    }
    for (int j = 0; j < 3; ++j) {
      const float g = block[i - a][j];
      if (std::fabs(g) >= kResetJacobianEpsilon) G.AddEntry(i, a + j, g);
    }
  }
  // S <- S G^T; only the attitude columns change.
  G.MultiplyTransposedInPlace(&pose->sqrt_covariance, pose->sqrt_covariance_is_upper);
  pose->sqrt_covariance_is_upper = false;
  pose->error_state.setZero();
}

// P = S^T S in double precision.
template <typename StateScalar>
inline Eigen::Matrix<double, kErrorStateSize, kErrorStateSize> GetCovariance(
    const SensorPoseState<StateScalar, float>& pose) {
  const Eigen::Matrix<double, kErrorStateSize, kErrorStateSize> S = pose.sqrt_covariance.template cast<double>();
  return S.transpose() * S;
}

// Replaces S by the transposed Cholesky factor of `P` (upper flag set).
// False, leaving S unchanged, when P is not positive definite or not finite.
template <typename StateScalar>
inline bool SetCovariance(SensorPoseState<StateScalar, float>* pose,
                          const Eigen::Matrix<double, kErrorStateSize, kErrorStateSize>& P) {
  if (pose == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. SetCovariance called without a pose.";
    return false;
  }
  const Eigen::LLT<Eigen::Matrix<double, kErrorStateSize, kErrorStateSize>> llt(P);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::Matrix<double, kErrorStateSize, kErrorStateSize> L = llt.matrixL();
  if (!L.allFinite()) return false;
  pose->sqrt_covariance = L.transpose().cast<float>();
  pose->sqrt_covariance_is_upper = true;
  return true;
}

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_
