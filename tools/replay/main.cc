// keelmark-replay: feeds a sensor recording through a session and reports
// the poses, the run time and, against ground truth, the attitude error.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"
#include "tools/common/flags.h"
#include "tools/common/plot.h"
#include "motion/estimator/presets.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {
namespace {

constexpr char kUsage[] =
    "usage: keelmark-replay --log SENSORS.log [options]\n"
    "\n"
    "Configuration (default: --preset default):\n"
    "  --config FILE          InertialEstimatorConfiguration message bytes\n"
    "  --preset NAME          default (built-in configuration) or nine-axis\n"
    "Trace metadata (flags override the fields of --metadata):\n"
    "  --metadata FILE        InertialTraceMetadata message bytes\n"
    "  --gravity G            local gravity, m/s^2\n"
    "  --field-norm UT        field strength, uT\n"
    "  --inclination RAD      dip of the field\n"
    "  --declination RAD      declination of the field\n"
    "Output:\n"
    "  --out FILE             poses as CSV: timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,\n"
    "                         heading_error_rad\n"
    "  --truth FILE           ground truth (timestamp_ns,qw,qx,qy,qz,moving): prints the\n"
    "                         total, heading and inclination RMSE over the moving rows\n"
    "  --plot FILE.png        heading and inclination error over time (with --truth),\n"
    "                         otherwise the Euler angles of the poses\n";

constexpr double kRadToDeg = 180.0 / M_PI;

int Fail(const std::string& message) {
  std::fprintf(stderr, "keelmark-replay: %s\n", message.c_str());
  return 2;
}

bool ReadBytes(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in;
  if (!OpenInputFile(path, &in, error)) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

bool LoadConfiguration(const Flags& flags, motion::proto::InertialEstimatorConfiguration* config,
                       std::string* error) {
  if (flags.Has("config") && flags.Has("preset")) {
    *error = "--config and --preset exclude each other";
    return false;
  }
  if (flags.Has("config")) {
    const std::string path = flags.GetString("config");
    std::string bytes;
    if (!ReadBytes(path, &bytes, error)) return false;
    if (!motion::proto::DecodeEstimatorConfiguration(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), config)) {
      *error = path + ": not a valid InertialEstimatorConfiguration message";
      return false;
    }
    return true;
  }
  const std::string name = flags.GetString("preset", "default");
  if (!motion::estimator::BuildPreset(name, config)) {
    *error = "unknown preset '" + name + "' (known:";
    for (const std::string& known : motion::estimator::PresetNames()) *error += " " + known;
    *error += ")";
    return false;
  }
  return true;
}

// False on bad input; `present` tells whether any metadata was given.
bool LoadMetadata(const Flags& flags, motion::proto::InertialTraceMetadata* metadata,
                  bool* present, std::string* error) {
  std::memset(metadata, 0, sizeof(*metadata));
  *present = false;
  if (flags.Has("metadata")) {
    const std::string path = flags.GetString("metadata");
    std::string bytes;
    if (!ReadBytes(path, &bytes, error)) return false;
    if (!motion::proto::DecodeTraceMetadata(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size(), metadata)) {
      *error = path + ": not a valid InertialTraceMetadata message";
      return false;
    }
    *present = true;
  }
  if (flags.Has("gravity")) {
    if (!flags.GetDouble("gravity", &metadata->gravity_mps2, error)) return false;
    metadata->has_gravity_mps2 = true;
    *present = true;
  }
  auto& field = metadata->magnetic_field;
  const struct {
    const char* flag;
    double* value;
    bool* has;
  } field_flags[] = {
      {"field-norm", &field.field_norm_ut, &field.has_field_norm_ut},
      {"inclination", &field.inclination_rad, &field.has_inclination_rad},
      {"declination", &field.declination_rad, &field.has_declination_rad},
  };
  for (const auto& f : field_flags) {
    if (!flags.Has(f.flag)) continue;
    if (!flags.GetDouble(f.flag, f.value, error)) return false;
    *f.has = true;
    metadata->has_magnetic_field = true;
    *present = true;
  }
  return true;
}

bool WritePoses(const std::string& path, const std::vector<PoseRecord>& poses,
                std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = FileError(path, "cannot create");
    return false;
  }
  std::fprintf(file, "timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,heading_error_rad\n");
  for (const PoseRecord& p : poses) {
    std::fprintf(file, "%lld,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n",
                 static_cast<long long>(p.timestamp_ns), p.attitude.x(), p.attitude.y(),
                 p.attitude.z(), p.attitude.w(), p.velocity.x(), p.velocity.y(), p.velocity.z(),
                 p.position.x(), p.position.y(), p.position.z(),
                 static_cast<double>(p.heading_error_rad));
  }
  const bool ok = std::ferror(file) == 0;
  if (std::fclose(file) != 0 || !ok) {
    *error = FileError(path, "write failed");
    return false;
  }
  return true;
}

