// The strapdown model with the position held: velocity still follows the
// accelerometer but does not move the position.
#ifndef MOTION_DYNAMICS_ZERO_VELOCITY_ATTITUDE_DYNAMICS_H_
#define MOTION_DYNAMICS_ZERO_VELOCITY_ATTITUDE_DYNAMICS_H_

#include "motion/dynamics/sensor_pose_simple_dynamics.h"

namespace motion {
namespace dynamics {

class ZeroVelocityAttitudeDynamics : public SensorPoseSimpleDynamics {
 public:
  void ComputeStateDerivative(const StateVector& x, const common::MeasurementData& sample,
                              StateVector* derivative) const override;
  void ComputeJacobian(const StateVector& x, const common::MeasurementData& sample,
                       ErrorStateJacobian* F) const override;
  void ComputeJacobianBlocks(const StateVector& x, const common::MeasurementData& sample,
                             BlockMatrix* F) const override;
};

}  // namespace dynamics
}  // namespace motion

#endif  // MOTION_DYNAMICS_ZERO_VELOCITY_ATTITUDE_DYNAMICS_H_
