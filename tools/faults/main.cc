// keelmark-faults: injects the faults a phone produces into recordings at
// one instant, replays each through a session, and prints what they do to
// the heading and to the flow of poses.
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "keelmark/keelmark.h"
#include "tools/common/fault_cases.h"
#include "tools/common/flags.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

// The defaults named in this text are plain words: 70 for --at and nine-axis for --preset repeat
// literals in Run, and the 30 for --settle has to match the initial settle_s of FaultRunOptions.
// Change them together.
constexpr char kUsage[] =
    "usage: keelmark-faults [--preset NAME | --config FILE] [--data DIR --trials A,B]\n"
    "                       [--fault NAME] [--at SECONDS] [--settle SECONDS] [--series FILE]\n"
    "\n"
    "  --preset NAME    configuration preset (default nine-axis)\n"
    "  --config FILE    InertialEstimatorConfiguration bytes instead\n"
    "  --data DIR       folder of recordings (sensors.log, truth.csv, meta.json)\n"
    "  --trials A,B     the recordings of DIR whose names start with A or B;\n"
    "                   without --data a simulated recording is used\n"
    "  --fault NAME     only this fault (default: every one, and none)\n"
    "  --at SECONDS     fault time after the first sample (default 70)\n"
    "  --settle SECONDS when the heading is judged after it (default 30)\n"
    "  --series FILE    with one recording and one fault: the heading and tilt\n"
    "                   errors (deg) at every truth row, as CSV (seconds after\n"
    "                   the fault)\n";

// Returns the exit status, so a caller can report and leave in one statement; main hands the value
// on to the shell.
int Fail(const std::string& message) {
  std::fprintf(stderr, "keelmark-faults: %s\n", message.c_str());
  return 2;
}

