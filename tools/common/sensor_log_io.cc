#include "tools/common/sensor_log_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "motion/api/internal/ndk_sensor_type_helper.h"
#include "motion/debug/sensor_log_line.h"

namespace keelmark_tools {

namespace ndk = motion::api::internal;

std::string FileError(const std::string& path, const std::string& what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = FileError(path, "cannot open");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  in->open(path, std::ios::binary);
  if (!*in) {
    *error = FileError(path, "cannot open");
    return false;
  }
  return true;
}

bool ParseSensorLog(std::istream& in, const std::string& name, SensorRecording* recording,
                    std::string* error) {
  *recording = SensorRecording();
  std::string text;
  motion::debug::SensorLogLine parsed;
  std::string reason;
  for (size_t line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text == "\r") continue;
    if (!motion::debug::ParseSensorLogLine(text, &parsed, &reason)) {
      *error = name + ":" + std::to_string(line) + ": " + reason;
      return false;
    }
    if (!ndk::IsSupportedNdkSensorType(parsed.android_type)) {
      if (recording->unsupported_lines++ == 0) recording->first_unsupported_line = line;
      continue;
    }
    RecordedSample record;
    record.android_type = parsed.android_type;
    record.line = line;
    motion::common::ThreeAxisSample& s = record.sample;
    s.sensor_type = ndk::NdkToSensorType(parsed.android_type);
    s.calibrated = ndk::NdkSensorTypeIsCalibrated(parsed.android_type);
    for (int i = 0; i < 3; ++i) {
      s.values[i] = parsed.values[i];
      s.bias[i] = parsed.bias[i];
    }
    s.timestamp_ns = parsed.timestamp_ns;
    s.accuracy = parsed.accuracy;
    recording->samples.push_back(record);
  }
  if (in.bad()) {
    *error = name + ": read error";
    return false;
  }
  return true;
}

bool ReadSensorLog(const std::string& path, SensorRecording* recording, std::string* error) {
  std::ifstream in;
  if (!OpenInputFile(path, &in, error)) return false;
  return ParseSensorLog(in, path, recording, error);
}

bool WriteSensorLog(const std::string& path,
                    const std::vector<motion::common::ThreeAxisSample>& samples,
                    std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    *error = FileError(path, "cannot create");
    return false;
  }
  for (const auto& sample : samples) motion::debug::WriteSensorLogLine(sample, out);
  out.flush();
  if (!out) {
    *error = FileError(path, "write failed");
    return false;
  }
  return true;
}

}  // namespace keelmark_tools
