// Runs the keelmark-replay binary on prepared files and checks its exit
// status, its messages and its outputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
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

// Runs command-line tools as child processes on files prepared in a temporary directory, then
// compares exit status, captured output and written files with what each test expects. A test
// first writes its inputs by hand or through the simulator, then starts a tool, and the result
// comes back as strings that the summary helpers pick apart. The runs of one test share the same
// two capture files, which the next run truncates, so runs must follow one another and results are
// copied out before returning. In the cases here exit status 2 stands for unusable input or
// arguments, and 1 for a readable recording whose result is refused.
struct RunResult {
  bool exited = false;  // false: ended by a signal
  // Stays -1 when a signal ended the child, so a comparison with an expected exit status cannot
  // pass by accident.
  int code = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps every byte as it is, which the PNG check needs. A file that cannot be opened
// gives an empty string, the same as an empty file, so callers notice a missing output only
// through the content they look for.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncation lets a loop of cases reuse one file name. The stream is flushed and closed when the
// function returns, so a child started afterwards reads the whole content.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test has its own dir_ and the
// files one test leaves there are not inputs of another.
class ReplayToolTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on to
  // build paths from an empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  RunResult Run(const std::vector<std::string>& args) const {
    return RunTool(KEELMARK_REPLAY_BINARY, args);
  }

  // Starts the binary with fork and execv, without a shell, so arguments reach it exactly as
  // given, with no quoting or expansion. Standard output and standard error go to files instead of
  // pipes, so a child that prints a lot cannot block on a full pipe while the parent waits for it.
  RunResult RunTool(const std::string& binary, const std::vector<std::string>& args) const {
    const std::string out_path = Path("stdout.txt"), err_path = Path("stderr.txt");
    // Owns the characters that argv points into. The strings must all be in place before the
    // pointers are taken, because a later insertion could move them. The binary's own path comes
    // first, as argv[0].
    std::vector<std::string> argv_strings = {binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_strings) argv.push_back(&a[0]);
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // The argument array is finished before the fork, so the child has only open, dup2, execv and
    // _exit left to call.
    if (pid == 0) {
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Descriptors 1 and 2 stay open across execv, so the tool writes into the capture files
      // without knowing about them.
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the destructors and the flushing of buffers
      // copied from the parent, which would otherwise print test output twice. Status 127, the
      // shell's convention for a command that cannot be run, differs from the 0, 1 and 2 the tests
      // expect.
      _exit(127);
    }
    int status = 0;
    // Waits for the child to end, so both capture files are complete before they are read.
    waitpid(pid, &status, 0);
    RunResult result;
    result.exited = WIFEXITED(status);
    // WEXITSTATUS has a meaning only after a normal exit, hence the check of WIFEXITED first.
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
    // The qualified name is needed: inside the class, Simulate means this method and hides the
    // free function of the namespace.
    EXPECT_TRUE(keelmark_tools::Simulate(options, &recording, &error)) << error;
    EXPECT_TRUE(WriteSensorLog(log, recording.samples, &error)) << error;
    EXPECT_TRUE(WriteTruthCsv(truth, recording.truth, &error)) << error;
    return recording.samples.size();
  }

  keelmark_test::TempDir dir_;
};

// The text after "label:" and its spaces on a summary line, up to the end of
// the line; empty when there is no such line.
std::string SummaryValue(const std::string& out, const std::string& label) {
  // Takes the first hit anywhere in the text, not just at the start of a line, so a label must not
  // occur earlier as the end of a longer label followed by a colon.
  const size_t at = out.find(label + ":");
  if (at == std::string::npos) return "";
  // Only spaces are skipped, not the newline, so a label with nothing behind it yields an empty
  // value and not the text of the next line.
  const size_t start = out.find_first_not_of(' ', at + label.size() + 1);
  if (start == std::string::npos) return "";
  // For "poses:   42\n" the value starts at 9 and the newline is at 11, so two characters are
  // taken. On a last line without a newline the count becomes huge and substr cuts it at the end
  // of the text.
  return out.substr(start, out.find('\n', start) - start);
}

// The whole number that starts the value of `label`, or -1.
long long SummaryNumber(const std::string& out, const std::string& label) {
  const std::string value = SummaryValue(out, label);
  // Looking at the first character keeps std::stoll from throwing on text that is not a number. A
  // signed value also gives -1, so callers can use this only for counts, where -1 clearly means
  // missing.
  if (value.empty() || value[0] < '0' || value[0] > '9') return -1;
  // std::stoll stops at the first character that is not a digit, so whatever follows the count on
  // the line does no harm.
  return std::stoll(value);
}

