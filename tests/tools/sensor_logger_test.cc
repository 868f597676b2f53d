/*
 * Exercises SensorLogger, which collects samples through Log and writes them out as text lines
 * through WriteToFile. A successful write empties the list, a failed one keeps it, and a write
 * with nothing recorded fails without creating a file. The tests read the files back from a
 * temporary directory and compare the captured log messages. The last test runs Log and
 * WriteToFile on two threads at once.
 */
#include "motion/debug/sensor_logger.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/tools/temp_dir.h"

namespace motion {
namespace debug {
namespace {

// Compared as a whole, so the spelling has to match the logger's message exactly, including
// "emptysensor".
constexpr char kEmptyMessage[] =
    "sensor_logger failed to write to file due to emptysensor input buffer.";

// Bias and accuracy stay at their defaults, which appear as zeros in the expected lines unless a
// test sets them.
common::ThreeAxisSample Sample(common::SensorType type, bool calibrated, int64_t t,
                               float x = 0.f, float y = 0.f, float z = 0.f) {
  common::ThreeAxisSample s;
  s.sensor_type = type;
  s.calibrated = calibrated;
  s.values[0] = x;
  s.values[1] = y;
  s.values[2] = z;
  s.timestamp_ns = t;
  return s;
}

// A file that cannot be opened gives an empty string, so tests that need to know whether a file
// exists call stat instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SensorLoggerTest : public ::testing::Test {
 protected:
  // With an empty directory name, paths such as dir_ + "/log.txt" would point at the file system
  // root. A fatal failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  // Must stay declared before dir_, which is initialised from it. Members are destroyed in reverse
  // order, so the directory is removed after the logger is gone.
  const keelmark_test::TempDir temp_;
  const std::string dir_ = temp_.path();
  SensorLogger logger_;
};

// Lines follow the order of the Log calls, not the timestamps: the sample at -5 is written after
// the one at 3000. Floats keep six significant digits, so 1.234567e-7 becomes 1.23457e-07.
TEST_F(SensorLoggerTest, WritesOneLinePerSampleInRecordingOrder) {
  common::ThreeAxisSample gyro = Sample(common::kSensorTypeGyroscope, true, 1000, 0.5f);
  common::ThreeAxisSample uncal_gyro =
      Sample(common::kSensorTypeGyroscope, false, 2000, 0.125f, -1.5f, 3.0f);
  uncal_gyro.bias[0] = 0.01f;
  uncal_gyro.bias[2] = -0.002f;
  uncal_gyro.accuracy = -2;
  common::ThreeAxisSample accel = Sample(common::kSensorTypeAccelerometer, true, 3000, 0.1f,
                                         0.2f, 9.80665f);
  accel.accuracy = 3;
  common::ThreeAxisSample uncal_mag =
      Sample(common::kSensorTypeMagnetometer, false, -5, 10.f, 20.f, 30.f);
  uncal_mag.bias[0] = 1.f;
  uncal_mag.bias[1] = 2.f;
  uncal_mag.bias[2] = 3.f;
  uncal_mag.accuracy = -128;
  // A type without an Android counterpart is still written, as type -1 with the name "Unknown
  // Sensor", and the write succeeds with one log message.
  common::ThreeAxisSample velocity = Sample(common::kSensorTypeVelocity, true,
                                            9223372036854775807LL, 1.234567e-7f, 123456789.f);
  for (const auto& s : {gyro, uncal_gyro, accel, uncal_mag, velocity}) logger_.Log(s);

  keelmark_test::LogCapture capture;
  const std::string path = dir_ + "/log.txt";
  ASSERT_TRUE(logger_.WriteToFile(path));
  EXPECT_EQ(ReadFile(path),
            "1000,s,4,Gyroscope,1000,0.5,0,0,0,0,0,0,\n"
            "2000,s,16,Gyroscope Uncalibrated,2000,0.125,-1.5,3,0.01,0,-0.002,-2,\n"
            "3000,s,1,Accelerometer,3000,0.1,0.2,9.80665,0,0,0,3,\n"
            "-5,s,14,Magnetometer Uncalibrated,-5,10,20,30,1,2,3,-128,\n"
            "9223372036854775807,s,-1,Unknown Sensor,9223372036854775807,1.23457e-07,"
            "1.23457e+08,0,0,0,0,0,\n");
  // Only the velocity sample has no Android type.
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Sensor type conversion not supported for Keelmark sensor type: 7 , calibrated: 1");
}

TEST_F(SensorLoggerTest, SecondWriteFindsTheListEmpty) {
  keelmark_test::LogCapture capture;
  EXPECT_FALSE(logger_.WriteToFile(dir_ + "/never.txt"));
  logger_.Log(Sample(common::kSensorTypeAccelerometer, true, 1));
  EXPECT_TRUE(logger_.WriteToFile(dir_ + "/first.txt"));
  EXPECT_FALSE(logger_.WriteToFile(dir_ + "/second.txt"));
  // Exactly two messages, one for each refused write; the successful write between them logs
  // nothing.
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{kEmptyMessage, kEmptyMessage}));
  struct stat st;
  EXPECT_NE(stat((dir_ + "/never.txt").c_str(), &st), 0);
  EXPECT_NE(stat((dir_ + "/second.txt").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(dir_ + "/first.txt"), "1,s,1,Accelerometer,1,0,0,0,0,0,0,0,\n");
}

TEST_F(SensorLoggerTest, CreatesParentDirectoriesOfRelativeAndAbsolutePaths) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  logger_.Log(Sample(common::kSensorTypeGyroscope, true, 7));
  const bool relative_ok = logger_.WriteToFile("first/second/log.txt");
  // The working directory belongs to the whole process. It is restored before the result is
  // asserted, because a failed ASSERT returns at once and would leave later tests inside a
  // directory that is about to be deleted.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(relative_ok);
  EXPECT_EQ(ReadFile(dir_ + "/first/second/log.txt"), "7,s,4,Gyroscope,7,0,0,0,0,0,0,0,\n");

