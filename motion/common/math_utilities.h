// Row equilibration of matrices and order statistics of float lists.
#ifndef MOTION_COMMON_MATH_UTILITIES_H_
#define MOTION_COMMON_MATH_UTILITIES_H_

#include <Eigen/Core>
#include <vector>

namespace motion {
namespace common {

// Scales every row of `input_matrix` by the inverse of its largest absolute
// element (by 1 when that is below `epsilon`). `row_scale_coefficients` must
// already be a single column with as many rows as the input; it receives the
// coefficients, `scaled_matrix` the scaled rows. On failure the outputs are
// left unchanged and false is returned.
bool ScaleMatrixRows(const Eigen::MatrixXd& input_matrix, double epsilon,
                     Eigen::MatrixXd* scaled_matrix, Eigen::MatrixXd* row_scale_coefficients);

// Largest element and median (mean of the two middle elements for an even
// count) of `data`. False for an empty list.
bool CalculateVectorMaxAndMedian(const std::vector<float>& data, float* max, float* median);

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_MATH_UTILITIES_H_
