// keelmark-simulate: writes a sensor recording and its ground truth for
// scripted motions.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/common/flags.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/simulation_scenarios.h"
#include "tools/common/sensor_log_io.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {
namespace {

// The defaults quoted here are plain text: the 60 seconds are set in Run, and the sensor and world
// values start from SimulationOptions. Whoever changes a default, or adds a flag to the lists in
// Run, has to change this text too.
constexpr char kUsage[] =
    "usage: keelmark-simulate --out SENSORS.log [--truth TRUTH.csv] [options]\n"
    "\n"
    "  -h, --help             this text; --version prints the version\n"
    "  --meta-json FILE       where the recording's meta.json goes (default: meta.json in\n"
    "                         the folder of --out), with the field and gravity of the\n"
    "                         simulated world; keelmark-replay picks it up from there\n"
    "  --no-meta-json         write no meta.json\n"
    "Motion (default: a tour of every motion over --duration seconds):\n"
    "  --motion NAME          one motion for the whole --duration: still, rotate-x, rotate-y,\n"
    "                         rotate-z, figure-eight, mag-disturbance, gap, fast-rotation,\n"
    "                         fast-combined, tumble, translation\n"
    "  --script LIST          a sequence such as still:5,rotate-z:6,gap:2,still:3 (seconds)\n"
    "  --scenario NAME        a recording that provokes a known difficulty, with its own\n"
    "                         script, rates (all 200 Hz) and hand effects below, which\n"
    "                         flags may change: long-fast-motion, fast-rotation-breaks,\n"
    "                         magnetic-disturbance, hand-motion, fast-translation\n"
    "  --duration S           total length for the tour or --motion (default 60)\n"
    "Sensors:\n"
    "  --seed N               noise seed (default 1); equal options give equal files\n"
    "  --rate HZ              gyroscope and accelerometer rate (default 100)\n"
    "  --mag-rate HZ          magnetometer rate (default 50)\n"
    "  --accel-noise SIGMA    m/s^2 (default 0.02)\n"
    "  --gyro-noise SIGMA     rad/s (default 0.002)\n"
    "  --mag-noise SIGMA      uT (default 0.3)\n"
    "  --gyro-bias X,Y,Z      rad/s (default 0.004,-0.003,0.002)\n"
    "  --disturbance X,Y,Z    body-fixed field at the peak of mag-disturbance, uT\n"
    "                         (default 25,-15,20)\n"
    "  --mag-hard-iron X,Y,Z  magnetometer offset, uT (default 0,0,0)\n"
    "  --mag-soft-iron M      magnetometer matrix, nine numbers row by row (default\n"
    "                         identity); the reading is M * field + offset\n"
    "Hand-held effects (default: none):\n"
    "  --lever-arm X,Y,Z      sensor position from the centre of rotation, body frame, m\n"
    "  --hand-accel RMS       the hand's own linear acceleration while moving, m/s^2 per axis\n"
    "  --gyro-scale X,Y,Z     gyroscope scale-factor errors (0.01 = 1%)\n"
    "  --gyro-misalignment XY,XZ,YZ  gyroscope axis non-orthogonality, rad\n"
    "  --truth-delay S        truth stamped S seconds late (negative: early)\n"
    "  --disturbance-dip RAD  dip change of the field at the peak of mag-disturbance\n"
    "  --uncalibrated         write uncalibrated gyroscope and magnetometer types, with\n"
    "                         the true gyroscope bias as the platform's estimate\n"
    "  --start-ns T           time of the first sample (default 1000000000)\n"
    "World (east-north-up, field pointing north and down, no declination):\n"
    "  --gravity G            m/s^2 (default 9.81)\n"
    "  --field-norm UT        field strength (default 45)\n"
    "  --inclination RAD      dip of the field (default 1.0)\n";

// Returns the exit status 2 along with printing, so that Run can leave with a single "return
// Fail(...)".
int Fail(const std::string& message) {
  std::fprintf(stderr, "keelmark-simulate: %s\n", message.c_str());
  return 2;
}

// The facts of the simulated world in the form of a recording's meta.json,
// tied to the log by its file name.
bool WriteMetaJson(const std::string& path, const std::string& log_path,
                   const SimulationOptions& options, size_t samples, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    *error = FileError(path, "cannot create");
    return false;
  }
  // Only the file name is recorded: "runs/a/sensors.log" becomes "sensors.log". The replay
  // compares it with its log's file name, so the pair still matches after the folder is moved.
  const size_t slash = log_path.rfind('/');
  const std::string name = slash == std::string::npos ? log_path : log_path.substr(slash + 1);
  // Seventeen significant digits bring a double back exactly, so a reader gets the very gravity,
  // strength and dip that were simulated.
  std::fprintf(file,
               "{\n  \"recording\": \"%s\",\n  \"source\": \"keelmark-simulate, seed %llu\",\n"
               "  \"samples\": %zu,\n  \"gravity_mps2\": %.17g,\n  \"mag_norm_mean_ut\": %.17g,\n"
               "  \"mag_inclination_rad_mean\": %.17g\n}\n",
               name.c_str(), static_cast<unsigned long long>(options.seed), samples,
               options.gravity_mps2, options.field_norm_ut, options.field_dip_rad);
  // Read before fclose, after which the stream may no longer be used. The file is then closed
  // whether or not a write failed.
  const bool ok = std::ferror(file) == 0;
  if (std::fclose(file) != 0 || !ok) {
    *error = FileError(path, "write failed");
    return false;
  }
  return true;
}

