/*
 * Checks which log lines are written, with what tag, priority and text, and where they end up.
 * Lines are read back either through a LogCapture, which sees the default output, or through a
 * sink installed with SetLogOutput. That setting outlives the test's own scope, so a test that
 * changes it puts a default LogOutput back before it ends; otherwise later lines would go to a
 * sink whose captured locals are gone.
 */
#include "motion/common/logging.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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
  // A FATAL line is only written, with priority F, and the test runs on past it; it is a failed
  // KM_CHECK that aborts.
  KM_LOG(FATAL) << "fatal line";
  const auto lines = capture.Lines();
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

// One place logging many times: its first lines as they are, then a
// summary at 10, 100, ... times the limit; another place counts apart.
TEST(LoggingTest, RepeatedLinesOfOnePlaceAreSummarised) {
  std::vector<std::pair<int, std::string>> lines;
  LogOutput output;
  output.sink = [&](int severity, const std::string& text) { lines.emplace_back(severity, text); };
  output.repeat_limit = 3;
  SetLogOutput(output);
  // The summaries name the line of the logging statement, so the first KM_LOG in the loop must
  // stay exactly two lines below this one.
  const int kSiteLine = __LINE__ + 2;
  for (int i = 1; i <= 3000; ++i) {
    KM_LOG(ERROR) << "Unsupported sensor type: " << i;
    if (i % 1000 == 0) KM_LOG(WARNING) << "other place " << i;
  }
  SetLogOutput(LogOutput());
  // With a limit of 3 the summaries fall at 30, 300 and 3000 lines, and each counts the lines
  // since the last one written: 30 - 3 = 27, 300 - 30 = 270, 3000 - 300 = 2700. The other place
  // logs three lines in all and so stays within its own limit.
  const std::vector<std::pair<int, std::string>> expected = {
      {ERROR, "Unsupported sensor type: 1"},
      {ERROR, "Unsupported sensor type: 2"},
      {ERROR, "Unsupported sensor type: 3"},
      {ERROR, "message repeated 27 more times (logging_test.cc:" + std::to_string(kSiteLine) +
                  "), latest: Unsupported sensor type: 30"},
      {ERROR, "message repeated 270 more times (logging_test.cc:" + std::to_string(kSiteLine) +
                  "), latest: Unsupported sensor type: 300"},
      {WARNING, "other place 1000"},
      {WARNING, "other place 2000"},
      {ERROR, "message repeated 2700 more times (logging_test.cc:" + std::to_string(kSiteLine) +
                  "), latest: Unsupported sensor type: 3000"},
      {WARNING, "other place 3000"},
  };
  EXPECT_EQ(lines, expected);
}

TEST(LoggingTest, SinkTakesTheLinesAndSilenceDropsThem) {
  std::vector<std::string> taken;
  LogOutput output;
  output.sink = [&](int, const std::string& text) { taken.push_back(text); };
  SetLogOutput(output);
  {
    LogCapture capture;
    KM_LOG(WARNING) << "to the sink";
    KM_LOG(INFO) << "never written";
    EXPECT_TRUE(capture.Lines().empty()) << capture.Text();
  }
  EXPECT_EQ(taken, std::vector<std::string>{"to the sink"});
  LogOutput silent;
  silent.silent = true;
  SetLogOutput(silent);
  {
    LogCapture capture;
    KM_LOG(ERROR) << "dropped";
    EXPECT_TRUE(capture.Lines().empty()) << capture.Text();
  }
  SetLogOutput(LogOutput());
  LogCapture capture;
  KM_LOG(ERROR) << "back in the log";
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].message, "back in the log");
}

}  // namespace
}  // namespace common
}  // namespace motion
