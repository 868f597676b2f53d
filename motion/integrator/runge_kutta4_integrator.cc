#include "motion/integrator/runge_kutta4_integrator.h"

#include <cmath>
#include <type_traits>

#include "motion/common/logging.h"
#include "motion/common/rotation_vector.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/integrator/attitude_block_factor.h"

namespace motion {
namespace integrator {
namespace {

constexpr int kN = common::error_index::kErrorStateSize;
using dynamics::BlockMatrix;
using dynamics::StateVector;

// Which entries of the stack [S_b Phi_b^T; D_b] of the block
// [Offset, Offset + Size) can be non-zero, in the block's own numbering
// moved by the Pad leading zero rows and columns: row i of S_b Phi_b^T
// holds column j when row j of Phi = I + M reaches a column of S that row i
// of S can hold (columns from i on when S is upper triangular, every column
// otherwise); row k of D_b holds column k when d_k is not zero.
template <int Offset, int Size, int Pad>
void StackStructure(const BlockMatrix& M, bool upper, const Eigen::Matrix<float, Size, 1>& d,
                    uint32_t (&row_columns)[2 * Size + Pad]) {
  // Highest column that row j of Phi reaches.
  int reach[Size];
  for (int j = 0; j < Size; ++j) {
    const uint32_t columns = (M.RowColumns(Offset + j) >> Offset) | (uint32_t{1} << j);
    reach[j] = 31 - __builtin_clz(columns);
  }
  for (int i = 0; i < Pad; ++i) row_columns[i] = 0;
  for (int i = 0; i < Size; ++i) {
    uint32_t columns = 0;
    for (int j = 0; j < Size; ++j) {
      if (!upper || reach[j] >= i) columns |= uint32_t{1} << j;
    }
    row_columns[Pad + i] = columns << Pad;
    row_columns[Pad + Size + i] = d[i] == 0.f ? 0u : uint32_t{1} << (Pad + i);
  }
}

// The blocks of BlockMatrix's layout that the attitude-only transition
// holds: the attitude's rows, over the attitude and the gyroscope bias.
constexpr int kAttitudeBlock = 2;
constexpr int kGyroBiasBlock = 3;
constexpr uint64_t kAttitudeRowBlocks =
    BlockMatrix::BlockBit(kAttitudeBlock, kAttitudeBlock) |
    BlockMatrix::BlockBit(kAttitudeBlock, kGyroBiasBlock);

// Calls f(offset, size) with the range of nominal-state elements that the
// dynamics move as std::integral_constant arguments: the quaternion alone,
// or the whole state.
template <typename Function>
void WithMovingStates(const dynamics::StateRange& range, Function&& f) {
  constexpr int kQuaternion = common::state_index::kAttitude;
  if (range.offset == kQuaternion && range.size == 4) {
    f(std::integral_constant<int, kQuaternion>(), std::integral_constant<int, 4>());
    return;
  }
  f(std::integral_constant<int, 0>(), std::integral_constant<int, common::state_index::kStateSize>());
}

// The body rate of `dynamics` over a sample, by its ComputeQuaternionRate.
struct ModelRate {
  const dynamics::SensorPoseDynamicsModelInterface& dynamics;
  Eigen::Vector3d operator()(const Eigen::Vector3d& bias, const common::MeasurementData& m) const {
    return dynamics.ComputeQuaternionRate(bias, m);
  }
};

// The same rate for dynamics whose RateIsCorrectedGyro(), formed in place.
struct CorrectedGyroRate {
  Eigen::Vector3d operator()(const Eigen::Vector3d& bias, const common::MeasurementData& m) const {
    return dynamics::CorrectedGyro(bias, m);
  }
};

// The attitude over a step of h seconds, in place: the turn of a rate that
// changes linearly between the step's two samples, Exp(h/2 (w0 + w1) +
// h^2/12 w0 x w1), the second term being its coning part. The gyroscope
// bias is that of the state; `rate` is a ModelRate or CorrectedGyroRate.
template <typename Rate>
[[gnu::always_inline]] inline void StepAttitudeExponentially(const Rate& rate,
                                                             const common::MeasurementData& m0,
                                                             const common::MeasurementData& m_end,
                                                             double h,
                                                             dynamics::StateVector* state) {
  auto q = state->segment<4>(common::state_index::kAttitude);
  const Eigen::Vector3d bias = state->segment<3>(common::state_index::kGyroBias);
  const Eigen::Vector3d w0 = rate(bias, m0);
  const Eigen::Vector3d w1 = rate(bias, m_end);
  const Eigen::Vector3d turn = (0.5 * h) * (w0 + w1) + (h * h / 12.0) * w0.cross(w1);
  const Eigen::Quaterniond q1 =
      Eigen::Quaterniond(q[3], q[0], q[1], q[2]) * common::QuaternionFromRotationVector(turn);
  q = q1.coeffs();
}

}  // namespace

// S <- R of the QR decomposition of [S Phi^T; diag(sqrt(h q))], so that
// S^T S = Phi P Phi^T + h diag(q). Phi is the fourth-order Runge-Kutta
// transition I + h/6 (K1 + 2 K2 + 2 K3 + K4) of the Jacobians F1, F2 (which
// also serves as F3, being the same evaluation) and F4. When the dynamics
// move only a block of the error state, the transition and the noise stay
// in it and the triangular factor keeps it apart from the other states,
// only that block of S is propagated: the rest is constant.
void RungeKutta4Integrator::PropagateFactor(
    const dynamics::SensorPoseDynamicsModelInterface& dynamics, const StateVector& x,
    const StateVector& delta, double h, const common::MeasurementData& m0,
    const common::MeasurementData& m_mid, const common::MeasurementData& m_end,
    const ProcessNoise& process_noise, common::PoseState* pose) {
  BlockMatrix M;
  dynamics.ComputeTransitionBlocks(x, delta, h, m0, m_mid, m_end, &M);
  PropagateFactorBy(dynamics, M, h, process_noise, pose);
}

void RungeKutta4Integrator::PropagateFactorBy(
    const dynamics::SensorPoseDynamicsModelInterface& dynamics, const BlockMatrix& M, double h,
    const ProcessNoise& process_noise, common::PoseState* pose) {
  factor_changed_ = true;
  const float hf = static_cast<float>(h);
  const Eigen::Matrix<float, kN, 1> d = (hf * process_noise).cwiseSqrt();
  common::WithErrorStateBlock(dynamics.ActiveErrorStates(), [&](auto offset, auto size) {
    constexpr int kOffset = decltype(offset)::value;
    constexpr int kSize = decltype(size)::value;
    if constexpr (kSize < kN) {
      if (pose->sqrt_covariance_is_upper && M.IsWithin<kOffset, kSize>() &&
          common::RowsAreWithin<kOffset, kSize>(d) &&
          common::FactorIsSplitAround<kOffset, kSize>(pose->sqrt_covariance)) {
        if ((M.block_mask() & ~kAttitudeRowBlocks) == 0) {
          PropagateAttitudeBlock(M.GetBlock(kAttitudeBlock, kAttitudeBlock),
                                 M.GetBlock(kAttitudeBlock, kGyroBiasBlock),
                                 d.template segment<kSize>(kOffset), &pose->sqrt_covariance);
          return;
        }
        PropagateFactorOnBlock<kOffset, kSize>(M, d, pose);
        return;
      }
    }
    PropagateFactorOnBlock<0, kN>(M, d, pose);
    propagated_states_ = common::ErrorStateRange();
  });
}

// The propagation on the block [Offset, Offset + Size) (the whole state or
// a block that the caller found apart from the rest): the stack
// [S_b Phi_b^T; diag(d_b)], d = sqrt(h q), is triangularised with the
// reflections of a plan worked out from the structure of Phi, of S and of
// the noise, which stay the same from step to step: the plan is built once
// and rebuilt only when the structure changes.
template <int Offset, int Size>
void RungeKutta4Integrator::PropagateFactorOnBlock(const BlockMatrix& M,
                                                   const Eigen::Matrix<float, kN, 1>& d_all,
                                                   common::PoseState* pose) {
  const Eigen::Matrix<float, Size, 1> d = d_all.template segment<Size>(Offset);
  const bool upper = pose->sqrt_covariance_is_upper;
  uint32_t noise_rows = 0;
  for (int k = 0; k < Size; ++k) noise_rows |= d[k] == 0.f ? 0u : uint32_t{1} << k;
  constexpr int kPadding = kPad<Size>;
  constexpr int kCols = Size + kPadding;
  FactorPlan<Size>& plan = *PlanFor<Size>();
  if (!plan.valid || plan.upper != upper || plan.mask != M.block_mask() ||
      plan.noise_rows != noise_rows) {
    uint32_t row_columns[2 * Size + kPadding];
    StackStructure<Offset, Size, kPadding>(M, upper, d, row_columns);
    plan.plan.Build(row_columns);
    plan.valid = true;
    plan.upper = upper;
    plan.mask = M.block_mask();
    plan.noise_rows = noise_rows;
  }
  // The stack with its leading zero rows and columns, transposed. The zero
  // rows and the rows of the noise block without noise take part in no
  // reflection and are left unset.
  Eigen::Matrix<float, kCols, kCols + Size> t;
  Eigen::Matrix<float, Size, Size> propagated;
  if constexpr (Size == kN) {
    M.ApplyIdentityPlusTransposed(pose->sqrt_covariance, &propagated);
  } else {
    M.ApplyIdentityPlusTransposedOnBlock<Offset, Size>(pose->sqrt_covariance, &propagated);
  }
  if constexpr (kPadding > 0) t.template topRows<kPadding>().setZero();
  t.template block<Size, Size>(kPadding, kPadding) = propagated.transpose();
  for (int k = 0; k < Size; ++k) {
    if (d[k] == 0.f) continue;
    t.col(kCols + k).setZero();
    t(kPadding + k, kCols + k) = d[k];
  }
  common::TriangularizeTransposedByPlan(&t, plan.plan);
  pose->sqrt_covariance.template block<Size, Size>(Offset, Offset) =
      t.template block<Size, Size>(kPadding, kPadding).transpose();
  pose->sqrt_covariance_is_upper = true;
}

bool RungeKutta4Integrator::IntegrateState(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                                           const SampleQueue& samples,
                                           const common::PoseState& initial_state,
                                           common::PoseState* final_state) {
  return Integrate(dynamics, samples, nullptr, initial_state, final_state);
}

bool RungeKutta4Integrator::Integrate(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                                      const SampleQueue& samples, const ProcessNoise* process_noise,
                                      const common::PoseState& initial_state,
                                      common::PoseState* final_state) {
  KM_CHECK(final_state != nullptr);
  // The final state may be the initial one (integration in place).
  if (final_state != &initial_state) *final_state = initial_state;
  const dynamics::StateRange moving_states = dynamics.MovingStates();
  if (accumulates_exponential_steps_ && process_noise != nullptr &&
      dynamics.HasTransitionBetweenStates() &&
      moving_states.offset == common::state_index::kAttitude && moving_states.size == 4) {
    // The usual dynamics' rate is formed in place.
    if (dynamics.RateIsCorrectedGyro()) {
      return IntegrateAttitudeExponentially(CorrectedGyroRate{}, dynamics, samples, *process_noise,
                                            final_state);
    }
    return IntegrateAttitudeExponentially(ModelRate{dynamics}, dynamics, samples, *process_noise,
                                          final_state);
  }
  const int n = samples_per_step_;
  const int size = static_cast<int>(samples.size());
  if (size < n) return false;
  // Steps advance by n - 1 records; a step needs its end record in the queue.
  if (n < 2) {
    KM_LOG(ERROR) << "FATAL ERROR. Integration needs at least 2 samples per step, not " << n;
    return false;
  }
  const int end_offset = interpolate_midpoint_ ? 1 : 2;
  int steps = 0;
  propagated_states_ = dynamics.ActiveErrorStates();
  factor_changed_ = false;
  // An exponential step reads no midpoint, nor does the factor of dynamics
  // whose transition over an interval follows from its end states.
  const bool exponential = exponential_attitude_step_ && interpolate_midpoint_ &&
                           moving_states.offset == common::state_index::kAttitude &&
                           moving_states.size == 4;
  const bool factor_reads_step =
      process_noise != nullptr &&
      !(factor_interval_s_ > 0.0 && dynamics.HasTransitionBetweenStates());
  const bool needs_midpoint = !exponential || factor_reads_step;
  for (int i = 0; i <= size - n && i + end_offset < size; i += n - 1) {
    const common::MeasurementData& m0 = samples[i];
    const common::MeasurementData& m_end = samples[i + end_offset];
    const double h = static_cast<double>(m_end.timestamp_ns - m0.timestamp_ns) * 1e-9;
    if (h <= 0.0) {
      LogNonPositiveStep(h, i);
      return false;
    }

    if (exponential && !factor_reads_step) {
      // Nothing reads the step's derivative: the quaternion is advanced in
      // place, and only the start of an interval keeps the state before it.
      const bool accumulates = process_noise != nullptr && factor_interval_s_ > 0.0;
      if (accumulates) StartAccumulating(final_state->state);
      StepAttitudeExponentially(ModelRate{dynamics}, m0, m_end, h, &final_state->state);
      if (accumulates) CloseAccumulatedStep(dynamics, h, *process_noise, final_state);
      final_state->timestamp_ns = m_end.timestamp_ns;
      last_step_s_ = h;
      ++steps;
      continue;
    }

    common::MeasurementData interpolated;
    const common::MeasurementData* m_mid = &samples[i + 1];
    if (interpolate_midpoint_ && needs_midpoint) {
      const int64_t mid_ns = (m0.timestamp_ns + m_end.timestamp_ns) / 2;
      if (!common::InterpolateMeasurementData(m0, m_end, mid_ns, &interpolated)) return false;
      m_mid = &interpolated;
    } else if (interpolate_midpoint_) {
      m_mid = &m0;  // read by nothing
    }

    // The step's mean derivative, worked out on the elements that the
    // dynamics move; the others have a zero derivative and stay as they are.
    const StateVector x = final_state->state;
    StateVector delta;  // the step's mean derivative, where something reads it
    WithMovingStates(moving_states, [&](auto offset, auto size) {
      constexpr int kOffset = decltype(offset)::value;
      constexpr int kSize = decltype(size)::value;
      const auto moving = [](auto& v) { return v.template segment<kSize>(kOffset); };
      if constexpr (kSize == 4) {
        // The quaternion alone, on its own four elements.
        using Quaternion = dynamics::QuaternionVector;
        const Quaternion q = moving(x);
        const Eigen::Vector3d bias = x.template segment<3>(common::state_index::kGyroBias);
        if (exponential) {
          StepAttitudeExponentially(ModelRate{dynamics}, m0, m_end, h, &final_state->state);
          delta.setZero();
          moving(delta) = (moving(final_state->state) - q) / h;
          return;
        }
        Quaternion k1, k2, k3, k4;
        dynamics.ComputeQuaternionDerivative(q, bias, m0, &k1);
        dynamics.ComputeQuaternionDerivative(q + (0.5 * h) * k1, bias, *m_mid, &k2);
        dynamics.ComputeQuaternionDerivative(q + (0.5 * h) * k2, bias, *m_mid, &k3);
        dynamics.ComputeQuaternionDerivative(q + h * k3, bias, m_end, &k4);
        delta.setZero();
        moving(delta) = (k1 + 2.0 * k2 + 2.0 * k3 + k4) / 6.0;
      } else {
        StateVector point = x;
        StateVector k1, k2, k3, k4;
        dynamics.ComputeStateDerivative(x, m0, &k1);
        moving(point) = moving(x) + (0.5 * h) * moving(k1);
        dynamics.ComputeStateDerivative(point, *m_mid, &k2);
        moving(point) = moving(x) + (0.5 * h) * moving(k2);
        dynamics.ComputeStateDerivative(point, *m_mid, &k3);
        moving(point) = moving(x) + h * moving(k3);
        dynamics.ComputeStateDerivative(point, m_end, &k4);
        if constexpr (kSize < common::state_index::kStateSize) delta.setZero();
        moving(delta) = (moving(k1) + 2.0 * moving(k2) + 2.0 * moving(k3) + moving(k4)) / 6.0;
      }
      moving(final_state->state) = moving(x) + h * moving(delta);
    });

    if (process_noise != nullptr && factor_interval_s_ > 0.0) {
      AccumulateFactorStep(dynamics, x, delta, h, m0, *m_mid, m_end, *process_noise, final_state);
    } else if (process_noise != nullptr && !factor_every_second_step_) {
      PropagateFactor(dynamics, x, delta, h, m0, *m_mid, m_end, *process_noise, final_state);
    } else if (process_noise != nullptr && pending_.open && pending_.end_ns == m0.timestamp_ns) {
      // Both steps of the pair: the first one's start to this one's end,
      // with the mean derivative over them.
      const double h_pair = static_cast<double>(m_end.timestamp_ns - pending_.m0.timestamp_ns) * 1e-9;
      const StateVector delta_pair = (pending_.increment + h * delta) / h_pair;
      PropagateFactor(dynamics, pending_.x, delta_pair, h_pair, pending_.m0, m0, m_end,
                      *process_noise, final_state);
      pending_.open = false;
    } else if (process_noise != nullptr) {
      pending_.open = true;
      pending_.x = x;
      pending_.increment = h * delta;
      pending_.m0 = m0;
      pending_.end_ns = m_end.timestamp_ns;
    }
    final_state->timestamp_ns = m_end.timestamp_ns;
    last_step_s_ = h;
    ++steps;
  }
  return steps > 0;
}

// Integrate's loop for two-record exponential steps of the quaternion
// alone whose factor follows from the interval's end states: nothing reads
// a step's derivative or midpoint, so each step advances the quaternion in
// place and counts its time towards the interval.
template <typename Rate>
bool RungeKutta4Integrator::IntegrateAttitudeExponentially(
    const Rate& rate, const dynamics::SensorPoseDynamicsModelInterface& dynamics,
    const SampleQueue& samples, const ProcessNoise& process_noise, common::PoseState* pose) {
  propagated_states_ = dynamics.ActiveErrorStates();
  factor_changed_ = false;
  const size_t size = samples.size();
  if (size < 2) return false;
  for (size_t i = 0; i + 1 < size; ++i) {
    const common::MeasurementData& m0 = samples[i];
    const common::MeasurementData& m_end = samples[i + 1];
    const double h = static_cast<double>(m_end.timestamp_ns - m0.timestamp_ns) * 1e-9;
    if (h <= 0.0) {
      LogNonPositiveStep(h, static_cast<int>(i));
      return false;
    }
    StartAccumulating(pose->state);
    StepAttitudeExponentially(rate, m0, m_end, h, &pose->state);
    CloseAccumulatedStep(dynamics, h, process_noise, pose);
    pose->timestamp_ns = m_end.timestamp_ns;
    last_step_s_ = h;
  }
  return true;
}

void RungeKutta4Integrator::LogNonPositiveStep(double h, int i) {
  KM_LOG(ERROR) << "The current integration time step h equals " << h
                << " seconds at position i = " << i
                << " in the calibrated IMU measurements vector. The function returns false "
                   "since the time step must be positive.";
}

// Phi_k ... Phi_1 = I + M with Phi_k = I + M_k: M <- M_k + M + M_k M. The
// process noise of the steps is taken as their total time times its rate,
// as if it entered at the end: the turn of the attitude noise over the
// steps and the bias noise that the steps carry into the attitude are of
// second order in the time.
void RungeKutta4Integrator::AccumulateFactorStep(
    const dynamics::SensorPoseDynamicsModelInterface& dynamics, const StateVector& x,
    const StateVector& delta, double h, const common::MeasurementData& m0,
    const common::MeasurementData& m_mid, const common::MeasurementData& m_end,
    const ProcessNoise& process_noise, common::PoseState* pose) {
  StartAccumulating(x);
  if (!dynamics.HasTransitionBetweenStates()) {
    BlockMatrix step;
    dynamics.ComputeTransitionBlocks(x, delta, h, m0, m_mid, m_end, &step);
    if (accumulated_.steps == 0) {
      accumulated_.M = step;
    } else {
      BlockMatrix product;
      product.SetProductUpdate(step, 1.f, accumulated_.M);
      product.AddScaled(1.f, accumulated_.M);
      accumulated_.M = product;
    }
  }
  CloseAccumulatedStep(dynamics, h, process_noise, pose);
}

void RungeKutta4Integrator::PropagateAccumulated(
    const dynamics::SensorPoseDynamicsModelInterface& dynamics, const ProcessNoise& process_noise,
    common::PoseState* pose) {
  if (dynamics.HasTransitionBetweenStates()) {
    dynamics.ComputeTransitionBetween(accumulated_.x0, pose->state, accumulated_.h,
                                      &accumulated_.M);
  }
  PropagateFactorBy(dynamics, accumulated_.M, accumulated_.h, process_noise, pose);
  accumulated_.steps = 0;
}

bool RungeKutta4Integrator::FlushFactor(const dynamics::SensorPoseDynamicsModelInterface& dynamics,
                                        const ProcessNoise& process_noise,
                                        common::PoseState* pose) {
  factor_changed_ = false;
  if (accumulated_.steps == 0) return false;
  propagated_states_ = dynamics.ActiveErrorStates();
  PropagateAccumulated(dynamics, process_noise, pose);
  return true;
}

}  // namespace integrator
}  // namespace motion
