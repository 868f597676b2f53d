#ifndef MOTION_INTEGRATOR_ATTITUDE_BLOCK_FACTOR_H_
#define MOTION_INTEGRATOR_ATTITUDE_BLOCK_FACTOR_H_

#include <Eigen/Core>

#include "motion/common/sqrt_extended_kalman_filter.h"

namespace motion {
namespace integrator {

// The propagation of the factor's block from the attitude on (attitude,
// gyroscope bias, inclination, accelerometer bias; 10 states) for a
// transition Phi_b = I + M_b whose only non-zero rows of M_b are the
// attitude's, over the attitude (m_aa) and the gyroscope bias (m_ag), and
// the noise diag(d) on the block: the block S_b, upper triangular, becomes
// an upper triangular R with R^T R = Phi_b S_b^T S_b Phi_b^T + diag(d)^2.
// The factor outside the block is left as it is.
void PropagateAttitudeBlock(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                            const Eigen::Matrix<float, 10, 1>& d, common::SqrtCovariance* S);

namespace internal {

// The last four columns of the block: by reflections, like the others, in
// single precision; or as the Cholesky factor of the Gram matrix of the
// rows left to them, formed and factored in double precision, where that
// matrix can be trusted (else by reflections).
enum class LastColumns { kReflections, kCholesky };

// PropagateAttitudeBlock with the last columns taken the given way; true
// when they went by Cholesky. The factors of the two ways are equal up to
// the signs of rows 6-9 and rounding.
bool PropagateAttitudeBlock(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                            const Eigen::Matrix<float, 10, 1>& d, LastColumns last_columns,
                            common::SqrtCovariance* S);

}  // namespace internal
}  // namespace integrator
}  // namespace motion

#endif  // MOTION_INTEGRATOR_ATTITUDE_BLOCK_FACTOR_H_
