// Cost of the filter's numerical core: one three-axis measurement update
// (gain, NIS, square-root Joseph update, error injection) and one
// integration step over three inertial records (state and factor).
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <random>

#include "bench/allocation_counter.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/dynamics/sensor_pose_attitude_dynamics.h"
#include "motion/dynamics/sensor_pose_simple_dynamics.h"
#include "motion/estimator/error_state_kalman_filter.h"
#include "motion/integrator/runge_kutta4_integrator.h"

namespace motion {
namespace {

namespace si = common::state_index;
namespace ei = common::error_index;

// Gravity direction in the sensor frame plus accelerometer bias, the shape
// of the accelerometer update: attitude and bias columns.
class GravityModel : public measurements::ThreeAxisSensorPoseMeasurementModelInterface {
 public:
  void PredictMeasurement(const common::PoseState& pose, Eigen::Vector3f* predicted) const override {
    *predicted = (Attitude(pose).conjugate() * Eigen::Vector3d(0, 0, 1) +
                  pose.state.segment<3>(si::kAccelBias))
                     .cast<float>();
  }
  void ComputeJacobian(const common::PoseState& pose,
                       measurements::MeasurementJacobian* H) const override {
    const Eigen::Vector3f b = (Attitude(pose).conjugate() * Eigen::Vector3d(0, 0, 1)).cast<float>();
    H->setZero();
    H->block<3, 3>(0, ei::kAttitude) << 0, -b.z(), b.y(), b.z(), 0, -b.x(), -b.y(), b.x(), 0;
    H->block<3, 3>(0, ei::kAccelBias).setIdentity();
  }
  void ComputeInnovation(const common::PoseState& pose, const common::FilterMeasurement& m,
                         Eigen::Vector3f* innovation, Eigen::Vector3f* predicted,
                         Eigen::Vector3f* true_measurement) const override {
    PredictMeasurement(pose, predicted);
    *true_measurement = m.value;
    *innovation = *true_measurement - *predicted;
  }
  void ComputeNis(const common::PoseState&, const Eigen::Vector3f& innovation,
                  const measurements::NisFactor& factor, double* nis) const override {
    *nis = factor.matrix.transpose().triangularView<Eigen::Lower>().solve(innovation).squaredNorm();
  }
  const char* GetName() const override { return "gravity_model"; }
  common::SensorType GetSensorType() const override { return common::kSensorTypeAccelerometer; }

