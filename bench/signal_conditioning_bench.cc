// Per-sample cost of the conditioning blocks on the gyroscope path: rate
// tracking with saturation check, and the stillness window.
#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "motion/common/norm_stillness_detector.h"
#include "motion/common/sample_rate_estimator.h"
#include "motion/common/sensor_saturation_handler.h"

namespace {

using motion::common::Sensor3Axis;

// Only the time varies between samples. The fixed rates have a norm of about 0.037, far below the
// gyroscope threshold of 34.9 set below.
Sensor3Axis GyroSample(int64_t t) {
  Sensor3Axis s;
  s.sensor_type = motion::common::kSensorTypeGyroscope;
  s.timestamp_ns = t;
  s.data = Eigen::Vector3f(0.01f, -0.02f, 0.03f);
  s.calibration_state = motion::common::kCalibrationStateRaw;
  return s;
}

void BM_GyroRateAndSaturation(benchmark::State& state) {
  motion::proto::SaturationThresholds thresholds =
      location_tenebrel_keelmark_SaturationThresholds_init_zero;
  thresholds.accel_threshold = 78.f;
  thresholds.gyro_threshold = 34.9f;
  thresholds.mag_threshold = 2000.f;
  motion::common::SensorSaturationHandler saturation(thresholds);
  motion::common::SampleRateEstimator rate(1.f, 0.1f, "gyro");
  float announced = 0.f;
  rate.AddRateChangeCallback([&announced](float hz) { announced = hz; });
  // Time advances by 5 ms plus 0, 1 or 2 us, chosen from the current time: 0, 5000000, 10001000,
  // 15003000.
  int64_t t = 0;
  // -1 means that the warm-up is still running; a run that ends within it reports 0.
  int64_t allocations_at_start = -1;
  int64_t allocations_at_end = 0;
  for (auto _ : state) {
    // Warm-up lasts for one second of sample time, about 200 samples, not of wall time.
    if (allocations_at_start < 0 && t > 1000000000) {
      allocations_at_start = keelmark_bench::AllocationCount();
    }
    // 200 Hz with a little jitter.
    t += 5000000 + (t / 5000000 % 3) * 1000;
    const Sensor3Axis sample = GyroSample(t);
    benchmark::DoNotOptimize(saturation.Check(sample));
    benchmark::DoNotOptimize(rate.AddTimestamp(sample.timestamp_ns));
    // Read in every iteration so that the last value excludes work done after the loop.
    allocations_at_end = keelmark_bench::AllocationCount();
  }
  benchmark::DoNotOptimize(announced);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocations_after_warmup"] =
      allocations_at_start < 0 ? 0.0 : static_cast<double>(allocations_at_end - allocations_at_start);
}
BENCHMARK(BM_GyroRateAndSaturation);

void BM_NormStillnessUpdate(benchmark::State& state) {
  motion::common::NormStillnessDetector detector;
  // The rate matches the 5000000 ns step in the loop, since 1/200 s is 5 ms.
  detector.Initialize(200.f);
  int64_t t = 0;
  float sink = 0.f;
  for (auto _ : state) {
    t += 5000000;
    benchmark::DoNotOptimize(detector.Update(GyroSample(t)));
    // Queried after each update, so an iteration times both; the sum keeps the result in use.
    sink += detector.StillnessProbability(1e-4f, 5e-5f);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormStillnessUpdate);

}  // namespace
