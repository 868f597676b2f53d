// The error reset: the error state moved into the nominal state and the
// reset Jacobian applied to the factor, keeping a triangular factor
// triangular; and the covariance read from and written to the factor.
#ifndef MOTION_COMMON_SQRT_FILTER_ERROR_INJECTION_H_
#define MOTION_COMMON_SQRT_FILTER_ERROR_INJECTION_H_

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>

#include "motion/common/logging.h"
#include "motion/common/physical_constants.h"
#include "motion/common/small_square_sparse_mat.h"
#include "motion/common/sqrt_filter/factor_blocks.h"

namespace motion {
namespace common {

// Reset-Jacobian entries below this magnitude are dropped (ten times the
// single-precision machine epsilon).
constexpr float kResetJacobianEpsilon = 1.1920929e-06f;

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
  // Hamilton product q (x) dq with the vector part first, stored whole:
  // the readers of the attitude take it in pairs, which stores of single
  // elements could not be forwarded to.
  x.template segment<4>(state_index::kAttitude) = Eigen::Matrix<StateScalar, 4, 1>(
      q[3] * dq[0] + q[0] * dq[3] + q[1] * dq[2] - q[2] * dq[1],
      q[3] * dq[1] + q[1] * dq[3] + q[2] * dq[0] - q[0] * dq[2],
      q[3] * dq[2] + q[2] * dq[3] + q[0] * dq[1] - q[1] * dq[0],
      q[3] * dq[3] - q[0] * dq[0] - q[1] * dq[1] - q[2] * dq[2]);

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

#endif  // MOTION_COMMON_SQRT_FILTER_ERROR_INJECTION_H_
