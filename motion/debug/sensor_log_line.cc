#include "motion/debug/sensor_log_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "motion/api/internal/ndk_sensor_type_helper.h"

namespace motion {
namespace debug {
namespace {

constexpr int kItemCount = 12;

// Copies a non-empty item into a terminated buffer for the C parsers; false
// when it is empty or too long to be a number.
template <size_t N>
bool Terminate(std::string_view text, char (&buffer)[N]) {
  // The strict bound keeps one byte for the terminator: with N = 33, at most 32 characters fit.
  if (text.empty() || text.size() >= N) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  return true;
}

bool ParseInt64(std::string_view text, int64_t* value) {
  char buffer[33];
  if (!Terminate(text, buffer)) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(buffer, &end, 10);
  // For "12x" the parser stops at the x, so end falls short and the item is refused. errno is
  // cleared beforehand because strtoll sets it on overflow but never resets it.
  if (errno != 0 || end != buffer + text.size()) return false;
  *value = parsed;
  return true;
}

bool ParseFiniteFloat(std::string_view text, float* value) {
  char buffer[65];
  if (!Terminate(text, buffer)) return false;
  char* end = nullptr;
  const float parsed = std::strtof(buffer, &end);
  // An overflow such as 1e50 comes back as infinity and is refused here, as is a literal nan;
  // errno is not consulted, so an underflow still parses.
  if (end != buffer + text.size() || !std::isfinite(parsed)) return false;
  *value = parsed;
  return true;
}

bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

void WriteSensorLogLine(const common::ThreeAxisSample& sample, std::ostream& out) {
  const int32_t android_type =
      api::internal::SensorTypeToNdk(sample.sensor_type, sample.calibrated);
  // Replacing all the flags, not just the base, also drops any fixed or scientific notation the
  // caller left set.
  const std::ios_base::fmtflags flags = out.flags(std::ios_base::dec);
  const std::streamsize precision = out.precision(6);
  out << sample.timestamp_ns << ",s," << android_type << ','
       << api::internal::NdkSensorTypeName(android_type) << ',' << sample.timestamp_ns << ',';
  for (float v : sample.values) out << v << ',';
  for (float b : sample.bias) out << b << ',';
  // Without the cast an int8_t would be written as a character, not a number.
  out << static_cast<int>(sample.accuracy) << ",\n";
  out.flags(flags);
  out.precision(precision);
}

bool ParseSensorLogLine(std::string_view line, SensorLogLine* out, std::string* error) {
  // The carriage return has to go first: in "3,\r" the comma is last only once it is removed.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line.back() == ',') line.remove_suffix(1);

  std::string_view items[kItemCount];
  int count = 0;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    const std::string_view item =
        line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Storing stops at the array's end but counting goes on, so the error can give the real
    // number; an empty line counts as one item.
    if (count < kItemCount) items[count] = item;
    ++count;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count != kItemCount) {
    return Fail(error, "expected " + std::to_string(kItemCount) + " comma-separated items, found " +
                           std::to_string(count));
  }

  int64_t timestamp = 0;
  if (!ParseInt64(items[0], &timestamp)) return Fail(error, "item 1 is not an integer timestamp");
  if (items[1] != "s") return Fail(error, "item 2 is not the letter s");
  int64_t type = 0;
  // The range is checked in 64 bits so that the later cast to int32_t keeps the value.
  if (!ParseInt64(items[2], &type) || type < std::numeric_limits<int32_t>::min() ||
      type > std::numeric_limits<int32_t>::max()) {
    return Fail(error, "item 3 is not an integer sensor type");
  }
  int64_t second_timestamp = 0;
  if (!ParseInt64(items[4], &second_timestamp)) {
    return Fail(error, "item 5 is not an integer timestamp");
  }
  if (second_timestamp != timestamp) return Fail(error, "items 1 and 5 hold different timestamps");
  float numbers[6];
  for (int i = 0; i < 6; ++i) {
    if (!ParseFiniteFloat(items[5 + i], &numbers[i])) {
      return Fail(error, "item " + std::to_string(6 + i) + " is not a finite number");
    }
  }
  int64_t accuracy = 0;
  if (!ParseInt64(items[11], &accuracy) || accuracy < -128 || accuracy > 127) {
    return Fail(error, "item 12 is not an accuracy within -128..127");
  }

  out->timestamp_ns = timestamp;
  out->android_type = static_cast<int32_t>(type);
  out->name.assign(items[3].data(), items[3].size());
  for (int i = 0; i < 3; ++i) {
    out->values[i] = numbers[i];
    out->bias[i] = numbers[3 + i];
  }
  out->accuracy = static_cast<int8_t>(accuracy);
  return true;
}

bool SensorLogLineToSample(const SensorLogLine& line, common::ThreeAxisSample* sample) {
  // Tested before the reset below, which keeps the sample intact on refusal.
  if (!api::internal::IsSupportedNdkSensorType(line.android_type)) return false;
  *sample = common::ThreeAxisSample();
  sample->sensor_type = api::internal::NdkToSensorType(line.android_type);
  sample->calibrated = api::internal::NdkSensorTypeIsCalibrated(line.android_type);
  for (int i = 0; i < 3; ++i) {
    sample->values[i] = line.values[i];
    sample->bias[i] = line.bias[i];
  }
  sample->timestamp_ns = line.timestamp_ns;
  sample->accuracy = line.accuracy;
  return true;
}

LineStatus ReadLine(std::istream& in, std::string* text, size_t max_bytes) {
  if (!in.good() || in.rdbuf() == nullptr) {
    text->clear();
    in.setstate(std::ios::failbit);
    return LineStatus::kEnd;
  }
  // istream::getline scans the stream's buffer a block at a time (taking it a
  // character at a time cost more than parsing the line). It stores at most
  // max_bytes characters, and fails only when no newline follows them or when
  // nothing is left to read.
  // The line is read into a buffer kept per thread (a string grown to the
  // limit and cut back on every line would be cleared at every line).
  thread_local std::vector<char> buffer;
  if (buffer.size() < max_bytes + 1) buffer.resize(max_bytes + 1);
  in.getline(buffer.data(), static_cast<std::streamsize>(max_bytes + 1));
  const size_t extracted = static_cast<size_t>(in.gcount());
  if (!in.fail()) {
    // A newline ended the line (and was counted), or the input ended after it.
    const bool last = in.eof();
    text->assign(buffer.data(), last ? extracted : extracted - 1);
    return last ? LineStatus::kLastLine : LineStatus::kLine;
  }
  if (in.eof() && extracted == 0) {
    text->clear();
    return LineStatus::kEnd;
  }
  text->assign(buffer.data(), extracted);
  return LineStatus::kTooLong;
}

}  // namespace debug
}  // namespace motion
