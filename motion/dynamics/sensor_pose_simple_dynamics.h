// Strapdown motion: position from velocity, velocity from the rotated,
// bias-corrected specific force minus gravity, attitude from the
// bias-corrected rate; biases and inclination constant.
#ifndef MOTION_DYNAMICS_SENSOR_POSE_SIMPLE_DYNAMICS_H_
#define MOTION_DYNAMICS_SENSOR_POSE_SIMPLE_DYNAMICS_H_

#include "motion/common/physical_constants.h"
#include "motion/dynamics/sensor_pose_dynamics_model_interface.h"

namespace motion {
namespace dynamics {

class SensorPoseSimpleDynamics : public SensorPoseDynamicsModelInterface {
 public:
  void ComputeStateDerivative(const StateVector& x, const common::MeasurementData& sample,
                              StateVector* derivative) const override;
  void ComputeJacobian(const StateVector& x, const common::MeasurementData& sample,
                       ErrorStateJacobian* F) const override;
  void ComputeJacobianBlocks(const StateVector& x, const common::MeasurementData& sample,
                             BlockMatrix* F) const override;
  void SetGravity(double gravity_mps2) override { gravity_mps2_ = gravity_mps2; }
  double gravity_mps2() const { return gravity_mps2_; }

 private:
  double gravity_mps2_ = common::kDefaultGravityMps2;
};

}  // namespace dynamics
}  // namespace motion

#endif  // MOTION_DYNAMICS_SENSOR_POSE_SIMPLE_DYNAMICS_H_
