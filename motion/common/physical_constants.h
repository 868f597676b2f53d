// Physical constants and reference values of the Earth's fields, shared by
// the estimator, the measurement models, the dynamics and the tools. Each is
// the value assumed until a recording's metadata gives the local one.
#ifndef MOTION_COMMON_PHYSICAL_CONSTANTS_H_
#define MOTION_COMMON_PHYSICAL_CONSTANTS_H_

namespace motion {
namespace common {

// Gravity (m/s^2).
constexpr double kDefaultGravityMps2 = 9.81;
// Strength of the geomagnetic field (microtesla).
constexpr double kDefaultFieldNormUt = 46.483;
// Inclination of the geomagnetic field below the horizon (rad).
constexpr double kDefaultMagInclinationRad = 1.0129842497207;
// Largest magnitude of the magnetic inclination in the state (85 degrees).
constexpr double kMaxMagInclinationRad = 1.4835298642;

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_PHYSICAL_CONSTANTS_H_