  // An existing directory on the way is fine, and so is a doubled slash.
  logger_.Log(Sample(common::kSensorTypeGyroscope, true, 8));
  ASSERT_TRUE(logger_.WriteToFile(dir_ + "/first//third/fourth/log.txt"));
  EXPECT_EQ(ReadFile(dir_ + "/first/third/fourth/log.txt"), "8,s,4,Gyroscope,8,0,0,0,0,0,0,0,\n");
  // umask can be read only by setting it, so it is set to 0 and put straight back.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/first/third").c_str(), &st), 0);
  // New directories are requested with mode 0775 and the process mask is then applied; a mask of
  // 022 gives 0755.
  EXPECT_EQ(st.st_mode & 0777, 0775u & ~mask);
}

TEST_F(SensorLoggerTest, FailedWritesKeepTheSamplesForTheNextAttempt) {
  logger_.Log(Sample(common::kSensorTypeMagnetometer, true, 1, 1.f));
  {
    keelmark_test::LogCapture capture;
    // A directory cannot be opened as a file.
    EXPECT_FALSE(logger_.WriteToFile(dir_));
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"FATAL ERROR. "}));
  }
  {
    keelmark_test::LogCapture capture;
    // Opening succeeds but the data does not fit on the device.
    EXPECT_FALSE(logger_.WriteToFile("/dev/full"));
    // Writes to /dev/full fail for lack of space, and buffered data may meet that error only when
    // flushed. The logger must check the stream after that point, or it would drop the sample as
    // written.
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].priority, 'E');
    EXPECT_TRUE(capture.Contains("failed to write 1 samples to file: /dev/full"));
  }
  // A later logging period appends to what is still recorded.
  logger_.Log(Sample(common::kSensorTypeMagnetometer, true, 2, 2.f));
  // Both failures above left sample 1 in place, and it appears once, ahead of sample 2.
  ASSERT_TRUE(logger_.WriteToFile(dir_ + "/log.txt"));
  EXPECT_EQ(ReadFile(dir_ + "/log.txt"),
            "1,s,2,Magnetometer,1,1,0,0,0,0,0,0,\n"
            "2,s,2,Magnetometer,2,2,0,0,0,0,0,0,\n");
}

TEST_F(SensorLoggerTest, SamplesLoggedDuringWritesAreWrittenExactlyOnce) {
  constexpr int kSamples = 20000;
  std::thread producer([this] {
    for (int i = 0; i < kSamples; ++i) logger_.Log(Sample(common::kSensorTypeGyroscope, true, i));
  });
  keelmark_test::LogCapture capture;  // empty-list messages are expected here
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) {
    const std::string path = dir_ + "/part" + std::to_string(i) + ".txt";
    // A false result just means that no file is added to the list; samples logged in the meantime
    // wait for a later write.
    if (logger_.WriteToFile(path)) files.push_back(path);
  }
  // Joining first guarantees that the last write sees whatever the earlier ones did not take.
  producer.join();
  const std::string last = dir_ + "/last.txt";
  if (logger_.WriteToFile(last)) files.push_back(last);

  // A multiset keeps duplicates that a set would hide.
  std::multiset<long long> seen;
  for (const std::string& path : files) {
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) seen.insert(std::stoll(line.substr(0, line.find(','))));
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSamples));
  long long expected = 0;
  // Iteration is in ascending order, so the timestamps must run 0, 1, 2 and so on. This catches a
  // lost sample offset by a duplicate, which the size check alone would miss.
  for (long long t : seen) EXPECT_EQ(t, expected++);
}

}  // namespace
}  // namespace debug
}  // namespace motion
