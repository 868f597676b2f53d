/*
 * Equilibrates matrix rows and takes the maximum and median of a list. In both functions a null
 * output pointer aborts through KM_CHECK, while unusable input is logged and answered with false
 * before an output is written.
 */
#include "motion/common/math_utilities.h"

#include <algorithm>

#include "motion/common/logging.h"

namespace motion {
namespace common {

bool ScaleMatrixRows(const Eigen::MatrixXd& input_matrix, double epsilon,
                     Eigen::MatrixXd* scaled_matrix, Eigen::MatrixXd* row_scale_coefficients) {
  KM_CHECK(scaled_matrix != nullptr);
  KM_CHECK(row_scale_coefficients != nullptr);
  if (input_matrix.rows() == 0) {
    KM_LOG(ERROR) << "The input matrix has zero rows. Returning false.";
    return false;
  }
  if (input_matrix.cols() == 0) {
    KM_LOG(ERROR) << "The input matrix has zero columns. Returning false.";
    return false;
  }
  if (row_scale_coefficients->rows() != input_matrix.rows()) {
    KM_LOG(ERROR) << "input_matrix and row_scale_coefficients must have the same number of rows.";
    return false;
  }
  // A coefficient matrix without any column has nowhere to hold the result.
  if (row_scale_coefficients->cols() != 1) {
    KM_LOG(ERROR) << "row_scale_coefficients must be a single column vector.";
    return false;
  }
  // Comes after the last check, so a refused call leaves the caller's matrix at its old size.
  scaled_matrix->resize(input_matrix.rows(), input_matrix.cols());
  for (Eigen::Index i = 0; i < input_matrix.rows(); ++i) {
    const double row_max = input_matrix.row(i).cwiseAbs().maxCoeff();
    // An all-zero row keeps the factor 1 instead of dividing by zero. A row (2, -8, 4) has maximum
    // 8, so c = 0.125 and the row becomes (0.25, -1, 0.5).
    const double c = row_max < epsilon ? 1.0 : 1.0 / row_max;
    (*row_scale_coefficients)(i, 0) = c;
    scaled_matrix->row(i) = c * input_matrix.row(i);
  }
  return true;
}

bool CalculateVectorMaxAndMedian(const std::vector<float>& data, float* max, float* median) {
  KM_CHECK(max != nullptr);
  KM_CHECK(median != nullptr);
  if (data.empty()) {
    KM_LOG(ERROR) << "The input data vector is empty.";
    return false;
  }
  std::vector<float> sorted(data);
  // One sort serves both results: {4, 1, 3, 2} gives maximum 4 and median 0.5 * (2 + 3) = 2.5. The
  // values must not include NaN, which has no place in the ordering.
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  *max = sorted.back();
  *median = (n % 2 == 1) ? sorted[n / 2] : 0.5f * (sorted[n / 2 - 1] + sorted[n / 2]);
  return true;
}

}  // namespace common
}  // namespace motion