// Progress on standard error, only for runs long enough to need it and
// only when standard error is a terminal.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), enabled_(isatty(STDERR_FILENO) == 1) {}
  void Update(size_t done) {
    if (!enabled_ || (done & 0xfff) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) {
      return;
    }
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rreplaying: %3.0f%% (%zu of %zu samples)",
                 100.0 * static_cast<double>(done) / static_cast<double>(total_), done, total_);
  }
  void Finish() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  size_t total_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
};

// Euler angles (roll about x, pitch about y, yaw about z, applied z-y-x) in
// degrees of a body-to-world attitude.
Eigen::Vector3d EulerDegrees(const Eigen::Quaterniond& q) {
  const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
  const double roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y));
  const double pitch = std::asin(std::clamp(2.0 * (w * y - z * x), -1.0, 1.0));
  const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
  return Eigen::Vector3d(roll, pitch, yaw) * kRadToDeg;
}

bool Plot(const std::string& path, const std::string& log_path,
          const std::vector<PoseRecord>& poses, const TruthComparison* comparison,
          std::string* error) {
  PlotRequest request;
  request.x_label = "time (s)";
  request.break_at_x_gap = 0.5;
  if (comparison != nullptr) {
    request.title = "attitude error: " + log_path;
    request.y_label = "error (deg)";
    PlotSeries heading{"heading", {}, {}}, inclination{"inclination", {}, {}};
    const int64_t t0 = comparison->series.empty() ? 0 : comparison->series.front().timestamp_ns;
    for (const ErrorPoint& p : comparison->series) {
      const double t = static_cast<double>(p.timestamp_ns - t0) * 1e-9;
      heading.x.push_back(t);
      heading.y.push_back(p.error.heading_rad * kRadToDeg);
      inclination.x.push_back(t);
      inclination.y.push_back(p.error.inclination_rad * kRadToDeg);
    }
    request.series = {heading, inclination};
  } else {
    request.title = "attitude: " + log_path;
    request.y_label = "angle (deg)";
    PlotSeries roll{"roll (x)", {}, {}}, pitch{"pitch (y)", {}, {}}, yaw{"yaw (z)", {}, {}};
    const int64_t t0 = poses.empty() ? 0 : poses.front().timestamp_ns;
    for (const PoseRecord& p : poses) {
      const double t = static_cast<double>(p.timestamp_ns - t0) * 1e-9;
      const Eigen::Vector3d e = EulerDegrees(p.attitude);
      for (PlotSeries* s : {&roll, &pitch, &yaw}) s->x.push_back(t);
      roll.y.push_back(e.x());
      pitch.y.push_back(e.y());
      yaw.y.push_back(e.z());
    }
    request.series = {roll, pitch, yaw};
  }
  return RenderPlot(request, path, error);
}

