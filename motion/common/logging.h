// Log sink and checks over the Android log library.
//
//   KM_LOG(WARNING) << "text " << value;   // written at WARN
//   KM_VLOG(1) << "detail";                // built, never written
//   KM_CHECK(ptr != nullptr) << "extra";   // aborts through the assert facility
#ifndef MOTION_COMMON_LOGGING_H_
#define MOTION_COMMON_LOGGING_H_

#include <functional>
#include <sstream>
#include <string>

namespace motion {
namespace common {

// Severities: 0 information, 1 warning, 2 error, 3 fatal, 4 and above verbose.
enum LogSeverity : int { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3, VERBOSE = 4 };

constexpr const char kLogTag[] = "keelmark";

// Writes one finished message. Severities 1-3 reach the Android log at
// priorities 5-7 (or the sink set below); all others are dropped. Never
// stops the process.
void EmitLogMessage(int severity, const std::string& text);
// The same for a message of a place in the code (source file and line),
// which the repeat limit below counts.
void EmitLogMessage(int severity, const std::string& text, const char* file, int line);

// Where written lines go, for the whole process. A sink receives each
// line's severity (1-3) and text instead of the Android log; it is called
// under the log's lock, and may itself log (its lines then reach it too).
using LogSink = std::function<void(int severity, const std::string& text)>;
struct LogOutput {
  LogSink sink;         // empty: the Android log
  bool silent = false;  // nothing is written at all
  // A place in the code writes its first `repeat_limit` lines as they are;
  // after that only when its count reaches 10, 100, 1000, ... times the
  // limit, a summary "message repeated N more times (<file>:<line>),
  // latest: <text>" at the message's severity. 0: no limit (the built-in
  // setting).
  int repeat_limit = 0;
};
void SetLogOutput(const LogOutput& output);
// The limit the host tools and the public C++ interface apply unless the
// application chose its own.
constexpr int kDefaultLogRepeatLimit = 10;
// Sets the repeat limit to kDefaultLogRepeatLimit unless SetLogOutput was
// called before.
void UseDefaultLogRepeatLimit();

// Whether messages of a severity reach the log at all.
constexpr bool IsWrittenSeverity(int severity) {
  return severity >= WARNING && severity <= FATAL;
}

// One log message: the text is streamed in and written on destruction.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity)
      : file_(file), line_(line), severity_(severity) {}
  ~LogMessage() { EmitLogMessage(severity_, stream_.str(), file_, line_); }
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  int severity_;
  std::ostringstream stream_;
};

// A failed check: collects the extra text and aborts on destruction.
class CheckFailure {
 public:
  CheckFailure(const char* file, int line, const char* condition)
      : file_(file), line_(line), condition_(condition) {}
  [[noreturn]] ~CheckFailure();
  CheckFailure(const CheckFailure&) = delete;
  CheckFailure& operator=(const CheckFailure&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  const char* condition_;
  std::ostringstream stream_;
};

// Lets `cond ? (void)0 : Voidify() & stream` type-check.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace common
}  // namespace motion

// A message of a severity that is never written is not built either: its
// stream expression only type-checks.
#define KM_LOG(severity)                                                      \
  !::motion::common::IsWrittenSeverity(::motion::common::severity)            \
      ? (void)0                                                               \
      : ::motion::common::LogVoidify() &                                      \
            ::motion::common::LogMessage(__FILE__, __LINE__, ::motion::common::severity).stream()

// Verbose level n maps to severity 3 + n (n >= 1); never written, so never
// built.
#define KM_VLOG(n)          \
  true ? (void)0            \
       : ::motion::common::LogVoidify() & \
             ::motion::common::LogMessage(__FILE__, __LINE__, 3 + (n)).stream()

#define KM_CHECK(condition)                  \
  (condition) ? (void)0                      \
              : ::motion::common::LogVoidify() & \
                    ::motion::common::CheckFailure(__FILE__, __LINE__, #condition).stream()

#endif  // MOTION_COMMON_LOGGING_H_
