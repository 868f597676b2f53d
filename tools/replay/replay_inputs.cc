/*
 * Turns the command line and the files it names into the inputs of a replay: a validated estimator
 * configuration, the trace metadata with its magnetic field, and texts that say where they came
 * from. LoadRunInputs drives it, loading the configuration, then the metadata, and finally trying
 * a meta.json beside the log when no option named a field source. Metadata is built in layers on
 * one structure, so a later source replaces just the fields it sets. Failures return false with a
 * message that names the file or flag at fault. Once loading has succeeded, PrintRunInputs
 * describes what is in force, including values the filter fills in itself.
 */
#include "tools/replay/replay_inputs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "motion/estimator/default_configuration.h"
#include "motion/estimator/presets.h"
#include "motion/measurements/magnetometer_measurement_model.h"
#include "motion/proto/configuration_validator.h"
#include "tools/common/sensor_log_io.h"
#include "tools/common/text_format.h"

namespace keelmark_tools {
namespace {

using motion::measurements::MagnetometerMeasurementModel;

// Used for texts and for recognising degrees only; the stored angles stay in radians.
constexpr double kRadToDeg = 180.0 / M_PI;
// Local gravity on the Earth's surface lies within 9.76-9.84 m/s^2; the
// filter takes 9.7-9.9 (and the library refuses metadata beyond).
constexpr double kMinGravity = 9.7;
constexpr double kMaxGravity = 9.9;

// Reads through stream buffer iterators, which do not skip white space; message bytes may hold any
// value, so formatted extraction would lose some. The size limit is passed to OpenInputFile, ahead
// of loading the content into memory.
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
  // The file name alone decides the format; the content is not inspected to find it out.
  if (IsTextFormatPath(path)) return EncodeTextFormat(path, proto_file, message, bytes, error);
  return ReadBytes(path, bytes, error);
}

// Writes fixed notation, so 0.5 becomes 0.5000. A huge value such as 1e300 needs more digits than
// the buffer holds and is cut to 63 characters, which is enough for a message.
std::string Number(double value, int decimals = 4) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// Checks one value; `source` names it in the message ("--inclination",
// "meta.bin: inclination_rad").
bool CheckRange(const std::string& source, double value, double min, double max,
                const char* unit, const char* meaning, std::string* error) {
  // Both limits are allowed. The finite test refuses NaN and infinities, which a number parser may
  // accept as input.
  if (std::isfinite(value) && value >= min && value <= max) return true;
  *error = source + " is " + Number(value) + " " + unit + ": the " + meaning + " must lie within [" +
           Number(min) + ", " + Number(max) + "] " + unit;
  return false;
}

// Adds a hint when a refused angle would fit the range as degrees. A declination of 90 exceeds pi
// but not 180, so the message ends with "90.00 looks like degrees: that is 1.5708 rad". A value of
// 200 fits neither way and gets the plain range message. The value is never converted for the
// user.
bool CheckAngle(const std::string& source, double value, double max, const char* meaning,
                std::string* error) {
  if (CheckRange(source, value, -max, max, "rad", meaning, error)) return true;
  if (std::fabs(value) <= max * kRadToDeg) {
    *error += " (" + Number(value, 2) + " looks like degrees: that is " +
              Number(value / kRadToDeg) + " rad)";
  }
  return false;
}

// Checks only the fields that are present; an absent one takes a built-in value later and is no
// error. An empty source means the values came from flags, which changes how they are named in
// messages.
bool CheckMetadata(const std::string& source, const motion::proto::InertialTraceMetadata& m,
                   std::string* error) {
  const std::string prefix = source.empty() ? std::string("--") : source + ": ";
  // Gives "--field-norm" for an empty source and "meta.bin: field_norm_ut" for a file, so the
  // message points at what the user has to edit.
  const auto name = [&](const char* flag, const char* field) {
    return source.empty() ? prefix + flag : prefix + field;
  };
  if (m.has_gravity_mps2 &&
      !CheckRange(name("gravity", "gravity_mps2"), m.gravity_mps2, kMinGravity, kMaxGravity,
                  "m/s^2", "local gravity", error)) {
    return false;
  }
  const auto& f = m.magnetic_field;
  // A field value counts only if both the enclosing message and the value itself are marked
  // present.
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
  // The library's validator comes after the range checks, so that a plain range error is reported
  // with its flag or field name and unit.
  if (motion::proto::ValidateTraceMetadata(m, &reason)) return true;
  *error = (source.empty() ? std::string("the metadata options") : source) + ": " + reason;
  return false;
}

// Where the value after "key": starts in a JSON text, or npos; enough for
// the flat meta.json of a recording.
size_t JsonValueAt(const std::string& json, const std::string& key) {
  // The quotes belong to the search, so "recording" does not match inside "recording_id". Only the
  // first occurrence is examined: if no colon follows it, the key counts as missing.
  const std::string quoted = "\"" + key + "\"";
  size_t at = json.find(quoted);
  if (at == std::string::npos) return at;
  at = json.find_first_not_of(" \t\r\n", at + quoted.size());
  if (at == std::string::npos || json[at] != ':') return std::string::npos;
  // In the text {"a" : 5} the key a yields position 7, where the 5 stands. White space around the
  // colon, including line breaks, is skipped.
  return json.find_first_not_of(" \t\r\n", at + 1);
}

bool JsonNumber(const std::string& json, const std::string& key, double* value) {
  const size_t at = JsonValueAt(json, key);
  if (at == std::string::npos) return false;
  // The number ends at a comma, a closing brace or white space, or at the end of the text if none
  // follows. Whether the piece is a number is left to ParseDouble.
  const size_t end = json.find_first_of(",}\r\n \t", at);
  return ParseDouble(json.substr(at, end == std::string::npos ? std::string::npos : end - at),
                     value);
}

// A string value without escapes, such as the names in a meta.json.
bool JsonString(const std::string& json, const std::string& key, std::string* value) {
  const size_t at = JsonValueAt(json, key);
  if (at == std::string::npos || json[at] != '"') return false;
  // The search starts behind the opening quote; a string that is never closed counts as missing.
  const size_t end = json.find('"', at + 1);
  if (end == std::string::npos) return false;
  *value = json.substr(at + 1, end - at - 1);
  return true;
}

// Writes over the metadata in place. The two field keys are required and gravity is optional. If
// the second key is missing, the first value has already been stored, so callers must give up on
// the metadata when this returns false.
bool ReadMetaJson(const std::string& path, motion::proto::InertialTraceMetadata* metadata,
                  std::string* error) {
  std::string json;
  if (!ReadBytes(path, &json, error)) return false;
  auto& field = metadata->magnetic_field;
  // Ties each key to its value and its presence flag, so that a further required number needs one
  // more row and no new code.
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
  double gravity = 0.0;
  // Without the key, gravity keeps whatever an earlier source set.
  if (JsonNumber(json, "gravity_mps2", &gravity)) {
    metadata->has_gravity_mps2 = true;
    metadata->gravity_mps2 = gravity;
  }
  // The recordings' world frame points north to magnetic north.
  field.has_declination_rad = true;
  field.declination_rad = 0.0;
  // Without this flag the checks and the description would ignore the values just read.
  metadata->has_magnetic_field = true;
  return true;
}

}  // namespace

