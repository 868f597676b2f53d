// Propagation of a pose state over a queue of inertial samples.
#ifndef MOTION_INTEGRATOR_INTEGRATOR_INTERFACE_H_
#define MOTION_INTEGRATOR_INTEGRATOR_INTERFACE_H_

#include <Eigen/Core>
#include <cstddef>

#include "motion/common/fixed_ring_queue.h"
#include "motion/common/measurement_data.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/dynamics/sensor_pose_dynamics_model_interface.h"

namespace motion {
namespace integrator {

// One continuous-time noise variance rate per error-state element.
using ProcessNoise = Eigen::Matrix<float, common::error_index::kErrorStateSize, 1>;
// The samples waiting for propagation: a propagation step consumes them as
// they come, so a few slots suffice; the ring never allocates.
constexpr size_t kSampleQueueCapacity = 64;
using SampleQueue = common::FixedRingQueue<common::MeasurementData, kSampleQueueCapacity>;

class IntegratorInterface {
 public:
  virtual ~IntegratorInterface() = default;
  // Propagates the state and timestamp only; the factor is carried as it is.
  virtual bool IntegrateState(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                              const SampleQueue& samples, const common::PoseState& initial_state,
                              common::PoseState* final_state) = 0;
  // Propagates the state and, when `process_noise` is given, the factor.
  // `final_state` may be `initial_state` itself.
  // `final_state` is required. True when at least one step was made and none
  // failed.
  virtual bool Integrate(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                         const SampleQueue& samples, const ProcessNoise* process_noise,
                         const common::PoseState& initial_state,
                         common::PoseState* final_state) = 0;
  virtual int GetSamplesPerStep() const = 0;
  virtual float GetLastStepRateHz() const = 0;
};

}  // namespace integrator
}  // namespace motion

#endif  // MOTION_INTEGRATOR_INTEGRATOR_INTERFACE_H_