// The total, heading and inclination RMSE of the summary; false without them.
bool SummaryRmse(const std::string& out, double rmse[3]) {
  // A space in the format matches any run of white space, so the column padding may change. On
  // false, some of the entries may already be set. Index 0 is the total, 1 the heading and 2 the
  // inclination.
  return std::sscanf(SummaryValue(out, "RMSE (deg)").c_str(),
                     "total %lf  heading %lf  inclination %lf", &rmse[0], &rmse[1], &rmse[2]) == 3;
}

// Whether `text` is a run of digits.
bool AllDigits(const std::string& text) {
  // Empty text has to be refused explicitly, as std::all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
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
  WriteFile(Path("long.csv"), "timestamp_ns,qw,qx,qy,qz,moving\n" + std::string(100000, '1'));
  // A configuration file far beyond any message's size, without writing it
  // (sparse).
  WriteFile(Path("huge.bin"), "");
  // 64 << 20 is 67108864 bytes, the size the expected message quotes, and four times the limit of
  // 16777216.
  ASSERT_EQ(truncate(Path("huge.bin").c_str(), 64 << 20), 0);
  WriteFile(Path("lead.txtpb"), "inertial_navigation_filter_configuration { pose_lead_s: inf }\n");
  WriteFile(Path("cal.txtpb"), "sensor_calibrations { sensor_type: 3 bias_x: nan }\n");
  // Each message is matched as the text right after the tool's name and may stop early, so a case
  // can leave out wording that depends on the system. The table stores only paths, so files it
  // names can still be written below, as long as they exist before the loop.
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
      {"mixed garbage", std::string(kGoodLines) + "\x01\x02\xff binary,,\n", {"--log", Path("bad.log")},
       Path("bad.log") + ":4: expected 12"},
      {"no supported samples", "5,s,-1,Unknown Sensor,5,1,2,3,0,0,0,0,\n", {"--log", Path("bad.log")},
       Path("bad.log") + ": no samples of a supported sensor type"},
      {"no newlines", std::string(kGoodLines) + std::string(100000, ','), {"--log", Path("bad.log")},
       Path("bad.log") + ":4: longer than 4096 bytes without a newline"},
      {"truth without newlines", "", {"--log", log, "--truth", Path("long.csv")},
       Path("long.csv") + ":2: longer than 4096 bytes without a newline"},
      {"huge configuration file", "", {"--log", log, "--config", Path("huge.bin")},
       Path("huge.bin") + ": is 67108864 bytes, more than the 16777216 such a file may have"},
      {"bad truth", "", {"--log", log, "--truth", Path("truth.csv")},
       Path("truth.csv") + ":3: expected 6 comma-separated items, found 3"},
      {"missing truth", "", {"--log", log, "--truth", Path("none.csv")},
       Path("none.csv") + ": cannot open"},
      {"bad configuration", "", {"--log", log, "--config", Path("config.bin")},
       Path("config.bin") + ": not a valid InertialEstimatorConfiguration message"},
      {"configuration value out of range", "", {"--log", log, "--config", Path("lead.txtpb")},
       Path("lead.txtpb") + ": configuration field inertial_navigation_filter_configuration."
       "pose_lead_s is inf: must be a finite number in [-inf, 1]"},
      {"calibration not finite", "", {"--log", log, "--metadata", Path("cal.txtpb")},
       Path("cal.txtpb") + ": metadata field sensor_calibrations[0].bias_x is nan"},
      {"empty configuration", "", {"--log", log, "--config", Path("empty.bin")},
       Path("empty.bin") + ": empty file, not a configuration (a failed protoc --encode leaves "
                           "one); --preset default selects the built-in configuration"},
      {"bad metadata", "", {"--log", log, "--metadata", Path("meta.bin")},
       Path("meta.bin") + ": not a valid InertialTraceMetadata message"},
      {"unknown preset", "", {"--log", log, "--preset", "ten-axis"},
       "unknown preset 'ten-axis' (known: default nine-axis nine-axis-insitu)"},
      {"config and preset", "", {"--log", log, "--preset", "default", "--config", Path("config.bin")},
       "--config and --preset exclude each other"},
      {"bad number", "", {"--log", log, "--gravity", "9.8g"}, "--gravity needs a finite number"},
      {"unknown flag", "", {"--log", log, "--speed", "2"}, "unknown flag --speed"},
      {"no log", "", {"--preset", "default"}, "--log is required"},
      {"two logs", "", {log, log}, "--log given twice"},
      {"inclination in degrees", "", {log, "--inclination", "68.77"},
       "--inclination is 68.7700 rad: the dip (inclination) must lie within [-1.5708, 1.5708] "
       "rad (68.77 looks like degrees: that is 1.2003 rad)"},
      {"negative field", "", {log, "--field-norm", "-5"},
       "--field-norm is -5.0000 uT: the strength of the Earth's field must lie within"},
      {"declination in degrees", "", {log, "--declination", "11.7"},
       "--declination is 11.7000 rad: the declination must lie within [-3.1416, 3.1416] rad"},
      {"gravity in g", "", {log, "--gravity", "1"}, "--gravity is 1.0000 m/s^2"},
      {"field in a file", "", {log, "--metadata", Path("meta_deg.bin")},
       Path("meta_deg.bin") + ": inclination_rad is 60.0000 rad"},
      {"meta.json without the dip", "", {log, "--meta-json", Path("no_dip.json")},
       Path("no_dip.json") + ": no number for \"mag_inclination_rad_mean\""},
      {"bad text configuration", "", {log, "--config", Path("bad.txtpb")},
       Path("bad.txtpb") + ": not a valid text-format InertialEstimatorConfiguration: line 1:"},
      {"plot into a missing folder", "", {log, "--plot", Path("none/plot.png")},
       Path("none/plot.png") + ": no folder " + Path("none/")},
      {"poses into a missing folder", "", {log, "--out", Path("none/poses.csv")},
       Path("none/poses.csv") + ": no folder " + Path("none/")},
      {"poses onto a folder", "", {log, "--out", Path("")}, Path("") + ": is a folder, not a file"},
      {"bad share", "", {log, "--max-out-of-order", "150"}, "--max-out-of-order is a percentage"},
  };
  {
    motion::proto::InertialTraceMetadata m = {};
    m.has_magnetic_field = true;
    m.magnetic_field.has_inclination_rad = true;
    // An angle in degrees put into a radian field: 60 lies far outside the accepted range of a
    // dip, which ends at 1.5708.
    m.magnetic_field.inclination_rad = 60.0;
    std::string bytes;
    ASSERT_TRUE(
        motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields, &m, &bytes));
    WriteFile(Path("meta_deg.bin"), bytes);
  }
  // Holds the norm but no dip, so the reader must complain about the missing key instead of going
  // on with half a field.
  WriteFile(Path("no_dip.json"), "{\n  \"mag_norm_mean_ut\": 43.8\n}\n");
  WriteFile(Path("bad.txtpb"), "no_such_field: 3\n");
  WriteFile(Path("empty.bin"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with empty content leaves bad.log from an earlier case in place. That is harmless as
    // long as every case that reads bad.log brings its own content.
    if (!c.content.empty()) WriteFile(Path("bad.log"), c.content);
    const RunResult r = Run(c.args);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 2);
    // A search instead of a comparison lets other lines stand before or after the message on
    // standard error.
    EXPECT_NE(r.err.find("keelmark-replay: " + c.message), std::string::npos) << r.err;
    // The error must stop the run before a summary is printed, so that no pose count appears for
    // refused input.
    EXPECT_EQ(r.out.find("poses:"), std::string::npos);
  }
}

