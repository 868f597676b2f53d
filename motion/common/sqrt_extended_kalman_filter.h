// Gain and square-root covariance algebra of the error-state Kalman filter.
//
// The error covariance is carried as a single-precision factor S with
// P = S^T * S. While S is upper triangular (after every triangularisation)
// products with it read only its upper triangle. Every size is fixed at
// compile time; nothing here allocates.
#ifndef MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_
#define MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>

#include "motion/common/logging.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/common/small_square_sparse_mat.h"

namespace motion {
namespace common {

constexpr int kErrorStateSize = error_index::kErrorStateSize;
using SqrtCovariance = Eigen::Matrix<float, kErrorStateSize, kErrorStateSize>;
using Jacobian3 = Eigen::Matrix<float, 3, kErrorStateSize>;
using Gain3 = Eigen::Matrix<float, kErrorStateSize, 3>;

// Largest magnitude of the magnetic inclination in the state (85 degrees).
constexpr double kMaxMagInclinationRad = 1.4835298642;
// Reset-Jacobian entries below this magnitude are dropped (ten times the
// single-precision machine epsilon).
constexpr float kResetJacobianEpsilon = 1.1920929e-06f;

namespace internal {

// One Householder reflection of TriangularizeInPlace: zeroes `x`, the part
// of column k below the diagonal that may be non-zero, against a(k, k), and
// applies the same reflection to the columns right of k (their matching
// parts given by `part_of_column`).
template <typename Matrix, typename Part, typename PartOfColumn>
inline void ReflectColumn(Matrix& a, int k, Part x, PartOfColumn part_of_column) {
  const float sigma = x.squaredNorm();
  if (sigma == 0.f) return;
  const float alpha = a(k, k);
  const float norm = std::sqrt(alpha * alpha + sigma);
  const float beta = alpha > 0.f ? -norm : norm;
  // Reflection by u = (alpha - beta) e_k + x: I - u u^T / (beta (beta - alpha)).
  const float u0 = alpha - beta;
  const float scale = 1.f / (beta * u0);
  for (int j = k + 1; j < Matrix::ColsAtCompileTime; ++j) {
    auto y = part_of_column(j);
    const float f = (u0 * a(k, j) + x.dot(y)) * scale;
    a(k, j) += f * u0;
    y += f * x;
  }
  a(k, k) = beta;
  x.setZero();
}

}  // namespace internal

// Replaces the top Cols x Cols block of `m` by the R factor of its QR
// decomposition (Householder reflections) and zeroes the rows below, so that
// m^T * m is unchanged.
template <int Rows, int Cols>
inline void TriangularizeInPlace(Eigen::Matrix<float, Rows, Cols>* m) {
  static_assert(Rows >= Cols, "the stack has at least as many rows as columns");
  auto& a = *m;
  for (int k = 0; k + 1 < Rows && k < Cols; ++k) {
    const int n = Rows - k - 1;
    internal::ReflectColumn(a, k, a.col(k).segment(k + 1, n),
                            [&a, k, n](int j) { return a.col(j).segment(k + 1, n); });
  }
}

// The same for a stack whose top Cols x Cols block is already upper
// triangular: every reflection mixes only the diagonal row with the
// Rows - Cols rows below the block, and the zeros of the block are neither
// read nor written (the block stays upper triangular throughout).
template <int Rows, int Cols>
inline void TriangularizeUpperStackInPlace(Eigen::Matrix<float, Rows, Cols>* m) {
  static_assert(Rows > Cols, "rows below the triangular block");
  constexpr int kBelow = Rows - Cols;
  auto& a = *m;
  for (int k = 0; k < Cols; ++k) {
    internal::ReflectColumn(a, k, a.col(k).template tail<kBelow>(),
                            [&a](int j) { return a.col(j).template tail<kBelow>(); });
  }
}

// out <- S * M for S upper triangular (only rows 0 ... j of column j of S
// are read) or general.
template <int Cols>
inline void MultiplySqrtCovariance(const SqrtCovariance& S, bool is_upper,
                                   const Eigen::Matrix<float, kErrorStateSize, Cols>& M,
                                   Eigen::Matrix<float, kErrorStateSize, Cols>* out) {
  if (!is_upper) {
    out->noalias() = S * M;
    return;
  }
  out->setZero();
  for (int j = 0; j < kErrorStateSize; ++j) {
    for (int c = 0; c < Cols; ++c) {
      const float w = M(j, c);
      if (w != 0.f) out->col(c).head(j + 1) += w * S.col(j).head(j + 1);
    }
  }
}

// out <- S^T * M, with the same use of the triangle as above.
template <int Cols>
inline void MultiplySqrtCovarianceTransposed(const SqrtCovariance& S, bool is_upper,
                                             const Eigen::Matrix<float, kErrorStateSize, Cols>& M,
                                             Eigen::Matrix<float, kErrorStateSize, Cols>* out) {
  if (!is_upper) {
    out->noalias() = S.transpose() * M;
    return;
  }
  for (int j = 0; j < kErrorStateSize; ++j) {
    for (int c = 0; c < Cols; ++c) {
      (*out)(j, c) = S.col(j).head(j + 1).dot(M.col(c).head(j + 1));
    }
  }
}

// Kalman gain K = P H^T Z^-1 with Z = H P H^T + diag(measurement_variances),
// computed from the factor only. When `nis_factor_out` is given it receives
// the upper-triangular U_nis with U_nis^T U_nis = H P H^T + diag(nis_variances).
// Returns false (after a report) when `gain_out` is missing.
inline bool ComputeSqrtKalmanGain(const SqrtCovariance& sqrt_covariance, bool sqrt_covariance_is_upper,
                                  const Jacobian3& H, const Eigen::Vector3f& measurement_variances,
                                  const Eigen::Vector3f& nis_variances, Gain3* gain_out,
                                  Eigen::Matrix3f* nis_factor_out) {
  if (gain_out == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ComputeSqrtKalmanGain called without a gain output.";
    return false;
  }
  // A = S H^T; the R factor of A satisfies U^T U = H P H^T.
  Gain3 A;
  MultiplySqrtCovariance<3>(sqrt_covariance, sqrt_covariance_is_upper, H.transpose(), &A);
  Gain3 qr_work = A;
  TriangularizeInPlace(&qr_work);
  Eigen::Matrix<float, 6, 3> stack;
  stack.topRows<3>() = qr_work.topRows<3>().triangularView<Eigen::Upper>();
  if (nis_factor_out != nullptr) {
    stack.bottomRows<3>() = nis_variances.cwiseSqrt().asDiagonal();
    Eigen::Matrix<float, 6, 3> nis_stack = stack;
    TriangularizeUpperStackInPlace(&nis_stack);
    *nis_factor_out = nis_stack.topRows<3>();
  }
  stack.bottomRows<3>() = measurement_variances.cwiseSqrt().asDiagonal();
  TriangularizeUpperStackInPlace(&stack);
  const Eigen::Matrix3f U = stack.topRows<3>();
  // A <- A U^-1 U^-T, i.e. (U^-1 U^-T A^T)^T, by two triangular solves.
  Eigen::Matrix<float, 3, kErrorStateSize> At = A.transpose();
  U.triangularView<Eigen::Upper>().transpose().solveInPlace(At);
  U.triangularView<Eigen::Upper>().solveInPlace(At);
  A = At.transpose();
  MultiplySqrtCovarianceTransposed<3>(sqrt_covariance, sqrt_covariance_is_upper, A, gain_out);
  return true;
}

// Square-root Joseph form: S becomes upper triangular with
// S^T S = (I - K H) P (I - K H)^T + K diag(measurement_variances) K^T.
inline void UpdateSqrtCovariance(const Gain3& K, const Jacobian3& H,
                                 const Eigen::Vector3f& measurement_variances,
                                 SqrtCovariance* sqrt_covariance, bool* sqrt_covariance_is_upper) {
  // Stack [S (I - K H)^T; (K D)^T] with D = diag(sqrt(r)); S (I - K H)^T is
  // S - (S H^T) K^T, a rank-3 change of S.
  Eigen::Matrix<float, kErrorStateSize + 3, kErrorStateSize> stack;
  Gain3 SHt;
  MultiplySqrtCovariance<3>(*sqrt_covariance, *sqrt_covariance_is_upper, H.transpose(), &SHt);
  stack.topRows<kErrorStateSize>() = *sqrt_covariance;
  stack.topRows<kErrorStateSize>().noalias() -= SHt * K.transpose();
  stack.bottomRows<3>() = measurement_variances.cwiseSqrt().asDiagonal() * K.transpose();
  TriangularizeInPlace(&stack);
  *sqrt_covariance = stack.topRows<kErrorStateSize>();
  *sqrt_covariance_is_upper = true;
}

// Moves the error state into the nominal state, applies the matching reset
// Jacobian to the factor (clearing its upper flag) and zeroes the error state.
template <typename StateScalar>
inline void InjectErrorState(SensorPoseState<StateScalar, float>* pose) {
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

  // G = I with its attitude block reduced by [h]x.
  SmallSquareSparseMat G;
  const float hx = static_cast<float>(h.x());
  const float hy = static_cast<float>(h.y());
  const float hz = static_cast<float>(h.z());
  const int a = error_index::kAttitude;
  const float block[3][3] = {{1.f, hz, -hy}, {-hz, 1.f, hx}, {hy, -hx, 1.f}};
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
  SqrtCovariance product;
  if (pose->sqrt_covariance_is_upper) {
    G.MultiplyTransposedIntoUpper(pose->sqrt_covariance, &product);
  } else {
    G.MultiplyTransposedInto(pose->sqrt_covariance, &product);
  }
  SwapSquareMatrices(&pose->sqrt_covariance, &product);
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
