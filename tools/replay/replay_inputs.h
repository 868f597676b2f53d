// The configuration and the trace metadata of a replay, from presets, message
// files (binary or text format), a recording's meta.json and flags, each
// checked before the run.
#ifndef TOOLS_REPLAY_REPLAY_INPUTS_H_
#define TOOLS_REPLAY_REPLAY_INPUTS_H_

#include <cstdio>
#include <string>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"
#include "tools/common/flags.h"

namespace keelmark_tools {

// From --config (message bytes, or text format for a .txtpb file) or
// --preset (default the tuned preset, kTunedPresetName). `source` describes where it came
// from. An empty binary --config file is refused: it is what a failed
// encoding leaves behind, not a configuration anybody meant (a text file
// that sets nothing is the built-in configuration).
bool LoadConfiguration(const Flags& flags, motion::proto::InertialEstimatorConfiguration* config,
                       std::string* source, std::string* error);

// From --metadata (bytes or .txtpb), then --meta-json (field strength and dip
// of a recording's meta.json, declination 0), then the flags --gravity,
// --field-norm, --inclination and --declination, each overriding what came
// before. Every value is checked against its range, whatever its source.
// `present` tells whether any metadata was given.
bool LoadMetadata(const Flags& flags, motion::proto::InertialTraceMetadata* metadata,
                  bool* present, std::string* error);

// What a run is given: the configuration and the trace metadata.
struct RunInputs {
  motion::proto::InertialEstimatorConfiguration config;
  motion::proto::InertialTraceMetadata metadata;
  std::string config_source;
  bool has_metadata = false;
  // The meta.json found beside the recording and used for the field, when
  // no field was given; empty otherwise.
  std::string meta_json_beside;
};

// LoadConfiguration and LoadMetadata; then, when neither a metadata file nor
// a field flag was given, the "meta.json" in the folder of `log_path` (not
// "-"), provided it belongs to that recording (its "recording" names the
// log's file name, or it names none).
bool LoadRunInputs(const Flags& flags, const std::string& log_path, RunInputs* inputs,
                   std::string* error);

// What the configuration estimates, for the summary: which measurement
// updates correct the attitude and whether velocity and position are
// integrated. `updates` tells whether any measurement update is on.
std::string DescribeEstimates(const motion::proto::InertialEstimatorConfiguration& config,
                              bool* updates);

// The summary lines of the inputs ("configuration:", "estimates:",
// "magnetic field:"), and on standard error a note, prefixed by `tool`, for
// each doubtful choice: built-in field values, no measurement updates, a
// meta.json picked up beside the recording.
void PrintRunInputs(const RunInputs& inputs, const char* tool, FILE* summary);

// The field the estimator runs with: given values and, for each one not
// given, the built-in value named as such. `builtin` lists those (empty
// when all were given).
std::string DescribeField(const motion::proto::InertialTraceMetadata& metadata,
                          std::string* builtin);

}  // namespace keelmark_tools

#endif  // TOOLS_REPLAY_REPLAY_INPUTS_H_
