// Cost of one IMU sample through a whole session (nine-axis preset): a long
// simulated recording, and a BROAD trial when the recordings are present.
// On the trial the cost is also broken down (filter alone, online estimator
// without the session) and every figure is given as a ratio to a plain
// Madgwick update over the same recording, timed in the same iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef KEELMARK_STANDIN_LIBRARY
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/android_standin/standin_client.h"
#include "motion/api/internal/android_session_impl.h"
#include "motion/api/internal/ndk_sensor_data_provider.h"
#endif
#include "bench/allocation_counter.h"
#include "bench/madgwick_yardstick.h"
#include "motion/estimator/presets.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/estimator/online_estimator.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

using motion::common::ThreeAxisSample;

// Runs a 600 s script at 200 Hz IMU and 50 Hz magnetometer rate. A failed simulation gives an
// empty vector, which RunReplay turns into a skipped benchmark.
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
  // `samples` and `triples` hold the same recording, one entry per sensor sample and grouped by
  // instant. Both stay empty when loading fails, and the benchmarks test for that before using the
  // rest.
  std::vector<ThreeAxisSample> samples;
  std::vector<keelmark_bench::ImuTriple> triples;
  motion::proto::InertialTraceMetadata metadata;
  double rate_hz = 0.0;
};

// A text search, not a parser: it finds the first occurrence of the quoted key, moves to the next
// colon and lets strtod read up to the first character that is not part of a number. With `"rate":
// 286.5,` and the key `rate` it returns 286.5. The quotes keep a key from matching inside a longer
// name. A missing key gives 0, which can't be told from a stored 0.
double JsonNumber(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return 0.0;
  const size_t colon = text.find(':', at);
  return colon == std::string::npos ? 0.0 : std::strtod(text.c_str() + colon + 1, nullptr);
}

Trial LoadTrial07() {
  const char* dir = std::getenv("KEELMARK_BROAD_DIR");
  // The environment variable, when set, replaces the default directory completely.
  const std::string root =
      dir != nullptr ? dir : std::string(KEELMARK_SOURCE_DIR) + "/../shared/datasets/broad";
  const std::string trial = root + "/07_undisturbed_fast_rotation_B";
  Trial t;
  // Clears every has_ flag, so only the fields filled in below count as present.
  std::memset(&t.metadata, 0, sizeof(t.metadata));
  SensorRecording recording;
  std::string error;
  std::ifstream meta_file(trial + "/meta.json");
  // The log is read only if meta.json opened. Either failure returns a trial without samples,
  // which callers report as "no recording".
  if (!meta_file || !ReadSensorLog(trial + "/sensors.log", &recording, &error)) return t;
  std::stringstream meta;
  meta << meta_file.rdbuf();
  for (const RecordedSample& r : recording.samples) t.samples.push_back(r.sample);
  t.triples = keelmark_bench::GroupByInstant(t.samples);
  t.rate_hz = JsonNumber(meta.str(), "sampling_rate_hz");
  auto& field = t.metadata.magnetic_field;
  // Each value needs its has_ flag raised, for the enclosing field message as well as for the
  // three numbers in it.
  t.metadata.has_magnetic_field = true;
  field.has_field_norm_ut = field.has_inclination_rad = field.has_declination_rad = true;
  field.field_norm_ut = JsonNumber(meta.str(), "mag_norm_mean_ut");
  field.inclination_rad = JsonNumber(meta.str(), "mag_inclination_rad_mean");
  field.declination_rad = 0.0;
  return t;
}

// The static local loads the files on the first call, and later calls share the same object. A
// failed load is kept too, so the files are not tried again in this process.
const Trial& Trial07() {
  static const Trial trial = LoadTrial07();
  return trial;
}

motion::proto::InertialEstimatorConfiguration NineAxis() {
  motion::proto::InertialEstimatorConfiguration config;
  motion::estimator::BuildPreset("nine-axis", &config);
  return config;
}

