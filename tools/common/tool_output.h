// Standard error of a host tool, shared by the library's log lines and a
// progress line: a log line first clears the progress line, so that the two
// never run into each other.
#ifndef TOOLS_COMMON_TOOL_OUTPUT_H_
#define TOOLS_COMMON_TOOL_OUTPUT_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace keelmark_tools {

// Routes the library's log lines through the tool; with `quiet` they are
// dropped. Call once, before the library logs anything.
void InstallToolLogger(bool quiet);

// A progress line on standard error, drawn only when standard error is a
// terminal, at most four times a second and only once a run has lasted a
// second. `total_bytes` 0 means the size of the input is not known.
class ProgressLine {
 public:
  ProgressLine(const char* what, uint64_t total_bytes);
  ~ProgressLine() { Finish(); }
  // `done_bytes` of the input and `samples` so far; cheap to call per sample.
  void Update(uint64_t done_bytes, uint64_t samples);
  // Removes the line.
  void Finish();

 private:
  std::string what_;
  uint64_t total_bytes_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_TOOL_OUTPUT_H_
