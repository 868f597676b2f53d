// Writes what the estimator traces to its debug matrix logger as CSV, one
// line per traced entry:
//
//   timestamp_ns,name,value,value,...
//
// Values are in column-major order, as many as the entry has. Two entries are
// condensed: "covariance" (16x16) becomes "covariance_diag" (its 16 diagonal
// elements, the error-state variances) followed by "attitude_covariance"
// (its 3x3 attitude block, a symmetric matrix in either order), and "state" (17) is followed by a
// "gyro_bias" line (its gyroscope-bias elements, rad/s). Entries named
// "<model>_valid" are counted per model: accepted (1) and refused (0).
#ifndef TOOLS_COMMON_DEBUG_CSV_LOGGER_H_
#define TOOLS_COMMON_DEBUG_CSV_LOGGER_H_

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "motion/debug/debug_matrix_logger.h"

namespace keelmark_tools {

class DebugCsvLogger : public motion::debug::DebugMatrixLoggerInterface {
 public:
  struct UpdateCounts {
    size_t accepted = 0;
    size_t refused = 0;
  };

  DebugCsvLogger() = default;
  DebugCsvLogger(const DebugCsvLogger&) = delete;
  DebugCsvLogger& operator=(const DebugCsvLogger&) = delete;
  ~DebugCsvLogger() override;

  // Creates (or truncates) the file and writes the header; false with
  // "path: reason" otherwise.
  bool Open(const std::string& path, std::string* error);
  // Flushes and closes; false with a message when any write failed.
  bool Close(std::string* error);

  void LogFloatMatrix(const char* name, int64_t timestamp_ns, const float* data, int rows,
                      int cols, bool column_major) override;
  void LogDoubleMatrix(const char* name, int64_t timestamp_ns, const double* data, int rows,
                       int cols, bool column_major) override;
  void LogIntMatrix(const char* name, int64_t timestamp_ns, const int32_t* data, int rows,
                    int cols, bool column_major) override;

  size_t entries() const { return entries_; }
  // Per model name (the entry name without "_valid").
  const std::map<std::string, UpdateCounts>& update_counts() const { return update_counts_; }

 private:
  template <typename T>
  void Write(const char* name, int64_t timestamp_ns, const T* data, int rows, int cols,
             bool column_major);
  void BeginLine(const char* name, int64_t timestamp_ns);
  void Value(double value);

  FILE* file_ = nullptr;
  std::string path_;
  size_t entries_ = 0;
  std::map<std::string, UpdateCounts> update_counts_;
};

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_DEBUG_CSV_LOGGER_H_