TEST_F(ReplayToolTest, RandomFilesNeverCrashTheTool) {
  // The fixed seed gives the same files on every run. The standard fixes the output of mt19937 but
  // not that of its distributions, so the code below takes plain remainders to stay reproducible
  // across libraries.
  std::mt19937 rng(11);
  const std::string valid = "1000000000,s,4,Gyroscope,1000000000,0.5,0,0,0,0,0,3,";
  const std::string path = Path("random.log");
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    std::string content;
    for (int line = 0; line < 30; ++line) {
      std::string text = valid;
      // Zero, one or two edits, so about a third of the lines stay valid and the parser gets past
      // the start of many files.
      const int edits = static_cast<int>(rng() % 3);
      // An edit can erase the whole line. The check for empty text then prevents a remainder by
      // zero in the choice of the position.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const char c = static_cast<char>(rng() % 256);
        const size_t at = rng() % text.size();
        // Either replaces one byte or erases 1 to 8, and erase stops by itself at the end of the
        // text. The new byte can be a newline or a zero byte, so a file may hold more than 30
        // lines.
        if (rng() % 2) text[at] = c; else text.erase(at, 1 + rng() % 8);
      }
      content += text + "\n";
    }
    // Every fourth round cuts the file at a random place, often inside a line and possibly down to
    // nothing. The content is not empty before the cut, because each line adds at least its
    // newline, so the remainder is defined.
    if (round % 4 == 0) content.resize(rng() % content.size());
    WriteFile(path, content);
    const RunResult r = Run({"--log", path});
    ASSERT_TRUE(r.exited) << "ended by a signal";
    // A damaged file may still be readable, so both 0 and 2 are accepted. Any other status fails
    // the test, including the 127 of a binary that could not be started.
    if (r.code == 0) {
      EXPECT_NE(r.out.find("samples read:"), std::string::npos);
    } else {
      EXPECT_EQ(r.code, 2);
      // "keelmark-replay: PATH: reason" or "keelmark-replay: PATH:LINE: reason".
      const std::string prefix = "keelmark-replay: " + path + ":";
      const size_t at = r.err.find(prefix);
      ASSERT_NE(at, std::string::npos) << r.err;
      // Points just behind the colon after the path. In "PATH:17: reason" that is the 1, the next
      // ": " lies two characters on, and "17" must be all digits. In "PATH: reason" it is the
      // space, which settles the matter at once.
      const size_t rest = at + prefix.size();
      const size_t colon = r.err.find(": ", rest);
      EXPECT_TRUE(r.err.compare(rest, 1, " ") == 0 ||
                  (colon != std::string::npos && AllDigits(r.err.substr(rest, colon - rest))))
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
    // Checks that the line is there at all, since SummaryNumber gives -1 without it; any count of
    // re-initialisations passes.
    EXPECT_GE(SummaryNumber(r.out, "re-initialisations"), 0);
    EXPECT_NE(r.out.find("samples/s)"), std::string::npos);

    // One CSV row per published pose.
    const long long poses = SummaryNumber(r.out, "poses");
    std::istringstream csv(ReadFile(out));
    std::string line;
    // Reads the header away first, so that the loop below counts only poses.
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "timestamp_ns,qx,qy,qz,qw,vx,vy,vz,px,py,pz,heading_error_rad,tilt_error_rad");
    long long rows = 0;
    while (std::getline(csv, line)) {
      ++rows;
      // 12 commas separate the 13 columns named in the header.
      EXPECT_EQ(std::count(line.begin(), line.end(), ','), 12) << line;
    }
    // Without a "poses" line in the summary the expected value would be -1, which no row count can
    // equal.
    EXPECT_EQ(rows, poses);

    // Truth rows: 100 Hz for 8 s, moving during the 4 s turn.
    long long truth_rows = 0, moving = 0, matched = 0, missing = 0, nan = 0;
    // Stops the test unless all five numbers were read, because the checks below would otherwise
    // compare the zeros they started with.
    ASSERT_EQ(std::sscanf(SummaryValue(r.out, "truth rows").c_str(),
                          "%lld (moving %lld: matched %lld, missing before the first pose %lld, "
                          "NaN %lld)",
                          &truth_rows, &moving, &matched, &missing, &nan),
              5)
        << r.out;
    EXPECT_EQ(truth_rows, 800);
    EXPECT_EQ(moving, 400);
    // Each moving truth row must fall into exactly one of the three groups, so together they make
    // up the 400 moving rows and none is lost or counted twice.
    EXPECT_EQ(matched + missing + nan, 400);
    double rmse[3];
    // Only the presence of the three errors is checked here, not their size, as the loop also
    // covers the preset without measurement updates.
    EXPECT_TRUE(SummaryRmse(r.out, rmse)) << r.out;
  }
}

