// Fourth-order Runge-Kutta propagation of the nominal state and of the
// square-root covariance factor (P <- Phi P Phi^T + h diag(q)).
#ifndef MOTION_INTEGRATOR_RUNGE_KUTTA4_INTEGRATOR_H_
#define MOTION_INTEGRATOR_RUNGE_KUTTA4_INTEGRATOR_H_

#include <cstdint>

#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/dynamics/block_matrix.h"
#include "motion/integrator/integrator_interface.h"

namespace motion {
namespace integrator {

class RungeKutta4Integrator : public IntegratorInterface {
 public:
  // A step spans `samples_per_step` records; consecutive steps share their
  // end and start record. Without midpoint interpolation a step uses three
  // records (start, midpoint, end); with it, two (the midpoint is
  // interpolated between them).
  //
  // With `factor_every_second_step` the factor is propagated on every
  // second step only, over both steps at once (from the start of the first
  // to the end of the second, the record between them as midpoint); the
  // state still advances on every step, and between the two the factor is
  // one step behind it.
  //
  // With a positive `factor_interval_s` the factor is propagated once the
  // steps since its last propagation span that time (within a
  // millisecond), by the product of their transitions and the sum of their
  // process noise; FlushFactor brings it up to the state at any time (the
  // caller does before it reads or changes the factor).
  //
  // With `exponential_attitude_step`, dynamics that move the quaternion
  // alone advance it over a two-record step by the exponential of the
  // step's rotation vector, that of a body rate changing linearly between
  // the records to third order in the step (the mean turn plus the coning
  // term h^2 / 12 w0 x w1), instead of the Runge-Kutta stages; the two
  // agree to the fifth order in the step, and the exponential keeps the
  // quaternion's norm.
  RungeKutta4Integrator(bool interpolate_midpoint, int8_t samples_per_step,
                        bool factor_every_second_step = false, double factor_interval_s = 0.0,
                        bool exponential_attitude_step = false)
      : interpolate_midpoint_(interpolate_midpoint),
        samples_per_step_(samples_per_step),
        factor_every_second_step_(factor_every_second_step),
        factor_interval_s_(factor_interval_s),
        exponential_attitude_step_(exponential_attitude_step),
        accumulates_exponential_steps_(exponential_attitude_step && interpolate_midpoint &&
                                       samples_per_step == 2 && factor_interval_s > 0.0) {}

  bool IntegrateState(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                      const SampleQueue& samples, const common::PoseState& initial_state,
                      common::PoseState* final_state) override;
  bool Integrate(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                 const SampleQueue& samples, const ProcessNoise* process_noise,
                 const common::PoseState& initial_state, common::PoseState* final_state) override;
  int GetSamplesPerStep() const override { return samples_per_step_; }
  // Forgets a step whose factor propagation is still to come (after the
  // state has been replaced); the next step starts a new pair.
  void DropPendingFactorStep() {
    pending_.open = false;
    accumulated_.steps = 0;
  }
  // Propagates the factor over the steps whose transitions are still
  // accumulated (with `factor_interval_s`); true when there were any, and then
  // LastPropagatedStates() tells the block it changed.
  bool FlushFactor(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                   const ProcessNoise& process_noise, common::PoseState* pose);
  float GetLastStepRateHz() const override {
    return last_step_s_ > 0.0 ? static_cast<float>(1.0 / last_step_s_) : 0.f;
  }
  // The block of error states outside which the last Integrate call left
  // the factor as it was: the dynamics' active states while every factor
  // propagation found them apart from the rest, else the whole state.
  const common::ErrorStateRange& LastPropagatedStates() const { return propagated_states_; }
  // Whether the last Integrate or FlushFactor call changed the factor at
  // all (with `factor_interval_s` most steps only accumulate their
  // transition).
  bool LastChangedFactor() const { return factor_changed_; }

 private:
  // The stack of the propagation on a block of Size error states is
  // triangularised with Pad leading zero rows and columns, so that every
  // reflection works on whole vector registers (a multiple of four floats).
  template <int Size>
  static constexpr int kPad = (4 - Size % 4) % 4;
  // Steps that end this close to the factor's interval complete it.
  static constexpr double kIntervalWindowS = 1e-3;
  // The reflections of the factor propagation on a block of Size error
  // states for one structure of the transition (its blocks), of the factor
  // (triangular or not) and of the process noise (which elements have any).
  template <int Size>
  struct FactorPlan {
    bool valid = false;
    bool upper = false;
    uint64_t mask = 0;
    uint32_t noise_rows = 0;
    common::ReflectionPlan<Size + kPad<Size>, 2 * Size + kPad<Size>> plan;
  };
  static constexpr int kActiveBlockSize =
      common::kErrorStateSize - common::error_index::kAttitude;

