// Named estimator configurations. Tuning lives here only; the tools and the
// public API look presets up by name.
#ifndef MOTION_ESTIMATOR_PRESETS_H_
#define MOTION_ESTIMATOR_PRESETS_H_

#include <string>
#include <vector>

#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

// "default": an empty configuration, so every block uses its built-in
// values (the filter only propagates the attitude with the gyroscope).
// "nine-axis": measurement updates with the accelerometer and the
// magnetometer on top of the built-in filter parameters.
// "nine-axis-insitu": nine-axis with in-situ magnetometer calibration
// (sphere fits over diverse orientations), for magnetometers that the
// platform does not calibrate.
// Fills `config` (cleared first) and returns true for a known name; returns
// false for an unknown one.
bool BuildPreset(const std::string& name, proto::InertialEstimatorConfiguration* config);

// The preset that the tools and the public interface use when none is
// named: the tuned one. The library's own built-in configuration stays
// "default".
constexpr char kTunedPresetName[] = "nine-axis";

std::vector<std::string> PresetNames();

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_PRESETS_H_
