// The configuration and the trace metadata of a replay, from presets, message
// files (binary or text format), a recording's meta.json and flags, each
// checked before the run.
#ifndef TOOLS_REPLAY_REPLAY_INPUTS_H_
#define TOOLS_REPLAY_REPLAY_INPUTS_H_

#include <string>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"
#include "tools/common/flags.h"

namespace keelmark_tools {

// From --config (message bytes, or text format for a .txtpb file) or
// --preset (default "default"). `source` describes where it came from.
bool LoadConfiguration(const Flags& flags, motion::proto::InertialEstimatorConfiguration* config,
                       std::string* source, std::string* error);

// From --metadata (bytes or .txtpb), then --meta-json (field strength and dip
// of a recording's meta.json, declination 0), then the flags --gravity,
// --field-norm, --inclination and --declination, each overriding what came
// before. Every value is checked against its range, whatever its source.
// `present` tells whether any metadata was given.
bool LoadMetadata(const Flags& flags, motion::proto::InertialTraceMetadata* metadata,
                  bool* present, std::string* error);

// The field the estimator runs with: given values and, for each one not
// given, the built-in value named as such. `builtin` lists those (empty
// when all were given).
std::string DescribeField(const motion::proto::InertialTraceMetadata& metadata,
                          std::string* builtin);

}  // namespace keelmark_tools

#endif  // TOOLS_REPLAY_REPLAY_INPUTS_H_
