// keelmark-replay: feeds a sensor recording through a session as it reads it
// and reports the poses, the run time and, against ground truth, the
// attitude error. Bad input stops it with a reason and a non-zero exit.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"
#include "tools/common/debug_csv_logger.h"
#include "tools/common/flags.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"
#include "tools/common/tool_output.h"
#include "tools/common/truth_metrics.h"
#include "tools/replay/replay_inputs.h"
#include "tools/replay/replay_outputs.h"
#include "tools/replay/replay_plot.h"

namespace keelmark_tools {
namespace {

// The exit statuses at the end of this text have to agree with kRunFailed and kBadInput, and the
// limits and defaults with the checks in Run and in the input loader.
constexpr char kUsage[] =
    "usage: keelmark-replay [--log] SENSORS.log [options]\n"
    "\n"
    "Replays a sensor log (\"-\": standard input) through the estimator.\n"
    "  -h, --help             this text; --version prints the version\n"
    "  --quiet                no log lines of the library on standard error\n"
    "  --skip-bad-lines       skip malformed lines (counted) instead of stopping at the first;\n"
    "                         a cut-off last line is always accepted, with a warning\n"
    "  --max-out-of-order PCT most out-of-order samples, percent of all (default 1)\n"
    "Configuration (default: --preset nine-axis):\n"
    "  --config FILE          InertialEstimatorConfiguration: message bytes, or text format\n"
    "                         when FILE ends in .txtpb (encoded with protoc)\n"
    "  --preset NAME          nine-axis (tuned measurement updates), nine-axis-insitu\n"
    "                         (nine-axis, magnetometer calibrated in-situ) or default (the\n"
    "                         library's built-in configuration: gyroscope propagation only)\n"
    "Trace metadata (later sources override earlier ones, flags last):\n"
    "  --metadata FILE        InertialTraceMetadata: message bytes, or text format (.txtpb)\n"
    "  --meta-json FILE       a recording's meta.json: mag_norm_mean_ut and\n"
    "                         mag_inclination_rad_mean, with declination 0; without any\n"
    "                         field source the meta.json beside the log is used, if it\n"
    "                         belongs to the log (its \"recording\" names it, or none)\n"
    "  --gravity G            local gravity, m/s^2 (9.7 to 9.9)\n"
    "  --field-norm UT        field strength, uT (10 to 80)\n"
    "  --inclination RAD      dip of the field, radians, positive down (-pi/2 to pi/2)\n"
    "  --declination RAD      declination, radians, east of north (-pi to pi)\n"
    "                         Without them the built-in field is used, named in the summary.\n"
    "Output (checked before the run):\n"
    "  --out FILE             poses as CSV (\"-\": standard output, the summary then goes to\n"
    "                         standard error): timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,\n"
    "                         heading_error_rad,tilt_error_rad; the quaternion rotates body\n"
    "                         to world (east-north-up)\n"
    "  --truth FILE           ground truth CSV with header timestamp_ns,qw,qx,qy,qz,moving or\n"
    "                         timestamp_ns,qx,qy,qz,qw,moving: prints the total, heading and\n"
    "                         inclination RMSE over the moving rows\n"
    "  --plot FILE.png        attitude error and angles against the truth (with --truth),\n"
    "                         otherwise the Euler angles of the poses\n"
    "  --debug-csv FILE       what the filter traces (innovations, NIS, accepted and\n"
    "                         refused updates, state, covariance diagonal) as CSV lines\n"
    "                         timestamp_ns,name,values...; plot with scripts/plot-debug\n"
    "  --save-calibration FILE.txtpb  the session's latest magnetometer calibration as\n"
    "                         InertialTraceMetadata text, for --metadata in a later run\n"
    "Exit status: 0 done, 1 the run failed (no pose, too many samples out of order, an\n"
    "output not written), 2 bad command line or input.\n";

// Separates a replay that went wrong from a command line or an input that could not be used, so a
// script can tell the two apart.
constexpr int kRunFailed = 1;
constexpr int kBadInput = 2;

// The default status suits the checks before the run. Callers that fail over a result or an output
// pass kRunFailed.
int Fail(const std::string& message, int code = kBadInput) {
  std::fprintf(stderr, "keelmark-replay: %s\n", message.c_str());
  return code;
}

// Counts samples whose time is not after the previous one of their sensor
// type; the estimator cannot use them.
class OrderCheck {
 public:
  // Compares with the latest time accepted for the type, and a late sample does not move that
  // time. With times 10, 30, 20, 25, 40 both 20 and 25 are counted, because 30 stays the
  // reference. An equal time counts as out of order too.
  void Check(const motion::common::ThreeAxisSample& s, size_t line) {
    const int type = s.sensor_type;
    // The type comes from the recording and serves as an array index, so values outside the arrays
    // are passed over without being counted.
    if (type < 0 || type >= kTypes) return;
    // The seen_ flag keeps the first sample of a type from being compared with the initial 0,
    // which would misjudge a recording whose times start at zero or below.
    if (seen_[type] && s.timestamp_ns <= last_[type]) {
      // The old value is tested before the increment, so only the first late sample stores its
      // line.
      if (out_of_order_++ == 0) first_line_ = line;
      return;
    }
    seen_[type] = true;
    last_[type] = s.timestamp_ns;
  }
  size_t out_of_order() const { return out_of_order_; }
  size_t first_line() const { return first_line_; }

