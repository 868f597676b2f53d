// keelmark-device: runs a recording through the whole device path on a
// Linux host: the host stand-in of the platform sensor service plays the
// recording as a phone's sensors, the library's NDK sensor provider reads
// it on a looper or on its own thread, and the Android session estimates.
// The summary has the lines of keelmark-replay's, and the poses must agree
// with it for a phone whose sensors match the recording.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/android_standin/standin_client.h"
#include "motion/api/internal/android_session_impl.h"
#include "motion/api/internal/ndk_sensor_data_provider.h"
#include "tools/common/flags.h"
#include "tools/common/replay_session.h"
#include "tools/common/sensor_log_io.h"
#include "tools/common/tool_output.h"
#include "tools/common/truth_metrics.h"
#include "tools/replay/replay_inputs.h"
#include "tools/replay/replay_outputs.h"

namespace keelmark_tools {
namespace {

using motion::api::internal::AndroidSessionImpl;
using motion::api::internal::NdkSensorDataProvider;

constexpr char kUsage[] =
    "usage: keelmark-device [--log] SENSORS.log [options]\n"
    "\n"
    "Plays a sensor log as the sensors of a phone (the host stand-in of the sensor\n"
    "service) and estimates through the library's platform sensor provider and\n"
    "Android session.\n"
    "  -h, --help             this text; --version prints the version\n"
    "  --quiet                no log lines of the library on standard error\n"
    "Device:\n"
    "  --device TYPES         the phone's sensors as Android types (default\n"
    "                         1,2,4,14,16,35: every one; e.g. 1,2,4 has no uncalibrated\n"
    "                         sensors, so the session takes its fallbacks)\n"
    "  --mode MODE            looper (events read on this program's looper, the default)\n"
    "                         or thread (on the provider's own thread)\n"
    "  --pace PACE            consumer (as fast as the session reads, the default) or\n"
    "                         realtime (at the recorded times; a slow reader loses events)\n"
    "  --speed X              real-time speed factor (default 1)\n"
    "  --standin FILE         the stand-in libandroid.so (default: the one installed\n"
    "                         with this program, or built with it)\n"
    "Configuration and metadata: --config, --preset, --metadata, --meta-json, --gravity,\n"
    "  --field-norm, --inclination, --declination as for keelmark-replay.\n"
    "Output: --out FILE (poses CSV, as keelmark-replay writes it), --truth FILE (RMSE).\n"
    "Exit status: 0 done, 1 the run failed (no pose, the session did not start, an output\n"
    "not written), 2 bad command line or input.\n";

// The stand-in an installed program finds by its run path, else the one
// built with this program (loaded by its path, since a sanitizer's dlopen
// interceptor hides the run path).
std::string DefaultStandin() {
  // The handle is not closed, so a library found here stays loaded for the rest of the run.
  return dlopen("libandroid.so", RTLD_NOW) != nullptr ? "libandroid.so" : KEELMARK_STANDIN_LIBRARY;
}

constexpr int kRunFailed = 1;
constexpr int kBadInput = 2;
// Android's numbers for the accelerometer (1), magnetic field (2) and gyroscope (4), then the
// uncalibrated magnetic field (14), gyroscope (16) and accelerometer (35).
constexpr char kAllSensors[] = "1,2,4,14,16,35";

// The default status suits the checks of options and inputs; from the start of the session on,
// failures pass kRunFailed.
int Fail(const std::string& message, int code = kBadInput) {
  std::fprintf(stderr, "keelmark-device: %s\n", message.c_str());
  return code;
}

int Run(int argc, const char* const* argv) {
  Flags flags({"log", "config", "preset", "metadata", "meta-json", "gravity", "field-norm",
               "inclination", "declination", "out", "truth", "device", "mode", "pace", "speed",
               "standin"},
              {"help", "version", "quiet"});
  flags.SetPositional("log");
  const int code = ParseToolCommandLine(&flags, argc, argv, "keelmark-device", kUsage, "log");
  // A code of 0 or more is already the exit status; only a negative one goes on to a run.
  if (code >= 0) return code;
  // Has to come before anything that makes the library log, so it precedes the loading of the
  // configuration.
  InstallToolLogger(flags.Has("quiet"));
  std::string error;

  motion::proto::InertialEstimatorConfiguration config;
  motion::proto::InertialTraceMetadata metadata;
  std::string config_source;
  bool has_metadata = false;
  if (!LoadConfiguration(flags, &config, &config_source, &error) ||
      !LoadMetadata(flags, &metadata, &has_metadata, &error)) {
    return Fail(error);
  }
  const std::string mode = flags.GetString("mode", "looper");
  if (mode != "looper" && mode != "thread") return Fail("--mode is looper or thread");
  const std::string pace_name = flags.GetString("pace", "consumer");
  if (pace_name != "consumer" && pace_name != "realtime") {
    return Fail("--pace is consumer or realtime");
  }
  double speed = 1.0;
  if (!flags.GetDouble("speed", &speed, &error)) return Fail(error);
  // Written as a negated comparison so that NaN is refused along with zero and negative factors.
  if (!(speed > 0.0)) return Fail("--speed must be above 0");
  std::vector<TruthRow> truth;
  // Read before the playback, so that a bad truth file fails at once and not after a run that, in
  // real time, can last as long as the recording.
  if (flags.Has("truth") && !ReadTruthCsv(flags.GetString("truth"), &truth, &error)) {
    return Fail(error);
  }
  const std::string log_path = flags.GetString("log");
  SensorRecording recording;
  if (!ReadSensorLog(log_path, &recording, &error)) return Fail(error);
  if (recording.samples.empty()) return Fail(log_path + ": no samples of a supported sensor type");
  PoseCsvWriter pose_csv;
  const std::string out_path = flags.GetString("out");
  if (flags.Has("out") && (!CheckOutputPath(out_path, &error) || !pose_csv.Open(out_path, &error))) {
    return Fail(error);
  }
  // With "--out -" the summary moves to standard error, so that its lines do not mix with poses on
  // standard output.
  FILE* summary = out_path == "-" ? stderr : stdout;

  // The stand-in first: the library then finds it as "libandroid.so".
  keelmark_standin::StandinClient* standin =
      keelmark_standin::StandinClient::Get(flags.Has("standin") ? flags.GetString("standin") : DefaultStandin(),
                                           &error);
  if (standin == nullptr) return Fail(error);
  const std::string device = flags.GetString("device", kAllSensors);
  std::vector<motion::common::ThreeAxisSample> samples;
  samples.reserve(recording.samples.size());
  for (const RecordedSample& r : recording.samples) samples.push_back(r.sample);
  // The calls run in this order and stop at the first that fails, so LastError() is asked right
  // after the failing one.
  if (!standin->Reset() || !standin->SetDevice(device) ||
      !standin->SetPace(pace_name == "realtime" ? KEELMARK_STANDIN_PACE_REALTIME
                                                : KEELMARK_STANDIN_PACE_CONSUMER,
                        speed) ||
      !standin->AddSamples(samples)) {
    return Fail("stand-in: " + standin->LastError());
  }

  AndroidSessionImpl session(std::make_unique<NdkSensorDataProvider>(), config);
  std::vector<PoseRecord> poses;
  // The callbacks below change these counters by reference; they are read only after
  // session.Stop().
  size_t pose_count = 0;
  size_t initialisations = 0;
  size_t per_type[4] = {0, 0, 0, 0};
  // Poses are held in memory only for the comparison with the truth; the CSV is written pose by
  // pose and does not need them.
  const bool keep_poses = flags.Has("truth");
  // Both callbacks are registered before the session is initialised and started, so that the first
  // initialisation and the first pose are counted too.
  session.RegisterPublishedPoseCallback([&](const motion::common::PublishedPose& pose) {
    ++pose_count;
    const PoseRecord record = ToPoseRecord(pose);
    if (flags.Has("out")) pose_csv.Write(record);
    if (keep_poses) poses.push_back(record);
  });
  session.RegisterFilterReInitCallback([&](int64_t) { ++initialisations; });
  session.InitSession();
  // Given between InitSession() and Start(), so the metadata is in place before the first sample
  // is read.
  if (has_metadata) session.ConfigureMetadata(metadata);

  const bool own_thread = mode == "thread";
  // The time covers start, playback and stop. At real-time pace the samples per second printed
  // below therefore follow the recording and --speed, not how fast the library could work.
  const auto start = std::chrono::steady_clock::now();
  if (!session.Start(own_thread)) return Fail("the session did not start", kRunFailed);
  // In looper mode the sensor events wait on this thread's looper, so PlayOut has to poll it or
  // nothing would read them. In thread mode the provider's own thread does the reading, hence the
  // negation.
  standin->PlayOut(/*poll_this_looper=*/!own_thread);
  // Stopped before the statistics and the callbacks' counters are read, so that the figures below
  // describe a finished run.
  session.Stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const KeelmarkStandinStats stats = standin->Stats();
  // What reached the session: the stand-in reports a recorded sample through
  // the sensor the session enabled, calibrated or not.
  for (const motion::common::ThreeAxisSample& s : samples) {
    // The range check keeps the index inside the four-entry array. A sample of another type still
    // counts in the total, so the three printed counts may add up to less.
    if (s.sensor_type >= 0 && s.sensor_type < 4) ++per_type[s.sensor_type];
  }

  std::fprintf(summary, "recording:          %s\n", log_path.c_str());
  std::fprintf(summary, "configuration:      %s\n", config_source.c_str());
  std::string builtin;
  std::fprintf(summary, "magnetic field:     %s\n", DescribeField(metadata, &builtin).c_str());
  std::fprintf(summary, "device:             sensors %s, %s mode, %s pace\n", device.c_str(),
               mode.c_str(), pace_name.c_str());
  std::fprintf(summary,
               "samples read:       %zu (accelerometer %zu, gyroscope %zu, magnetometer %zu)\n",
               samples.size(), per_type[motion::common::kSensorTypeAccelerometer],
               per_type[motion::common::kSensorTypeGyroscope],
               per_type[motion::common::kSensorTypeMagnetometer]);
  std::fprintf(summary, "events:             delivered %lld, read %lld, dropped %lld\n",
               static_cast<long long>(stats.events_delivered),
               static_cast<long long>(stats.events_read),
               static_cast<long long>(stats.events_dropped));
  std::fprintf(summary, "poses:              %zu\n", pose_count);
  // The first initialisation is the normal start and is left out: 3 calls print as 2. The test for
  // 0 keeps the unsigned subtraction from wrapping round to a huge number.
  std::fprintf(summary, "re-initialisations: %zu\n", initialisations > 0 ? initialisations - 1 : 0);
  std::fprintf(summary, "run time:           %.3f s (%.0f samples/s)\n", seconds,
               seconds > 0.0 ? static_cast<double>(samples.size()) / seconds : 0.0);

  int exit_code = 0;
  // A failed close is remembered but does not end the run, so the truth comparison is still
  // printed.
  if (flags.Has("out") && !pose_csv.Close(&error)) exit_code = Fail(error, kRunFailed);
  if (flags.Has("truth")) ReportTruthComparison(poses, truth, summary);
  // Tested last, so the summary, with its event counts, is already printed to help explain a run
  // without poses.
  if (pose_count == 0) return Fail("no pose was published", kRunFailed);
  return exit_code;
}

}  // namespace
}  // namespace keelmark_tools

int main(int argc, char** argv) { return keelmark_tools::Run(argc, argv); }
