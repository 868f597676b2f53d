/*
 * Prediction and Jacobian use separate offsets because the state and error state are indexed
 * independently. The mapping is linear, so the Jacobian is constant and the pose is ignored there.
 */
#include "motion/measurements/state_block_measurement_model.h"

namespace motion {
namespace measurements {

void StateBlockMeasurementModel::PredictMeasurement(const common::PoseState& pose,
                                                    Eigen::Vector3f* predicted) const {
  *predicted = pose.state.segment<3>(state_offset_).cast<float>();
}

void StateBlockMeasurementModel::ComputeJacobian(const common::PoseState& /*pose*/,
                                                 MeasurementJacobian* H) const {
  H->setZero();
  H->block<3, 3>(0, error_offset_).setIdentity();
}

}  // namespace measurements
}  // namespace motion
