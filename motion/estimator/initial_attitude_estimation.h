// Starting attitude and its covariance from the accelerometer and
// magnetometer samples gathered before (re)initialisation, and the test
// whether those magnetometer samples are too disturbed to trust.
#ifndef MOTION_ESTIMATOR_INITIAL_ATTITUDE_ESTIMATION_H_
#define MOTION_ESTIMATOR_INITIAL_ATTITUDE_ESTIMATION_H_

#include <Eigen/Core>
#include <vector>

#include "motion/measurements/magnetometer_meta_model.h"

namespace motion {
namespace estimator {

// Mean direction (normalised) and relative spread of `samples`.
void EstimateNormalizedMeanAndStddev(const std::vector<Eigen::Vector3f>& samples,
                                     Eigen::Vector3f* estimated_normalized_truth_data,
                                     float* stddev);

// Substitute magnetic direction in the body frame when no magnetometer
// sample is available.
bool MakeReferenceMagFromAccel(const Eigen::Vector3f& accel, Eigen::Vector3f* mag_body);

// B_R_G (global to body) and the 3x3 attitude-error covariance. The
// covariance is written only with at least two accelerometer samples.
bool EstimateInitialAttitude(const std::vector<Eigen::Vector3f>& accels,
                             const std::vector<Eigen::Vector3f>& mags, float mag_rel_stddev,
                             const measurements::MagnetometerMetaModel* mag_meas_model,
                             Eigen::Matrix3f* B_R_G, Eigen::Matrix3f* P_attitude_covar);

// True when the norms of `mags` stray too far from `expected_norm_ut` or
// spread too widely.
bool DetectInitialMagAnomaly(const std::vector<Eigen::Vector3f>& mags,
                             float max_norm_deviation_percent, float max_norm_range_ut,
                             float expected_norm_ut);

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_INITIAL_ATTITUDE_ESTIMATION_H_
