// keelmark-device against keelmark-replay on one simulated recording.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tools/temp_dir.h"
#include "tools/common/motion_simulator.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

// A file that cannot be opened gives an empty string, not an error. Callers therefore need a size
// check before they compare two results.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the raw status of std::system(), in which a POSIX system keeps the exit code in the
// second byte. Success is 0, and exit code 1 appears as 1 << 8, the form the last check uses.
int RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(DeviceToolTest, GivesThePosesOfTheReplayInBothModes) {
  keelmark_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  SimulationOptions options;
  options.script = DefaultTour(15.0);
  SimulatedRecording recording;
  std::string error;
  ASSERT_TRUE(Simulate(options, &recording, &error)) << error;
  const std::string log = dir.File("sensors.log");
  ASSERT_TRUE(WriteSensorLog(log, recording.samples, &error)) << error;

  // Both tools get this same string, so the log and the filter options cannot differ between them.
  const std::string common = " " + log + " --preset nine-axis --field-norm 45 --inclination 1.0";
  ASSERT_EQ(RunQuietly(std::string(KEELMARK_REPLAY_BINARY) + common + " --out " + dir.File("replay.csv")),
            0);
  const std::string replay = ReadFile(dir.File("replay.csv"));
  // Without this, two missing or empty outputs would compare as equal.
  ASSERT_GT(replay.size(), 1000u);
  for (const char* mode : {"looper", "thread"}) {
    SCOPED_TRACE(mode);
    const std::string out = dir.File(std::string(mode) + ".csv");
    ASSERT_EQ(RunQuietly(std::string(KEELMARK_DEVICE_BINARY) + common + " --device 1,2,4 --mode " +
                  mode + " --out " + out),
              0);
    // The whole text must match, down to the last printed digit.
    EXPECT_EQ(ReadFile(out), replay);
  }
  // A phone without any gyroscope: the session does not start.
  EXPECT_EQ(RunQuietly(std::string(KEELMARK_DEVICE_BINARY) + common + " --device 1,2,14"), 1 << 8);
}

}  // namespace
}  // namespace keelmark_tools
