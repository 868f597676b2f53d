// Cost of one IMU sample through a whole session (nine-axis preset): a long
// simulated recording, and a BROAD trial when the recordings are present.
// On the trial the cost is also broken down (filter alone, online estimator
// without the session) and every figure is given as a ratio to a plain
// Madgwick update over the same recording, timed in the same iterations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/madgwick_yardstick.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/estimator/online_estimator.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/presets.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

using motion::common::ThreeAxisSample;

std::vector<ThreeAxisSample> SimulatedSamples() {
  SimulationOptions options;
  options.imu_rate_hz = 200.0;
  options.mag_rate_hz = 50.0;
  options.script = DefaultTour(600.0);
  SimulatedRecording recording;
  std::string error;
  if (!Simulate(options, &recording, &error)) return {};
  return recording.samples;
}

// BROAD trial 07 from $KEELMARK_BROAD_DIR or from ../shared/datasets/broad
// beside the repository, with its field strength and dip (declination 0),
// as scripts/evaluate-broad replays it.
struct Trial {
  std::vector<ThreeAxisSample> samples;
  std::vector<keelmark_bench::ImuTriple> triples;
  motion::proto::InertialTraceMetadata metadata;
  double rate_hz = 0.0;
};

double JsonNumber(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return 0.0;
  const size_t colon = text.find(':', at);
  return colon == std::string::npos ? 0.0 : std::strtod(text.c_str() + colon + 1, nullptr);
}

Trial LoadTrial07() {
  const char* dir = std::getenv("KEELMARK_BROAD_DIR");
  const std::string root =
      dir != nullptr ? dir : std::string(KEELMARK_SOURCE_DIR) + "/../shared/datasets/broad";
  const std::string trial = root + "/07_undisturbed_fast_rotation_B";
  Trial t;
  std::memset(&t.metadata, 0, sizeof(t.metadata));
  SensorRecording recording;
  std::string error;
  std::ifstream meta_file(trial + "/meta.json");
  if (!meta_file || !ReadSensorLog(trial + "/sensors.log", &recording, &error)) return t;
  std::stringstream meta;
  meta << meta_file.rdbuf();
  for (const RecordedSample& r : recording.samples) t.samples.push_back(r.sample);
  t.triples = keelmark_bench::GroupByInstant(t.samples);
  t.rate_hz = JsonNumber(meta.str(), "sampling_rate_hz");
  auto& field = t.metadata.magnetic_field;
  t.metadata.has_magnetic_field = true;
  field.has_field_norm_ut = field.has_inclination_rad = field.has_declination_rad = true;
  field.field_norm_ut = JsonNumber(meta.str(), "mag_norm_mean_ut");
  field.inclination_rad = JsonNumber(meta.str(), "mag_inclination_rad_mean");
  field.declination_rad = 0.0;
  return t;
}

const Trial& Trial07() {
  static const Trial trial = LoadTrial07();
  return trial;
}

motion::proto::InertialEstimatorConfiguration NineAxis() {
  motion::proto::InertialEstimatorConfiguration config;
  BuildPreset("nine-axis", &config);
  return config;
}

