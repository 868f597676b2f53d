// Cost of the online magnetometer calibration per magnetometer sample, and
// as the yardstick the online estimator (nine-axis preset, no in-situ
// calibration) per magnetometer sample, i.e. per two IMU samples and one
// magnetometer sample of a 100 Hz / 50 Hz recording. The recording tumbles
// the device, so sphere fits are evaluated and accepted along the way; it
// repeats with its times shifted. Heap allocations are counted after a
// warm-up of one pass.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/allocation_counter.h"
#include "motion/calibration/insitu_batch_cal.h"
#include "motion/calibration/online/mag_diverse_cal.h"
#include "motion/calibration/online/mag_gyro_diverse_cal.h"
#include "motion/estimator/online_estimator.h"
#include "motion/estimator/presets.h"
#include "motion/proto/trace_metadata.h"
#include "tools/common/motion_simulator.h"

namespace {

using online_calibration::SensorData;

const keelmark_tools::SimulatedRecording& Recording() {
  static const keelmark_tools::SimulatedRecording recording = [] {
    keelmark_tools::SimulationOptions options;
    options.mag_hard_iron_ut = Eigen::Vector3d(20.0, -15.0, 30.0);
    std::string error;
    keelmark_tools::ParseMotionScript("tumble:40,figure-eight:20", &options.script, &error);
    keelmark_tools::SimulatedRecording r;
    keelmark_tools::Simulate(options, &r, &error);
    return r;
  }();
  return recording;
}

// Feeds the recording's samples in order, looping with shifted times; the
// callback gets every sample and returns whether it was a magnetometer one.
template <typename Sink>
class Feeder {
 public:
  explicit Feeder(Sink sink) : sink_(sink) {}
  // Feeds up to and including the next magnetometer sample.
  void NextMagSample() {
    const auto& samples = Recording().samples;
    for (;;) {
      motion::common::ThreeAxisSample s = samples[i_];
      s.timestamp_ns += offset_;
      if (++i_ == samples.size()) {
        i_ = 0;
        offset_ += samples.back().timestamp_ns - samples.front().timestamp_ns + 10'000'000;
      }
      if (sink_(s)) return;
    }
  }

