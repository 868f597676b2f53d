#include "tools/replay/replay_inputs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "motion/estimator/presets.h"
#include "motion/measurements/magnetometer_measurement_model.h"
#include "motion/proto/configuration_validator.h"
#include "tools/common/sensor_log_io.h"
#include "tools/common/text_format.h"

namespace keelmark_tools {
namespace {

using motion::measurements::MagnetometerMeasurementModel;

constexpr double kRadToDeg = 180.0 / M_PI;
// Local gravity on the Earth's surface lies within 9.76-9.84 m/s^2; the
// filter takes 9.7-9.9 (and the library refuses metadata beyond).
constexpr double kMinGravity = 9.7;
constexpr double kMaxGravity = 9.9;

bool ReadBytes(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in;
  if (!OpenInputFile(path, &in, error, kMaxMessageFileBytes)) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

// Message bytes of a file: read as they are, or encoded from text format.
bool ReadMessageFile(const std::string& path, const char* proto_file, const char* message,
                     std::string* bytes, std::string* error) {
  if (IsTextFormatPath(path)) return EncodeTextFormat(path, proto_file, message, bytes, error);
  return ReadBytes(path, bytes, error);
}

std::string Number(double value, int decimals = 4) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Checks one value; `source` names it in the message ("--inclination",
// "meta.bin: inclination_rad").
bool CheckRange(const std::string& source, double value, double min, double max,
                const char* unit, const char* meaning, std::string* error) {
  if (std::isfinite(value) && value >= min && value <= max) return true;
  *error = source + " is " + Number(value) + " " + unit + ": the " + meaning + " must lie within [" +
           Number(min) + ", " + Number(max) + "] " + unit;
  return false;
}

bool CheckAngle(const std::string& source, double value, double max, const char* meaning,
                std::string* error) {
  if (CheckRange(source, value, -max, max, "rad", meaning, error)) return true;
  if (std::fabs(value) <= max * kRadToDeg) {
    *error += " (" + Number(value, 2) + " looks like degrees: that is " +
              Number(value / kRadToDeg) + " rad)";
  }
  return false;
}

bool CheckMetadata(const std::string& source, const motion::proto::InertialTraceMetadata& m,
                   std::string* error) {
  const std::string prefix = source.empty() ? std::string("--") : source + ": ";
  const auto name = [&](const char* flag, const char* field) {
    return source.empty() ? prefix + flag : prefix + field;
  };
  if (m.has_gravity_mps2 &&
      !CheckRange(name("gravity", "gravity_mps2"), m.gravity_mps2, kMinGravity, kMaxGravity,
                  "m/s^2", "local gravity", error)) {
    return false;
  }
  const auto& f = m.magnetic_field;
  if (m.has_magnetic_field && f.has_field_norm_ut &&
      !CheckRange(name("field-norm", "field_norm_ut"), f.field_norm_ut,
                  MagnetometerMeasurementModel::kMinFieldNormUt,
                  MagnetometerMeasurementModel::kMaxFieldNormUt, "uT",
                  "strength of the Earth's field", error)) {
    return false;
  }
  if (m.has_magnetic_field && f.has_inclination_rad &&
      !CheckAngle(name("inclination", "inclination_rad"), f.inclination_rad,
                  MagnetometerMeasurementModel::kMaxAbsInclinationRad, "dip (inclination)", error)) {
    return false;
  }
  if (m.has_magnetic_field && f.has_declination_rad &&
      !CheckAngle(name("declination", "declination_rad"), f.declination_rad, M_PI,
                  "declination", error)) {
    return false;
  }
  // What the library itself refuses (calibrations, the filter's gravity).
  std::string reason;
  if (motion::proto::ValidateTraceMetadata(m, &reason)) return true;
  *error = (source.empty() ? std::string("the metadata options") : source) + ": " + reason;
  return false;
}

// The number after "key": in a JSON text; enough for the flat meta.json of
// a recording.
bool JsonNumber(const std::string& json, const std::string& key, double* value) {
  const std::string quoted = "\"" + key + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return false;
  at = json.find_first_not_of(" \t\r\n", at + quoted.size());
  if (at == std::string::npos || json[at] != ':') return false;
  at = json.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos) return false;
  const size_t end = json.find_first_of(",}\r\n \t", at);
  return ParseDouble(json.substr(at, end == std::string::npos ? std::string::npos : end - at),
                     value);
}

bool ReadMetaJson(const std::string& path, motion::proto::InertialTraceMetadata* metadata,
                  std::string* error) {
  std::string json;
  if (!ReadBytes(path, &json, error)) return false;
  auto& field = metadata->magnetic_field;
  const struct {
    const char* key;
    double* value;
    bool* has;
  } keys[] = {{"mag_norm_mean_ut", &field.field_norm_ut, &field.has_field_norm_ut},
              {"mag_inclination_rad_mean", &field.inclination_rad, &field.has_inclination_rad}};
  for (const auto& k : keys) {
    if (!JsonNumber(json, k.key, k.value)) {
      *error = path + ": no number for \"" + k.key + "\"";
      return false;
    }
    *k.has = true;
  }
  // The recordings' world frame points north to magnetic north.
  field.has_declination_rad = true;
  field.declination_rad = 0.0;
  metadata->has_magnetic_field = true;
  return true;
}

}  // namespace

bool LoadConfiguration(const Flags& flags, motion::proto::InertialEstimatorConfiguration* config,
                       std::string* source, std::string* error) {
  if (flags.Has("config") && flags.Has("preset")) {
    *error = "--config and --preset exclude each other";
    return false;
  }
  if (flags.Has("config")) {
    const std::string path = flags.GetString("config");
    std::string bytes;
    if (!ReadMessageFile(path, "estimator_configuration.proto", "InertialEstimatorConfiguration",
                         &bytes, error)) {
      return false;
    }
    if (!motion::proto::DecodeEstimatorConfiguration(
            reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), config)) {
      *error = path + ": not a valid InertialEstimatorConfiguration message";
      return false;
    }
    std::string reason;
    if (!motion::proto::ValidateEstimatorConfiguration(*config, &reason)) {
      *error = path + ": " + reason;
      return false;
    }
    *source = path;
    return true;
  }
  const std::string name = flags.GetString("preset", "default");
  if (!motion::estimator::BuildPreset(name, config)) {
    *error = "unknown preset '" + name + "' (known:";
    for (const std::string& known : motion::estimator::PresetNames()) *error += " " + known;
    *error += ")";
    return false;
  }
  *source = "preset " + name;
  return true;
}

bool LoadMetadata(const Flags& flags, motion::proto::InertialTraceMetadata* metadata,
                  bool* present, std::string* error) {
  std::memset(metadata, 0, sizeof(*metadata));
  *present = false;
  if (flags.Has("metadata")) {
    const std::string path = flags.GetString("metadata");
    std::string bytes;
    if (!ReadMessageFile(path, "trace_metadata.proto", "InertialTraceMetadata", &bytes, error)) {
      return false;
    }
    if (!motion::proto::DecodeTraceMetadata(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            bytes.size(), metadata)) {
      *error = path + ": not a valid InertialTraceMetadata message";
      return false;
    }
    if (!CheckMetadata(path, *metadata, error)) return false;
    *present = true;
  }
  if (flags.Has("meta-json")) {
    if (!ReadMetaJson(flags.GetString("meta-json"), metadata, error)) return false;
    if (!CheckMetadata(flags.GetString("meta-json"), *metadata, error)) return false;
    *present = true;
  }

  motion::proto::InertialTraceMetadata given = {};
  if (flags.Has("gravity")) {
    if (!flags.GetDouble("gravity", &given.gravity_mps2, error)) return false;
    given.has_gravity_mps2 = true;
  }
  auto& field = given.magnetic_field;
  const struct {
    const char* flag;
    double* value;
    bool* has;
  } field_flags[] = {
      {"field-norm", &field.field_norm_ut, &field.has_field_norm_ut},
      {"inclination", &field.inclination_rad, &field.has_inclination_rad},
      {"declination", &field.declination_rad, &field.has_declination_rad},
  };
  for (const auto& f : field_flags) {
    if (!flags.Has(f.flag)) continue;
    if (!flags.GetDouble(f.flag, f.value, error)) return false;
    *f.has = true;
    given.has_magnetic_field = true;
  }
  if (!CheckMetadata("", given, error)) return false;

  if (given.has_gravity_mps2) {
    metadata->has_gravity_mps2 = true;
    metadata->gravity_mps2 = given.gravity_mps2;
  }
  auto& out = metadata->magnetic_field;
  const struct {
    bool has;
    double value;
    bool* out_has;
    double* out_value;
  } merge[] = {
      {field.has_field_norm_ut, field.field_norm_ut, &out.has_field_norm_ut, &out.field_norm_ut},
      {field.has_inclination_rad, field.inclination_rad, &out.has_inclination_rad,
       &out.inclination_rad},
      {field.has_declination_rad, field.declination_rad, &out.has_declination_rad,
       &out.declination_rad},
  };
  for (const auto& m : merge) {
    if (!m.has) continue;
    *m.out_has = true;
    *m.out_value = m.value;
    metadata->has_magnetic_field = true;
  }
  *present = *present || given.has_gravity_mps2 || given.has_magnetic_field;
  return true;
}

std::string DescribeField(const motion::proto::InertialTraceMetadata& metadata,
                          std::string* builtin) {
  const auto& f = metadata.magnetic_field;
  const bool any = metadata.has_magnetic_field;
  builtin->clear();
  std::string text;
  const auto add = [&](const char* name, bool has, double value, double fallback,
                       const char* unit, bool angle) {
    const double v = has ? value : fallback;
    if (!text.empty()) text += ", ";
    text += std::string(name) + " " + Number(v) + " " + unit;
    if (angle) text += " (" + Number(v * kRadToDeg, 2) + " deg)";
    if (!has) {
      text += " built-in";
      if (!builtin->empty()) *builtin += ", ";
      *builtin += name;
    }
  };
  add("norm", any && f.has_field_norm_ut, f.field_norm_ut,
      MagnetometerMeasurementModel::kDefaultFieldNormUt, "uT", false);
  add("inclination", any && f.has_inclination_rad, f.inclination_rad,
      MagnetometerMeasurementModel::kDefaultInclinationRad, "rad", true);
  add("declination", any && f.has_declination_rad, f.declination_rad,
      MagnetometerMeasurementModel::kDefaultDeclinationRad, "rad", true);
  return text;
}

}  // namespace keelmark_tools
