// One line of the sensor log text format, shared by the sensor logger that
// writes it and the host tools that read and write recordings:
//
//   timestamp_ns,s,android_type,name,timestamp_ns,x,y,z,bias_x,bias_y,bias_z,accuracy,
//
// Every item is followed by a comma; the line ends with "\n". Floats use
// the default stream formatting (six significant digits).
#ifndef MOTION_DEBUG_SENSOR_LOG_LINE_H_
#define MOTION_DEBUG_SENSOR_LOG_LINE_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "motion/common/measurement_data.h"

namespace motion {
namespace debug {

// A parsed line. `name` is kept as written; it is not checked against the
// type.
struct SensorLogLine {
  int64_t timestamp_ns = 0;
  int32_t android_type = 0;
  std::string name;
  float values[3] = {0.f, 0.f, 0.f};
  float bias[3] = {0.f, 0.f, 0.f};
  int8_t accuracy = 0;
};

// Writes the line of `sample`, "\n" included, with its Android type from
// SensorTypeToNdk(sensor_type, calibrated) (-1 and "Unknown Sensor", after
// the conversion's error line, for types it cannot convert). Numbers are
// written with the default stream format whatever `out` was set to.
void WriteSensorLogLine(const common::ThreeAxisSample& sample, std::ostream& out);

// Parses one line, without its "\n" (a trailing "\r" is accepted, and so is
// a missing final comma). Needs exactly twelve items, the literal "s", two
// equal decimal timestamps, an integer type, six finite floats and an
// accuracy within -128..127. On failure returns false and describes the
// first problem in `error`; `out` is then unspecified.
bool ParseSensorLogLine(std::string_view line, SensorLogLine* out, std::string* error);

// The sample a parsed line stands for; false, leaving `sample` unchanged,
// for an Android type the library does not read.
bool SensorLogLineToSample(const SensorLogLine& line, common::ThreeAxisSample* sample);

// Lines of a sensor log (and of the other text tables beside a recording)
// are a few hundred bytes; a longer one means the file is something else
// (or lacks its newlines), and is refused instead of read into memory.
constexpr size_t kMaxLineBytes = 4096;
enum class LineStatus {
  kLine,      // a line that ended with '\n'
  kLastLine,  // the input's last line, without '\n'
  kEnd,       // nothing left
  kTooLong,   // more than the limit before a '\n'; the reading stops there
};
// Reads one line into `text` (without its '\n'), keeping at most
// `max_bytes` bytes of it in memory. Sets the stream's eof (and fail, when
// nothing was read) at the end of the input, as std::getline does.
LineStatus ReadLine(std::istream& in, std::string* text, size_t max_bytes = kMaxLineBytes);

}  // namespace debug
}  // namespace motion

#endif  // MOTION_DEBUG_SENSOR_LOG_LINE_H_