// A file goes through three gates: it must be readable, decode as the message, and hold values
// that the library's validator accepts. A preset is built by name and skips these. On success
// source holds the text shown in the summary.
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
    // A text file that sets nothing is meant; an empty binary one is not.
    if (bytes.empty() && !IsTextFormatPath(path)) {
      *error = path + ": empty file, not a configuration (a failed protoc --encode leaves one); "
               "--preset default selects the built-in configuration";
      return false;
    }
    // Decoding only proves that the bytes form the message; the values are judged by the validator
    // that follows.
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
  // Without --preset the tuned preset is used, and the source text then says that it is the tools'
  // default, so a reader can tell a choice from a fallback.
  const std::string name = flags.GetString("preset", motion::estimator::kTunedPresetName);
  if (!motion::estimator::BuildPreset(name, config)) {
    *error = "unknown preset '" + name + "' (known:";
    // Lists the known names in the message, so a misspelt preset can be corrected without opening
    // the help.
    for (const std::string& known : motion::estimator::PresetNames()) *error += " " + known;
    *error += ")";
    return false;
  }
  *source = "preset " + name + (flags.Has("preset") ? "" : " (the tools' default)");
  return true;
}

// Applies --metadata, then --meta-json, then the single flags, each over the result of the one
// before. The present flag stays false if none was given, and the caller then passes no metadata
// to the session.
bool LoadMetadata(const Flags& flags, motion::proto::InertialTraceMetadata* metadata,
                  bool* present, std::string* error) {
  // Zeroing clears the presence flags, so a field that no source sets counts as absent. It
  // requires the message to remain a plain structure without owning members.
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
    // Replaces strength, dip and declination from --metadata, the declination with 0, but gravity
    // only if the JSON has it. Calibrations from --metadata are left in place.
    if (!ReadMetaJson(flags.GetString("meta-json"), metadata, error)) return false;
    if (!CheckMetadata(flags.GetString("meta-json"), *metadata, error)) return false;
    *present = true;
  }

  // The flags are gathered in a structure of their own and checked before merging. An error then
  // names the flag, and the files' values are not blamed on the command line.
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
    // An absent flag is left out entirely, so it does not hide a value from a file.
    if (!flags.Has(f.flag)) continue;
    if (!flags.GetDouble(f.flag, f.value, error)) return false;
    *f.has = true;
    given.has_magnetic_field = true;
  }
  // The empty source selects the flag names for the messages.
  if (!CheckMetadata("", given, error)) return false;

  if (given.has_gravity_mps2) {
    metadata->has_gravity_mps2 = true;
    metadata->gravity_mps2 = given.gravity_mps2;
  }
  auto& out = metadata->magnetic_field;
  // Pairs each flag's value with its place in the result. If a file gives strength 48 and dip 1.1
  // and the command line has --field-norm 50, the result is 50 and 1.1.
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
    // Needed when no file supplied a field: a single flag is enough to make the enclosing message
    // present.
    metadata->has_magnetic_field = true;
  }
  *present = *present || given.has_gravity_mps2 || given.has_magnetic_field;
  return true;
}

