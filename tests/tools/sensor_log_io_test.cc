/*
 * Checks the text log of three-axis sensor samples at two levels: single lines through
 * WriteSensorLogLine and ParseSensorLogLine, then whole streams and files through ParseSensorLog,
 * WriteSensorLog and ReadSensorLog. Parsing turns text into a SensorRecording that holds the
 * samples in file order, the one-based line each came from, and a tally of lines whose sensor type
 * is not supported. A parse failure returns false with a message that starts with source name and
 * line number, so the tests mostly compare prefixes. The tests build their own input and share
 * nothing but the constant kThreeLines.
 */
#include "tools/common/sensor_log_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "motion/debug/sensor_log_line.h"
#include "tests/tools/temp_dir.h"

namespace keelmark_tools {
namespace {

using motion::common::ThreeAxisSample;
using motion::debug::ParseSensorLogLine;
using motion::debug::SensorLogLine;

// FilesRoundTripAndUnreadablePathsAreNamed compares a written file with this text byte for byte,
// so the numbers must be spelled just as the formatter spells them and the type numbers must
// survive reading and writing. The first two lines share a timestamp, which the parser has to
// accept.
constexpr char kThreeLines[] =
    "1000000000,s,4,Gyroscope,1000000000,0.0031957,0.0031957,0,0,0,0,3,\n"
    "1000000000,s,1,Accelerometer,1000000000,0.0870173,0.112934,9.85026,0,0,0,3,\n"
    "1003500000,s,14,Magnetometer Uncalibrated,1003500000,10,20,30,1,2,3,-2,\n";

TEST(SensorLogLineTest, ParsesWhatTheFormatterWrites) {
  ThreeAxisSample samples[4];
  samples[0].sensor_type = motion::common::kSensorTypeGyroscope;
  samples[0].calibrated = false;
  samples[0].values[0] = -0.125f;
  samples[0].bias[2] = 0.0025f;
  samples[0].accuracy = -2;
  // The minimum int64 is built by subtraction because 9223372036854775808 does not fit in a long
  // long before the minus sign is applied.
  samples[0].timestamp_ns = -9223372036854775807LL - 1;
  samples[1].sensor_type = motion::common::kSensorTypeAccelerometer;
  samples[1].values[2] = 9.80665f;
  samples[1].accuracy = 127;
  samples[1].timestamp_ns = 9223372036854775807LL;
  samples[2].sensor_type = motion::common::kSensorTypeMagnetometer;
  samples[2].values[0] = 1.5e-30f;
  samples[2].values[1] = -3.25e30f;
  samples[2].timestamp_ns = 0;
  samples[3].sensor_type = motion::common::kSensorTypeAccelerometer;
  samples[3].calibrated = false;
  samples[3].accuracy = -128;
  // The expected number depends on the sensor type and the calibrated flag together: an
  // uncalibrated gyroscope is 16 and an uncalibrated accelerometer 35. Samples 1 and 2 leave the
  // flag at its default, which must therefore mean calibrated.
  const int32_t android_types[4] = {16, 1, 2, 35};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    std::ostringstream text;
    text.precision(2);  // the formatter must not depend on the stream's settings
    motion::debug::WriteSensorLogLine(samples[k], text);
    std::string line = text.str();
    // The formatter ends the line with a newline, but the line parser is handed the text without
    // one, as a line reader would deliver it.
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    SensorLogLine parsed;
    std::string error;
    ASSERT_TRUE(ParseSensorLogLine(line, &parsed, &error)) << line << ": " << error;
    EXPECT_EQ(parsed.timestamp_ns, samples[k].timestamp_ns);
    EXPECT_EQ(parsed.android_type, android_types[k]);
    for (int i = 0; i < 3; ++i) {
      // The values chosen have at most six significant digits, so the decimal text loses nothing
      // that a float comparison would notice.
      EXPECT_FLOAT_EQ(parsed.values[i], samples[k].values[i]);
      EXPECT_FLOAT_EQ(parsed.bias[i], samples[k].bias[i]);
    }
    EXPECT_EQ(parsed.accuracy, samples[k].accuracy);
  }
}

// The last variant leaves item 4 empty and still parses, so the sensor name is not needed to
// identify the type; the number in item 3 decides.
TEST(SensorLogLineTest, AcceptsMissingFinalCommaAndCarriageReturn) {
  for (const char* line : {"5,s,2,Magnetometer,5,1,2,3,0,0,0,3,", "5,s,2,Magnetometer,5,1,2,3,0,0,0,3",
                           "5,s,2,Magnetometer,5,1,2,3,0,0,0,3,\r", "5,s,2,,5,1,2,3,0,0,0,3,"}) {
    SensorLogLine parsed;
    std::string error;
    EXPECT_TRUE(ParseSensorLogLine(line, &parsed, &error)) << line << ": " << error;
    EXPECT_EQ(parsed.android_type, 2);
    EXPECT_EQ(parsed.values[2], 3.f);
  }
}

TEST(SensorLogLineTest, RejectsMalformedLinesWithAReason) {
  // The cases pin the edges of each item. One final comma is forgiven, so "," counts as 1 item
  // while a line ending in ",," counts 13. 4294967300 is 2^32 + 4 and would turn into the valid
  // type 4 if cut to 32 bits. 1e39 is a fine double but exceeds the float range. 128 and -129 lie
  // one step outside the accuracies 127 and -128 that the round trip above accepts.
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"", "found 1"},
      {",", "found 1"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,0", "found 11"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,0,3,4,", "found 13"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,0,3,,", "found 13"},
      {"x,s,4,Gyroscope,1,0,0,0,0,0,0,3,", "item 1 is not an integer"},
      {"1.5,s,4,Gyroscope,1,0,0,0,0,0,0,3,", "item 1 is not an integer"},
      {"99999999999999999999,s,4,Gyroscope,1,0,0,0,0,0,0,3,", "item 1 is not an integer"},
      {"1,S,4,Gyroscope,1,0,0,0,0,0,0,3,", "item 2 is not the letter s"},
      {"1,s,4.0,Gyroscope,1,0,0,0,0,0,0,3,", "item 3 is not an integer"},
      {"1,s,4294967300,Gyroscope,1,0,0,0,0,0,0,3,", "item 3 is not an integer"},
      {"1,s,4,Gyroscope,2,0,0,0,0,0,0,3,", "items 1 and 5 hold different timestamps"},
      {"1,s,4,Gyroscope,,0,0,0,0,0,0,3,", "item 5 is not an integer"},
      {"1,s,4,Gyroscope,1,nan,0,0,0,0,0,3,", "item 6 is not a finite number"},
      {"1,s,4,Gyroscope,1,0,inf,0,0,0,0,3,", "item 7 is not a finite number"},
      {"1,s,4,Gyroscope,1,0,0,1e39,0,0,0,3,", "item 8 is not a finite number"},
      {"1,s,4,Gyroscope,1,0,0,0,abc,0,0,3,", "item 9 is not a finite number"},
      {"1,s,4,Gyroscope,1,0,0,0,0,1.5x,0,3,", "item 10 is not a finite number"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,,3,", "item 11 is not a finite number"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,0,128,", "item 12 is not an accuracy"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,0,-129,", "item 12 is not an accuracy"},
      {"1,s,4,Gyroscope,1,0,0,0,0,0,0,3.0,", "item 12 is not an accuracy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SensorLogLine parsed;
    std::string error;
    EXPECT_FALSE(ParseSensorLogLine(c.line, &parsed, &error));
    // The reason is searched for anywhere in the message, so the text around it may change without
    // breaking the table.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(SensorLogLineTest, EmbeddedNulIsNotANumber) {
  // The explicit length of 33 keeps the characters after the NUL. Without it the string would end
  // at "1,s,4,Gyroscope,1,0" and fail for having 6 items, which would not test the number parser.
  // A conversion that stops at the NUL would wrongly read item 6 as 0.
  const std::string line("1,s,4,Gyroscope,1,0\0,0,0,0,0,0,3,", 33);
  SensorLogLine parsed;
  std::string error;
  EXPECT_FALSE(ParseSensorLogLine(line, &parsed, &error));
  EXPECT_EQ(error, "item 6 is not a finite number");
}

TEST(SensorLogIoTest, ConvertsAndroidTypesAndSkipsUnsupportedOnes) {
  std::istringstream in(std::string(kThreeLines) +
                        "\n"
                        "2000,s,-1,Unknown Sensor,2000,1,2,3,0,0,0,0,\n"
                        "2001,s,35,Accelerometer Uncalibrated,2001,0,0,9.8,0.1,0,0,1,\r\n"
                        "2002,s,16,Gyroscope Uncalibrated,2002,0.5,0,0,0.25,0,0,-2,\n"
                        "2003,s,5,Light,2003,1,0,0,0,0,0,0,\n");
  SensorRecording recording;
  std::string error;
  ASSERT_TRUE(ParseSensorLog(in, "mixed.log", &recording, &error)) << error;
  ASSERT_EQ(recording.samples.size(), 5u);
  EXPECT_EQ(recording.unsupported_lines, 2u);
  EXPECT_EQ(recording.first_unsupported_line, 5u);

  // Type 35 comes back as a calibrated accelerometer, although the formatter writes 35 for an
  // uncalibrated one. The flag alone therefore does not restore the original number; android_type
  // keeps it.
  const struct {
    size_t line;
    int32_t android_type;
    motion::common::SensorType type;
    bool calibrated;
    int64_t t;
  } expected[] = {
      {1, 4, motion::common::kSensorTypeGyroscope, true, 1000000000},
      {2, 1, motion::common::kSensorTypeAccelerometer, true, 1000000000},
      {3, 14, motion::common::kSensorTypeMagnetometer, false, 1003500000},
      {6, 35, motion::common::kSensorTypeAccelerometer, true, 2001},
      {7, 16, motion::common::kSensorTypeGyroscope, false, 2002},
  };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const RecordedSample& r = recording.samples[i];
    EXPECT_EQ(r.line, expected[i].line);
    EXPECT_EQ(r.android_type, expected[i].android_type);
    EXPECT_EQ(r.sample.sensor_type, expected[i].type);
    EXPECT_EQ(r.sample.calibrated, expected[i].calibrated);
    EXPECT_EQ(r.sample.timestamp_ns, expected[i].t);
  }
  const ThreeAxisSample& mag = recording.samples[2].sample;
  EXPECT_EQ(mag.values[1], 20.f);
  EXPECT_EQ(mag.bias[2], 3.f);
  EXPECT_EQ(mag.accuracy, -2);
}

TEST(SensorLogIoTest, ErrorsNameTheSourceAndLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(kThreeLines) + "1,s,4,Gyroscope,1,0,0,0,0,0,0\n",
       "bad.log:4: expected 12 comma-separated items, found 11"},
      {"\n\n1,s,4,Gyroscope,1,0,0,0,0,0,0,3,\ngarbage\n", "bad.log:4: expected 12"},
      {"1,s,4,Gyroscope,1,0,0,nan,0,0,0,3,\n", "bad.log:1: item 8 is not a finite number"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    SensorRecording recording;
    std::string error;
    EXPECT_FALSE(ParseSensorLog(in, "bad.log", &recording, &error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// Cutting a valid file anywhere gives either the complete lines before the
// cut (plus a last line that is still well-formed) or an error naming the
// line that was cut.
TEST(SensorLogIoTest, TruncatedFilesFailOnTheCutLine) {
  const std::string text = kThreeLines;
  // The upper bound is inclusive, so the loop covers both the empty file and the uncut text.
  for (size_t length = 0; length <= text.size(); ++length) {
    const std::string cut = text.substr(0, length);
    std::istringstream in(cut);
    SensorRecording recording;
    std::string error;
    const size_t complete_lines = static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'));
    const bool partial = !cut.empty() && cut.back() != '\n';
    if (ParseSensorLog(in, "cut.log", &recording, &error)) {
      EXPECT_GE(recording.samples.size(), complete_lines) << length;
      // A cut can leave a whole line without its newline, for example one ending in "0,3" or
      // "0,3,", and that adds one sample. With no partial line the two bounds meet and the count
      // must be exact.
      EXPECT_LE(recording.samples.size(), complete_lines + (partial ? 1 : 0)) << length;
    } else {
      ASSERT_TRUE(partial) << length << ": " << error;
      EXPECT_EQ(error.rfind("cut.log:" + std::to_string(complete_lines + 1) + ": ", 0), 0u)
          << length << ": " << error;
      // A failed parse leaves the samples of the earlier lines in the recording.
      EXPECT_EQ(recording.samples.size(), complete_lines);
    }
  }
}

TEST(SensorLogIoTest, RandomInputNeverBreaksTheParser) {
  // The fixed seed and the plain use of the generator's output, without a library distribution,
  // give the same inputs on each run and platform.
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789,,,,s-.eEn+a \t\r\x01\xff";
  const std::string valid = "1,s,4,Gyroscope,1,0.5,0,0,0,0,0,3,";
  size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    if (round % 2 == 0) {
      const size_t n = rng() % 60;
      for (size_t i = 0; i < n; ++i) line += alphabet[rng() % alphabet.size()];
    } else {
      // A valid line with a few characters replaced, inserted or removed.
      line = valid;
      // The check for an empty line keeps the modulus in the loop body from dividing by zero.
      for (int edits = 1 + rng() % 3; edits > 0 && !line.empty(); --edits) {
        const size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
          default: line.erase(at, 1); break;
        }
      }
    }
    // Good lines on both sides show that an accepted middle line does not stop the parser. It may
    // add no sample, being blank or unsupported, hence at least 2 samples rather than 3.
    std::istringstream in(valid + "\n" + line + "\n" + valid + "\n");
    SensorRecording recording;
    std::string error;
    if (ParseSensorLog(in, "random.log", &recording, &error)) {
      ++accepted;
      ASSERT_GE(recording.samples.size(), 2u);
      for (const RecordedSample& r : recording.samples) {
        for (float v : r.sample.values) ASSERT_TRUE(std::isfinite(v)) << line;
      }
    } else {
      ASSERT_EQ(error.rfind("random.log:2: ", 0), 0u) << line << " -> " << error;
    }
  }
  // Some edits (a changed digit, say) leave the line valid.
  EXPECT_GT(accepted, 0u);
}

TEST(SensorLogIoTest, FilesRoundTripAndUnreadablePathsAreNamed) {
  const keelmark_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File("rec.log");
  std::istringstream in(kThreeLines);
  SensorRecording original;
  std::string error;
  ASSERT_TRUE(ParseSensorLog(in, "in", &original, &error));
  std::vector<ThreeAxisSample> samples;
  // The writer takes bare samples, so the line number and Android type are dropped here and the
  // type has to be derived again.
  for (const RecordedSample& r : original.samples) samples.push_back(r.sample);
  ASSERT_TRUE(WriteSensorLog(path, samples, &error)) << error;
  SensorRecording read;
  ASSERT_TRUE(ReadSensorLog(path, &read, &error)) << error;
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  // Equality holds because types 4, 1 and 14 map back to themselves. A type 35 line would not,
  // since it is read as calibrated and then written as type 1.
  EXPECT_EQ(content.str(), kThreeLines);

  EXPECT_FALSE(ReadSensorLog(dir.File("missing.log"), &read, &error));
  EXPECT_EQ(error, dir.File("missing.log") + ": cannot open: No such file or directory");
  EXPECT_FALSE(ReadSensorLog(dir.path(), &read, &error));
  EXPECT_EQ(error, dir.path() + ": not a regular file");
  // Unlike SensorLogger::WriteToFile, this writer does not create missing parent directories.
  EXPECT_FALSE(WriteSensorLog(dir.File("no/such/dir.log"), samples, &error));
  EXPECT_EQ(error.rfind(dir.File("no/such/dir.log") + ": cannot create: ", 0), 0u);
}

}  // namespace
}  // namespace keelmark_tools
