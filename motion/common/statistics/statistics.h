// Sample statistics of batches of three-axis samples.
#ifndef MOTION_COMMON_STATISTICS_STATISTICS_H_
#define MOTION_COMMON_STATISTICS_STATISTICS_H_

#include <Eigen/Core>

namespace motion {
namespace common {
namespace statistics {

// Column means and 3x3 sample covariance (divisor N - 1) of `data`, one
// sample per row. Returns false, leaving the outputs unchanged, when `data`
// has no rows. Both outputs are required.
bool CalculateMeanAndCovarianceMatrix(const Eigen::Matrix<float, Eigen::Dynamic, 3>& data,
                                      Eigen::Vector3f* data_mean, Eigen::Matrix3f* data_covar);

}  // namespace statistics
}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_STATISTICS_STATISTICS_H_
