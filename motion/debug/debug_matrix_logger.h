// Optional sink for named numeric matrices traced by the estimator.
#ifndef MOTION_DEBUG_DEBUG_MATRIX_LOGGER_H_
#define MOTION_DEBUG_DEBUG_MATRIX_LOGGER_H_

#include <cstdint>

namespace motion {
namespace debug {

class DebugMatrixLoggerInterface {
 public:
  virtual ~DebugMatrixLoggerInterface() = default;
  // `data` holds rows * cols elements; `column_major` is true for matrices
  // and vectors, false for single values passed as such.
  virtual void LogFloatMatrix(const char* name, int64_t timestamp_ns, const float* data, int rows,
                              int cols, bool column_major) = 0;
  virtual void LogDoubleMatrix(const char* name, int64_t timestamp_ns, const double* data,
                               int rows, int cols, bool column_major) = 0;
  virtual void LogIntMatrix(const char* name, int64_t timestamp_ns, const int32_t* data, int rows,
                            int cols, bool column_major) = 0;
};

}  // namespace debug
}  // namespace motion

#endif  // MOTION_DEBUG_DEBUG_MATRIX_LOGGER_H_
