// keelmark.estimate (the Python batch API) per pushed sample on BROAD trial
// 07, beside two yardsticks timed in the same iterations on the same
// samples: keelmark-replay's loop (ReplaySession, keeping every pose as
// with --truth), a keelmark::Session pushed from C++ (linked statically
// here), and the same session in libkeelmark pushed from C++ inside the
// extension module (keelmark.broad.replay, which keeps every pose). Each
// iteration runs the four once over the whole trial, each with a fresh
// session.
//
// The package is imported from python/ with the extension module built in
// this tree; the interpreter is the one pybind11 was found with.
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "keelmark/keelmark.h"
#include "motion/estimator/presets.h"
#include "tools/common/replay_session.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Trial {
  py::object recording;  // keelmark.broad.Recording
  py::object estimate;   // a callable running keelmark.estimate on it
  py::object replay;     // one running keelmark.broad.replay on it
  std::vector<keelmark::Sample> samples;
  std::vector<motion::common::ThreeAxisSample> internal_samples;
  motion::proto::InertialTraceMetadata metadata;
  double field[3] = {0, 0, 0};
};

// BROAD trial 07 from $KEELMARK_BROAD_DIR or ../shared/datasets/broad
// beside the repository, read by keelmark.broad; false when absent.
bool LoadTrial(Trial* t) {
  const char* dir = std::getenv("KEELMARK_BROAD_DIR");
  const std::string root =
      dir != nullptr ? dir : std::string(KEELMARK_SOURCE_DIR) + "/../shared/datasets/broad";
  const std::string path = root + "/07_undisturbed_fast_rotation_B";
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  if (!os.attr("path").attr("isdir")(path).cast<bool>()) return false;
  // The package's Python files from the checkout, its native part from here.
  sys.attr("path").attr("insert")(0, KEELMARK_PYTHON_MODULE_DIR);
  sys.attr("modules")["keelmark._keelmark"] = py::module_::import("_keelmark");
  sys.attr("path").attr("insert")(0, std::string(KEELMARK_SOURCE_DIR) + "/python");
  py::dict scope;
  scope["path"] = path;
  py::exec(R"(
import keelmark, keelmark.broad
recording = keelmark.broad.read_recording(path)
rows = recording.samples["values"].reshape(-1, 3, 3)  # gyroscope, accelerometer, magnetometer
gyr, acc, mag = rows[:, 0].copy(), rows[:, 1].copy(), rows[:, 2].copy()
field = (recording.field_norm_ut, recording.inclination_rad, 0.0)
rate = recording.meta["sampling_rate_hz"]
def run():
    return keelmark.estimate(gyr, acc, mag, rate=rate, start_ns=1_000_000_000, field=field)
def replay():
    return keelmark.broad.replay(recording)
)", scope);
  t->recording = scope["recording"];
  t->estimate = scope["run"];
  t->replay = scope["replay"];
  py::dict s = t->recording.attr("samples");
  auto sensors = s["sensors"].cast<py::array_t<int32_t>>();
  auto times = s["timestamps_ns"].cast<py::array_t<int64_t>>();
  auto values = s["values"].cast<py::array_t<float>>();
  for (py::ssize_t i = 0; i < sensors.shape(0); ++i) {
    keelmark::Sample a;
    a.sensor = static_cast<keelmark::Sensor>(sensors.at(i));
    a.timestamp_ns = times.at(i);
    motion::common::ThreeAxisSample b;
    b.sensor_type = static_cast<motion::common::SensorType>(sensors.at(i));
    b.timestamp_ns = a.timestamp_ns;
    b.accuracy = a.accuracy;
    for (int k = 0; k < 3; ++k) a.values[k] = b.values[k] = values.at(i, k);
    t->samples.push_back(a);
    t->internal_samples.push_back(b);
  }
  py::tuple field = scope["field"];
  for (int k = 0; k < 3; ++k) t->field[k] = field[k].cast<double>();
  std::memset(&t->metadata, 0, sizeof(t->metadata));
  auto& f = t->metadata.magnetic_field;
  t->metadata.has_magnetic_field = f.has_field_norm_ut = f.has_inclination_rad =
      f.has_declination_rad = true;
  f.field_norm_ut = t->field[0];
  f.inclination_rad = t->field[1];
  f.declination_rad = t->field[2];
  return true;
}

// The interpreter and the trial, once per process: numpy does not survive
// a second interpreter. Neither is ever torn down.
const Trial* LoadedTrial(std::string* error) {
  static std::string load_error;
  static const Trial* trial = [] {
    new py::scoped_interpreter();
    auto* t = new Trial();
    try {
      if (LoadTrial(t)) return static_cast<const Trial*>(t);
      load_error = "no BROAD trial 07";
    } catch (const std::exception& e) {
      load_error = e.what();
    }
    return static_cast<const Trial*>(nullptr);
  }();
  *error = load_error;
  return trial;
}

void BM_EstimateBroadTrial07(benchmark::State& state) {
  std::string error;
  const Trial* loaded = LoadedTrial(&error);
  if (loaded == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  const Trial& trial = *loaded;
  motion::proto::InertialEstimatorConfiguration config;
  motion::estimator::BuildPreset("nine-axis", &config);
  double python_s = 0, replay_s = 0, session_s = 0, shared_s = 0;
  size_t poses = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    py::object result = trial.estimate();
    python_s += Seconds(start);
    benchmark::DoNotOptimize(result.ptr());

    start = Clock::now();
    result = trial.replay();
    shared_s += Seconds(start);

    keelmark_tools::ReplaySession replay(config, &trial.metadata, /*keep_poses=*/true);
    start = Clock::now();
    for (const auto& s : trial.internal_samples) replay.Feed(s);
    replay_s += Seconds(start);
    poses = replay.pose_count();

    auto session = keelmark::Session::CreateFromPreset("nine-axis");
    session->SetMagneticField(trial.field[0], trial.field[1], trial.field[2]);
    start = Clock::now();
    for (const auto& s : trial.samples) session->Push(s);
    session_s += Seconds(start);
    benchmark::DoNotOptimize(session->pose_count());
  }
  const double per_run = static_cast<double>(state.iterations()) *
                         static_cast<double>(trial.samples.size());
  const auto per_sample = [&](double seconds) {
    return benchmark::Counter(per_run / seconds, benchmark::Counter::kInvert);
  };
  state.counters["python_per_sample"] = per_sample(python_s);
  state.counters["replay_per_sample"] = per_sample(replay_s);
  state.counters["session_per_sample"] = per_sample(session_s);
  state.counters["x_replay"] = python_s / replay_s;
  state.counters["x_session"] = python_s / session_s;
  state.counters["shared_session_per_sample"] = per_sample(shared_s);
  state.counters["x_shared_session"] = python_s / shared_s;
  state.counters["poses"] = static_cast<double>(poses);
}
BENCHMARK(BM_EstimateBroadTrial07)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
