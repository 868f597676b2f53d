// Cost of one IMU sample (gyroscope, accelerometer and magnetometer at one
// instant) pushed through the online estimator: with measurement updates
// on, and with the built-in configuration (gyroscope propagation only),
// also as a ratio to a plain Madgwick update over the same samples.
// The heap allocations per sample are counted after a warm-up of the first
// ten seconds, when the estimator has initialised and its buffers are full.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/madgwick_yardstick.h"
#include "motion/estimator/default_configuration.h"
#include "motion/estimator/online_estimator.h"
#include "motion/proto/trace_metadata.h"
#include "tests/support/synthetic_motion.h"

namespace {

using motion::common::Sensor3Axis;
using motion::estimator::OnlineEstimator;
using motion::proto::InertialEstimatorConfiguration;

InertialEstimatorConfiguration Configuration(bool updates) {
  InertialEstimatorConfiguration c;
  std::memset(&c, 0, sizeof(c));
  if (updates) {
    c.has_inertial_navigation_filter_configuration = true;
    c.inertial_navigation_filter_configuration = motion::estimator::DefaultFilterConfiguration();
    c.inertial_navigation_filter_configuration.update_mode = 2;
    c.inertial_navigation_filter_configuration.dynamics_model_type = 2;
  }
  return c;
}

// Two minutes of hand-held motion at 200 Hz with realistic noise.
const std::vector<keelmark_test::Tick>& Recording() {
  static const std::vector<keelmark_test::Tick> ticks = [] {
    keelmark_test::MotionSettings m;
    m.rate_hz = 200.0;
    m.duration_s = 120.0;
    m.gyro_bias = Eigen::Vector3d(0.005, -0.003, 0.002);
    m.gyro_noise = 0.002;
    m.accel_noise = 0.05;
    m.mag_noise = 0.3;
    m.angular_rate = [](double t) {
      return Eigen::Vector3d(0.8 * std::sin(0.7 * t), 0.6 * std::cos(0.5 * t),
                             1.0 * std::sin(0.3 * t + 1.0));
    };
    return keelmark_test::GenerateMotion(m);
  }();
  return ticks;
}

void BM_OnlineEstimatorPerImuSample(benchmark::State& state) {
  const bool updates = state.range(0) != 0;
  OnlineEstimator estimator(Configuration(updates), nullptr, nullptr, nullptr);
  motion::proto::InertialTraceMetadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.field_norm_ut = 45.0;
  metadata.magnetic_field.inclination_rad = 1.0;
  estimator.ConfigureMetadata(metadata);

  const auto& ticks = Recording();
  const int64_t span = ticks.back().timestamp_ns - ticks.front().timestamp_ns + 5'000'000;
  size_t i = 0;
  int64_t offset = 0;
  int64_t poses = 0;
  const auto feed_next = [&] {
    const auto& tick = ticks[i];
    for (const Sensor3Axis* s : {&tick.gyro, &tick.accel, &tick.mag}) {
      Sensor3Axis sample = *s;
      sample.timestamp_ns += offset;
      poses += estimator.Set3AxisMeasurement(sample);
    }
    if (++i == ticks.size()) {  // continue the timeline without a gap
      i = 0;
      offset += span;
    }
  };
  constexpr int kWarmUpSamples = 2000;  // ten seconds at 200 Hz
  for (int k = 0; k < kWarmUpSamples; ++k) feed_next();
  poses = 0;
  const int64_t allocations_at_start = keelmark_bench::AllocationCount();
  const double start_s = keelmark_bench::ThreadCpuSeconds();
  for (auto _ : state) feed_next();
  const double ours_s = keelmark_bench::ThreadCpuSeconds() - start_s;
  const int64_t allocations = keelmark_bench::AllocationCount() - allocations_at_start;
  benchmark::DoNotOptimize(poses);
  state.SetItemsProcessed(state.iterations());
  state.counters["poses_per_sample"] =
      benchmark::Counter(static_cast<double>(poses) / static_cast<double>(state.iterations()));
  std::vector<keelmark_bench::ImuTriple> triples;
  for (const auto& tick : ticks) {
    keelmark_bench::ImuTriple t;
    t.timestamp_ns = tick.timestamp_ns;
    for (int k = 0; k < 3; ++k) {
      t.gyro[k] = tick.gyro.data[k];
      t.accel[k] = tick.accel.data[k];
      t.mag[k] = tick.mag.data[k];
    }
    triples.push_back(t);
  }
  float checksum = 0.f;
  const double yardstick_s = keelmark_bench::TimeMadgwickOverRecording(triples, &checksum);
  benchmark::DoNotOptimize(checksum);
  const double yardstick_per_sample = yardstick_s / static_cast<double>(triples.size());
  state.counters["madgwick_per_sample"] =
      benchmark::Counter(1.0 / yardstick_per_sample, benchmark::Counter::kInvert);
  state.counters["x_madgwick"] =
      ours_s / static_cast<double>(state.iterations()) / yardstick_per_sample;
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_OnlineEstimatorPerImuSample)->Arg(1)->Arg(0)->ArgNames({"updates"});

}  // namespace