 private:
  Sink sink_;
  size_t i_ = 0;
  int64_t offset_ = 0;
};

template <typename Sink>
void Run(benchmark::State& state, Sink sink) {
  Feeder<Sink> feeder(sink);
  const size_t warm_up = Recording().samples.size() / 3;  // about one pass of mag samples
  for (size_t k = 0; k < warm_up; ++k) feeder.NextMagSample();
  const int64_t allocations_at_start = keelmark_bench::AllocationCount();
  for (auto _ : state) feeder.NextMagSample();
  const int64_t allocations = keelmark_bench::AllocationCount() - allocations_at_start;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_mag_sample"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

SensorData ToSensorData(const motion::common::ThreeAxisSample& s) {
  SensorData d;
  d.type = static_cast<uint8_t>(s.sensor_type);
  d.timestamp_ns = s.timestamp_ns;
  for (int i = 0; i < 3; ++i) d.data[i] = s.values[i];
  return d;
}

void BM_MagDiverseCalPerMagSample(benchmark::State& state) {
  online_calibration::SphereFitParameters sphere_fit;
  online_calibration::DiversityParameters diversity;
  online_calibration::GetMagDiverseCalPreset(3, &sphere_fit, &diversity);
  online_calibration::MagDiverseCal cal(sphere_fit, diversity);
  int64_t results = 0;
  Run(state, [&](const motion::common::ThreeAxisSample& s) {
    if (s.sensor_type != motion::common::kSensorTypeMagnetometer) return false;
    if (cal.SetMeasurement(ToSensorData(s)) != online_calibration::NO_UPDATE) {
      ++results;
      cal.ResetNewCalibrationFlag();
    }
    return true;
  });
  state.counters["results"] = benchmark::Counter(static_cast<double>(results));
}
BENCHMARK(BM_MagDiverseCalPerMagSample);

// The gyroscope samples between two magnetometer samples count towards the
// magnetometer sample after them.
void BM_MagGyroDiverseCalPerMagSample(benchmark::State& state) {
  online_calibration::GyroAidedBiasParameters estimator;
  online_calibration::SphereFitParameters sphere_fit;
  online_calibration::DiversityParameters diversity;
  online_calibration::MagAnomalyParameters anomaly;
  online_calibration::GetMagGyroDiverseCalPreset(1, &estimator, &sphere_fit, &diversity, &anomaly);
  online_calibration::MagGyroDiverseCal cal(estimator, sphere_fit, diversity, anomaly);
  cal.set_always_run(true);
  int64_t results = 0;
  Run(state, [&](const motion::common::ThreeAxisSample& s) {
    if (s.sensor_type != motion::common::kSensorTypeMagnetometer &&
        s.sensor_type != motion::common::kSensorTypeGyroscope) {
      return false;
    }
    if (cal.SetMeasurement(ToSensorData(s)) != online_calibration::NO_UPDATE) {
      ++results;
      cal.ResetNewCalibrationFlag();
    }
    return s.sensor_type == motion::common::kSensorTypeMagnetometer;
  });
  state.counters["results"] = benchmark::Counter(static_cast<double>(results));
}
BENCHMARK(BM_MagGyroDiverseCalPerMagSample);

// In-situ calibration as the estimator drives it (algorithm 1), every
// accelerometer, gyroscope and magnetometer sample, results converted and
// handed to a callback.
void BM_InSituBatchCalPerMagSample(benchmark::State& state) {
  motion::proto::InSituCalibrationConfiguration settings;
  std::memset(&settings, 0, sizeof(settings));
  settings.magnetometer_algorithm = static_cast<uint32_t>(state.range(0));
  motion::calibration::InSituBatchCal cal(settings);
  int64_t results = 0;
  cal.RegisterUpdateCallback(
      [&results](const motion::common::ThreeAxisCalibrationData&,
                 motion::calibration::CalibrationTypeFlags) { ++results; });
  Run(state, [&](const motion::common::ThreeAxisSample& s) {
    motion::common::Sensor3Axis sample;
    sample.sensor_type = s.sensor_type;
    sample.timestamp_ns = s.timestamp_ns;
    sample.data = Eigen::Vector3f(s.values[0], s.values[1], s.values[2]);
    sample.calibration_state = motion::common::kCalibrationStateRaw;
    cal.SetMeasurement(sample);
    return s.sensor_type == motion::common::kSensorTypeMagnetometer;
  });
  state.counters["results"] = benchmark::Counter(static_cast<double>(results));
}
BENCHMARK(BM_InSituBatchCalPerMagSample)->Arg(1)->Arg(3)->ArgNames({"algorithm"});

// The yardstick (arg 0: nine-axis) and the whole estimator with in-situ
// calibration (arg 1: nine-axis-insitu), per magnetometer sample.
void BM_OnlineEstimatorPerMagSample(benchmark::State& state) {
  motion::proto::InertialEstimatorConfiguration config;
  motion::estimator::BuildPreset(state.range(0) != 0 ? "nine-axis-insitu" : "nine-axis", &config);
  motion::estimator::OnlineEstimator estimator(config, nullptr, nullptr, nullptr);
  motion::proto::InertialTraceMetadata metadata;
  std::memset(&metadata, 0, sizeof(metadata));
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.field_norm_ut = 45.0;
  metadata.magnetic_field.inclination_rad = 1.0;
  estimator.ConfigureMetadata(metadata);
  Run(state, [&](const motion::common::ThreeAxisSample& s) {
    motion::common::Sensor3Axis sample;
    sample.sensor_type = s.sensor_type;
    sample.timestamp_ns = s.timestamp_ns;
    sample.data = Eigen::Vector3f(s.values[0], s.values[1], s.values[2]);
    sample.calibration_state = motion::common::kCalibrationStateRaw;
    estimator.Set3AxisMeasurement(sample);
    return s.sensor_type == motion::common::kSensorTypeMagnetometer;
  });
}
BENCHMARK(BM_OnlineEstimatorPerMagSample)->Arg(0)->Arg(1)->ArgNames({"insitu"});

}  // namespace
