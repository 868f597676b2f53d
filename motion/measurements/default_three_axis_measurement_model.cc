/*
 * Turns a prediction and a measured value into an innovation, and an innovation into its
 * normalised squared length (NIS). Null outputs are logged and end the call without writing any
 * result. The NIS is obtained from a factor of the covariance by a triangular solve, so the
 * covariance itself is neither formed nor inverted.
 */
#include "motion/measurements/default_three_axis_measurement_model.h"

#include <Eigen/Householder>
#include <Eigen/QR>

#include "motion/common/logging.h"

namespace motion {
namespace measurements {

bool ReportMissingInnovationOutputs(const Eigen::Vector3f* innovation,
                                    const Eigen::Vector3f* predicted,
                                    const Eigen::Vector3f* true_measurement) {
  if (innovation == nullptr) KM_LOG(ERROR) << "FATAL ERROR. " << "innovation output is null";
  if (predicted == nullptr) KM_LOG(ERROR) << "FATAL ERROR. " << "predicted output is null";
  if (true_measurement == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "true measurement output is null";
  }
  // The constant false lets CheckInnovationOutputs return this call directly as its own answer.
  return false;
}

void ComputeMeasuredValueInnovation(const ThreeAxisSensorPoseMeasurementModelInterface& model,
                                    const common::PoseState& pose,
                                    const common::FilterMeasurement& measurement,
                                    Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                                    Eigen::Vector3f* true_measurement) {
  // Must come before the prediction, which writes through `predicted`.
  if (!CheckInnovationOutputs(innovation, predicted, true_measurement)) return;
  model.PredictMeasurement(pose, predicted);
  *innovation = measurement.value - *predicted;
  *true_measurement = measurement.value;
}

// With S = M^T M, solving M^T s = innovation gives s^T s = innovation^T S^-1 innovation. For M =
// 2I and innovation (2, 0, 0), s is (1, 0, 0) and the NIS is 1. M must be invertible, as the solve
// divides by the diagonal of the triangle.
float NisFromFactor(const Eigen::Vector3f& innovation, const NisFactor& factor) {
  Eigen::Matrix3f upper;
  if (factor.is_upper_factor) {
    upper = factor.matrix;
  } else {
    // R of A = QR satisfies R^T R = A^T A.
    const Eigen::HouseholderQR<Eigen::Matrix3f> qr(factor.matrix);
    // matrixQR() keeps Householder data below the diagonal, so only the upper triangle is R.
    upper = qr.matrixQR().triangularView<Eigen::Upper>();
  }
  // Forward substitution with M^T, which is lower triangular.
  const Eigen::Vector3f s =
      upper.triangularView<Eigen::Upper>().transpose().solve(innovation);
  return s.squaredNorm();
}

void WriteNis(const Eigen::Vector3f& innovation, const NisFactor& factor, double* nis) {
  if (nis == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "NIS output is null";
    return;
  }
  *nis = static_cast<double>(NisFromFactor(innovation, factor));
}

}  // namespace measurements
}  // namespace motion