 private:
  static constexpr int kTypes = 9;
  bool seen_[kTypes] = {};
  int64_t last_[kTypes] = {};
  size_t out_of_order_ = 0;
  size_t first_line_ = 0;
};

// Gives 0 for standard input, for anything that is not a regular file and for a failed stat, so 0
// has to be read as size unknown. The value only feeds the progress line.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
             ? static_cast<uint64_t>(st.st_size)
             : 0;
}

// Closes the debug CSV and prints its entry count and the updates that each
// measurement model accepted and refused.
bool ReportDebugCsv(const std::string& path, DebugCsvLogger* debug_csv, FILE* summary) {
  std::string error;
  // Closing comes before the report, so the entry count is not printed for a file that could not
  // be completed.
  if (!debug_csv->Close(&error)) {
    Fail(error, kRunFailed);
    return false;
  }
  std::fprintf(summary, "debug CSV:          %s (%zu entries)\n", path.c_str(),
               debug_csv->entries());
  for (const auto& [model, counts] : debug_csv->update_counts()) {
    std::fprintf(summary, "updates:            %s accepted %zu refused %zu\n", model.c_str(),
                 counts.accepted, counts.refused);
  }
  return true;
}

// Works in four stages: check and open inputs and outputs, stream the log through the session,
// print the summary and finish the output files, then judge the run. Failures in the first stage
// return status 2 before any sample is fed. The judgement comes last so that the summary is
// already printed when a run is rejected.
int Run(int argc, const char* const* argv) {
  Flags flags({"log", "config", "preset", "metadata", "meta-json", "gravity", "field-norm",
               "inclination", "declination", "out", "truth", "plot", "max-out-of-order",
               "debug-csv", "save-calibration"},
              {"help", "version", "quiet", "skip-bad-lines"});
  // Lets the log be given either as a bare argument or with --log.
  flags.SetPositional("log");
  const int code = ParseToolCommandLine(&flags, argc, argv, "keelmark-replay", kUsage, "log");
  if (code >= 0) return code;
  // Installed before the inputs are loaded, so that --quiet already covers what the library logs
  // while doing that.
  InstallToolLogger(flags.Has("quiet"));
  std::string error;

  // Everything that can be checked before the run is checked here.
  const std::string log_path = flags.GetString("log");
  RunInputs inputs;
  if (!LoadRunInputs(flags, log_path, &inputs, &error)) return Fail(error);
  double max_out_of_order_percent = 1.0;
  if (!flags.GetDouble("max-out-of-order", &max_out_of_order_percent, &error)) return Fail(error);
  // Both ends are allowed: 0 rejects a run with a single late sample, and 100 accepts any
  // recording in this respect.
  if (max_out_of_order_percent < 0.0 || max_out_of_order_percent > 100.0) {
    return Fail("--max-out-of-order is a percentage of the samples, within [0, 100]");
  }
  if (flags.Has("save-calibration") &&
      !CheckOutputPath(flags.GetString("save-calibration"), &error)) {
    return Fail(error);
  }
  const std::string out_path = flags.GetString("out");
  const std::string plot_path = flags.GetString("plot");
  if (flags.Has("plot") && !CheckOutputPath(plot_path, &error)) return Fail(error);
  // The truth is read whole before the replay, so a malformed file is reported at once and not
  // after a long run.
  std::vector<TruthRow> truth;
  if (flags.Has("truth") && !ReadTruthCsv(flags.GetString("truth"), &truth, &error)) {
    return Fail(error);
  }
  std::ifstream log_file;
  if (log_path != "-" && !OpenInputFile(log_path, &log_file, &error)) return Fail(error);
  PoseCsvWriter pose_csv;
  // The path check runs first and short-circuits, so Open is not tried on a path that was refused.
  if (flags.Has("out") && (!CheckOutputPath(out_path, &error) || !pose_csv.Open(out_path, &error))) {
    return Fail(error);
  }
  // With the poses on standard output the summary goes to standard error.
  FILE* summary = out_path == "-" ? stderr : stdout;

  // The comparison and the plot read the full list of poses after the loop. With --out alone each
  // pose is written from the listener as it arrives, and no list is asked for.
  const bool keep_poses = flags.Has("truth") || flags.Has("plot");
  // Declared before the session, which receives a pointer to it; locals are destroyed in reverse
  // order, so the logger outlives the session.
  DebugCsvLogger debug_csv;
  const std::string debug_csv_path = flags.GetString("debug-csv");
  if (flags.Has("debug-csv") &&
      (!CheckOutputPath(debug_csv_path, &error) || !debug_csv.Open(debug_csv_path, &error))) {
    return Fail(error);
  }
  ReplaySession replay(inputs.config, inputs.has_metadata ? &inputs.metadata : nullptr, keep_poses,
                       flags.Has("debug-csv") ? &debug_csv : nullptr);
  // Both listeners are set before the first Feed, otherwise the poses and initialisations of the
  // first samples would go unnoticed.
  if (flags.Has("out")) replay.SetPoseListener([&](const PoseRecord& p) { pose_csv.Write(p); });
  ReplayEvents events;
  replay.SetReinitListener([&](int64_t t) { events.reinit_ns.push_back(t); });

  SensorLogReader::Options read_options;
  // A recorder stopped in the middle of a write leaves a partial last line. It is tolerated even
  // without --skip-bad-lines, and the warning after the loop tells of it.
  read_options.accept_truncated_final_line = true;
  read_options.skip_bad_lines = flags.Has("skip-bad-lines");
  const std::string log_name = log_path == "-" ? "<stdin>" : log_path;
  SensorLogReader reader(log_path == "-" ? static_cast<std::istream*>(&std::cin) : &log_file,
                         log_name, read_options);
  OrderCheck order;
  // Indexed directly by sensor type. Samples of other types count in n only, so the three counts
  // in the summary need not add up to the total.
  size_t per_type[4] = {0, 0, 0, 0};
  size_t n = 0;
  ProgressLine progress("replaying", FileSize(log_path));
  RecordedSample record;
  SensorLogReader::Status status;
  // The measured time covers reading and parsing as well as the estimator, but not the loading of
  // inputs. A steady clock is not disturbed when the system time is set.
  const auto start = std::chrono::steady_clock::now();
  // The loop ends at the end of the input and at an error alike; status keeps which one it was for
  // the check below.
  while ((status = reader.Next(&record, &error)) == SensorLogReader::Status::kSample) {
    const motion::common::ThreeAxisSample& sample = record.sample;
    ++n;
    if (sample.sensor_type >= 0 && sample.sensor_type < 4) ++per_type[sample.sensor_type];
    // Only counts. A late sample is still fed to the session, and the verdict on their share falls
    // at the end of the run.
    order.Check(sample, record.line);
    replay.Feed(sample);
    progress.Update(reader.bytes_read(), n);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ends the progress line before any message is printed, so that an error does not land on the
  // same line.
  progress.Finish();
  // Malformed input counts as bad input even this late, so it returns status 2 and no summary is
  // printed.
  if (status == SensorLogReader::Status::kError) return Fail(error);
  // From here on n is at least 1, which the percentage in the final check relies on as its
  // divisor.
  if (n == 0) return Fail(log_name + ": no samples of a supported sensor type");
  // Line numbers start at 1 in this report; 0 stands for no cut-off line.
  if (reader.truncated_final_line() > 0) {
    std::fprintf(stderr, "keelmark-replay: warning: %s:%zu: last line cut off, ignored\n",
                 log_name.c_str(), reader.truncated_final_line());
  }

  std::fprintf(summary, "recording:          %s\n", log_name.c_str());
  PrintRunInputs(inputs, "keelmark-replay", summary);
  std::fprintf(summary,
               "samples read:       %zu (accelerometer %zu, gyroscope %zu, magnetometer %zu; "
               "%zu bias inputs)\n",
               n, per_type[motion::common::kSensorTypeAccelerometer],
               per_type[motion::common::kSensorTypeGyroscope],
               per_type[motion::common::kSensorTypeMagnetometer], replay.bias_inputs());
  if (reader.unsupported_lines() > 0) {
    std::fprintf(summary,
                 "skipped:            %zu lines of unsupported sensor types (first at line %zu)\n",
                 reader.unsupported_lines(), reader.first_unsupported_line());
  }
  if (reader.bad_lines() > 0) {
    std::fprintf(summary, "bad lines skipped:  %zu (first at line %zu: %s)\n", reader.bad_lines(),
                 reader.first_bad_line(), reader.first_bad_reason().c_str());
  }
  const size_t out_of_order = order.out_of_order();
  std::fprintf(summary, "out of order:       %zu", out_of_order);
  if (out_of_order > 0) {
    std::fprintf(summary, " (not after the previous sample of their sensor; first at line %zu)",
                 order.first_line());
  }
  std::fprintf(summary, "\n");
  if (replay.refused_samples() > 0) {
    std::fprintf(summary, "refused:            %zu (the session takes no samples of their sensor type)\n",
                 replay.refused_samples());
  }
  std::fprintf(summary, "poses:              %zu\n", replay.pose_count());
  // The callback reports every initialisation; the first one is not a
  // re-initialisation.
  const size_t initialisations = events.reinit_ns.size();
  // With three reported initialisations this prints 2. The test for zero is needed because the
  // count is unsigned and 0 - 1 would wrap to a huge number.
  std::fprintf(summary, "re-initialisations: %zu\n", initialisations > 0 ? initialisations - 1 : 0);
  size_t mag_calibrations = 0;
  const CalibrationRecord* last_mag = nullptr;
  const CalibrationRecord* first_learned = nullptr;
  for (const CalibrationRecord& c : replay.calibrations()) {
    if (c.sensor_type != motion::common::kSensorTypeMagnetometer) continue;
    ++mag_calibrations;
    last_mag = &c;
    // Keeps the first match only. A negative published_ns is passed over, because the time printed
    // below is computed from it.
    if (first_learned == nullptr && c.published_ns >= 0 &&
        c.source == motion::common::kCalSourceInternal) {
      first_learned = &c;
    }
  }
  if (last_mag != nullptr) {
    std::fprintf(summary,
                 "mag calibrations:   %zu (last: bias %.2f,%.2f,%.2f uT, quality %g, source %d)\n",
                 mag_calibrations, last_mag->bias.x(), last_mag->bias.y(), last_mag->bias.z(),
                 static_cast<double>(last_mag->quality), last_mag->source);
  }
  // The first one the session learned itself (not one restored from the
  // metadata), in seconds after the first sample.
  if (first_learned != nullptr) {
    // Subtracts as integers and scales afterwards, so a calibration published 12500000000 ns after
    // the first sample prints 12.500.
    std::fprintf(summary, "first mag calibration: %.3f s (bias %.2f,%.2f,%.2f uT)\n",
                 1e-9 * static_cast<double>(first_learned->published_ns - replay.first_sample_ns()),
                 first_learned->bias.x(), first_learned->bias.y(), first_learned->bias.z());
  }
  if (flags.Has("save-calibration")) {
    motion::common::ThreeAxisCalibrationData latest;
    // Having nothing to save is only reported and leaves the exit status alone, since the replay
    // itself may be fine; a file that cannot be written ends the run with status 1.
    if (!replay.latest_mag_calibration(&latest)) {
      std::fprintf(stderr, "keelmark-replay: no magnetometer calibration to save in %s\n",
                   flags.GetString("save-calibration").c_str());
    } else if (!WriteCalibrationMetadata(flags.GetString("save-calibration"), latest, &error)) {
      return Fail(error, kRunFailed);
    } else {
      std::fprintf(summary, "saved calibration:  %s\n",
                   flags.GetString("save-calibration").c_str());
    }
  }
  std::fprintf(summary, "run time:           %.3f s (%.0f samples/s)\n", seconds,
               seconds > 0.0 ? static_cast<double>(n) / seconds : 0.0);

  // Output failures from here on are remembered instead of returned, so one broken output does not
  // suppress the comparison, the plot or the final checks.
  int exit_code = 0;
  // Closing is part of writing: a file that cannot be completed makes the run fail even though
  // every pose was handed over.
  if (flags.Has("out") && !pose_csv.Close(&error)) exit_code = Fail(error, kRunFailed);
  if (flags.Has("debug-csv") && !ReportDebugCsv(debug_csv_path, &debug_csv, summary)) {
    exit_code = kRunFailed;
  }

  // Declared outside the block because the plot also reads it. It is filled only with --truth, and
  // the plot gets a null pointer otherwise.
  TruthComparison comparison;
  if (flags.Has("truth")) {
    comparison = ReportTruthComparison(replay.poses(), truth, "keelmark-replay", summary);
  }

  if (flags.Has("plot")) {
    PlotInputs inputs;
    inputs.name = log_name;
    // PlotInputs borrows the poses, truth, comparison and events by pointer; all of them live in
    // this function until PlotReplay returns.
    inputs.poses = &replay.poses();
    inputs.truth = flags.Has("truth") ? &truth : nullptr;
    inputs.comparison = flags.Has("truth") ? &comparison : nullptr;
    inputs.events = &events;
    if (!PlotReplay(inputs, plot_path, &error)) {
      exit_code = Fail("no plot: " + error, kRunFailed);
    } else {
      std::fprintf(summary, "plot:               %s\n", plot_path.c_str());
    }
  }

  // A run that gives nothing, or that most likely gives a wrong answer,
  // fails with its reason.
  if (replay.pose_count() == 0) {
    return Fail("no pose was published (" + std::to_string(out_of_order) + " of " +
                    std::to_string(n) + " samples out of order)",
                kRunFailed);
  }
  // Strictly more than the limit fails: at 1 percent of 20000 samples, 200 late ones pass and 201
  // do not.
  if (static_cast<double>(out_of_order) > max_out_of_order_percent / 100.0 * static_cast<double>(n)) {
    char text[200];
    // snprintf bounds the text to the buffer, so an unusually long message is cut rather than
    // written past the end.
    std::snprintf(text, sizeof(text),
                  "%zu of %zu samples (%.1f%%) out of order, more than --max-out-of-order %g%%; "
                  "is the recording sorted by time?",
                  out_of_order, n, 100.0 * static_cast<double>(out_of_order) / static_cast<double>(n),
                  max_out_of_order_percent);
    return Fail(text, kRunFailed);
  }
  return exit_code;
}

}  // namespace
}  // namespace keelmark_tools

int main(int argc, char** argv) { return keelmark_tools::Run(argc, argv); }