// Describes the three field values in force and lists in builtin the names of those that fell
// back. With only the strength given, builtin becomes "inclination, declination"; it is empty when
// all three were given, which PrintRunInputs uses to decide on its note.
std::string DescribeField(const motion::proto::InertialTraceMetadata& metadata,
                          std::string* builtin) {
  const auto& f = metadata.magnetic_field;
  // Gates the three flags below, so values inside an absent field message are not reported as
  // given.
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

// Adds a fallback to the explicit sources: a meta.json in the log's folder, used only if nothing
// on the command line describes the field. The summary later names that file, because the user did
// not ask for it.
bool LoadRunInputs(const Flags& flags, const std::string& log_path, RunInputs* inputs,
                   std::string* error) {
  if (!LoadConfiguration(flags, &inputs->config, &inputs->config_source, error) ||
      !LoadMetadata(flags, &inputs->metadata, &inputs->has_metadata, error)) {
    return false;
  }
  inputs->meta_json_beside.clear();
  // --gravity is left out of this list on purpose, since it says nothing about the field and
  // should not switch off the search.
  const bool field_given = flags.Has("metadata") || flags.Has("meta-json") ||
                           flags.Has("field-norm") || flags.Has("inclination") ||
                           flags.Has("declination");
  if (field_given || log_path == "-" || log_path.empty()) return true;
  const size_t slash = log_path.rfind('/');
  // For runs/a/sensors.log the folder is "runs/a/" and the name "sensors.log". Without a slash the
  // folder is empty and meta.json is looked up in the working directory.
  const std::string folder = slash == std::string::npos ? "" : log_path.substr(0, slash + 1);
  const std::string log_name = slash == std::string::npos ? log_path : log_path.substr(slash + 1);
  const std::string path = folder + "meta.json";
  std::ifstream probe(path);
  // A file that cannot be opened is taken as absent and the run goes on with the built-in field.
  // Once it opens, missing numbers or values out of range are errors.
  if (!probe) return true;
  std::string json;
  if (!ReadBytes(path, &json, error)) return false;
  std::string recording;
  // A file that names another recording is passed over without an error, so several logs can share
  // a folder. A file without the key is taken to belong to the log.
  if (JsonString(json, "recording", &recording) && recording != log_name) return true;
  // --gravity, the one flag that may have been given, stays in force.
  const motion::proto::InertialTraceMetadata given = inputs->metadata;
  if (!ReadMetaJson(path, &inputs->metadata, error) ||
      !CheckMetadata(path, inputs->metadata, error)) {
    return false;
  }
  // ReadMetaJson may have replaced gravity, so the copy taken before it is put back: with
  // --gravity 9.81 and 9.80 in the file, 9.81 is used.
  if (given.has_gravity_mps2) inputs->metadata.gravity_mps2 = given.gravity_mps2;
  inputs->has_metadata = true;
  inputs->meta_json_beside = path;
  return true;
}

// Composes the text from two independent choices, the update mode and the dynamics model, so it
// has to follow what the filter does with these numbers. Also reports through updates whether
// there are measurement updates at all.
std::string DescribeEstimates(const motion::proto::InertialEstimatorConfiguration& config,
                              bool* updates) {
  // Fields left out take the filter's built-in values.
  const auto& builtin = motion::estimator::DefaultFilterConfiguration();
  const bool has_filter = config.has_inertial_navigation_filter_configuration;
  const auto& filter = config.inertial_navigation_filter_configuration;
  // The value is taken from the configuration only if both the filter message and the field are
  // present. Reading it without that test would show 0 where the filter uses its own default.
  const uint32_t update_mode =
      has_filter && filter.has_update_mode ? filter.update_mode : builtin.update_mode;
  const uint32_t dynamics = has_filter && filter.has_dynamics_model_type
                                ? filter.dynamics_model_type
                                : builtin.dynamics_model_type;
  *updates = update_mode == 2;
  std::string text;
  // Only update mode 2 counts as having measurement updates; with any other mode the dynamics
  // model affects just the second half of the text.
  if (!*updates) {
    text = "attitude from the gyroscope alone, no measurement updates (tilt and heading drift; "
           "--preset nine-axis has them)";
  } else if (dynamics == 2) {
    text = "attitude with accelerometer and magnetometer updates";
  } else {
    text = "attitude with magnetometer updates (no accelerometer update)";
  }
  // Models 2 and 3 have a fixed text on velocity and position; for the rest it depends on the
  // updates as well. Mode 2 with model 3 reads "attitude with magnetometer updates (no
  // accelerometer update); velocity held near 0 by zero-velocity updates, position not estimated
  // (0)".
  if (dynamics == 2) {
    text += "; velocity and position not estimated (0)";
  } else if (dynamics == 3) {
    text += "; velocity held near 0 by zero-velocity updates, position not estimated (0)";
  } else {
    text += *updates ? "; velocity and position integrated from the accelerometer, corrected only "
                       "by pushed velocity samples (they drift)"
                     : "; velocity and position integrated from the accelerometer (they drift)";
  }
  return text;
}

// Facts go to the summary stream and notes to standard error, so a note is still seen when the
// summary is redirected to a file. Call it after LoadRunInputs has succeeded.
void PrintRunInputs(const RunInputs& inputs, const char* tool, FILE* summary) {
  std::fprintf(summary, "configuration:      %s\n", inputs.config_source.c_str());
  bool updates = false;
  std::fprintf(summary, "estimates:          %s\n",
               DescribeEstimates(inputs.config, &updates).c_str());
  // Valid only after DescribeEstimates has run, which sets the flag.
  if (!updates) {
    std::fprintf(stderr,
                 "%s: note: the configuration has no measurement updates: the attitude comes "
                 "from the gyroscope alone and drifts (--preset nine-axis has them)\n",
                 tool);
  }
  std::string builtin;
  // Fills builtin as a side effect, which the last note below depends on.
  std::string field = DescribeField(inputs.metadata, &builtin);
  if (!inputs.meta_json_beside.empty()) {
    field += "; from " + inputs.meta_json_beside;
    std::fprintf(stderr,
                 "%s: note: field taken from %s beside the recording (--meta-json, --metadata "
                 "or the field flags override it)\n",
                 tool, inputs.meta_json_beside.c_str());
  }
  std::fprintf(summary, "magnetic field:     %s\n", field.c_str());
  // Stays quiet when all three values were given, and otherwise names exactly those that were not.
  if (!builtin.empty()) {
    std::fprintf(stderr,
                 "%s: note: built-in field values in force for %s (see the summary); give "
                 "--meta-json, --metadata or --field-norm, --inclination and --declination\n",
                 tool, builtin.c_str());
  }
}

}  // namespace keelmark_tools
