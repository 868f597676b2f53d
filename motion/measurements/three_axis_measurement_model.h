// The interface through which the filter update sees a measurement model of
// a three-axis sensor: prediction, Jacobian, innovation and NIS.
#ifndef MOTION_MEASUREMENTS_THREE_AXIS_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_THREE_AXIS_MEASUREMENT_MODEL_H_

#include <Eigen/Core>
#include <cstdint>

#include "motion/common/filter_measurement.h"
#include "motion/common/measurement_data.h"
#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace measurements {

// The models the filter tells apart (for its NIS statistics and the
// magnetometer's convergence check); every other model is kOther.
enum class MeasurementModelKind : uint8_t {
  kOther,
  kAccelerometer,         // "accel_model"
  kMagnetometerField,     // "mag_model", the full field
  kMagnetometerHeading,   // "mag_heading_model", the horizontal field
};

// Jacobian of a three-axis prediction with respect to the 16-element error
// state, column-major, one column per error-state element.
using MeasurementJacobian = Eigen::Matrix<float, 3, common::error_index::kErrorStateSize>;

// A set of error-state elements, bit j for element j.
constexpr uint32_t ErrorStateBits(int first, int count = 1) {
  return ((uint32_t{1} << count) - 1u) << first;
}
constexpr uint32_t kAllErrorStateBits = ErrorStateBits(0, common::error_index::kErrorStateSize);

// Kalman gain of one three-axis update (16 x 3).
using MeasurementGain = Eigen::Matrix<float, common::error_index::kErrorStateSize, 3>;

// A factor M of the innovation covariance Z = M^T * M used for the NIS.
// When `is_upper_factor` is set, `matrix` is already upper triangular and is
// used as it is; otherwise it is triangularised first (R of its QR
// decomposition, which has the same M^T * M).
struct NisFactor {
  Eigen::Matrix3f matrix = Eigen::Matrix3f::Identity();
  bool is_upper_factor = false;
};

class ThreeAxisSensorPoseMeasurementModelInterface {
 public:
  virtual ~ThreeAxisSensorPoseMeasurementModelInterface() = default;

  // h(x): what the sensor should read for the nominal state of `pose`.
  virtual void PredictMeasurement(const common::PoseState& pose,
                                  Eigen::Vector3f* predicted) const = 0;

  // dh/d(error state) at `pose`; every element not set by the model is 0.
  virtual void ComputeJacobian(const common::PoseState& pose, MeasurementJacobian* H) const = 0;

  // The error-state elements whose Jacobian columns may be non-zero; every
  // other column that ComputeJacobian writes is zero. The update forms its
  // products over these columns only.
  virtual uint32_t JacobianColumns() const { return kAllErrorStateBits; }

  // innovation = true_measurement - predicted, where true_measurement is the
  // measured value as the model uses it. All three outputs are required.
  virtual void ComputeInnovation(const common::PoseState& pose,
                                 const common::FilterMeasurement& measurement,
                                 Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                                 Eigen::Vector3f* true_measurement) const = 0;

  // ComputeJacobian and ComputeInnovation together, with the same results;
  // a model may share the prediction between them.
  virtual void ComputeJacobianAndInnovation(const common::PoseState& pose,
                                            const common::FilterMeasurement& measurement,
                                            MeasurementJacobian* H, Eigen::Vector3f* innovation,
                                            Eigen::Vector3f* predicted,
                                            Eigen::Vector3f* true_measurement) const {
    ComputeJacobian(pose, H);
    ComputeInnovation(pose, measurement, innovation, predicted, true_measurement);
  }

  // nis = innovation^T * Z^-1 * innovation with Z = M^T * M from `factor`.
  virtual void ComputeNis(const common::PoseState& pose, const Eigen::Vector3f& innovation,
                          const NisFactor& factor, double* nis) const = 0;

  // Short name used for diagnostics ("accel_model", "mag_model", ...).
  virtual const char* GetName() const = 0;

  // SensorType value of the measurements this model explains.
  virtual common::SensorType GetSensorType() const = 0;

  // Which model this is, for the code that treats some models apart.
  virtual MeasurementModelKind GetKind() const { return MeasurementModelKind::kOther; }
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_THREE_AXIS_MEASUREMENT_MODEL_H_
