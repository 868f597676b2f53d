// Runs the keelmark-replay binary on prepared files and checks its exit
// status, its messages and its outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "motion/proto/message_codec.h"
#include "motion/proto/trace_metadata.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/sensor_log_io.h"
#include "tests/tools/temp_dir.h"
#include "tools/common/truth_metrics.h"

namespace keelmark_tools {
namespace {

struct RunResult {
  bool exited = false;  // false: ended by a signal
  int code = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

class ReplayToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  RunResult Run(const std::vector<std::string>& args) const {
    const std::string out_path = Path("stdout.txt"), err_path = Path("stderr.txt");
    std::vector<std::string> argv_strings = {KEELMARK_REPLAY_BINARY};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_strings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult result;
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
    return result;
  }

  // A short simulated recording with its truth; returns the sample count.
  size_t Simulate(const std::string& script, bool uncalibrated, const std::string& log,
                  const std::string& truth) {
    SimulationOptions options;
    std::string error;
    EXPECT_TRUE(ParseMotionScript(script, &options.script, &error)) << error;
    options.uncalibrated = uncalibrated;
    SimulatedRecording recording;
    EXPECT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
    EXPECT_TRUE(WriteSensorLog(log, recording.samples, &error)) << error;
    EXPECT_TRUE(WriteTruthCsv(truth, recording.truth, &error)) << error;
    return recording.samples.size();
  }

  keelmark_test::TempDir dir_;
};

// The number after `label` on its summary line, or -1.
long long SummaryNumber(const std::string& out, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(label + R"(:\s+(\d+))"))) return -1;
  return std::stoll(m[1].str());
}

constexpr char kGoodLines[] =
    "1000000000,s,4,Gyroscope,1000000000,0.01,0,0,0,0,0,3,\n"
    "1000000000,s,1,Accelerometer,1000000000,0,0,9.81,0,0,0,3,\n"
    "1000000000,s,2,Magnetometer,1000000000,0,25,-40,0,0,0,3,\n";

TEST_F(ReplayToolTest, BadInputStopsWithTheFileAndLine) {
  const std::string log = Path("good.log");
  WriteFile(log, kGoodLines);
  WriteFile(Path("truth.csv"), "timestamp_ns,qw,qx,qy,qz,moving\n1000000000,1,0,0,0,1\n1,2,3\n");
  WriteFile(Path("config.bin"), std::string("\x0a\xff\xff\xff\x0f", 5));
  WriteFile(Path("meta.bin"), std::string("\x12\x05\x09", 3));
  const struct {
    const char* name;
    std::string content;  // written to bad.log when not empty
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing log", "", {"--log", Path("missing.log")},
       Path("missing.log") + ": cannot open: No such file or directory"},
      {"short line", std::string(kGoodLines) + "1,s,4,Gyroscope,1,0,0,0,0,0,0\n",
       {"--log", Path("bad.log")}, Path("bad.log") + ":4: expected 12 comma-separated items, found 11"},
      {"non-finite value", "1,s,4,Gyroscope,1,0,0,0,0,0,0,3,\n2,s,4,Gyroscope,2,0,inf,0,0,0,0,3,\n",
       {"--log", Path("bad.log")}, Path("bad.log") + ":2: item 7 is not a finite number"},
      {"non-numeric value", "1,s,4,Gyroscope,1,0,0,zero,0,0,0,3,\n", {"--log", Path("bad.log")},
       Path("bad.log") + ":1: item 8 is not a finite number"},
      {"truncated", std::string(kGoodLines).substr(0, sizeof(kGoodLines) - 9),
       {"--log", Path("bad.log")}, Path("bad.log") + ":3: expected 12 comma-separated items"},
      {"mixed garbage", std::string(kGoodLines) + "\x01\x02\xff binary,,\n", {"--log", Path("bad.log")},
       Path("bad.log") + ":4: expected 12"},
      {"no supported samples", "5,s,-1,Unknown Sensor,5,1,2,3,0,0,0,0,\n", {"--log", Path("bad.log")},
       Path("bad.log") + ": no samples of a supported sensor type"},
      {"bad truth", "", {"--log", log, "--truth", Path("truth.csv")},
       Path("truth.csv") + ":3: expected 6 comma-separated items, found 3"},
      {"missing truth", "", {"--log", log, "--truth", Path("none.csv")},
       Path("none.csv") + ": cannot open"},
      {"bad configuration", "", {"--log", log, "--config", Path("config.bin")},
       Path("config.bin") + ": not a valid InertialEstimatorConfiguration message"},
      {"bad metadata", "", {"--log", log, "--metadata", Path("meta.bin")},
       Path("meta.bin") + ": not a valid InertialTraceMetadata message"},
      {"unknown preset", "", {"--log", log, "--preset", "ten-axis"},
       "unknown preset 'ten-axis' (known: default nine-axis nine-axis-insitu)"},
      {"config and preset", "", {"--log", log, "--preset", "default", "--config", Path("config.bin")},
       "--config and --preset exclude each other"},
      {"bad number", "", {"--log", log, "--gravity", "9.8g"}, "--gravity needs a finite number"},
      {"unknown flag", "", {"--log", log, "--speed", "2"}, "unknown flag --speed"},
      {"no log", "", {"--preset", "default"}, "--log is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) WriteFile(Path("bad.log"), c.content);
    const RunResult r = Run(c.args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("keelmark-replay: " + c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("poses:"), std::string::npos);
  }
}

TEST_F(ReplayToolTest, RandomFilesNeverCrashTheTool) {
  std::mt19937 rng(11);
  const std::string valid = "1000000000,s,4,Gyroscope,1000000000,0.5,0,0,0,0,0,3,";
  const std::string path = Path("random.log");
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    std::string content;
    for (int line = 0; line < 30; ++line) {
      std::string text = valid;
      const int edits = static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const char c = static_cast<char>(rng() % 256);
        const size_t at = rng() % text.size();
        if (rng() % 2) text[at] = c; else text.erase(at, 1 + rng() % 8);
      }
      content += text + "\n";
    }
    if (round % 4 == 0) content.resize(rng() % content.size());
    WriteFile(path, content);
    const RunResult r = Run({"--log", path});
    ASSERT_TRUE(r.exited) << "ended by a signal";
    if (r.code == 0) {
      EXPECT_NE(r.out.find("samples read:"), std::string::npos);
    } else {
      EXPECT_EQ(r.code, 2);
      EXPECT_TRUE(std::regex_search(r.err, std::regex("keelmark-replay: " + path + "(:\\d+)?: ")))
          << r.err;
    }
  }
}

