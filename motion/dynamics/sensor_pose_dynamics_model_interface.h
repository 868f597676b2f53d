// Continuous-time dynamics of the filter state driven by one inertial
// sample: the nominal-state derivative and the error-state Jacobian.
#ifndef MOTION_DYNAMICS_SENSOR_POSE_DYNAMICS_MODEL_INTERFACE_H_
#define MOTION_DYNAMICS_SENSOR_POSE_DYNAMICS_MODEL_INTERFACE_H_

#include <Eigen/Core>

#include "motion/common/measurement_data.h"
#include "motion/dynamics/block_matrix.h"
#include "motion/common/sensor_pose_state.h"

namespace motion {
namespace dynamics {

using StateVector = common::PoseState::StateVector;
// The attitude quaternion's elements in the state's order (x, y, z, w).
using QuaternionVector = Eigen::Vector4d;
// dF/d(error state), column-major, error-state order.
using ErrorStateJacobian = common::PoseState::CovarianceMatrix;

// A contiguous range of nominal-state elements: [offset, offset + size).
struct StateRange {
  int offset = 0;
  int size = common::state_index::kStateSize;
};

// The gyroscope reading of `sample` less `bias`: the body rate of dynamics
// whose RateIsCorrectedGyro().
inline Eigen::Vector3d CorrectedGyro(const Eigen::Vector3d& bias,
                                     const common::MeasurementData& sample) {
  return sample.gyro.data.cast<double>() - bias;
}

class SensorPoseDynamicsModelInterface {
 public:
  // What a model moves, fixed for its life (see the accessors below); read
  // on every step, so held here rather than asked of the model.
  struct Extent {
    common::ErrorStateRange active_error_states;
    StateRange moving_states;
    bool has_transition_between_states = false;
    // The quaternion's body rate (ComputeQuaternionRate) is the
    // gyroscope reading less the bias, as RateIsCorrectedGyro says.
    bool rate_is_corrected_gyro = false;
  };

  SensorPoseDynamicsModelInterface() = default;
  explicit SensorPoseDynamicsModelInterface(const Extent& extent) : extent_(extent) {}
  virtual ~SensorPoseDynamicsModelInterface() = default;
  // dx/dt at `x` for the gyroscope and accelerometer readings of `sample`.
  virtual void ComputeStateDerivative(const StateVector& x, const common::MeasurementData& sample,
                                      StateVector* derivative) const = 0;
  // Error-state Jacobian F at `x` for `sample`.
  virtual void ComputeJacobian(const StateVector& x, const common::MeasurementData& sample,
                               ErrorStateJacobian* F) const = 0;
  virtual void SetGravity(double gravity_mps2) = 0;
  // The error states that the model moves: the others are constant, have
  // no entry in the Jacobian, and none of them drives a moved one. All of
  // them unless the model says otherwise.
  common::ErrorStateRange ActiveErrorStates() const { return extent_.active_error_states; }
  // The nominal-state elements that the model moves: its derivative is
  // zero in every other one. All of them unless the model says otherwise.
  StateRange MovingStates() const { return extent_.moving_states; }
  // The same Jacobian as its non-zero 3x3 blocks, for the propagation of the
  // factor; by default read from the dense Jacobian.
  virtual void ComputeJacobianBlocks(const StateVector& x, const common::MeasurementData& sample,
                                     BlockMatrix* F) const {
    ErrorStateJacobian dense;
    ComputeJacobian(x, sample, &dense);
    *F = BlockMatrix(dense);
  }
  // M = Phi - I of a fourth-order Runge-Kutta step of length h from x over
  // the records m0, m_mid and m_end, whose mean derivative is delta:
  // M = h/6 (K1 + 2 K2 + 2 K3 + K4) with K1 = F1, K2 = F2 (I + h/2 K1),
  // K3 = F2 (I + h/2 K2) and K4 = F4 (I + h K3), F1, F2 (which also serves
  // as F3, being the same evaluation) and F4 the Jacobians at the start,
  // the midpoint and the end. By default from ComputeJacobianBlocks.
  virtual void ComputeTransitionBlocks(const StateVector& x, const StateVector& delta, double h,
                                       const common::MeasurementData& m0,
                                       const common::MeasurementData& m_mid,
                                       const common::MeasurementData& m_end, BlockMatrix* M) const;
  // The derivative of the quaternion q (x, y, z, w) with the gyroscope bias
  // `bias` over `sample`, for dynamics whose MovingStates() are the
  // quaternion alone; by default from ComputeStateDerivative.
  virtual void ComputeQuaternionDerivative(const QuaternionVector& q, const Eigen::Vector3d& bias,
                                           const common::MeasurementData& sample,
                                           QuaternionVector* derivative) const {
    StateVector x = StateVector::Zero();
    x.segment<4>(common::state_index::kAttitude) = q;
    x.segment<3>(common::state_index::kGyroBias) = bias;
    StateVector d;
    ComputeStateDerivative(x, sample, &d);
    *derivative = d.segment<4>(common::state_index::kAttitude);
  }
  // The body rate w with which the quaternion moves, q' = 1/2 q (x) (w, 0),
  // over `sample` with the gyroscope bias `bias`, for dynamics whose
  // MovingStates() are the quaternion alone; by default read from
  // ComputeQuaternionDerivative at the identity.
  virtual Eigen::Vector3d ComputeQuaternionRate(const Eigen::Vector3d& bias,
                                                const common::MeasurementData& sample) const {
    QuaternionVector d;
    ComputeQuaternionDerivative(QuaternionVector(0.0, 0.0, 0.0, 1.0), bias, sample, &d);
    return 2.0 * d.head<3>();
  }
  // Whether ComputeQuaternionRate is sample.gyro.data less `bias` (in
  // double precision), so that a caller may form it in place, without the
  // call and its result passed through memory. A model that overrides
  // ComputeQuaternionRate with any other rate must not say so.
  bool RateIsCorrectedGyro() const { return extent_.rate_is_corrected_gyro; }
  // Whether the transition over any stretch of steps follows from the
  // states at its two ends alone (ComputeTransitionBetween), so that the
  // steps' own transitions need not be multiplied. False unless the model
  // says otherwise.
  bool HasTransitionBetweenStates() const { return extent_.has_transition_between_states; }
  // M = Phi - I of the stretch of time h from the state x0 to the state x1,
  // for dynamics with HasTransitionBetweenStates().
  virtual void ComputeTransitionBetween(const StateVector& /*x0*/, const StateVector& /*x1*/,
                                        double /*h*/, BlockMatrix* M) const {
    M->Clear();
  }

 private:
  Extent extent_;
};

}  // namespace dynamics
}  // namespace motion

#endif  // MOTION_DYNAMICS_SENSOR_POSE_DYNAMICS_MODEL_INTERFACE_H_