// Drops empty parts, so "A,,B" gives A and B, and an empty text gives an empty list. Folders
// depends on that: an empty prefix would match every name, while an empty list matches none.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The folders of `dir` whose names start with one of `prefixes`, sorted.
std::vector<std::string> Folders(const std::string& dir, const std::vector<std::string>& prefixes) {
  std::vector<std::string> folders;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened looks the same as one without a match; Run reports both as
  // having no recording.
  if (d == nullptr) return folders;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Leaves out "." and ".." as well as hidden entries.
    if (name.empty() || name[0] == '.') continue;
    for (const std::string& p : prefixes) {
      // Compares only the leading characters. A name shorter than the prefix is unequal, so "walk"
      // does not match the prefix "walk_01".
      if (name.compare(0, p.size(), p) == 0) {
        folders.push_back(dir + "/" + name);
        // A name that matches two prefixes, such as "walk_12" with walk and walk_1, is listed
        // once.
        break;
      }
    }
  }
  closedir(d);
  // readdir promises no order; sorting keeps the rows of the table in the same order from run to
  // run.
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Settles the configuration, the list of cases and the list of recordings first, then replays
// every recording with every case and prints one table row per pair. The first failure ends the
// program with status 2; rows printed before it stay.
int Run(int argc, const char* const* argv) {
  Flags flags({"preset", "config", "data", "trials", "fault", "at", "settle", "series"},
              {"help"});
  const int code = ParseToolCommandLine(&flags, argc, argv, "keelmark-faults", kUsage, nullptr);
  // A negative code means go on; any other is the exit status to leave with.
  if (code >= 0) return code;
  FaultRunOptions options;
  std::string error;
  if (flags.Has("config")) {
    std::ifstream in;
    if (!OpenInputFile(flags.GetString("config"), &in, &error)) return Fail(error);
    std::ostringstream bytes;
    // The bytes are handed on undecoded, so a text-format configuration is not translated here.
    bytes << in.rdbuf();
    options.configuration_bytes = bytes.str();
  } else if (!keelmark::PresetConfiguration(flags.GetString("preset", "nine-axis"),
                                            &options.configuration_bytes)) {
    return Fail("unknown preset " + flags.GetString("preset"));
  }
  double at_s = 70.0;
  if (!flags.GetDouble("at", &at_s, &error) ||
      !flags.GetDouble("settle", &options.settle_s, &error)) {
    return Fail(error);
  }
  // The run without a fault comes first as the baseline to compare the other rows with. It stays
  // in the list unless --fault names another case.
  std::vector<FaultCase> cases = {{Fault::kNone, "none", 0.0, true}};
  if (flags.Has("fault")) {
    const FaultCase* c = FindFaultCase(flags.GetString("fault"));
    // "none" is accepted even if the lookup does not know it, because the list already holds that
    // case.
    if (c == nullptr && flags.GetString("fault") != "none") {
      return Fail("unknown fault " + flags.GetString("fault"));
    }
    if (c != nullptr) cases = {*c};
  } else {
    cases.insert(cases.end(), FaultCases().begin(), FaultCases().end());
  }

  std::vector<FaultRecording> recordings;
  if (flags.Has("data")) {
    for (const std::string& folder :
         Folders(flags.GetString("data"), Split(flags.GetString("trials", "")))) {
      // The element is added first and filled in place, which avoids copying the samples. A
      // half-filled one is never used, since a failed read ends the run.
      recordings.emplace_back();
      if (!ReadFaultRecording(folder, &recordings.back(), &error)) return Fail(error);
    }
    if (recordings.empty()) return Fail("no recording in " + flags.GetString("data"));
  } else {
    recordings.emplace_back();
    if (!SimulatedFaultRecording(&recordings.back(), &error)) return Fail(error);
  }

  std::printf("| recording | fault | heading %gs after (deg) | tilt %gs after | heading at end | "
              "tilt at end | heading RMSE after fault | heading sigma (deg) | poses during fault | "
              "heading RMSE during fault | median heading sigma during fault (deg) | "
              "longest pose gap (s) | gap end after fault (s) | inits | refused pushes |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n",
              options.settle_s, options.settle_s);
  for (const FaultRecording& r : recordings) {
    // The options are shared by all recordings, so the field and the fault time must be set anew
    // for each, or a recording would run with the values of the one before.
    options.field_norm_ut = r.field_norm_ut;
    options.inclination_rad = r.inclination_rad;
    options.fault_ns = FaultTime(r, at_s);
    for (const FaultCase& c : cases) {
      FaultResult result;
      std::vector<ErrorPoint> series;
      // The recording is const here, so every case starts from the same undamaged samples.
      if (!RunFault(options, c, InjectFault(c.fault, r.samples, options.fault_ns), r.truth,
                    &result, &error, flags.Has("series") ? &series : nullptr)) {
        return Fail(error);
      }
      if (flags.Has("series")) {
        // Mode "w" empties the file for each pair, so with several recordings or faults only the
        // last series remains.
        FILE* out = std::fopen(flags.GetString("series").c_str(), "w");
        if (out == nullptr) return Fail(FileError(flags.GetString("series"), "cannot create"));
        std::fprintf(out, "seconds_after_fault,heading_deg,tilt_deg\n");
        for (const ErrorPoint& e : series) {
          // The difference is taken in nanoseconds and scaled afterwards: a row 2500000000 ns
          // after the fault prints 2.500, and one before it would be negative.
          std::fprintf(out, "%.3f,%.3f,%.3f\n", (e.timestamp_ns - options.fault_ns) * 1e-9,
                       e.error.heading_rad * 180.0 / M_PI, e.error.inclination_rad * 180.0 / M_PI);
        }
        std::fclose(out);
      }
      // The values must follow the column order of the header above. The remark on invalid
      // attitudes stands after the last bar, outside the 15 columns.
      std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.2f | %.0f | %llu | %.2f | %.0f | %.2f | "
                  "%.2f | %llu | %llu |%s\n",
                  r.name.c_str(), c.name, result.heading_after_deg, result.tilt_after_deg,
                  result.heading_end_deg, result.tilt_end_deg, result.heading_rmse_after_deg,
                  result.heading_uncertainty_after_rad * 180.0 / M_PI,
                  static_cast<unsigned long long>(result.poses_during_fault),
                  result.heading_rmse_during_deg,
                  result.heading_uncertainty_median_during_rad * 180.0 / M_PI,
                  result.longest_pose_gap_s, result.longest_pose_gap_end_s,
                  static_cast<unsigned long long>(result.initializations),
                  static_cast<unsigned long long>(result.refused_pushes),
                  result.attitudes_valid ? "" : " invalid attitudes");
      // Makes each row appear when its run ends, even if standard output is a pipe or a file and
      // therefore block buffered.
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace keelmark_tools

int main(int argc, char** argv) { return keelmark_tools::Run(argc, argv); }