// What a benchmark feeds: `count` items in time order (`time_ns(i)`),
// `is_imu(i)` for those that carry an IMU sample, and `feed(subject, i)`.
template <typename TimeOf, typename IsImu, typename FeedItem>
struct Recording {
  // The callables are template parameters rather than std::function, so the compiler can inline
  // them and the feeding loop adds little to the measured time.
  size_t count;
  TimeOf time_ns;
  IsImu is_imu;
  FeedItem feed;
};
// Deduces the three callable types, which callers could not write out because lambda types have no
// name.
template <typename TimeOf, typename IsImu, typename FeedItem>
Recording<TimeOf, IsImu, FeedItem> MakeRecording(size_t count, TimeOf time_ns, IsImu is_imu,
                                                 FeedItem feed) {
  return {count, time_ns, is_imu, feed};
}

// Allocations are counted as steady from this far into a recording on.
constexpr int64_t kSteadyAfterNs = 30'000'000'000;

// Feeds the recording once per iteration to a fresh subject from `make`
// (made and destroyed outside the timing), then times the Madgwick
// yardstick over `triples`. Heap allocations are counted over the whole
// feed and over the items after its first 30 s (steady state).
template <typename Make, typename Rec>
void TimeOverRecording(benchmark::State& state, const Rec& recording,
                       const std::vector<keelmark_bench::ImuTriple>& triples, Make make) {
  const int64_t steady_from_ns = recording.time_ns(0) + kSteadyAfterNs;
  size_t imu_samples = 0;
  size_t steady_imu_samples = 0;
  for (size_t i = 0; i < recording.count; ++i) {
    if (!recording.is_imu(i)) continue;
    ++imu_samples;
    steady_imu_samples += recording.time_ns(i) >= steady_from_ns;
  }
  double ours_s = 0.0;
  double yardstick_s = 0.0;
  float checksum = 0.f;
  int64_t allocations = 0;
  int64_t steady_allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto subject = make();
    state.ResumeTiming();
    const double start = keelmark_bench::ThreadCpuSeconds();
    const int64_t at_start = keelmark_bench::AllocationCount();
    int64_t at_steady = -1;
    for (size_t i = 0; i < recording.count; ++i) {
      if (at_steady < 0 && recording.time_ns(i) >= steady_from_ns) {
        at_steady = keelmark_bench::AllocationCount();
      }
      recording.feed(*subject, i);
    }
    const int64_t at_end = keelmark_bench::AllocationCount();
    ours_s += keelmark_bench::ThreadCpuSeconds() - start;
    allocations += at_end - at_start;
    if (at_steady >= 0) steady_allocations += at_end - at_steady;
    state.PauseTiming();
    subject.reset();
    yardstick_s += keelmark_bench::TimeMadgwickOverRecording(triples, &checksum);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(checksum);
  const double runs = static_cast<double>(state.iterations());
  state.counters["allocs_per_imu_sample"] =
      static_cast<double>(allocations) / (runs * static_cast<double>(imu_samples));
  state.counters["steady_allocs_per_imu_sample"] =
      steady_imu_samples == 0 ? 0.0
                              : static_cast<double>(steady_allocations) /
                                    (runs * static_cast<double>(steady_imu_samples));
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

void RunReplay(benchmark::State& state, const std::vector<ThreeAxisSample>& samples,
               const motion::proto::InertialTraceMetadata* metadata) {
  // The return is needed as well as the skip, because TimeOverRecording reads the first item
  // before its loop starts.
  if (samples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  const motion::proto::InertialEstimatorConfiguration config = NineAxis();
  const std::vector<keelmark_bench::ImuTriple> triples = keelmark_bench::GroupByInstant(samples);
  // Overwritten after each sample, so after the run it holds the final count of the last session.
  size_t poses = 0;
  // Items here are single sensor samples. Only gyroscope samples count as IMU samples, so an
  // accelerometer, gyroscope and magnetometer sample of one instant raise the divisor by one, not
  // three.
  const auto recording = MakeRecording(
      samples.size(), [&](size_t i) { return samples[i].timestamp_ns; },
      [&](size_t i) { return samples[i].sensor_type == motion::common::kSensorTypeGyroscope; },
      [&](ReplaySession& replay, size_t i) {
        replay.Feed(samples[i]);
        poses = replay.pose_count();
      });
  // Each iteration gets its own session, so no filter state carries over from the previous pass.
  TimeOverRecording(state, recording, triples, [&] {
    return std::make_unique<ReplaySession>(config, metadata, /*keep_poses=*/false);
  });
  state.counters["poses"] = static_cast<double>(poses);
}

void BM_ReplaySimulatedTenMinutes(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the simulation then runs only once.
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
  // Converted before the timed loop, so the cost of changing the sample type is not charged to the
  // estimator.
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
  const auto recording = MakeRecording(
      samples.size(), [&](size_t i) { return samples[i].timestamp_ns; },
      [&](size_t i) { return samples[i].sensor_type == motion::common::kSensorTypeGyroscope; },
      [&](motion::estimator::OnlineEstimator& estimator, size_t i) {
        estimator.Set3AxisMeasurement(samples[i]);
      });
  TimeOverRecording(state, recording, trial.triples, [&] {
    auto estimator =
        std::make_unique<motion::estimator::OnlineEstimator>(config, nullptr, nullptr, nullptr);
    // Applied before the estimator is returned, so the field values are in place before the first
    // sample and the call is not timed.
    estimator->ConfigureMetadata(trial.metadata);
    return estimator;
  });
}
BENCHMARK(BM_OnlineEstimatorBroadTrial07)->Unit(benchmark::kMillisecond);

// What the filter alone is fed: the paired samples of each instant the way
// the online estimator hands them on (IMU pair, then magnetometer).
struct FilterInputs {
  // Parallel vectors: entry i of both belongs to the same instant, and FeedFilter indexes both
  // with one i.
  std::vector<motion::common::ImuMeasurement> imu;
  std::vector<motion::common::Sensor3Axis> mag;
};

FilterInputs MakeFilterInputs(const std::vector<keelmark_bench::ImuTriple>& triples) {
  FilterInputs in;
  for (const keelmark_bench::ImuTriple& t : triples) {
    motion::common::ImuMeasurement m;
    m.timestamp_ns = t.timestamp_ns;
    m.gyro.sensor_type = motion::common::kSensorTypeGyroscope;
    m.accel.sensor_type = motion::common::kSensorTypeAccelerometer;
    m.gyro.data = Eigen::Vector3f(t.gyro[0], t.gyro[1], t.gyro[2]);
    m.accel.data = Eigen::Vector3f(t.accel[0], t.accel[1], t.accel[2]);
    // Both halves of the pair carry the time of the triple, so the filter gets them already
    // aligned.
    m.gyro.timestamp_ns = m.accel.timestamp_ns = t.timestamp_ns;
    // Marked calibrated, whereas the samples given to the online estimator are marked raw: here
    // the filter is fed directly, with no calibration step before it.
    m.gyro.calibration_state = m.accel.calibration_state = motion::common::kCalibrationStateCalibrated;
    in.imu.push_back(m);
    motion::common::Sensor3Axis b;
    b.sensor_type = motion::common::kSensorTypeMagnetometer;
    b.timestamp_ns = t.timestamp_ns;
    b.data = Eigen::Vector3f(t.mag[0], t.mag[1], t.mag[2]);
    b.calibration_state = motion::common::kCalibrationStateCalibrated;
    in.mag.push_back(b);
  }
  return in;
}

std::unique_ptr<motion::estimator::InertialNavigationFilter> MakeTrialFilter(
    const motion::proto::InertialEstimatorConfiguration& config, const Trial& trial) {
  // The filter owns a heap copy of its configuration, so the caller's `config` is unchanged and
  // can serve the next iteration.
  auto filter = std::make_unique<motion::estimator::InertialNavigationFilter>(
      std::make_unique<motion::proto::InertialNavigationFilterConfiguration>(
          config.inertial_navigation_filter_configuration),
      nullptr, nullptr);
  filter->SetMagneticFieldParameters(trial.metadata.magnetic_field);
  // The rate comes from meta.json and is set once, before any sample, instead of being estimated
  // from the timestamps.
  filter->SetGyroSampleRate(static_cast<float>(trial.rate_hz));
  return filter;
}

void FeedFilter(motion::estimator::InertialNavigationFilter& filter, const FilterInputs& in,
                size_t i) {
  // The IMU pair goes first and the magnetometer sample of the same instant second; swapping them
  // would change what is measured.
  filter.SetImuMeasurement(in.imu[i]);
  filter.SetMagMeasurement(in.mag[i]);
}

void BM_FilterBroadTrial07(benchmark::State& state) {
  const Trial& trial = Trial07();
  if (trial.triples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  const FilterInputs in = MakeFilterInputs(trial.triples);
  const motion::proto::InertialEstimatorConfiguration config = NineAxis();
  // Every item is a complete IMU pair, so is_imu is always true and the divisor equals the number
  // of triples.
  const auto recording = MakeRecording(
      in.imu.size(), [&](size_t i) { return in.imu[i].timestamp_ns; }, [](size_t) { return true; },
      [&](motion::estimator::InertialNavigationFilter& filter, size_t i) {
        FeedFilter(filter, in, i);
      });
  TimeOverRecording(state, recording, trial.triples,
                    [&] { return MakeTrialFilter(config, trial); });
}
BENCHMARK(BM_FilterBroadTrial07)->Unit(benchmark::kMillisecond);

// The pipeline around the filter: the whole session and the filter alone,
// timed one after the other in every iteration, and their difference per
// IMU sample (session, online estimator, synchronizer, calibration, rate
// estimation, pose publication), also as a ratio to the yardstick.
void BM_PipelineBroadTrial07(benchmark::State& state) {
  const Trial& trial = Trial07();
  if (trial.samples.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  const FilterInputs in = MakeFilterInputs(trial.triples);
  const motion::proto::InertialEstimatorConfiguration config = NineAxis();
  // The session is fed single samples, so its divisor is the number of gyroscope samples, as in
  // RunReplay.
  size_t imu_samples = 0;
  for (const ThreeAxisSample& s : trial.samples) {
    imu_samples += s.sensor_type == motion::common::kSensorTypeGyroscope;
  }
  double session_s = 0.0;
  double filter_s = 0.0;
  double yardstick_s = 0.0;
  float checksum = 0.f;
  for (auto _ : state) {
    state.PauseTiming();
    // Both subjects are built before timing resumes and live side by side, so neither construction
    // falls into the timed part.
    auto session = std::make_unique<ReplaySession>(config, &trial.metadata, /*keep_poses=*/false);
    auto filter = MakeTrialFilter(config, trial);
    state.ResumeTiming();
    double start = keelmark_bench::ThreadCpuSeconds();
    for (const ThreeAxisSample& s : trial.samples) session->Feed(s);
    session_s += keelmark_bench::ThreadCpuSeconds() - start;
    // The clock is read again, so the few instructions between the two loops belong to neither
    // sum.
    start = keelmark_bench::ThreadCpuSeconds();
    for (size_t i = 0; i < in.imu.size(); ++i) FeedFilter(*filter, in, i);
    filter_s += keelmark_bench::ThreadCpuSeconds() - start;
    state.PauseTiming();
    session.reset();
    filter.reset();
    yardstick_s += keelmark_bench::TimeMadgwickOverRecording(trial.triples, &checksum);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(checksum);
  const double runs = static_cast<double>(state.iterations());
  const double session_per_sample = session_s / (runs * static_cast<double>(imu_samples));
  const double filter_per_sample = filter_s / (runs * static_cast<double>(in.imu.size()));
  const double yardstick_per_sample = yardstick_s / (runs * static_cast<double>(trial.triples.size()));
  // For example, 1.5 us for the session and 1.0 us for the filter leave 0.5 us for the pipeline, a
  // pipeline_share of about 0.33.
  const double pipeline_per_sample = session_per_sample - filter_per_sample;
  state.counters["pipeline_per_imu_sample"] =
      benchmark::Counter(1.0 / pipeline_per_sample, benchmark::Counter::kInvert);
  state.counters["pipeline_x_madgwick"] = pipeline_per_sample / yardstick_per_sample;
  state.counters["pipeline_share"] = pipeline_per_sample / session_per_sample;
  state.counters["session_x_madgwick"] = session_per_sample / yardstick_per_sample;
  state.counters["filter_x_madgwick"] = filter_per_sample / yardstick_per_sample;
}
BENCHMARK(BM_PipelineBroadTrial07)->Unit(benchmark::kMillisecond);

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

#ifdef KEELMARK_STANDIN_LIBRARY
// The device path on trial 07: the host stand-in of the sensor service plays
// the trial as fast as the session reads, the NDK provider reads it on this
// thread's looper (argument 0) or on its own thread (1), and the Android
// session estimates. The stand-in's device has the calibrated sensors only,
// so that the events arrive as recorded and the session does the work the
// replay does; every run must publish the replay's poses (count and last
// pose). Each iteration also replays the trial through the session as
// BM_ReplayBroadTrial07 does, the two alternating which goes first.
//
// What is timed, each as a ratio to the replay (one thread, its CPU time):
// - x_replay (the iteration time): CPU time of the delivering thread, the
//   one that polls the looper, reads the events and estimates: this thread
//   in looper mode (from the start until every event is read, its polling
//   included), the provider's worker on its own thread (its whole life up
//   to the last pose).
// - process_x_replay: CPU time of the whole process from the start to the
//   end of the stop, with the stand-in's playback thread (on a phone the
//   sensor service's, in another process) and, on its own thread, this
//   thread waiting for the playback to end.
// - wall_x_replay: wall time from the start to the last pose, against the
//   replay's wall time.
double Seconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Times {
  double delivering_s = 0.0;
  double process_s = 0.0;
  double wall_s = 0.0;
  // Heap allocations in the process from the first pose 30 s into the trial
  // to the last pose.
  int64_t steady_allocations = 0;
  Times& operator+=(const Times& t) {
    delivering_s += t.delivering_s;
    process_s += t.process_s;
    wall_s += t.wall_s;
    steady_allocations += t.steady_allocations;
    return *this;
  }
};

// What the replay publishes on trial 07: the number of poses and the last.
struct Outcome {
  size_t poses = 0;
  motion::common::PublishedPose last;
  bool operator==(const Outcome& o) const {
    return poses == o.poses && last.timestamp_ns == o.last.timestamp_ns &&
           last.attitude == o.last.attitude;
  }
};

const Outcome& ReplayOutcome(const motion::proto::InertialEstimatorConfiguration& config) {
  static const Outcome outcome = [&config] {
    ReplaySession replay(config, &Trial07().metadata, /*keep_poses=*/true);
    for (const ThreeAxisSample& s : Trial07().samples) replay.Feed(s);
    Outcome o;
    o.poses = replay.poses().size();
    if (o.poses > 0) {
      const PoseRecord& p = replay.poses().back();
      o.last.timestamp_ns = p.timestamp_ns;
      o.last.attitude = p.attitude.coeffs();
    }
    return o;
  }();
  return outcome;
}

Times ReplayRun(const motion::proto::InertialEstimatorConfiguration& config) {
  ReplaySession replay(config, &Trial07().metadata, /*keep_poses=*/false);
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  for (const ThreeAxisSample& s : Trial07().samples) replay.Feed(s);
  Times t;
  t.delivering_s = t.process_s = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
  t.wall_s = Seconds(CLOCK_MONOTONIC) - wall;
  benchmark::DoNotOptimize(replay.pose_count());
  return t;
}

// One device run of the trial into `times` and `outcome`; false when it did
// not run through.
bool DeviceRun(keelmark_standin::StandinClient* standin,
               const motion::proto::InertialEstimatorConfiguration& config, bool own_thread,
               size_t expected_poses, Times* times, Outcome* outcome) {
  if (!standin->Reset() || !standin->SetDevice("1,2,4") ||
      !standin->SetPace(KEELMARK_STANDIN_PACE_CONSUMER) ||
      !standin->AddSamples(Trial07().samples)) {
    return false;
  }
  motion::api::internal::AndroidSessionImpl session(
      std::make_unique<motion::api::internal::NdkSensorDataProvider>(), config);
  // Runs on the delivering thread: its CPU clock from the first pose, the
  // wall time at the last.
  std::atomic<bool> have_clock{false};
  clockid_t delivering_clock{};
  std::atomic<size_t> poses{0};
  double last_pose_wall = 0.0;
  const int64_t steady_from_ns = Trial07().samples.front().timestamp_ns + kSteadyAfterNs;
  int64_t steady_start = -1;
  session.RegisterPublishedPoseCallback([&](const motion::common::PublishedPose& pose) {
    if (!have_clock.load(std::memory_order_relaxed)) {
      pthread_getcpuclockid(pthread_self(), &delivering_clock);
      have_clock.store(true, std::memory_order_release);
    }
    if (steady_start < 0 && pose.timestamp_ns >= steady_from_ns) {
      steady_start = keelmark_bench::AllocationCount();
    }
    outcome->last.timestamp_ns = pose.timestamp_ns;
    outcome->last.attitude = pose.attitude;
    if (poses.load(std::memory_order_relaxed) + 1 == expected_poses) {
      last_pose_wall = Seconds(CLOCK_MONOTONIC);
      if (steady_start >= 0) {
        times->steady_allocations = keelmark_bench::AllocationCount() - steady_start;
      }
    }
    poses.store(poses.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  });
  session.InitSession();
  session.ConfigureMetadata(Trial07().metadata);
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double process = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double here = Seconds(CLOCK_THREAD_CPUTIME_ID);
  if (!session.Start(own_thread)) return false;
  standin->PlayOut(/*poll_this_looper=*/!own_thread);
  if (own_thread) {
    // Every event is read; the last batch may still be estimating.
    for (int i = 0; i < 10000 && poses.load(std::memory_order_acquire) < expected_poses; ++i) {
      usleep(100);
    }
  }
  double delivering = 0.0;
  if (!own_thread) {
    delivering = Seconds(CLOCK_THREAD_CPUTIME_ID) - here;
  } else if (have_clock.load(std::memory_order_acquire)) {
    // The worker still polls its looper until the stop.
    delivering = Seconds(delivering_clock);
  }
  session.Stop();
  times->delivering_s = delivering;
  times->process_s = Seconds(CLOCK_PROCESS_CPUTIME_ID) - process;
  times->wall_s = last_pose_wall - wall;
  outcome->poses = poses.load();
  return outcome->poses == expected_poses;
}

void BM_DeviceBroadTrial07(benchmark::State& state) {
  std::string error;
  keelmark_standin::StandinClient* standin =
      keelmark_standin::StandinClient::Get(KEELMARK_STANDIN_LIBRARY, &error);
  if (Trial07().samples.empty() || standin == nullptr) {
    state.SkipWithError(Trial07().samples.empty() ? "no recording" : error.c_str());
    return;
  }
  const bool own_thread = state.range(0) != 0;
  const auto config = NineAxis();
  const Outcome& expected = ReplayOutcome(config);
  Times device;
  Times replay;
  bool replay_first = false;
  for (auto _ : state) {
    replay_first = !replay_first;
    if (replay_first) replay += ReplayRun(config);
    Times run;
    Outcome outcome;
    const bool ran = DeviceRun(standin, config, own_thread, expected.poses, &run, &outcome);
    if (!replay_first) replay += ReplayRun(config);
    if (!ran) {
      state.SkipWithError(("the device run failed: " + standin->LastError()).c_str());
      return;
    }
    if (!(outcome == expected)) {
      state.SkipWithError("the device run published other poses than the replay");
      return;
    }
    device += run;
    state.SetIterationTime(run.delivering_s);
  }
  const double runs = static_cast<double>(state.iterations());
  const double imu_samples = static_cast<double>(Trial07().triples.size());
  const KeelmarkStandinStats stats = standin->Stats();
  state.counters["poses_per_run"] = static_cast<double>(expected.poses);
  state.counters["events_dropped"] = static_cast<double>(stats.events_dropped);
  state.counters["time_per_imu_sample"] =
      benchmark::Counter(runs * imu_samples / device.delivering_s, benchmark::Counter::kInvert);
  state.counters["replay_per_imu_sample"] =
      benchmark::Counter(runs * imu_samples / replay.delivering_s, benchmark::Counter::kInvert);
  state.counters["x_replay"] = device.delivering_s / replay.delivering_s;
  state.counters["process_x_replay"] = device.process_s / replay.process_s;
  state.counters["wall_x_replay"] = device.wall_s / replay.wall_s;
  size_t steady_imu_samples = 0;
  for (const keelmark_bench::ImuTriple& t : Trial07().triples) {
    steady_imu_samples += t.timestamp_ns >= Trial07().samples.front().timestamp_ns + kSteadyAfterNs;
  }
  state.counters["steady_allocs_per_imu_sample"] =
      static_cast<double>(device.steady_allocations) /
      (runs * static_cast<double>(std::max<size_t>(steady_imu_samples, 1)));
}
BENCHMARK(BM_DeviceBroadTrial07)
    ->ArgName("own_thread")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(5);
#endif

}  // namespace
}  // namespace keelmark_tools
