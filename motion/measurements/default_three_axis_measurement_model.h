// Innovation and NIS shared by the three-axis measurement models.
#ifndef MOTION_MEASUREMENTS_DEFAULT_THREE_AXIS_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_DEFAULT_THREE_AXIS_MEASUREMENT_MODEL_H_

#include "motion/measurements/three_axis_measurement_model.h"

namespace motion {
namespace measurements {

// Reports each missing innovation output ("FATAL ERROR. ") in the order
// innovation, predicted, true; false.
[[gnu::cold, gnu::noinline]] bool ReportMissingInnovationOutputs(
    const Eigen::Vector3f* innovation, const Eigen::Vector3f* predicted,
    const Eigen::Vector3f* true_measurement);

// True when all three innovation outputs are given; otherwise reports the
// missing ones. Inline: every update asks, and the answer is nearly always
// yes.
inline bool CheckInnovationOutputs(const Eigen::Vector3f* innovation,
                                   const Eigen::Vector3f* predicted,
                                   const Eigen::Vector3f* true_measurement) {
  if (innovation != nullptr && predicted != nullptr && true_measurement != nullptr) return true;
  return ReportMissingInnovationOutputs(innovation, predicted, true_measurement);
}

// Innovation against the model's own prediction: predicted = h(x),
// true = measured value, innovation = true - predicted.
void ComputeMeasuredValueInnovation(const ThreeAxisSensorPoseMeasurementModelInterface& model,
                                    const common::PoseState& pose,
                                    const common::FilterMeasurement& measurement,
                                    Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                                    Eigen::Vector3f* true_measurement);

// innovation^T * (M^T M)^-1 * innovation in single precision, with M the
// factor's matrix (triangularised first unless it is flagged upper).
float NisFromFactor(const Eigen::Vector3f& innovation, const NisFactor& factor);

// Writes NisFromFactor widened to double; a missing output is reported.
void WriteNis(const Eigen::Vector3f& innovation, const NisFactor& factor, double* nis);

class DefaultThreeAxisMeasurementModel : public ThreeAxisSensorPoseMeasurementModelInterface {
 public:
  void ComputeInnovation(const common::PoseState& pose,
                         const common::FilterMeasurement& measurement,
                         Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                         Eigen::Vector3f* true_measurement) const override {
    ComputeMeasuredValueInnovation(*this, pose, measurement, innovation, predicted,
                                   true_measurement);
  }

  void ComputeNis(const common::PoseState& /*pose*/, const Eigen::Vector3f& innovation,
                  const NisFactor& factor, double* nis) const override {
    WriteNis(innovation, factor, nis);
  }
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_DEFAULT_THREE_AXIS_MEASUREMENT_MODEL_H_
