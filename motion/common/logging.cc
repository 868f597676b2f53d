#include "motion/common/logging.h"

#include <android/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace motion {
namespace common {
namespace {

// Messages counted per place in the code, in a fixed table (no allocation
// on the log path); places beyond it are not limited.
struct SiteCount {
  const char* file = nullptr;
  int line = 0;
  uint64_t count = 0;
  uint64_t written_at = 0;  // the count at the last line written
};
constexpr size_t kSites = 256;

struct LogState {
  std::recursive_mutex mutex;
  LogOutput output;
  bool chosen = false;  // SetLogOutput was called
  SiteCount sites[kSites];
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: logging runs until exit
  return *state;
}

SiteCount* Site(LogState& state, const char* file, int line) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(file) * 31u + static_cast<uintptr_t>(line);
  for (size_t probe = 0; probe < kSites; ++probe) {
    SiteCount& s = state.sites[(key + probe) % kSites];
    if (s.file == file && s.line == line) return &s;
    if (s.file == nullptr) {
      s.file = file;
      s.line = line;
      return &s;
    }
  }
  return nullptr;
}

void Write(const LogState& state, int severity, const std::string& text) {
  if (state.output.silent) return;
  if (state.output.sink) {
    state.output.sink(severity, text);
    return;
  }
  __android_log_print(severity + 4, kLogTag, "%s", text.c_str());
}

// Whether the n-th message of a place with limit `limit` gets a summary
// line: n = limit * 10^k, k >= 1.
bool SummaryDue(uint64_t n, uint64_t limit) {
  if (n % limit != 0) return false;
  uint64_t m = n / limit;
  if (m < 10) return false;
  while (m % 10 == 0) m /= 10;
  return m == 1;
}

}  // namespace

void EmitLogMessage(int severity, const std::string& text) {
  EmitLogMessage(severity, text, nullptr, 0);
}

void EmitLogMessage(int severity, const std::string& text, const char* file, int line) {
  if (!IsWrittenSeverity(severity)) return;
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  const int limit = state.output.repeat_limit;
  SiteCount* site = (limit > 0 && file != nullptr) ? Site(state, file, line) : nullptr;
  if (site == nullptr) {
    Write(state, severity, text);
    return;
  }
  const uint64_t n = ++site->count;
  if (n <= static_cast<uint64_t>(limit)) {
    Write(state, severity, text);
    site->written_at = n;
    return;
  }
  if (!SummaryDue(n, static_cast<uint64_t>(limit))) return;
  const char* slash = std::strrchr(file, '/');
  Write(state, severity,
        "message repeated " + std::to_string(n - site->written_at) + " more times (" +
            (slash != nullptr ? slash + 1 : file) + ":" + std::to_string(line) +
            "), latest: " + text);
  site->written_at = n;
}

void SetLogOutput(const LogOutput& output) {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.output = output;
  state.chosen = true;
  // Counting starts afresh under the new settings.
  for (SiteCount& s : state.sites) s = SiteCount();
}

void UseDefaultLogRepeatLimit() {
  LogState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.chosen) return;
  state.output.repeat_limit = kDefaultLogRepeatLimit;
  state.chosen = true;
}

CheckFailure::~CheckFailure() {
  const std::string extra = stream_.str();
  __android_log_assert("", kLogTag, "%s:%d Check failed: %s %s", file_, line_, condition_,
                       extra.c_str());
  std::abort();  // __android_log_assert does not return; this keeps [[noreturn]] honest.
}

}  // namespace common
}  // namespace motion
