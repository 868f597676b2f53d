/*
 * Buffers samples in memory and writes them out as one text file. The lock is held for the whole
 * write, so Log() blocks until the file is finished.
 */
#include "motion/debug/sensor_logger.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "motion/common/logging.h"
#include "motion/debug/sensor_log_line.h"

namespace motion {
namespace debug {
namespace {

// mkdir on every prefix of `path` that ends before a "/", shortest first.
void CreateParentDirectories(const std::string& path) {
  // For "/a/b/c.txt" the prefixes are "", "/a" and "/a/b"; the empty one just fails, and the file
  // name is never made a directory.
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0775);
  }
}

}  // namespace

void SensorLogger::Log(const common::ThreeAxisSample& sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  samples_.push_back(sample);
}

bool SensorLogger::WriteToFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (samples_.empty()) {
    KM_LOG(ERROR) << "sensor_logger failed to write to file due to emptysensor input buffer.";
    return false;
  }
  CreateParentDirectories(path);
  // Opening truncates, so a later write error has already cost the file its earlier content.
  FILE* file = std::fopen(path.c_str(), "w+");
  if (file == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  std::ostringstream text;
  for (const common::ThreeAxisSample& sample : samples_) WriteSensorLogLine(sample, text);
  const std::string content = text.str();
  const size_t written = std::fwrite(content.data(), 1, content.size(), file);
  // Buffered data may fail only here or on closing, so both results count; fclose runs even after
  // a failed flush.
  const bool flushed = std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (written != content.size() || !flushed || !closed) {
    KM_LOG(ERROR) << "sensor_logger failed to write " << samples_.size()
                  << " samples to file: " << path;
    return false;
  }
  samples_.clear();
  return true;
}

}  // namespace debug
}  // namespace motion
