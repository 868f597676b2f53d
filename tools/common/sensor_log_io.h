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

// Reads every line of `in`; `name` is used in messages. Empty lines are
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
bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_SENSOR_LOG_IO_H_