int Run(int argc, const char* const* argv) {
  Flags flags({"log", "config", "preset", "metadata", "gravity", "field-norm", "inclination",
               "declination", "out", "truth", "plot"},
              {"help"});
  const int code = ParseToolCommandLine(&flags, argc, argv, "keelmark-replay", kUsage, "log");
  if (code >= 0) return code;
  std::string error;

  motion::proto::InertialEstimatorConfiguration config;
  motion::proto::InertialTraceMetadata metadata;
  bool has_metadata = false;
  if (!LoadConfiguration(flags, &config, &error) ||
      !LoadMetadata(flags, &metadata, &has_metadata, &error)) {
    return Fail(error);
  }

  // Read every input before the run, so that bad input stops it early.
  const std::string log_path = flags.GetString("log");
  SensorRecording recording;
  if (!ReadSensorLog(log_path, &recording, &error)) return Fail(error);
  if (recording.samples.empty()) {
    return Fail(log_path + ": no samples of a supported sensor type");
  }
  std::vector<TruthRow> truth;
  if (flags.Has("truth") && !ReadTruthCsv(flags.GetString("truth"), &truth, &error)) {
    return Fail(error);
  }

  ReplaySession replay(config, has_metadata ? &metadata : nullptr);
  size_t per_type[4] = {0, 0, 0, 0};
  Progress progress(recording.samples.size());
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < recording.samples.size(); ++i) {
    const motion::common::ThreeAxisSample& sample = recording.samples[i].sample;
    if (sample.sensor_type >= 0 && sample.sensor_type < 4) ++per_type[sample.sensor_type];
    replay.Feed(sample);
    progress.Update(i + 1);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress.Finish();

  const size_t n = recording.samples.size();
  std::printf("recording:          %s\n", log_path.c_str());
  std::printf("samples read:       %zu (accelerometer %zu, gyroscope %zu, magnetometer %zu; "
              "%zu bias inputs)\n",
              n, per_type[motion::common::kSensorTypeAccelerometer],
              per_type[motion::common::kSensorTypeGyroscope],
              per_type[motion::common::kSensorTypeMagnetometer], replay.bias_inputs());
  if (recording.unsupported_lines > 0) {
    std::printf("skipped:            %zu lines of unsupported sensor types (first at line %zu)\n",
                recording.unsupported_lines, recording.first_unsupported_line);
  }
  std::printf("poses:              %zu\n", replay.pose_count());
  // The callback reports every initialisation; the first one is not a
  // re-initialisation.
  const size_t initialisations = replay.reinit_count();
  std::printf("re-initialisations: %zu\n", initialisations > 0 ? initialisations - 1 : 0);
  std::printf("run time:           %.3f s (%.0f samples/s)\n", seconds,
              seconds > 0.0 ? static_cast<double>(n) / seconds : 0.0);

  int status = 0;
  if (flags.Has("out") && !WritePoses(flags.GetString("out"), replay.poses(), &error)) {
    std::fprintf(stderr, "keelmark-replay: %s\n", error.c_str());
    status = 1;
  }

  TruthComparison comparison;
  if (flags.Has("truth")) {
    std::vector<PoseSample> poses;
    poses.reserve(replay.poses().size());
    for (const PoseRecord& p : replay.poses()) poses.push_back({p.timestamp_ns, p.attitude});
    comparison = CompareWithTruth(poses, truth);
    std::printf("truth rows:         %zu (moving %zu: matched %zu, missing before the first "
                "pose %zu, NaN %zu)\n",
                comparison.rows, comparison.moving_rows, comparison.matched_rows,
                comparison.missing_rows, comparison.nan_rows);
    std::printf("RMSE (deg):         total %.3f  heading %.3f  inclination %.3f\n",
                comparison.rmse_total_deg, comparison.rmse_heading_deg,
                comparison.rmse_inclination_deg);
  }

  if (flags.Has("plot")) {
    const std::string plot_path = flags.GetString("plot");
    if (!Plot(plot_path, log_path, replay.poses(), flags.Has("truth") ? &comparison : nullptr,
              &error)) {
      std::fprintf(stderr, "keelmark-replay: no plot: %s\n", error.c_str());
      status = 1;
    } else {
      std::printf("plot:               %s\n", plot_path.c_str());
    }
  }
  return status;
}

}  // namespace
}  // namespace keelmark_tools

int main(int argc, char** argv) { return keelmark_tools::Run(argc, argv); }