TEST_F(ReplayToolTest, UncalibratedSamplesPassTheBiasInputFirst) {
  const std::string log = Path("uncal.log"), truth = Path("uncal_truth.csv");
  Simulate("still:3", true, log, truth);
  SensorRecording recording;
  std::string error;
  ASSERT_TRUE(ReadSensorLog(log, &recording, &error)) << error;
  long long uncalibrated = 0;
  // Adds 1 for each sample whose calibrated flag is false. Counting from the log itself shows that
  // the simulator really wrote uncalibrated samples before the tool is judged on them.
  for (const RecordedSample& s : recording.samples) uncalibrated += !s.sample.calibrated;
  ASSERT_EQ(uncalibrated, 300 + 150);  // gyroscope at 100 Hz, magnetometer at 50 Hz
  const RunResult r = Run({"--log", log});
  ASSERT_EQ(r.code, 0) << r.err;
  // The count equals the 300 gyroscope and 150 magnetometer samples, so each uncalibrated sample
  // has to be passed on as a bias input exactly once.
  EXPECT_NE(r.out.find("; 450 bias inputs)"), std::string::npos) << r.out;
}

// The yaw (radians) of the last row of a pose CSV.
double FinalYaw(const std::string& csv) {
  std::istringstream in(csv);
  std::string line, last;
  // Keeps the last line that is not empty. With no text at all the quaternion below stays zero and
  // the yaw comes out as 0, so callers check the exit status as well.
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  double q[5] = {0, 0, 0, 0, 0};  // timestamp, x, y, z, w
  std::istringstream row(last);
  std::string item;
  // Stops after five items, so the velocity, position and error columns are never looked at.
  for (int i = 0; i < 5 && std::getline(row, item, ','); ++i) q[i] = std::atof(item.c_str());
  // The angle about the z axis, with w in q[4] because the CSV puts it last. For x = y = 0 and z =
  // w = 0.7071 the arguments are 1 and 0, which gives a quarter turn, 1.5708.
  return std::atan2(2.0 * (q[4] * q[3] + q[1] * q[2]), 1.0 - 2.0 * (q[2] * q[2] + q[3] * q[3]));
}

