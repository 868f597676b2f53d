// Cost of one sample through the synchronizer: queue, pair or re-time, and
// flush, for a 200 Hz IMU with a 50 Hz magnetometer re-timed to the time of
// the latest pair.
#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "motion/estimator/measurement_synchronizer.h"

namespace {

using motion::common::Sensor3Axis;

Sensor3Axis Sample(motion::common::SensorType type, int64_t t) {
  Sensor3Axis s;
  s.sensor_type = type;
  s.timestamp_ns = t;
  s.data = Eigen::Vector3f(0.1f, 0.2f, 9.8f);
  s.calibration_state = motion::common::kCalibrationStateRaw;
  return s;
}

void BM_SynchronizerImuAndMagnetometer(benchmark::State& state) {
  motion::estimator::MeasurementSynchronizer sync;
  int64_t latest_pair_ns = -1;
  sync.SetMeasurementInterpolationTimeFunction([&latest_pair_ns] { return latest_pair_ns; });
  const auto on_pair = [&latest_pair_ns](const Sensor3Axis& a, const Sensor3Axis&) {
    latest_pair_ns = a.timestamp_ns;
    return true;
  };
  float sink = 0.f;
  const auto on_sample = [&sink](const Sensor3Axis& s) { sink += s.data.x(); };
  constexpr int64_t kImuPeriodNs = 5000000;
  int64_t t = 0;
  int64_t samples = 0;
  int64_t allocations_at_start = -1;
  int64_t allocations_at_end = 0;
  for (auto _ : state) {
    if (allocations_at_start < 0 && t == 1000 * kImuPeriodNs) {
      allocations_at_start = keelmark_bench::AllocationCount();
    }
    // One IMU period: accelerometer, gyroscope 1 ms later, and every fourth
    // period a magnetometer sample.
    sync.AddMeasurement(Sample(motion::common::kSensorTypeAccelerometer, t));
    benchmark::DoNotOptimize(sync.Flush(on_pair, on_sample, on_sample, on_sample, on_sample));
    sync.AddMeasurement(Sample(motion::common::kSensorTypeGyroscope, t + 1000000));
    benchmark::DoNotOptimize(sync.Flush(on_pair, on_sample, on_sample, on_sample, on_sample));
    samples += 2;
    if ((t / kImuPeriodNs) % 4 == 0) {
      sync.AddMeasurement(Sample(motion::common::kSensorTypeMagnetometer, t + 2000000));
      benchmark::DoNotOptimize(sync.Flush(on_pair, on_sample, on_sample, on_sample, on_sample));
      ++samples;
    }
    t += kImuPeriodNs;
    allocations_at_end = keelmark_bench::AllocationCount();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(samples);
  state.counters["allocations_after_warmup"] =
      allocations_at_start < 0 ? 0.0 : static_cast<double>(allocations_at_end - allocations_at_start);
}
BENCHMARK(BM_SynchronizerImuAndMagnetometer);

}  // namespace
