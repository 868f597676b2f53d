// Records the samples that reach a session and writes them, on request, as
// sensor log text (see sensor_log_line.h).
#ifndef MOTION_DEBUG_SENSOR_LOGGER_H_
#define MOTION_DEBUG_SENSOR_LOGGER_H_

#include <mutex>
#include <string>
#include <vector>

#include "motion/common/measurement_data.h"

namespace motion {
namespace debug {

// Log() runs on the thread that delivers samples and WriteToFile() on
// another; one lock serialises them, so a sample that arrives during a write
// is either in the file or still recorded afterwards.
class SensorLogger {
 public:
  SensorLogger() = default;
  SensorLogger(const SensorLogger&) = delete;
  SensorLogger& operator=(const SensorLogger&) = delete;

  // Appends a copy of the sample; the list has no size limit.
  void Log(const common::ThreeAxisSample& sample);

  // Creates the parent directories of `path` (mode 0775, errors ignored),
  // writes one line per recorded sample into the file (created or
  // truncated) and empties the list. False, with an error line, when
  // nothing is recorded or the file cannot be opened or written; the
  // recorded samples are then kept.
  bool WriteToFile(const std::string& path);

 private:
  std::mutex mutex_;
  std::vector<common::ThreeAxisSample> samples_;
};

}  // namespace debug
}  // namespace motion

#endif  // MOTION_DEBUG_SENSOR_LOGGER_H_