TEST_F(ReplayToolTest, ReportsPosesAndAccuracyForASimulatedRecording) {
  const std::string log = Path("sim.log"), truth = Path("sim_truth.csv");
  const size_t samples = Simulate("still:2,rotate-z:4,still:2", false, log, truth);
  for (const char* preset : {"default", "nine-axis", "nine-axis-insitu"}) {
    SCOPED_TRACE(preset);
    const std::string out = Path(std::string(preset) + "_poses.csv");
    const RunResult r = Run({"--log", log, "--truth", truth, "--preset", preset, "--out", out,
                             "--gravity", "9.81", "--field-norm", "45", "--inclination", "1.0"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(SummaryNumber(r.out, "samples read"), static_cast<long long>(samples));
    EXPECT_GE(SummaryNumber(r.out, "re-initialisations"), 0);
    EXPECT_NE(r.out.find("samples/s)"), std::string::npos);

    // One CSV row per published pose.
    const long long poses = SummaryNumber(r.out, "poses");
    std::istringstream csv(ReadFile(out));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,heading_error_rad");
    long long rows = 0;
    while (std::getline(csv, line)) {
      ++rows;
      EXPECT_EQ(std::count(line.begin(), line.end(), ','), 11) << line;
    }
    EXPECT_EQ(rows, poses);

    // Truth rows: 100 Hz for 8 s, moving during the 4 s turn.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex(R"(truth rows:\s+(\d+) \(moving (\d+): matched (\d+), missing before the first pose (\d+), NaN (\d+)\))")));
    EXPECT_EQ(m[1].str(), "800");
    EXPECT_EQ(m[2].str(), "400");
    EXPECT_EQ(std::stoll(m[3].str()) + std::stoll(m[4].str()) + std::stoll(m[5].str()), 400);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(RMSE \(deg\):\s+total \S+  heading \S+  inclination \S+)")));
  }
}

TEST_F(ReplayToolTest, UncalibratedSamplesPassTheBiasInputFirst) {
  const std::string log = Path("uncal.log"), truth = Path("uncal_truth.csv");
  Simulate("still:3", true, log, truth);
  SensorRecording recording;
  std::string error;
  ASSERT_TRUE(ReadSensorLog(log, &recording, &error)) << error;
  long long uncalibrated = 0;
  for (const RecordedSample& s : recording.samples) uncalibrated += !s.sample.calibrated;
  ASSERT_EQ(uncalibrated, 300 + 150);  // gyroscope at 100 Hz, magnetometer at 50 Hz
  const RunResult r = Run({"--log", log});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("; 450 bias inputs)"), std::string::npos) << r.out;
}

TEST_F(ReplayToolTest, MetadataFromFlagsAndFilesReachesTheEstimator) {
  const std::string log = Path("meta.log"), truth = Path("meta_truth.csv");
  Simulate("still:1", false, log, truth);
  // A field strength outside [10, 80] uT is replaced, with an error line.
  const std::string warning = "Trace metadata has invalid magnetic field strength (ut):5";
  RunResult r = Run({"--log", log, "--field-norm", "5", "--inclination", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;

  motion::proto::InertialTraceMetadata metadata = {};
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.has_field_norm_ut = true;
  metadata.magnetic_field.field_norm_ut = 5.0;
  std::string bytes;
  ASSERT_TRUE(motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields,
                                           &metadata, &bytes));
  WriteFile(Path("meta.bin"), bytes);
  r = Run({"--log", log, "--metadata", Path("meta.bin")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  // A flag overrides the file's field.
  r = Run({"--log", log, "--metadata", Path("meta.bin"), "--field-norm", "45"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find(warning), std::string::npos) << r.err;
}

TEST_F(ReplayToolTest, PlotsToPng) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  const std::string log = Path("plot.log"), truth = Path("plot_truth.csv");
  Simulate("still:1,rotate-x:2", false, log, truth);
  for (bool with_truth : {false, true}) {
    SCOPED_TRACE(with_truth);
    const std::string png = Path(with_truth ? "error.png" : "euler.png");
    std::vector<std::string> args = {"--log", log, "--plot", png};
    if (with_truth) args.insert(args.end(), {"--truth", truth});
    const RunResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

}  // namespace
}  // namespace keelmark_tools
