/*
 * Reads sensor logs line by line into samples and writes samples back as such lines. ReadSensorLog
 * opens the file through OpenInputFile and passes the stream to ParseSensorLog, which drains a
 * SensorLogReader into a recording. The reader keeps its line number, byte count and tallies of
 * passed-over lines across calls to Next, so they describe the input consumed so far. Failures
 * come back as false or kError with a message that names the input.
 */
#include "tools/common/sensor_log_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "motion/debug/sensor_log_line.h"

namespace keelmark_tools {

// Call this straight after the operation that failed, since a later library call may change errno.
std::string FileError(const std::string& path, const std::string& what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error,
                   uint64_t max_bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = FileError(path, "cannot open");
    return false;
  }
  // stat follows symbolic links, so a link to a regular file passes while a directory or a pipe is
  // turned away before the open, which on a pipe could block.
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // A `max_bytes` of 0 means no limit, and a file of exactly `max_bytes` bytes is accepted.
  if (max_bytes > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    *error = path + ": is " + std::to_string(st.st_size) + " bytes, more than the " +
             std::to_string(max_bytes) + " such a file may have";
    return false;
  }
  in->open(path, std::ios::binary);
  if (!*in) {
    *error = FileError(path, "cannot open");
    return false;
  }
  return true;
}

std::string LineTooLongError(const std::string& name, size_t line) {
  return name + ":" + std::to_string(line) + ": longer than " + std::to_string(kMaxLineBytes) +
         " bytes without a newline: not a text file of this kind";
}

SensorLogReader::SensorLogReader(std::istream* in, std::string name, Options options)
    : in_(in), name_(std::move(name)), options_(options) {}

SensorLogReader::Status SensorLogReader::Next(RecordedSample* record, std::string* error) {
  LineStatus status;
  while ((status = ReadLine(*in_, &text_)) != LineStatus::kEnd) {
    ++line_;
    if (status == LineStatus::kTooLong) {
      *error = LineTooLongError(name_, line_);
      return Status::kError;
    }
    // A line that ends the input without its newline may have been cut off.
    const bool final_without_newline = status == LineStatus::kLastLine;
    // Adds back the newline that ReadLine strips: "abc" counts 4 bytes, or 3 as a last line
    // without one.
    bytes_read_ += text_.size() + (final_without_newline ? 0 : 1);
    // A lone "\r" is an empty line from a file with CRLF endings; it still counts as a line and in
    // the bytes.
    if (text_.empty() || text_ == "\r") continue;
    if (!motion::debug::ParseSensorLogLine(text_, &parsed_, &reason_)) {
      // Tested before `skip_bad_lines`, so with both options set a cut-off last line is reported
      // as truncated and not counted as bad. A last line that parses is used even without its
      // newline.
      if (final_without_newline && options_.accept_truncated_final_line) {
        truncated_final_line_ = line_;
        return Status::kEnd;
      }
      if (!options_.skip_bad_lines) {
        *error = name_ + ":" + std::to_string(line_) + ": " + reason_;
        return Status::kError;
      }
      if (bad_lines_++ == 0) {
        first_bad_line_ = line_;
        first_bad_reason_ = reason_;
      }
      continue;
    }
    if (!motion::debug::SensorLogLineToSample(parsed_, &record->sample)) {
      if (unsupported_lines_++ == 0) first_unsupported_line_ = line_;
      continue;
    }
    record->android_type = parsed_.android_type;
    record->line = line_;
    return Status::kSample;
  }
  // The loop also ends when the stream fails, so bad() tells a read error from the real end of the
  // input.
  if (in_->bad()) {
    *error = name_ + ": read error";
    return Status::kError;
  }
  return Status::kEnd;
}

bool ParseSensorLog(std::istream& in, const std::string& name, SensorRecording* recording,
                    std::string* error) {
  *recording = SensorRecording();
  SensorLogReader reader(&in, name);
  RecordedSample record;
  SensorLogReader::Status status;
  // Samples read before an error stay in `recording`, and the counts below are filled in even
  // then.
  while ((status = reader.Next(&record, error)) == SensorLogReader::Status::kSample) {
    recording->samples.push_back(record);
  }
  recording->unsupported_lines = reader.unsupported_lines();
  recording->first_unsupported_line = reader.first_unsupported_line();
  return status == SensorLogReader::Status::kEnd;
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
  // Pushes out buffered data so that a late write failure shows in the check below; an earlier one
  // is still seen there, as a stream keeps its error state.
  out.flush();
  if (!out) {
    *error = FileError(path, "write failed");
    return false;
  }
  return true;
}

}  // namespace keelmark_tools
