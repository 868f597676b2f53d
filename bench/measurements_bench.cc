// Cost of one measurement model evaluation as the filter update makes it:
// Jacobian, innovation (with the prediction) and NIS.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/allocation_counter.h"
#include "motion/estimator/default_configuration.h"
#include "motion/measurements/accelerometer_measurement_model.h"
#include "motion/measurements/magnetometer_meta_model.h"
#include "motion/measurements/magnetometer_sensor_pose_measurement_models.h"

namespace motion {
namespace measurements {
namespace {

// The attitude is stored as x, y, z, w and must have unit length. The raw values have a norm of
// about 0.966, so they are normalised before being written into the state.
common::PoseState BenchPose() {
  common::PoseState pose;
  pose.state.segment<4>(common::state_index::kAttitude) =
      Eigen::Vector4d(0.2, -0.4, 0.1, 0.85).normalized();
  pose.state.segment<3>(common::state_index::kAccelBias) << 0.01, -0.02, 0.03;
  return pose;
}

void EvaluateModel(benchmark::State& state,
                   const ThreeAxisSensorPoseMeasurementModelInterface& model,
                   const Eigen::Vector3f& value) {
  const common::PoseState pose = BenchPose();
  common::FilterMeasurement measurement;
  measurement.SetValue(value);
  NisFactor factor;
  // The comma initialiser fills row by row, which puts the zeros below the diagonal. The flag set
  // next has to agree with that shape.
  factor.matrix << 0.9f, 0.1f, -0.05f, 0.f, 1.1f, 0.02f, 0.f, 0.f, 0.8f;
  factor.is_upper_factor = true;
  MeasurementJacobian H;
  Eigen::Vector3f innovation, predicted, truth;
  double nis = 0.0;
  // Taken after the inputs are built, so only allocations from the loop enter the count.
  const int64_t allocations_before = keelmark_bench::AllocationCount();
  for (auto _ : state) {
    // The order matters for the last two calls: ComputeNis reads the innovation that
    // ComputeInnovation has just written.
    model.ComputeJacobian(pose, &H);
    model.ComputeInnovation(pose, measurement, &innovation, &predicted, &truth);
    model.ComputeNis(pose, innovation, factor, &nis);
    // Nothing reads H or nis after the loop, so both are handed to the benchmark library to keep
    // their computation from being dropped.
    benchmark::DoNotOptimize(H.data());
    benchmark::DoNotOptimize(nis);
  }
  // kAvgIterations divides by the iteration count: 2000 allocations over 1000 iterations are
  // reported as 2.
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(keelmark_bench::AllocationCount() - allocations_before),
      benchmark::Counter::kAvgIterations);
}

void BM_AccelerometerModel(benchmark::State& state) {
  const AccelerometerSensorPoseMeasurementModel model;
  EvaluateModel(state, model, Eigen::Vector3f(1.f, -2.f, 9.5f));
}
BENCHMARK(BM_AccelerometerModel);

// Makes a new object on each call because the model constructor takes the unique_ptr over.
std::unique_ptr<MagnetometerModelObjects> NormalisedObjects() {
  auto objects = std::make_unique<MagnetometerModelObjects>();
  objects->normalize_measurement = true;
  return objects;
}

void BM_MagnetometerFullModel(benchmark::State& state) {
  const MagnetometerMeasurementModel field;
  // The model is given the address of `field`, so `field` is declared first and is destroyed after
  // it.
  const MagnetometerSensorPoseMeasurementModel model(&field, NormalisedObjects());
  EvaluateModel(state, model, Eigen::Vector3f(0.1f, 0.5f, -0.85f));
}
BENCHMARK(BM_MagnetometerFullModel);

void BM_MagnetometerHeadingOnlyModel(benchmark::State& state) {
  const MagnetometerMeasurementModel field;
  const MagnetometerSensorPoseHeadingOnlyMeasurementModel model(&field, NormalisedObjects());
  EvaluateModel(state, model, Eigen::Vector3f(0.1f, 0.5f, -0.85f));
}
BENCHMARK(BM_MagnetometerHeadingOnlyModel);

// Building the queued update for one sample with the built-in configuration
// (noise adapter and normalisation).
void BM_MagnetometerCreateMeasurement(benchmark::State& state) {
  const auto& config = estimator::DefaultFilterConfiguration();
  MagnetometerMetaModel meta(config.filter_parameters, config.filter_flags, nullptr);
  common::Sensor3Axis sample;
  sample.sensor_type = common::kSensorTypeMagnetometer;
  sample.data << 5.f, 24.f, -40.f;
  const int64_t allocations_before = keelmark_bench::AllocationCount();
  for (auto _ : state) {
    // Advances the time by 1 ns so that no two samples share a timestamp.
    ++sample.timestamp_ns;
    // The update is created and destroyed within the iteration, so both costs are timed.
    PendingMeasurementUpdate update = meta.CreateMeasurement(sample);
    benchmark::DoNotOptimize(update.measurement.covariance.data());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(keelmark_bench::AllocationCount() - allocations_before),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MagnetometerCreateMeasurement);

}  // namespace
}  // namespace measurements
}  // namespace motion