// The declination turns the nine-axis heading by its own amount, whichever
// way it is given; a flag overrides a file.
TEST_F(ReplayToolTest, MetadataFromFlagsAndFilesReachesTheEstimator) {
  const std::string log = Path("meta.log"), truth = Path("meta_truth.csv");
  Simulate("still:3", false, log, truth);
  // Runs the tool on the same log with the same preset and norm, so two results differ only
  // through the arguments passed in. Each call overwrites yaw.csv and reads it before it returns.
  const auto yaw = [&](std::vector<std::string> args) {
    args.insert(args.end(), {log, "--preset", "nine-axis", "--field-norm", "45", "--out",
                             Path("yaw.csv")});
    const RunResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return FinalYaw(ReadFile(Path("yaw.csv")));
  };
  motion::proto::InertialTraceMetadata metadata = {};
  metadata.has_magnetic_field = true;
  metadata.magnetic_field.has_declination_rad = true;
  metadata.magnetic_field.declination_rad = 0.5;
  metadata.magnetic_field.has_inclination_rad = true;
  metadata.magnetic_field.inclination_rad = 1.0;
  std::string bytes;
  ASSERT_TRUE(motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialTraceMetadata_fields,
                                           &metadata, &bytes));
  WriteFile(Path("meta.bin"), bytes);
  WriteFile(Path("meta.txtpb"),
            "# the field of the simulated place, turned by 0.5 rad\n"
            "magnetic_field { inclination_rad: 1.0 declination_rad: 0.5 }\n");
  // Has no declination, so this run has to end at the heading of declination 0 and not at the one
  // of the built-in value.
  WriteFile(Path("meta.json"),
            "{\n  \"trial\": \"x\",\n  \"mag_norm_mean_ut\": 45.0,\n"
            "  \"mag_inclination_rad_mean\": 1.0\n}\n");

  const double base = yaw({"--inclination", "1", "--declination", "0"});
  const double turned = yaw({"--inclination", "1", "--declination", "0.5"});
  // The remainder brings the difference into the range from -pi to pi, so a heading that crosses
  // the wrap still compares well: 3.0 against -2.78 differs by -5.78, which becomes 0.50. Taking
  // the absolute value leaves the direction of the turn open.
  EXPECT_NEAR(std::fabs(std::remainder(turned - base, 2 * M_PI)), 0.5, 0.05);
  EXPECT_NEAR(yaw({"--metadata", Path("meta.bin")}), turned, 0.01);
  EXPECT_NEAR(yaw({"--metadata", Path("meta.txtpb")}), turned, 0.01);
  // The flag replaces only the declination of 0.5 from the file; the inclination of 1.0 still
  // comes from there, so the result must equal the base run.
  EXPECT_NEAR(yaw({"--metadata", Path("meta.bin"), "--declination", "0"}), base, 0.01);
  EXPECT_NEAR(yaw({"--meta-json", Path("meta.json")}), base, 0.01);
}

