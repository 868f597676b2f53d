// Whole sensor-log files: reading them with errors that name the file and
// line, and writing recordings in the format the sensor logger uses.
#ifndef TOOLS_COMMON_SENSOR_LOG_IO_H_
#define TOOLS_COMMON_SENSOR_LOG_IO_H_

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "motion/common/measurement_data.h"
#include "motion/debug/sensor_log_line.h"

namespace keelmark_tools {

// One sample of a recording, as the platform would have delivered it.
struct RecordedSample {
  motion::common::ThreeAxisSample sample;
  int32_t android_type = 0;
  size_t line = 0;  // 1-based line in the file
};

struct SensorRecording {
  std::vector<RecordedSample> samples;
  // Well-formed lines whose Android type the library does not read (for
  // instance -1, which the logger writes for velocity samples).
  size_t unsupported_lines = 0;
  size_t first_unsupported_line = 0;
};

// Reads a recording one sample at a time, so that a replay need not hold
// the file. Empty lines are skipped; lines of Android types the library does
// not read are counted and skipped. A malformed line is an error
// ("name:line: reason") unless the options let it pass:
// - `accept_truncated_final_line`: a malformed last line without its "\n"
//   (a recording cut off while it was written) ends the input; it is
//   counted in truncated_final_line().
// - `skip_bad_lines`: any other malformed line is counted and skipped; the
//   first one is kept in first_bad_line() / first_bad_reason().
class SensorLogReader {
 public:
  struct Options {
    bool accept_truncated_final_line = false;
    bool skip_bad_lines = false;
  };
  enum class Status { kSample, kEnd, kError };

  SensorLogReader(std::istream* in, std::string name, Options options);
  SensorLogReader(std::istream* in, std::string name)
      : SensorLogReader(in, std::move(name), Options()) {}

  // kSample with the next sample, kEnd at the end of the input, or kError
  // with a message in `error` (a bad line, or a read error).
  Status Next(RecordedSample* sample, std::string* error);

  size_t lines() const { return line_; }
  uint64_t bytes_read() const { return bytes_read_; }
  size_t unsupported_lines() const { return unsupported_lines_; }
  size_t first_unsupported_line() const { return first_unsupported_line_; }
  size_t bad_lines() const { return bad_lines_; }
  size_t first_bad_line() const { return first_bad_line_; }
  const std::string& first_bad_reason() const { return first_bad_reason_; }
  // The line number of an accepted truncated last line, or 0.
  size_t truncated_final_line() const { return truncated_final_line_; }

 private:
  std::istream* in_;
  std::string name_;
  Options options_;
  std::string text_;
  motion::debug::SensorLogLine parsed_;
  std::string reason_;
  size_t line_ = 0;
  uint64_t bytes_read_ = 0;
  size_t unsupported_lines_ = 0;
  size_t first_unsupported_line_ = 0;
  size_t bad_lines_ = 0;
  size_t first_bad_line_ = 0;
  std::string first_bad_reason_;
  size_t truncated_final_line_ = 0;
};

// Reads every line of `in` with a strict reader; `name` is used in messages. Empty lines are
// skipped. Fails at the first malformed line with "name:line: reason".
bool ParseSensorLog(std::istream& in, const std::string& name, SensorRecording* recording,
                    std::string* error);

// As above for a file; a file that cannot be opened fails with
// "path: reason".
bool ReadSensorLog(const std::string& path, SensorRecording* recording, std::string* error);

// Writes the samples as sensor-log lines (creating or truncating the file).
bool WriteSensorLog(const std::string& path,
                    const std::vector<motion::common::ThreeAxisSample>& samples,
                    std::string* error);

// "path: what: <strerror(errno)>", for failed opens and writes.
std::string FileError(const std::string& path, const std::string& what);

// Opens a regular file for reading; false with "path: reason" otherwise.
// With `max_bytes` positive, a larger file is refused ("path: is N bytes,
// more than the M a ... file may have").
bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error,
                   uint64_t max_bytes = 0);

// Message files (configuration, metadata; binary or text) and meta.json are
// a few kilobytes; anything beyond this is refused unread.
constexpr uint64_t kMaxMessageFileBytes = 16u << 20;

using motion::debug::kMaxLineBytes;
using motion::debug::LineStatus;
using motion::debug::ReadLine;
// "name:line: longer than 4096 bytes ...", for a kTooLong line.
std::string LineTooLongError(const std::string& name, size_t line);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_SENSOR_LOG_IO_H_
