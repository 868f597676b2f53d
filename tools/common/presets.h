// Named estimator configurations for the host tools. Tuning lives here only.
#ifndef TOOLS_COMMON_PRESETS_H_
#define TOOLS_COMMON_PRESETS_H_

#include <string>
#include <vector>

#include "motion/proto/estimator_configuration.h"

namespace keelmark_tools {

// "default": an empty configuration, so every block uses its built-in
// values (the filter only propagates the attitude with the gyroscope).
// "nine-axis": measurement updates with the accelerometer and the
// magnetometer on top of the built-in filter parameters.
bool BuildPreset(const std::string& name, motion::proto::InertialEstimatorConfiguration* config);

std::vector<std::string> PresetNames();

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_PRESETS_H_
