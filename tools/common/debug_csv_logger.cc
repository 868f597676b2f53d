/*
 * Turns traced matrices into CSV lines on one open file. The three Log methods forward to the
 * template Write, which counts validity flags, picks a condensed layout or a full column-major
 * dump, and builds each line from BeginLine, a run of Value calls and a newline. BeginLine and
 * Value use file_ unchecked, so they rely on Write having returned early when no file is open.
 */
#include "tools/common/debug_csv_logger.h"

#include <cstring>

#include "motion/common/sensor_pose_state.h"
#include "tools/common/sensor_log_io.h"

namespace keelmark_tools {
namespace {

namespace si = motion::common::state_index;
namespace ei = motion::common::error_index;

constexpr char kValidSuffix[] = "_valid";

bool EndsWith(const char* text, const char* suffix) {
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

}  // namespace

DebugCsvLogger::~DebugCsvLogger() {
  if (file_ != nullptr) std::fclose(file_);
}

bool DebugCsvLogger::Open(const std::string& path, std::string* error) {
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = FileError(path, "cannot create");
    return false;
  }
  path_ = path;
  std::fprintf(file_, "timestamp_ns,name,values\n");
  return true;
}

bool DebugCsvLogger::Close(std::string* error) {
  if (file_ == nullptr) return true;
  // The error flag has to be read before fclose, which ends the stream's life. fclose flushes what
  // is still buffered and so can fail by itself, for instance on a full disk; both results count.
  const bool ok = std::ferror(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!ok || !closed) {
    *error = FileError(path_, "write failed");
    return false;
  }
  return true;
}

void DebugCsvLogger::BeginLine(const char* name, int64_t timestamp_ns) {
  // Counts lines written, not Log calls: a 16x16 "covariance" adds two, and so does a full
  // "state".
  ++entries_;
  std::fprintf(file_, "%lld,%s", static_cast<long long>(timestamp_ns), name);
}

// Nine significant digits are enough to read a float back exactly; a double is rounded.
void DebugCsvLogger::Value(double value) { std::fprintf(file_, ",%.9g", value); }

template <typename T>
void DebugCsvLogger::Write(const char* name, int64_t timestamp_ns, const T* data, int rows,
                           int cols, bool column_major) {
  if (file_ == nullptr || name == nullptr || data == nullptr || rows < 0 || cols < 0) return;
  if (EndsWith(name, kValidSuffix) && rows * cols == 1) {
    // sizeof counts the terminating zero, so six characters are cut: "mag_valid" is counted under
    // "mag". The entry itself still gets its own line further down.
    const std::string model(name, std::strlen(name) - (sizeof(kValidSuffix) - 1));
    UpdateCounts& counts = update_counts_[model];
    ++(data[0] != 0 ? counts.accepted : counts.refused);
  }
  if (std::strcmp(name, "covariance") == 0 && rows == cols) {
    BeginLine("covariance_diag", timestamp_ns);
    // The diagonal index i * rows + i is the same in row-major and column-major order, so
    // column_major need not be asked.
    for (int i = 0; i < rows; ++i) Value(static_cast<double>(data[i * rows + i]));
    std::fputc('\n', file_);
    if (rows == ei::kErrorStateSize) {
      // The whole attitude block, for the attitude's normalised error.
      BeginLine("attitude_covariance", timestamp_ns);
      for (int c = ei::kAttitude; c < ei::kAttitude + 3; ++c) {
        for (int r = ei::kAttitude; r < ei::kAttitude + 3; ++r) {
          Value(static_cast<double>(data[c * rows + r]));
        }
      }
      std::fputc('\n', file_);
    }
    return;
  }
  BeginLine(name, timestamp_ns);
  // Column-major order whichever way the entry came.
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      // In a 2x3 entry the element at row 1, column 0 is data[1] when column-major and data[3]
      // when row-major.
      Value(static_cast<double>(column_major ? data[c * rows + r] : data[r * cols + c]));
    }
  }
  std::fputc('\n', file_);
  if (std::strcmp(name, "state") == 0 && rows * cols == si::kStateSize) {
    BeginLine("gyro_bias", timestamp_ns);
    for (int i = 0; i < 3; ++i) Value(static_cast<double>(data[si::kGyroBias + i]));
    std::fputc('\n', file_);
  }
}

void DebugCsvLogger::LogFloatMatrix(const char* name, int64_t timestamp_ns, const float* data,
                                    int rows, int cols, bool column_major) {
  Write(name, timestamp_ns, data, rows, cols, column_major);
}

void DebugCsvLogger::LogDoubleMatrix(const char* name, int64_t timestamp_ns, const double* data,
                                     int rows, int cols, bool column_major) {
  Write(name, timestamp_ns, data, rows, cols, column_major);
}

void DebugCsvLogger::LogIntMatrix(const char* name, int64_t timestamp_ns, const int32_t* data,
                                  int rows, int cols, bool column_major) {
  Write(name, timestamp_ns, data, rows, cols, column_major);
}

}  // namespace keelmark_tools
