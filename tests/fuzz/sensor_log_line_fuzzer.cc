// Sensor-log text, line by line: what the parser takes must be finite, and
// the samples pushed after the built-in stream must leave every pose a
// finite unit attitude.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelmark_fuzz::QuietLog();
  auto session = keelmark::Session::CreateFromPreset("nine-axis");
  keelmark_fuzz::Require(session != nullptr);
  keelmark_fuzz::CheckPoses(session.get());
  for (const keelmark::Sample& s : keelmark_fuzz::Stream()) session->Push(s);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    keelmark::Sample sample;
    std::string error;
    if (keelmark::ParseSensorLogLine(text.substr(start, end - start), &sample, &error)) {
      for (int i = 0; i < 3; ++i) {
        keelmark_fuzz::Require(std::isfinite(sample.values[i]) && std::isfinite(sample.bias[i]));
      }
      session->Push(sample);
    } else {
      keelmark_fuzz::Require(!error.empty());
    }
    start = end + 1;
  }
  return 0;
}
