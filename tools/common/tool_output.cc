/*
 * Keeps log lines and a redrawn progress line apart on standard error. Update() draws the line and
 * sets a process-wide flag. ToolLogger() and Finish() both go through ClearProgress(), which
 * erases the line only while that flag is set, so output without a progress line gets no escape
 * codes.
 */
#include "tools/common/tool_output.h"

#include <android/log.h>
#include <unistd.h>

#include <cstdio>

namespace keelmark_tools {
namespace {

// Whether a progress line is on the screen; one per process.
bool g_progress_shown = false;
bool g_quiet = false;

void ClearProgress() {
  if (!g_progress_shown) return;
  std::fputs("\r\033[K", stderr);
  g_progress_shown = false;
}

void ToolLogger(const __android_logger_data* data, const char* message) {
  if (g_quiet) return;
  ClearProgress();
  __android_log_stderr_logger(data, message);
}

}  // namespace

void InstallToolLogger(bool quiet) {
  g_quiet = quiet;
  __android_log_set_logger(ToolLogger);
}

ProgressLine::ProgressLine(const char* what, uint64_t total_bytes)
    : what_(what),
      total_bytes_(total_bytes),
      enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void ProgressLine::Update(uint64_t done_bytes, uint64_t samples) {
  // Only multiples of 1024 go on to read the clock: 2048 & 0x3ff is 0, 2049 & 0x3ff is 1. A caller
  // whose counts skip those multiples draws nothing.
  if (!enabled_ || (samples & 0x3ff) != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) {
    return;
  }
  last_ = now;
  if (total_bytes_ > 0) {
    std::fprintf(stderr, "\r\033[K%s: %3.0f%% (%llu samples)", what_.c_str(),
                 100.0 * static_cast<double>(done_bytes) / static_cast<double>(total_bytes_),
                 static_cast<unsigned long long>(samples));
  } else {
    std::fprintf(stderr, "\r\033[K%s: %llu samples", what_.c_str(),
                 static_cast<unsigned long long>(samples));
  }
  std::fflush(stderr);
  g_progress_shown = true;
}

void ProgressLine::Finish() { ClearProgress(); }

}  // namespace keelmark_tools