  // Integrate's loop for two-record exponential steps, with the body rate
  // taken by `rate` (of the dynamics, or formed in place).
  template <typename Rate>
  bool IntegrateAttitudeExponentially(const Rate& rate,
                                      const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                                      const SampleQueue& samples, const ProcessNoise& process_noise,
                                      common::PoseState* pose);
  [[gnu::cold, gnu::noinline]] static void LogNonPositiveStep(double h, int i);
  void PropagateFactor(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                       const dynamics::StateVector& x, const dynamics::StateVector& delta,
                       double h, const common::MeasurementData& m0,
                       const common::MeasurementData& m_mid, const common::MeasurementData& m_end,
                       const ProcessNoise& process_noise, common::PoseState* pose);
  // The propagation by the transition I + M over a time h.
  void PropagateFactorBy(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                         const dynamics::BlockMatrix& M, double h,
                         const ProcessNoise& process_noise, common::PoseState* pose);
  // Propagates the factor over the accumulated steps, up to `pose`'s state.
  void PropagateAccumulated(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                            const ProcessNoise& process_noise, common::PoseState* pose);
  // Adds a step to those accumulated (its transition, for dynamics that
  // need the product); propagates the factor when they span
  // `factor_interval_s`. The two halves of it for dynamics whose
  // transition follows from the end states: StartAccumulating keeps the
  // state before a first step, CloseAccumulatedStep counts the step.
  void StartAccumulating(const dynamics::StateVector& x) {
    if (accumulated_.steps != 0) return;
    accumulated_.h = 0.0;
    accumulated_.x0 = x;
  }
  void CloseAccumulatedStep(const dynamics::SensorPoseDynamicsModelInterface& dynamics, double h,
                            const ProcessNoise& process_noise, common::PoseState* pose) {
    accumulated_.h += h;
    ++accumulated_.steps;
    if (accumulated_.h + kIntervalWindowS >= factor_interval_s_) {
      PropagateAccumulated(dynamics, process_noise, pose);
    }
  }
  void AccumulateFactorStep(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                            const dynamics::StateVector& x, const dynamics::StateVector& delta,
                            double h, const common::MeasurementData& m0,
                            const common::MeasurementData& m_mid,
                            const common::MeasurementData& m_end,
                            const ProcessNoise& process_noise, common::PoseState* pose);
  template <int Offset, int Size>
  void PropagateFactorOnBlock(const dynamics::BlockMatrix& M,
                              const Eigen::Matrix<float, common::kErrorStateSize, 1>& d,
                              common::PoseState* pose);
  template <int Size>
  FactorPlan<Size>* PlanFor() {
    static_assert(Size == common::kErrorStateSize || Size == kActiveBlockSize, "a plan per block");
    if constexpr (Size == common::kErrorStateSize) {
      return &plan_;
    } else {
      return &block_plan_;
    }
  }

  // A first step of a pair, whose factor propagation waits for the second:
  // its start state and record, its state increment h * delta and its end.
  struct PendingFactorStep {
    bool open = false;
    dynamics::StateVector x = dynamics::StateVector::Zero();
    dynamics::StateVector increment = dynamics::StateVector::Zero();
    common::MeasurementData m0;
    int64_t end_ns = 0;
  };

  // The transitions of the steps since the factor was last propagated:
  // their product I + M and their total time.
  // Dynamics whose transition follows from the states at the two ends keep
  // the start state instead of the product.
  struct AccumulatedTransition {
    int steps = 0;
    double h = 0.0;
    dynamics::BlockMatrix M;
    dynamics::StateVector x0 = dynamics::StateVector::Zero();
  };

  bool interpolate_midpoint_;
  int8_t samples_per_step_;
  bool factor_every_second_step_;
  double factor_interval_s_;
  bool exponential_attitude_step_;
  // Exponential two-record steps with the factor once per interval: the
  // common case, with a loop of its own.
  bool accumulates_exponential_steps_;
  PendingFactorStep pending_;
  AccumulatedTransition accumulated_;
  double last_step_s_ = 0.0;
  common::ErrorStateRange propagated_states_;
  bool factor_changed_ = false;
  FactorPlan<common::kErrorStateSize> plan_;
  FactorPlan<kActiveBlockSize> block_plan_;
};

}  // namespace integrator
}  // namespace motion

#endif  // MOTION_INTEGRATOR_RUNGE_KUTTA4_INTEGRATOR_H_
