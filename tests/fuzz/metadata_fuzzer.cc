// Trace-metadata bytes given to a nine-axis session: accepted metadata
// must leave the poses of the built-in stream finite unit attitudes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelmark_fuzz::QuietLog();
  static const std::string preset = [] {
    std::string bytes;
    keelmark::PresetConfiguration("nine-axis", &bytes);
    return bytes;
  }();
  auto session = keelmark::Session::Create(preset);
  keelmark_fuzz::Require(session != nullptr);
  keelmark_fuzz::CheckPoses(session.get());
  if (!session->ConfigureMetadata(std::string(reinterpret_cast<const char*>(data), size))) {
    return 0;
  }
  for (const keelmark::Sample& s : keelmark_fuzz::Stream()) session->Push(s);
  return 0;
}
