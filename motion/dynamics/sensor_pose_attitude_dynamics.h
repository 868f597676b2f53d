// Attitude only: the quaternion follows the bias-corrected rate; every
// other state element is constant.
#ifndef MOTION_DYNAMICS_SENSOR_POSE_ATTITUDE_DYNAMICS_H_
#define MOTION_DYNAMICS_SENSOR_POSE_ATTITUDE_DYNAMICS_H_

#include "motion/dynamics/sensor_pose_dynamics_model_interface.h"

namespace motion {
namespace dynamics {

class SensorPoseAttitudeDynamics : public SensorPoseDynamicsModelInterface {
 public:
  // The quaternion moves; position and velocity are held. The attitude
  // error, a rotation of the body frame, is carried from x0 to x1 by their
  // relative rotation, so the transition over a stretch follows from its
  // end states (ComputeTransitionBetween).
  SensorPoseAttitudeDynamics()
      : SensorPoseDynamicsModelInterface(
            Extent{{common::error_index::kAttitude,
                    common::error_index::kErrorStateSize - common::error_index::kAttitude},
                   {common::state_index::kAttitude, 4},
                   true,
                   true}) {}

  void ComputeStateDerivative(const StateVector& x, const common::MeasurementData& sample,
                              StateVector* derivative) const override;
  void ComputeJacobian(const StateVector& x, const common::MeasurementData& sample,
                       ErrorStateJacobian* F) const override;
  void ComputeJacobianBlocks(const StateVector& x, const common::MeasurementData& sample,
                             BlockMatrix* F) const override;
  void ComputeQuaternionDerivative(const QuaternionVector& q, const Eigen::Vector3d& bias,
                                   const common::MeasurementData& sample,
                                   QuaternionVector* derivative) const override;
  Eigen::Vector3d ComputeQuaternionRate(const Eigen::Vector3d& bias,
                                        const common::MeasurementData& sample) const override {
    return CorrectedGyro(bias, sample);
  }
  // Written out for the two blocks that the attitude rows hold.
  void ComputeTransitionBlocks(const StateVector& x, const StateVector& delta, double h,
                               const common::MeasurementData& m0,
                               const common::MeasurementData& m_mid,
                               const common::MeasurementData& m_end, BlockMatrix* M) const override;
  // The gyroscope bias error enters the attitude error through the
  // integral of the relative rotation over the stretch, taken by the
  // trapezoidal rule.
  void ComputeTransitionBetween(const StateVector& x0, const StateVector& x1, double h,
                                BlockMatrix* M) const override;
  // Gravity does not enter the attitude; the value is ignored.
  void SetGravity(double /*gravity_mps2*/) override {}
};

}  // namespace dynamics
}  // namespace motion

#endif  // MOTION_DYNAMICS_SENSOR_POSE_ATTITUDE_DYNAMICS_H_