// Runs that give no answer or a doubtful one fail with their reason, and
// the summary says what was refused.
TEST_F(ReplayToolTest, OutOfOrderRecordingsFail) {
  const std::string log = Path("order.log");
  Simulate("still:2,rotate-z:2", false, log, Path("order_truth.csv"));
  std::vector<std::string> lines;
  {
    std::istringstream in(ReadFile(log));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const auto write = [&](const std::string& name, const std::vector<std::string>& order) {
    std::string text;
    for (const std::string& l : order) text += l + "\n";
    WriteFile(Path(name), text);
  };
  std::vector<std::string> reversed(lines.rbegin(), lines.rend());
  std::vector<std::string> shuffled = lines;
  // The same seed may shuffle differently in another standard library, so the expectations rest on
  // the disorder alone and not on a particular count.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  std::vector<std::string> one_swap = lines;  // one sample late
  // The copy goes in before the original is erased, and as 231 lies behind 200 the original keeps
  // its index. After the erase the sample stands at index 230, 30 places later than before, and
  // the number of lines is unchanged.
  one_swap.insert(one_swap.begin() + 231, one_swap[200]);
  one_swap.erase(one_swap.begin() + 200);
  write("reversed.log", reversed);
  write("shuffled.log", shuffled);
  write("one_swap.log", one_swap);
  // These files are well formed, so the failures give status 1 and not the 2 of unreadable input.
  // The same swapped file passes with the default limit and fails with a limit of 0, which shows
  // that the flag decides.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;  // expected on standard error; empty: exit 0
  } cases[] = {
      {"reversed", {Path("reversed.log")}, 1, "no pose was published ("},
      {"shuffled", {Path("shuffled.log")}, 1, "samples (%) out of order, more than"},
      {"a few out of order", {Path("one_swap.log")}, 0, ""},
      {"a few, none allowed", {Path("one_swap.log"), "--max-out-of-order", "0"}, 1,
       "out of order, more than --max-out-of-order 0%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The summary must report the disorder in every case, including runs that fail and the one
    // that is accepted.
    EXPECT_GT(SummaryNumber(r.out, "out of order"), 0) << r.out;
    if (c.message.empty()) continue;
    std::string pattern = c.message;
    // A percent sign in the expected message leads here, where the line is parsed because its
    // counts and its percentage depend on the recording. Other messages are compared as text.
    if (c.message.find('%') != std::string::npos) {
      // "keelmark-replay: N of M samples (P%) out of order, more than ..."
      const size_t hit = r.err.find("%) out of order, more than");
      ASSERT_NE(hit, std::string::npos) << r.err;
      // Finds the start of the line that holds the hit, so that sscanf does not start on an
      // earlier line. Without a newline before the hit, the line starts at the beginning of the
      // text.
      const size_t line = r.err.rfind('\n', hit);
      unsigned long late = 0, all = 0;
      double percent = 0.0;
      EXPECT_EQ(std::sscanf(r.err.c_str() + (line == std::string::npos ? 0 : line + 1),
                            "keelmark-replay: %lu of %lu samples (%lf%%)", &late, &all, &percent),
                3)
          << r.err;
    } else {
      EXPECT_NE(r.err.find("keelmark-replay: " + c.message), std::string::npos) << r.err;
    }
  }
}

// Input that is not quite clean is accepted where it is safe, and said so.
TEST_F(ReplayToolTest, CutOffAndBadLinesAreCountedOrSkipped) {
  const std::string log = Path("good.log");
  Simulate("still:2", false, log, Path("good_truth.csv"));
  const std::string text = ReadFile(log);
  // Every line of the log ends with a newline, so this is the number of samples and also the
  // number of the last line, as the warning quotes it.
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // Removes the last newline and the 8 bytes before it, so the last sample is incomplete and one
  // sample fewer is expected.
  WriteFile(Path("cut.log"), text.substr(0, text.size() - 9));
  // The position just behind a newline, so the bad line stands between two whole lines and spoils
  // neither.
  const size_t middle = text.find('\n', text.size() / 2) + 1;
  WriteFile(Path("bad.log"), text.substr(0, middle) + "1,s,4,Gyro\n" + text.substr(middle));

  RunResult r = Run({Path("cut.log")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(SummaryNumber(r.out, "samples read"), static_cast<long long>(lines - 1));
  EXPECT_NE(r.err.find("warning: " + Path("cut.log") + ":" + std::to_string(lines) +
                       ": last line cut off, ignored"),
            std::string::npos)
      << r.err;

  r = Run({Path("bad.log")});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(Path("bad.log") + ":"), std::string::npos) << r.err;
  r = Run({Path("bad.log"), "--skip-bad-lines"});
  EXPECT_EQ(r.code, 0) << r.err;
  // All original samples must still be read: only the inserted line may be dropped, and it is
  // counted separately below.
  EXPECT_EQ(SummaryNumber(r.out, "samples read"), static_cast<long long>(lines));
  EXPECT_EQ(SummaryNumber(r.out, "bad lines skipped"), 1);
}

TEST_F(ReplayToolTest, StreamsFromStandardInputToStandardOutput) {
  const std::string log = Path("stream.log");
  const size_t samples = Simulate("still:2", false, log, Path("stream_truth.csv"));
  // Needs a shell for the redirections, so it does not go through Run. With the poses on standard
  // output the summary has to move to standard error, or the two would mix in the CSV.
  const std::string command = std::string(KEELMARK_REPLAY_BINARY) + " - --out - --quiet < " + log +
                              " > " + Path("poses.csv") + " 2> " + Path("summary.txt");
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(Path("summary.txt"));
  const std::string summary = ReadFile(Path("summary.txt"));
  EXPECT_EQ(SummaryNumber(summary, "samples read"), static_cast<long long>(samples));
  const std::string csv = ReadFile(Path("poses.csv"));
  // rfind from position 0 can match only at the very start, so nothing may be printed ahead of the
  // CSV header.
  EXPECT_EQ(csv.rfind("timestamp_ns,qx,qy,qz,qw,", 0), 0u);
  EXPECT_EQ(static_cast<long long>(std::count(csv.begin(), csv.end(), '\n')) - 1,
            SummaryNumber(summary, "poses"));
  // --quiet leaves the library's lines out; only the tool's note remains.
  EXPECT_EQ(summary.find("keelmark:"), std::string::npos) << summary;
}

TEST_F(ReplayToolTest, HelpVersionAndTheBuiltInFieldAreSpelledOut) {
  RunResult r = Run({"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("usage: keelmark-replay", 0), 0u);
  r = Run({"--version"});
  EXPECT_EQ(r.code, 0);
  // "keelmark-replay MAJOR.MINOR.PATCH\n"
  ASSERT_EQ(r.out.rfind("keelmark-replay ", 0), 0u) << r.out;
  // The check before this one has shown that the output is not empty, which back() requires.
  ASSERT_EQ(r.out.back(), '\n') << r.out;
  // The name and its space take 16 characters and the newline one more. For "keelmark-replay
  // 1.2.3\n", 22 characters long, this leaves the 5 characters "1.2.3".
  std::istringstream version(r.out.substr(16, r.out.size() - 17));
  std::string part;
  int parts = 0;
  while (std::getline(version, part, '.')) {
    EXPECT_TRUE(AllDigits(part)) << r.out;
    ++parts;
  }
  EXPECT_EQ(parts, 3) << r.out;

  const std::string log = Path("field.log");
  Simulate("still:1", false, log, Path("field_truth.csv"));
  // Only the norm is given, so the other two values come from the built-in field. The summary must
  // mark just those two as built-in, and the note must name them.
  r = Run({log, "--field-norm", "45"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("magnetic field:     norm 45.0000 uT, inclination 1.0130 rad (58.04 deg) "
                       "built-in, declination 0.2039 rad (11.68 deg) built-in"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("note: built-in field values in force for inclination, declination"),
            std::string::npos)
      << r.err;
}

// Without --preset the tools run the tuned preset; the summary says what a
// configuration estimates, and a run without measurement updates says so.
TEST_F(ReplayToolTest, TheSummarySaysWhatTheConfigurationEstimates) {
  const std::string log = Path("estimates.log");
  Simulate("still:1,rotate-z:1", false, log, Path("estimates_truth.csv"));
  const struct {
    std::vector<std::string> args;
    std::string configuration;
    std::string estimates;
    bool note;  // the note on standard error that no update corrects the attitude
  } cases[] = {
      {{}, "preset nine-axis (the tools' default)",
       "attitude with accelerometer and magnetometer updates; velocity and position not "
       "estimated (0)",
       false},
      {{"--preset", "nine-axis-insitu"}, "preset nine-axis-insitu",
       "attitude with accelerometer and magnetometer updates", false},
      {{"--preset", "default"}, "preset default",
       "attitude from the gyroscope alone, no measurement updates (tilt and heading drift; "
       "--preset nine-axis has them); velocity and position integrated from the accelerometer "
       "(they drift)",
       true},
      {{"--config", Path("nothing.txtpb")}, Path("nothing.txtpb"),
       "attitude from the gyroscope alone, no measurement updates", true},
      {{"--config", Path("updates.txtpb")}, Path("updates.txtpb"),
       "attitude with magnetometer updates (no accelerometer update); velocity and position "
       "integrated from the accelerometer, corrected only by pushed velocity samples",
       false},
  };
  // The expected text shows the effect of this value: magnetometer updates without accelerometer
  // updates.
  WriteFile(Path("updates.txtpb"), "inertial_navigation_filter_configuration { update_mode: 2 }\n");
  // A text file that sets nothing is meant: the built-in configuration.
  WriteFile(Path("nothing.txtpb"), "# nothing set\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    std::vector<std::string> args = {log, "--field-norm", "45", "--inclination", "1",
                                     "--declination", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // The newline ends the match, so "preset nine-axis" cannot pass when the summary says "preset
    // nine-axis-insitu". The line on the estimates is matched only by its beginning.
    EXPECT_NE(r.out.find("configuration:      " + c.configuration + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("estimates:          " + c.estimates), std::string::npos) << r.out;
    // Compares in both directions: the note must be there for the gyroscope-only configurations
    // and must be absent for the others.
    EXPECT_EQ(r.err.find("note: the configuration has no measurement updates") != std::string::npos,
              c.note)
        << r.err;
  }
}

// The simulator writes the field of its world into a meta.json beside the
// log, and the replay takes it from there when no field is given.
TEST_F(ReplayToolTest, TheFieldOfASimulationTravelsInItsMetaJson) {
  const std::string log = Path("sim.log"), truth = Path("sim_truth.csv");
  RunResult r = RunTool(KEELMARK_SIMULATE_BINARY,
                        {"--out", log, "--truth", truth, "--script",
                         "still:3,rotate-z:4,figure-eight:8,still:2", "--field-norm", "52",
                         "--inclination", "0.8", "--seed", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(", the field in " + Path("meta.json")), std::string::npos) << r.out;
  const std::string meta = ReadFile(Path("meta.json"));
  // The name of the recording ties the meta.json to one log, which is what lets the replay leave
  // it alone for copy.log below.
  EXPECT_NE(meta.find("\"recording\": \"sim.log\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"mag_norm_mean_ut\": 52"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"mag_inclination_rad_mean\": 0.8"), std::string::npos) << meta;
  WriteFile(Path("copy.log"), ReadFile(log));  // not the recording the meta.json names

  const std::string field_from_meta = "norm 52.0000 uT, inclination 0.8000 rad (45.84 deg), "
                                      "declination 0.0000 rad (0.00 deg); from " +
                                      Path("meta.json");
  // A single field flag is enough to leave the whole meta.json aside, and a log under another name
  // gets the built-in field although the file lies in the same folder.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string field;  // on the summary's field line
    bool picked;        // the note that the meta.json was taken
  } cases[] = {
      {"beside the log", {log}, field_from_meta, true},
      {"a field flag", {log, "--field-norm", "45"}, "norm 45.0000 uT", false},
      {"another recording", {Path("copy.log")}, "norm 46.4830 uT built-in", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--truth", truth});
    r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("magnetic field:     " + c.field), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("note: field taken from " + Path("meta.json") + " beside the recording") !=
                  std::string::npos,
              c.picked)
        << r.err;
  }
  // With the field of the simulated world the heading is right.
  r = Run({log, "--truth", truth});
  double rmse[3];
  ASSERT_TRUE(SummaryRmse(r.out, rmse)) << r.out;
  // Index 1 is the heading, in degrees. The built-in declination of 11.68 degrees would alone turn
  // the heading by more than the 5 allowed, so this passes only with the field of the simulated
  // world.
  EXPECT_LT(rmse[1], 5.0) << r.out;

  r = RunTool(KEELMARK_SIMULATE_BINARY,
              {"--out", Path("quiet.log"), "--script", "still:1", "--no-meta-json",
               "--field-norm", "30"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The meta.json of the first simulation is still in the folder. A norm of 30 in it would mean
  // that the second run had written the file in spite of the flag.
  EXPECT_EQ(ReadFile(Path("meta.json")).find("\"mag_norm_mean_ut\": 30"), std::string::npos);
}

// A truth file that plainly belongs to another recording, or is read in the
// other quaternion order, is said to be so; the right one is not.
TEST_F(ReplayToolTest, TruthThatDoesNotBelongToTheRecordingIsFlagged) {
  const std::string log = Path("turns.log"), truth = Path("turns_truth.csv");
  Simulate("still:2,rotate-z:3,figure-eight:6,rotate-x:3,still:2", false, log, truth);
  // Both scripts last 16 s, so the wrong truth covers the same time span and only the motion
  // itself can give it away.
  Simulate("still:2,rotate-y:3,tumble:6,still:5", false, Path("other.log"), Path("other.csv"));
  const std::string text = ReadFile(truth);
  // Replaces just the header line and leaves the rows as they are, so the same numbers are read in
  // the wrong quaternion order. The text is taken from the old newline on, which also ends the new
  // header.
  WriteFile(Path("swapped.csv"), std::string(kTruthHeaderScalarLast) + text.substr(text.find('\n')));
  const struct {
    const char* name;
    std::string truth;
    bool flagged;
  } cases[] = {
      {"its own truth", truth, false},
      {"the other quaternion order", Path("swapped.csv"), true},
      {"another recording's truth", Path("other.csv"), true},
  };
  // The preset without measurement updates drifts, and even then its own truth must not be
  // flagged.
  for (const char* preset : {"nine-axis", "default"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(preset) + ": " + c.name);
      const RunResult r = Run({log, "--truth", c.truth, "--preset", preset, "--field-norm", "45",
                               "--inclination", "1", "--declination", "0"});
      // A truth that does not match is only a warning, so the status stays 0 in every case.
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.find("truth check:        does not match the poses") != std::string::npos,
                c.flagged)
          << r.out;
      EXPECT_EQ(r.err.find("warning: the truth does not look like this recording's") !=
                    std::string::npos,
                c.flagged)
          << r.err;
    }
  }
}

// A mistyped flag is named first, with the usage line, not after the whole
// option list.
TEST_F(ReplayToolTest, ABadFlagIsNamedBeforeAShortUsage) {
  for (const std::string& binary :
       {std::string(KEELMARK_REPLAY_BINARY), std::string(KEELMARK_SIMULATE_BINARY)}) {
    SCOPED_TRACE(binary);
    const RunResult r = RunTool(binary, {"--out", Path("x.log"), "--sped", "2"});
    EXPECT_EQ(r.code, 2);
    // The messages use the file name without its folder. Without a slash rfind gives npos, and
    // adding 1 wraps it to 0, which keeps the whole string.
    const std::string tool = binary.substr(binary.rfind('/') + 1);
    EXPECT_EQ(r.err.rfind(tool + ": unknown flag --sped\nusage: " + tool, 0), 0u) << r.err;
    // Three lines in all, the error included, so the full option list cannot have been printed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  }
}

TEST_F(ReplayToolTest, PlotsToPng) {
  // The plots need gnuplot. The shell's lookup fails without it, and the test is then skipped
  // instead of failed.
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
    // Compares the 8 bytes that open every PNG file. A plot that was not written reads as an empty
    // string and fails here too.
    EXPECT_EQ(ReadFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

}  // namespace
}  // namespace keelmark_tools
