// Which parts of a ThreeAxisCalibrationData a calibration call carries.
#ifndef MOTION_CALIBRATION_CALIBRATION_TYPE_FLAGS_H_
#define MOTION_CALIBRATION_CALIBRATION_TYPE_FLAGS_H_

#include <cstdint>

namespace motion {
namespace calibration {

// A 32-bit bit set; any combination of the bits (and 0xff) is valid.
enum CalibrationTypeFlags : uint32_t {
  NO_CALIBRATION_TYPE = 0x00,
  BIAS = 0x01,               // bias, with its timestamp
  SCALE_FACTOR = 0x02,       // diagonal of the scale matrix
  ROTATION = 0x04,           // rotation
  CROSS_AXIS = 0x08,         // entries below the diagonal of the scale matrix
  TEMPERATURE_MODEL = 0x10,  // temperature model
  QUALITY = 0x20,            // quality
  ALL_CALIBRATION_TYPES = 0xff,
};

constexpr CalibrationTypeFlags operator|(CalibrationTypeFlags a, CalibrationTypeFlags b) {
  return static_cast<CalibrationTypeFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr CalibrationTypeFlags operator&(CalibrationTypeFlags a, CalibrationTypeFlags b) {
  return static_cast<CalibrationTypeFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
inline CalibrationTypeFlags& operator|=(CalibrationTypeFlags& a, CalibrationTypeFlags b) {
  return a = a | b;
}
constexpr bool HasFlag(CalibrationTypeFlags flags, CalibrationTypeFlags flag) {
  return (flags & flag) != NO_CALIBRATION_TYPE;
}

}  // namespace calibration
}  // namespace motion

#endif  // MOTION_CALIBRATION_CALIBRATION_TYPE_FLAGS_H_
