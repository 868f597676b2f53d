// Cost of one IMU sample through a whole session (nine-axis preset): a long
// simulated recording, and a BROAD trial when the recordings are present.
#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/motion_simulator.h"
#include "motion/estimator/presets.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

std::vector<motion::common::ThreeAxisSample> SimulatedSamples() {
  SimulationOptions options;
  options.imu_rate_hz = 200.0;
  options.mag_rate_hz = 50.0;
  options.script = DefaultTour(600.0);
  SimulatedRecording recording;
  std::string error;
  if (!Simulate(options, &recording, &error)) return {};
  return recording.samples;
}

std::vector<motion::common::ThreeAxisSample> BroadSamples() {
  // KEELMARK_BROAD_DIR points at the recordings, as for scripts/evaluate-broad.
  const char* dir = std::getenv("KEELMARK_BROAD_DIR");
  const std::string path =
      (dir != nullptr ? std::string(dir)
                      : std::string(KEELMARK_SOURCE_DIR) + "/../shared/datasets/broad") +
      "/07_undisturbed_fast_rotation_B/sensors.log";
  SensorRecording recording;
  std::string error;
  if (!ReadSensorLog(path, &recording, &error)) return {};
  std::vector<motion::common::ThreeAxisSample> samples;
  for (const RecordedSample& r : recording.samples) samples.push_back(r.sample);
  return samples;
}

void RunReplay(benchmark::State& state,
               const std::vector<motion::common::ThreeAxisSample>& samples) {
  if (samples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  motion::proto::InertialEstimatorConfiguration config;
  motion::estimator::BuildPreset("nine-axis", &config);
  size_t imu_samples = 0;
  for (const auto& s : samples) {
    imu_samples += s.sensor_type == motion::common::kSensorTypeGyroscope;
  }
  // Allocations are counted over the samples after the first 30 s of the
  // recording (steady state), and over the whole feed.
  const int64_t steady_from_ns = samples.front().timestamp_ns + 30'000'000'000;
  size_t steady_imu_samples = 0;
  for (const auto& s : samples) {
    steady_imu_samples +=
        s.sensor_type == motion::common::kSensorTypeGyroscope && s.timestamp_ns >= steady_from_ns;
  }
  size_t poses = 0;
  int64_t allocations = 0;
  int64_t steady_allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto replay = std::make_unique<ReplaySession>(config, nullptr, /*keep_poses=*/false);
    state.ResumeTiming();
    const int64_t at_start = keelmark_bench::AllocationCount();
    int64_t at_steady = -1;
    for (const auto& s : samples) {
      if (at_steady < 0 && s.timestamp_ns >= steady_from_ns) {
        at_steady = keelmark_bench::AllocationCount();
      }
      replay->Feed(s);
    }
    const int64_t at_end = keelmark_bench::AllocationCount();
    allocations += at_end - at_start;
    if (at_steady >= 0) steady_allocations += at_end - at_steady;
    poses = replay->pose_count();
    state.PauseTiming();
    replay.reset();
    state.ResumeTiming();
  }
  state.counters["imu_samples"] = static_cast<double>(imu_samples);
  state.counters["poses"] = static_cast<double>(poses);
  const double runs = static_cast<double>(state.iterations());
  state.counters["allocs_per_imu_sample"] =
      static_cast<double>(allocations) / (runs * static_cast<double>(imu_samples));
  state.counters["steady_allocs_per_imu_sample"] =
      steady_imu_samples == 0 ? 0.0
                              : static_cast<double>(steady_allocations) /
                                    (runs * static_cast<double>(steady_imu_samples));
  // CPU time per gyroscope-accelerometer pair, the magnetometer samples
  // between them included (shown with its unit, e.g. "6.5us").
  state.counters["time_per_imu_sample"] = benchmark::Counter(
      static_cast<double>(imu_samples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReplaySimulatedTenMinutes(benchmark::State& state) {
  static const std::vector<motion::common::ThreeAxisSample> samples = SimulatedSamples();
  RunReplay(state, samples);
}
BENCHMARK(BM_ReplaySimulatedTenMinutes)->Unit(benchmark::kMillisecond);

void BM_ReplayBroadTrial07(benchmark::State& state) {
  static const std::vector<motion::common::ThreeAxisSample> samples = BroadSamples();
  RunReplay(state, samples);
}
BENCHMARK(BM_ReplayBroadTrial07)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keelmark_tools