// Fills the options, picks the motion script, streams the simulation into the files and writes
// meta.json last. The order matters for the options: a scenario goes in first and the single flags
// on top of it. Returns 0 on success, 2 through Fail, or the code that the command line parser
// settled on.
int Run(int argc, const char* const* argv) {
  // The first list holds the flags that take a value, the second the plain switches, which are
  // only asked for with Has.
  Flags flags({"out", "truth", "motion", "script", "duration", "seed", "rate", "mag-rate",
               "accel-noise", "gyro-noise", "mag-noise", "gyro-bias", "disturbance", "start-ns",
               "gravity", "field-norm", "inclination", "scenario", "lever-arm", "hand-accel",
               "gyro-scale", "gyro-misalignment", "truth-delay", "disturbance-dip", "mag-hard-iron",
               "mag-soft-iron", "meta-json"},
              {"uncalibrated", "help", "version", "no-meta-json"});
  const int code = ParseToolCommandLine(&flags, argc, argv, "keelmark-simulate", kUsage, "out");
  // Zero or more is an exit status that ends the run here; a negative code means carry on.
  if (code >= 0) return code;
  std::string error;

  SimulationOptions options;
  if (flags.Has("scenario")) {
    if (flags.Has("script") || flags.Has("motion") || flags.Has("duration")) {
      return Fail("--scenario sets its own motion; it excludes --script, --motion and --duration");
    }
    // Applied before the other flags are read, so that the scenario's values act as defaults for
    // them: with --scenario hand-motion --rate 100 the rate ends up as 100, not the scenario's
    // 200. Moving this below the flag reading would let the scenario overwrite what the user asked
    // for.
    if (!ApplyScenario(flags.GetString("scenario"), &options)) {
      std::string known;
      for (const Scenario& s : Scenarios()) known += std::string(" ") + s.name;
      return Fail("unknown scenario '" + flags.GetString("scenario") + "' (known:" + known + ")");
    }
  }
  // A reference into the options, so the values read through it below need no copying back; only
  // the vectors do.
  RealismOptions& realism = options.realism;
  // The flag reader works on plain arrays, so each vector is copied out, offered to its flag and
  // copied back. Starting from the current values keeps the scenario's or the built-in ones when a
  // flag is not given.
  double lever_arm[3] = {realism.lever_arm_m.x(), realism.lever_arm_m.y(), realism.lever_arm_m.z()};
  double gyro_scale[3] = {realism.gyro_scale.x(), realism.gyro_scale.y(), realism.gyro_scale.z()};
  double misalignment[3] = {realism.gyro_misalignment_rad.x(), realism.gyro_misalignment_rad.y(),
                            realism.gyro_misalignment_rad.z()};
  // The chain stops at the first flag that cannot be read, so `error` holds that flag's message.
  if (!flags.GetVector3("lever-arm", lever_arm, &error) ||
      !flags.GetVector3("gyro-scale", gyro_scale, &error) ||
      !flags.GetVector3("gyro-misalignment", misalignment, &error) ||
      !flags.GetDouble("hand-accel", &realism.hand_accel_mps2, &error) ||
      !flags.GetDouble("truth-delay", &realism.truth_delay_s, &error) ||
      !flags.GetDouble("disturbance-dip", &realism.disturbance_dip_rad, &error)) {
    return Fail(error);
  }
  realism.lever_arm_m = Eigen::Vector3d(lever_arm[0], lever_arm[1], lever_arm[2]);
  realism.gyro_scale = Eigen::Vector3d(gyro_scale[0], gyro_scale[1], gyro_scale[2]);
  realism.gyro_misalignment_rad = Eigen::Vector3d(misalignment[0], misalignment[1], misalignment[2]);
  double duration = 60.0;
  double gyro_bias[3] = {options.gyro_bias_rps.x(), options.gyro_bias_rps.y(),
                         options.gyro_bias_rps.z()};
  double disturbance[3] = {options.disturbance_ut.x(), options.disturbance_ut.y(),
                           options.disturbance_ut.z()};
  double hard_iron[3] = {options.mag_hard_iron_ut.x(), options.mag_hard_iron_ut.y(),
                         options.mag_hard_iron_ut.z()};
  double soft_iron[9];
  // The flag lists the matrix row by row, while Eigen stores matrices by columns unless told
  // otherwise, hence the row-major view. The assignment below writes through it into soft_iron as
  // the default. For input 1,2,3,4,5,6,7,8,9 the 2 belongs to row 0, column 1.
  Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> soft_iron_map(soft_iron);
  soft_iron_map = options.mag_soft_iron;
  if (!flags.GetDouble("duration", &duration, &error) ||
      !flags.GetUint64("seed", &options.seed, &error) ||
      !flags.GetDouble("rate", &options.imu_rate_hz, &error) ||
      !flags.GetDouble("mag-rate", &options.mag_rate_hz, &error) ||
      !flags.GetDouble("accel-noise", &options.accel_noise_mps2, &error) ||
      !flags.GetDouble("gyro-noise", &options.gyro_noise_rps, &error) ||
      !flags.GetDouble("mag-noise", &options.mag_noise_ut, &error) ||
      !flags.GetVector3("gyro-bias", gyro_bias, &error) ||
      !flags.GetVector3("disturbance", disturbance, &error) ||
      !flags.GetVector3("mag-hard-iron", hard_iron, &error) ||
      !flags.GetNumbers("mag-soft-iron", 9, soft_iron, &error) ||
      !flags.GetInt64("start-ns", &options.start_ns, &error) ||
      !flags.GetDouble("gravity", &options.gravity_mps2, &error) ||
      !flags.GetDouble("field-norm", &options.field_norm_ut, &error) ||
      !flags.GetDouble("inclination", &options.field_dip_rad, &error)) {
    return Fail(error);
  }
  options.gyro_bias_rps = Eigen::Vector3d(gyro_bias[0], gyro_bias[1], gyro_bias[2]);
  options.disturbance_ut = Eigen::Vector3d(disturbance[0], disturbance[1], disturbance[2]);
  options.mag_hard_iron_ut = Eigen::Vector3d(hard_iron[0], hard_iron[1], hard_iron[2]);
  // Read back through the same row-major layout; a column-major map would transpose the matrix.
  options.mag_soft_iron = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(soft_iron);
  options.uncalibrated = flags.Has("uncalibrated");
  if (flags.Has("meta-json") && flags.Has("no-meta-json")) {
    return Fail("--meta-json and --no-meta-json exclude each other");
  }
  // Written as a negated comparison so that NaN is refused too; "duration <= 0.0" would be false
  // for it and let it through.
  if (!(duration > 0.0)) return Fail("--duration must be positive");

  if (flags.Has("script") && (flags.Has("motion") || flags.Has("duration"))) {
    return Fail("--script sets its own durations; it excludes --motion and --duration");
  }
  // One source supplies the motion: the scenario, the script, a single motion, or else the tour.
  // The checks above have already refused the combinations that clash, while --motion and
  // --duration belong together: still with 10 gives a script of one ten-second entry.
  if (flags.Has("scenario")) {
    // The scenario's script stands.
  } else if (flags.Has("script")) {
    if (!ParseMotionScript(flags.GetString("script"), &options.script, &error)) return Fail(error);
  } else if (flags.Has("motion")) {
    // Has no value until the parse succeeds, so it must not be read before the check.
    MotionKind kind;
    if (!ParseMotionKind(flags.GetString("motion"), &kind)) {
      return Fail("unknown motion '" + flags.GetString("motion") + "'");
    }
    options.script = {{kind, duration}};
  } else {
    options.script = DefaultTour(duration);
  }

  // Samples and truth rows go to their files as they are made: the longest
  // scripts at the highest rates are far more than memory holds.
  const std::string out = flags.GetString("out");
  // Opening empties an existing file, so it comes after the flag checks above: a mistyped flag
  // leaves an earlier recording untouched. Binary mode keeps the line ends the same on every
  // platform.
  std::ofstream log(out, std::ios::binary | std::ios::trunc);
  if (!log) return Fail(FileError(out, "cannot create"));
  TruthCsvWriter truth;
  const bool with_truth = flags.Has("truth");
  if (with_truth && !truth.Open(flags.GetString("truth"), &error)) return Fail(error);
  uint64_t samples = 0;
  uint64_t rows = 0;
  // The callbacks capture by reference, so the log, the truth writer and both counters have to
  // outlive the Simulate call.
  SimulationSink sink;
  sink.sample = [&](const motion::common::ThreeAxisSample& s) {
    motion::debug::WriteSensorLogLine(s, log);
    ++samples;
    // The stream stays in its failed state once a write has gone wrong, so from then on this
    // returns false.
    return static_cast<bool>(log);
  };
  // Without --truth this callback stays unset. With it, each row is counted and reported as
  // accepted; the outcome for the truth file is taken from Close after the simulation.
  if (with_truth) {
    sink.truth = [&](const TruthRow& row) {
      truth.Write(row);
      ++rows;
      return true;
    };
  }
  if (!Simulate(options, sink, &error)) {
    // When the log stream has failed, the file is the real cause, so its message replaces whatever
    // Simulate left in `error`.
    if (!log) error = FileError(out, "write failed");
    return Fail(error);
  }
  // Text still in the buffer may fail only when it is pushed out, so the stream is checked once
  // more before success is reported.
  log.flush();
  if (!log) return Fail(FileError(out, "write failed"));
  if (with_truth && !truth.Close(&error)) return Fail(error);
  // A script of gaps alone records nothing; an empty recording is no use.
  if (samples == 0) {
    return Fail("the motion produces no samples (a gap records nothing); add a motion such as "
                "still:1");
  }
  // Stays empty with --no-meta-json, which is how the closing message knows whether to mention the
  // file.
  std::string meta_json;
  if (!flags.Has("no-meta-json")) {
    const size_t slash = out.rfind('/');
    // The fallback puts the file beside the recording, where the replay looks for it: "runs/a.log"
    // gives "runs/meta.json", and a bare "a.log" gives "meta.json" in the current folder.
    meta_json = flags.GetString("meta-json",
                                (slash == std::string::npos ? "" : out.substr(0, slash + 1)) +
                                    "meta.json");
    // Written last because it states the sample count, which is known only once the simulation has
    // finished, and so that it describes a recording that was fully written.
    if (!WriteMetaJson(meta_json, out, options, static_cast<size_t>(samples), &error)) {
      return Fail(error);
    }
  }
  std::printf("wrote %llu samples to %s", static_cast<unsigned long long>(samples), out.c_str());
  if (with_truth) {
    std::printf(" and %llu truth rows to %s", static_cast<unsigned long long>(rows),
                flags.GetString("truth").c_str());
  }
  if (!meta_json.empty()) std::printf(", the field in %s", meta_json.c_str());
  std::printf("\n");
  return 0;
}

}  // namespace
}  // namespace keelmark_tools

int main(int argc, char** argv) { return keelmark_tools::Run(argc, argv); }
