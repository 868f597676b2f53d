#include "motion/calibration/online/array_queue.h"

#include <cstdio>
#include <cstdlib>

namespace online_calibration {
namespace {

// The calibration code's own log sink: one coloured line on standard output.
void SinkPrint(char severity, const char* file, int line, const char* message) {
  const char* colour = severity == 'E' ? "\033[91m" : severity == 'W' ? "\033[93m" : "\033[96m";
  std::printf("%s%c %s:%d\t%s\033[0m\n", colour, severity, file, line, message);
  std::fflush(stdout);
}

}  // namespace

void ArrayQueueAssertFailed(const char* file, int line) {
  char message[512];
  std::snprintf(message, sizeof(message), "TALU_ASSERT at %s:%d", file, line);
  SinkPrint('E', __FILE__, __LINE__, message);
  std::fprintf(stderr, "Aborting with code %u\n", static_cast<unsigned>(-1));
  std::abort();
}

}  // namespace online_calibration
