#include "motion/common/logging.h"

#include <android/log.h>

#include <cstdlib>

namespace motion {
namespace common {

void EmitLogMessage(int severity, const std::string& text) {
  if (!IsWrittenSeverity(severity)) return;
  __android_log_print(severity + 4, kLogTag, "%s", text.c_str());
}

CheckFailure::~CheckFailure() {
  const std::string extra = stream_.str();
  __android_log_assert("", kLogTag, "%s:%d Check failed: %s %s", file_, line_, condition_,
                       extra.c_str());
  std::abort();  // __android_log_assert does not return; this keeps [[noreturn]] honest.
}

}  // namespace common
}  // namespace motion
