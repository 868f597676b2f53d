// One line of the sensor log text format, shared by the sensor logger that
// writes it and the host tools that read and write recordings:
//
//   timestamp_ns,s,android_type,name,timestamp_ns,x,y,z,bias_x,bias_y,bias_z,accuracy,
//
// Every item is followed by a comma; the line ends with "\n". Floats use
// the default stream formatting (six significant digits).
#ifndef MOTION_DEBUG_SENSOR_LOG_LINE_H_
#define MOTION_DEBUG_SENSOR_LOG_LINE_H_

#include <cstdint>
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

}  // namespace debug
}  // namespace motion

#endif  // MOTION_DEBUG_SENSOR_LOG_LINE_H_
