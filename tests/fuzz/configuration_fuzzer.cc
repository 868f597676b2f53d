// Configurations, then samples. The first byte chooses how the
// configuration is made:
// - even: the next two bytes give the length of configuration bytes that
//   follow as they are;
// - odd: the nine-axis preset with edits, 10-byte records (field index
//   among the preset's scalars, how the value is chosen, 8 bytes of value),
//   up to 8 records.
// The bytes left are 13-byte samples (sensor, then x, y, z as raw floats)
// that follow the built-in stream at 10 ms steps. A configuration the
// session admits must publish only finite unit attitudes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/message_codec.h"
#include "motion/proto/message_fields.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using motion::proto::InertialEstimatorConfiguration;
using motion::proto::ScalarField;

const pb_msgdesc_t* const kFields = location_tenebrel_keelmark_InertialEstimatorConfiguration_fields;
constexpr size_t kEditBytes = 10;
constexpr size_t kMaxEdits = 8;

const InertialEstimatorConfiguration& Preset() {
  static const InertialEstimatorConfiguration config = [] {
    std::string bytes;
    keelmark::PresetConfiguration("nine-axis", &bytes);
    InertialEstimatorConfiguration c;
    motion::proto::DecodeEstimatorConfiguration(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                bytes.size(), &c);
    return c;
  }();
  return config;
}

// The value an edit stores: raw double bits, a value that often breaks
// numerics, the preset's value scaled by a power of ten, or raw float bits.
double EditValue(double current, uint8_t how, const uint8_t raw[8]) {
  static const double kOdd[] = {std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                -1.0, 0.0, 1e-30, 1e-6, 0.5, 1.0, 2.0, 1e6, 1e30, 3.4e38,
                                -1e30, 2147483647.0, 9.3e18};
  double d;
  std::memcpy(&d, raw, sizeof(d));
  switch (how % 4) {
    case 0: return d;
    case 1: return kOdd[raw[0] % (sizeof(kOdd) / sizeof(kOdd[0]))];
    case 2: return current * std::pow(10.0, static_cast<int8_t>(raw[0]) % 40);
    default: {
      float f;
      std::memcpy(&f, raw, sizeof(f));
      return f;
    }
  }
}

// The edited preset's bytes, and how many input bytes the edits took.
std::string EditedPreset(const uint8_t* data, size_t size, size_t* used) {
  InertialEstimatorConfiguration config = Preset();
  std::vector<ScalarField> fields;
  motion::proto::ForEachScalar(kFields, &config, [&](const ScalarField& f) { fields.push_back(f); });
  size_t at = 0;
  for (size_t edit = 0; edit < kMaxEdits && at + kEditBytes <= size; ++edit, at += kEditBytes) {
    const ScalarField& f = fields[data[at] % fields.size()];
    f.set_value(EditValue(f.value(), data[at + 1], data + at + 2));
    if (f.presence != nullptr) *f.presence = true;
  }
  *used = at;
  std::string bytes;
  motion::proto::EncodeMessage(kFields, &config, &bytes);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keelmark_fuzz::QuietLog();
  if (size < 1) return 0;
  std::string config;
  size_t at = 1;
  if (data[0] % 2 == 0) {
    if (size < 3) return 0;
    const size_t length = std::min<size_t>(size - 3, size_t{data[1]} | size_t{data[2]} << 8);
    config.assign(reinterpret_cast<const char*>(data + 3), length);
    at = 3 + length;
  } else {
    size_t used = 0;
    config = EditedPreset(data + 1, size - 1, &used);
    at = 1 + used;
  }
  auto session = keelmark::Session::Create(config);
  if (!session) return 0;
  keelmark_fuzz::CheckPoses(session.get());
  session->SetMagneticField(45.0, 1.0, 0.0);
  for (const keelmark::Sample& s : keelmark_fuzz::Stream()) session->Push(s);
  int64_t t = keelmark_fuzz::Stream().back().timestamp_ns;
  for (; at + 13 <= size; at += 13) {
    keelmark::Sample s;
    s.sensor = static_cast<keelmark::Sensor>(data[at] % 3 + 1);
    t += 10000000;
    s.timestamp_ns = t;
    std::memcpy(s.values, data + at + 1, sizeof(s.values));
    session->Push(s);
  }
  return 0;
}