 private:
  static Eigen::Quaterniond Attitude(const common::PoseState& pose) {
    const auto& q = pose.state;
    return Eigen::Quaterniond(q[si::kAttitude + 3], q[si::kAttitude], q[si::kAttitude + 1],
                              q[si::kAttitude + 2]);
  }
};

common::PoseState BenchPose(bool upper) {
  common::PoseState pose;
  pose.state.segment<4>(si::kAttitude) = Eigen::Vector4d(0.1, -0.2, 0.05, 0.97).normalized();
  std::mt19937 rng(1);
  std::normal_distribution<double> normal;
  Eigen::Matrix<double, 16, 16> a;
  for (int i = 0; i < a.size(); ++i) a.data()[i] = normal(rng);
  const Eigen::Matrix<double, 16, 16> P =
      0.01 * a * a.transpose() + 1e-3 * Eigen::Matrix<double, 16, 16>::Identity();
  common::SetCovariance(&pose, P);
  if (!upper) {
    // As after an error reset: the attitude columns mixed.
    pose.sqrt_covariance.col(6) += 0.01f * pose.sqrt_covariance.col(7);
    pose.sqrt_covariance_is_upper = false;
  }
  return pose;
}

void ReportAllocations(benchmark::State& state, int64_t allocations) {
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// One update of a pose whose factor is upper triangular (after a
// propagation) or not (after an earlier update), with the gain as computed
// or changed by the magnetometer gain modifier (which removes the
// gyroscope-bias rows and so needs the full Joseph form). The pose is
// restored from a copy each iteration so that every update sees the same
// covariance.
void BM_MeasurementUpdate(benchmark::State& state) {
  const common::PoseState start = BenchPose(state.range(0) != 0);
  GravityModel model;
  measurements::NisModelVerifier verifier;
  const measurements::gain_modifiers::MagnetometerGainModifier magnetometer_modifier;
  const measurements::gain_modifiers::GainModifier* modifier =
      state.range(1) != 0 ? &magnetometer_modifier : nullptr;
  common::FilterMeasurement m;
  m.SetValue(Eigen::Vector3f(0.05f, -0.1f, 0.99f));
  m.covariance = Eigen::Vector3f(0.01f, 0.01f, 0.01f).asDiagonal();
  common::PoseState pose = start;
  const int64_t allocations_at_start = keelmark_bench::AllocationCount();
  for (auto _ : state) {
    pose = start;
    estimator::ApplyMeasurementUpdate(m, model, modifier, &verifier, &pose, nullptr);
    benchmark::DoNotOptimize(pose.sqrt_covariance.data());
  }
  ReportAllocations(state, keelmark_bench::AllocationCount() - allocations_at_start);
}
BENCHMARK(BM_MeasurementUpdate)
    ->ArgNames({"upper", "modified_gain"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1});

// The pose copy that the update benchmark makes each iteration.
void BM_PoseCopy(benchmark::State& state) {
  const common::PoseState start = BenchPose(true);
  common::PoseState pose;
  for (auto _ : state) {
    pose = start;
    benchmark::DoNotOptimize(pose.sqrt_covariance.data());
  }
}
BENCHMARK(BM_PoseCopy);

// One Runge-Kutta step over three records: state only (factor:0), state
// and factor with process noise on every element (factor:1), or with the
// built-in configuration's noise, which has none on position, velocity and
// accelerometer bias (factor:2); with the full strapdown model
// (attitude_only:0) or the attitude dynamics of the nine-axis preset
// (attitude_only:1).
void BM_IntegrationStep(benchmark::State& state) {
  const common::PoseState start = BenchPose(true);
  dynamics::SensorPoseSimpleDynamics simple;
  dynamics::SensorPoseAttitudeDynamics attitude;
  const dynamics::SensorPoseDynamicsModelInterface& model =
      state.range(1) != 0 ? static_cast<const dynamics::SensorPoseDynamicsModelInterface&>(attitude)
                          : simple;
  integrator::RungeKutta4Integrator rk4(false, 3);
  integrator::SampleQueue samples;
  for (int i = 0; i < 3; ++i) {
    common::MeasurementData m;
    m.timestamp_ns = i * 10000000;
    m.gyro.data << 0.1f, -0.2f, 0.3f;
    m.accel.data << 0.2f, 0.1f, 9.8f;
    samples.push_back(m);
  }
  integrator::ProcessNoise q = integrator::ProcessNoise::Constant(1e-4f);
  if (state.range(0) == 2) {
    q.setZero();
    q.segment<3>(ei::kAttitude).setConstant(0.001745329f * 0.001745329f);
    q.segment<4>(ei::kGyroBias).setConstant(0.0001745329f * 0.0001745329f);
  }
  const integrator::ProcessNoise* noise = state.range(0) != 0 ? &q : nullptr;
  common::PoseState next;
  const int64_t allocations_at_start = keelmark_bench::AllocationCount();
  for (auto _ : state) {
    rk4.Integrate(model, samples, noise, start, &next);
    benchmark::DoNotOptimize(next.sqrt_covariance.data());
  }
  ReportAllocations(state, keelmark_bench::AllocationCount() - allocations_at_start);
}
BENCHMARK(BM_IntegrationStep)
    ->ArgNames({"factor", "attitude_only"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({2, 1});

// The error injection with its sparse reset of the factor.
void BM_InjectErrorState(benchmark::State& state) {
  const common::PoseState start = BenchPose(true);
  common::PoseState pose = start;
  for (auto _ : state) {
    pose = start;
    pose.error_state[ei::kAttitude] = 1e-3;
    pose.error_state[ei::kAttitude + 2] = -2e-3;
    common::InjectErrorState(&pose);
    benchmark::DoNotOptimize(pose.sqrt_covariance.data());
  }
}
BENCHMARK(BM_InjectErrorState);

}  // namespace
}  // namespace motion
