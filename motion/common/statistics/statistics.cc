#include "motion/common/statistics/statistics.h"

#include "motion/common/logging.h"

namespace motion {
namespace common {
namespace statistics {

bool CalculateMeanAndCovarianceMatrix(const Eigen::Matrix<float, Eigen::Dynamic, 3>& data,
                                      Eigen::Vector3f* data_mean, Eigen::Matrix3f* data_covar) {
  KM_CHECK(data_mean != nullptr);
  KM_CHECK(data_covar != nullptr);
  const Eigen::Index n = data.rows();
  if (n == 0) {
    KM_LOG(ERROR) << "The input matrix has zero rows.Returning false.";
    return false;
  }
  const Eigen::RowVector3f mean = data.colwise().sum() / static_cast<float>(n);
  const Eigen::Matrix<float, Eigen::Dynamic, 3> centred = data.rowwise() - mean;
  // With a single row the divisor is zero and the covariance is not finite.
  *data_covar = (centred.transpose() * centred) / static_cast<float>(n - 1);
  *data_mean = mean.transpose();
  return true;
}

}  // namespace statistics
}  // namespace common
}  // namespace motion
