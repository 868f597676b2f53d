// The Kalman gain from the square-root factor: A = S H^T, the Cholesky
// factor U of the innovation covariance, the gain itself, the state
// increment K innovation without forming K, and the change of the factor
// when rows of the gain are dropped.
#ifndef MOTION_COMMON_SQRT_FILTER_GAIN_H_
#define MOTION_COMMON_SQRT_FILTER_GAIN_H_

#include <Eigen/Core>
#include <cmath>
#include <cstdint>

#include "motion/common/logging.h"
#include "motion/common/sqrt_filter/factor_blocks.h"

namespace motion {
namespace common {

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

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SQRT_FILTER_GAIN_H_
