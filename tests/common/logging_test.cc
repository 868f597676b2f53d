/*
 * Captures what the logging macros write, checking which levels appear, how a line is put together
 * and how a failed check ends the process.
 */
#include "motion/common/logging.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace motion {
namespace common {
namespace {

using keelmark_test::LogCapture;

TEST(LoggingTest, WritesWarningsAndErrorsOnlyWithTagAndPriority) {
  LogCapture capture;
  KM_LOG(INFO) << "info text";
  KM_VLOG(1) << "verbose text";
  KM_LOG(WARNING) << "warn " << 42 << " " << 1.5f;
  KM_LOG(ERROR) << "error " << -7;
  // Logging at this level only writes the line: the test runs on and reads it back below.
  KM_LOG(FATAL) << "fatal line";
  const auto lines = capture.Lines();
  // The info and verbose lines must be absent. A wrong count stops the test before the indexing
  // below.
  ASSERT_EQ(lines.size(), 3u) << capture.Text();
  EXPECT_EQ(lines[0].priority, 'W');
  EXPECT_EQ(lines[0].tag, "keelmark");
  EXPECT_EQ(lines[0].message, "warn 42 1.5");
  EXPECT_EQ(lines[1].priority, 'E');
  EXPECT_EQ(lines[1].message, "error -7");
  EXPECT_EQ(lines[2].priority, 'F');
  EXPECT_EQ(lines[2].message, "fatal line");
}

TEST(LoggingDeathTest, FailedCheckAbortsWithConditionAndExtraText) {
  // Makes the condition false; the output must quote it as written, followed by the streamed
  // words.
  int* missing = nullptr;
  EXPECT_DEATH({ KM_CHECK(missing != nullptr) << "extra words"; },
               "logging_test.cc:[0-9]+ Check failed: missing != nullptr extra words");
}

TEST(LoggingTest, PassingCheckDoesNothing) {
  LogCapture capture;
  int value = 3;
  KM_CHECK(value == 3) << "never shown";
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace common
}  // namespace motion
