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
//
// The algebra lives in sqrt_filter/ by family:
//   factor_blocks.h      matrix types, block tests and dispatch
//   triangularization.h  Householder reflections, QR of transposed stacks
//   gain.h               A = S H^T, the innovation factor, gain, K innovation
//   factor_update.h      Joseph form, rank-3 changes, triangle-only sweep
//   error_injection.h    error reset, covariance to and from the factor
#ifndef MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_
#define MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_

#include "motion/common/sqrt_filter/error_injection.h"
#include "motion/common/sqrt_filter/factor_blocks.h"
#include "motion/common/sqrt_filter/factor_update.h"
#include "motion/common/sqrt_filter/gain.h"
#include "motion/common/sqrt_filter/triangularization.h"

#endif  // MOTION_COMMON_SQRT_EXTENDED_KALMAN_FILTER_H_
