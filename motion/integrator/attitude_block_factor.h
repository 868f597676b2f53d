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

// The two ways PropagateAttitudeBlock takes: R from the reflections of the
// stack [S_b Phi_b^T; diag(d)], in single precision; and R as the Cholesky
// factor of the stack's Gram matrix, formed and factored in double
// precision, which refuses (returns false, S untouched) where the Gram
// matrix cannot be trusted: a non-finite entry, a pivot that is not
// positive or has lost most of its digits, an entry that overflows single
// precision. R is unique up to the signs of its rows; the Cholesky factor
// has a positive diagonal.
void PropagateAttitudeBlockByReflections(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                                         const Eigen::Matrix<float, 10, 1>& d,
                                         common::SqrtCovariance* S);
bool PropagateAttitudeBlockByCholesky(const Eigen::Matrix3f& m_aa, const Eigen::Matrix3f& m_ag,
                                      const Eigen::Matrix<float, 10, 1>& d,
                                      common::SqrtCovariance* S);

}  // namespace internal
}  // namespace integrator
}  // namespace motion

#endif  // MOTION_INTEGRATOR_ATTITUDE_BLOCK_FACTOR_H_