// Times `Feed(subject)` over a recording of `imu_samples` IMU samples once
// per iteration, with a fresh subject from `make` each time (made and
// destroyed outside the timing), and the Madgwick yardstick over
// `triples` after each run.
template <typename Make, typename Feed>
void TimeOverRecording(benchmark::State& state, size_t imu_samples,
                       const std::vector<keelmark_bench::ImuTriple>& triples, Make make,
                       Feed feed) {
  double ours_s = 0.0;
  double yardstick_s = 0.0;
  float checksum = 0.f;
  for (auto _ : state) {
    state.PauseTiming();
    auto subject = make();
    state.ResumeTiming();
    const double start = keelmark_bench::ThreadCpuSeconds();
    feed(*subject);
    ours_s += keelmark_bench::ThreadCpuSeconds() - start;
    state.PauseTiming();
    subject.reset();
    yardstick_s += keelmark_bench::TimeMadgwickOverRecording(triples, &checksum);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(checksum);
  const double runs = static_cast<double>(state.iterations());
  const double ours_per_sample = ours_s / (runs * static_cast<double>(imu_samples));
  const double yardstick_per_sample = yardstick_s / (runs * static_cast<double>(triples.size()));
  state.counters["imu_samples"] = static_cast<double>(imu_samples);
  // CPU time per IMU sample (gyroscope, accelerometer and the magnetometer
  // samples of the same instant), shown with its unit, e.g. "1.2us".
  state.counters["time_per_imu_sample"] = benchmark::Counter(
      static_cast<double>(imu_samples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["madgwick_per_sample"] =
      benchmark::Counter(1.0 / yardstick_per_sample, benchmark::Counter::kInvert);
  state.counters["x_madgwick"] = ours_per_sample / yardstick_per_sample;
}

size_t CountImuSamples(const std::vector<ThreeAxisSample>& samples) {
  size_t n = 0;
  for (const auto& s : samples) n += s.sensor_type == motion::common::kSensorTypeGyroscope;
  return n;
}

void RunReplay(benchmark::State& state, const std::vector<ThreeAxisSample>& samples,
               const motion::proto::InertialTraceMetadata* metadata) {
  if (samples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  const motion::proto::InertialEstimatorConfiguration config = NineAxis();
  const std::vector<keelmark_bench::ImuTriple> triples = keelmark_bench::GroupByInstant(samples);
  size_t poses = 0;
  TimeOverRecording(
      state, CountImuSamples(samples), triples,
      [&] { return std::make_unique<ReplaySession>(config, metadata, /*keep_poses=*/false); },
      [&](ReplaySession& replay) {
        for (const auto& s : samples) replay.Feed(s);
        poses = replay.pose_count();
      });
  state.counters["poses"] = static_cast<double>(poses);
}

void BM_ReplaySimulatedTenMinutes(benchmark::State& state) {
  static const std::vector<ThreeAxisSample> samples = SimulatedSamples();
  RunReplay(state, samples, nullptr);
}
BENCHMARK(BM_ReplaySimulatedTenMinutes)->Unit(benchmark::kMillisecond);

void BM_ReplayBroadTrial07(benchmark::State& state) {
  RunReplay(state, Trial07().samples, &Trial07().metadata);
}
BENCHMARK(BM_ReplayBroadTrial07)->Unit(benchmark::kMillisecond);

// The online estimator alone: the session's sample conversion, pose
// callback and copies left out.
void BM_OnlineEstimatorBroadTrial07(benchmark::State& state) {
  const Trial& trial = Trial07();
  if (trial.samples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  std::vector<motion::common::Sensor3Axis> samples;
  for (const ThreeAxisSample& s : trial.samples) {
    motion::common::Sensor3Axis a;
    a.sensor_type = s.sensor_type;
    a.timestamp_ns = s.timestamp_ns;
    a.data = Eigen::Vector3f(s.values[0], s.values[1], s.values[2]);
    a.calibration_state = motion::common::kCalibrationStateRaw;
    samples.push_back(a);
  }
  const motion::proto::InertialEstimatorConfiguration config = NineAxis();
  TimeOverRecording(
      state, CountImuSamples(trial.samples), trial.triples,
      [&] {
        auto estimator =
            std::make_unique<motion::estimator::OnlineEstimator>(config, nullptr, nullptr, nullptr);
        estimator->ConfigureMetadata(trial.metadata);
        return estimator;
      },
      [&](motion::estimator::OnlineEstimator& estimator) {
        for (const auto& s : samples) estimator.Set3AxisMeasurement(s);
      });
}
BENCHMARK(BM_OnlineEstimatorBroadTrial07)->Unit(benchmark::kMillisecond);

// The filter alone, fed the paired samples of each instant the way the
// online estimator hands them on (IMU pair, then magnetometer).
void BM_FilterBroadTrial07(benchmark::State& state) {
  const Trial& trial = Trial07();
  if (trial.triples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  std::vector<motion::common::ImuMeasurement> imu;
  std::vector<motion::common::Sensor3Axis> mag;
  for (const keelmark_bench::ImuTriple& t : trial.triples) {
    motion::common::ImuMeasurement m;
    m.timestamp_ns = t.timestamp_ns;
    m.gyro.sensor_type = motion::common::kSensorTypeGyroscope;
    m.accel.sensor_type = motion::common::kSensorTypeAccelerometer;
    m.gyro.data = Eigen::Vector3f(t.gyro[0], t.gyro[1], t.gyro[2]);
    m.accel.data = Eigen::Vector3f(t.accel[0], t.accel[1], t.accel[2]);
    m.gyro.timestamp_ns = m.accel.timestamp_ns = t.timestamp_ns;
    m.gyro.calibration_state = m.accel.calibration_state = motion::common::kCalibrationStateCalibrated;
    imu.push_back(m);
    motion::common::Sensor3Axis b;
    b.sensor_type = motion::common::kSensorTypeMagnetometer;
    b.timestamp_ns = t.timestamp_ns;
    b.data = Eigen::Vector3f(t.mag[0], t.mag[1], t.mag[2]);
    b.calibration_state = motion::common::kCalibrationStateCalibrated;
    mag.push_back(b);
  }
  const motion::proto::InertialEstimatorConfiguration config = NineAxis();
  TimeOverRecording(
      state, imu.size(), trial.triples,
      [&] {
        auto filter = std::make_unique<motion::estimator::InertialNavigationFilter>(
            std::make_unique<motion::proto::InertialNavigationFilterConfiguration>(
                config.inertial_navigation_filter_configuration),
            nullptr, nullptr);
        filter->SetMagneticFieldParameters(trial.metadata.magnetic_field);
        filter->SetGyroSampleRate(static_cast<float>(trial.rate_hz));
        return filter;
      },
      [&](motion::estimator::InertialNavigationFilter& filter) {
        for (size_t i = 0; i < imu.size(); ++i) {
          filter.SetImuMeasurement(imu[i]);
          filter.SetMagMeasurement(mag[i]);
        }
      });
}
BENCHMARK(BM_FilterBroadTrial07)->Unit(benchmark::kMillisecond);

// The yardstick alone, for its absolute figure.
void BM_MadgwickBroadTrial07(benchmark::State& state) {
  const Trial& trial = Trial07();
  if (trial.triples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  float checksum = 0.f;
  for (auto _ : state) keelmark_bench::TimeMadgwickOverRecording(trial.triples, &checksum);
  benchmark::DoNotOptimize(checksum);
  state.counters["time_per_imu_sample"] = benchmark::Counter(
      static_cast<double>(trial.triples.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MadgwickBroadTrial07)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keelmark_tools
