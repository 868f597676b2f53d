// Conversions between Android sensor types and the library's SensorType.
#ifndef MOTION_API_INTERNAL_NDK_SENSOR_TYPE_HELPER_H_
#define MOTION_API_INTERNAL_NDK_SENSOR_TYPE_HELPER_H_

#include <cstdint>

#include "motion/common/measurement_data.h"

namespace motion {
namespace api {
namespace internal {

// Android sensor type values used by the library.
constexpr int32_t kNdkAccelerometer = 1;
constexpr int32_t kNdkMagneticField = 2;
constexpr int32_t kNdkGyroscope = 4;
constexpr int32_t kNdkMagneticFieldUncalibrated = 14;
constexpr int32_t kNdkGyroscopeUncalibrated = 16;
constexpr int32_t kNdkAccelerometerUncalibrated = 35;
constexpr int32_t kNdkUnknownSensorType = -1;

// Library type of an Android type: 1 and 35 accelerometer, 4 and 16
// gyroscope, 2 and 14 magnetometer. Any other value gives
// kSensorTypeUnspecified and an error line (inline: it runs per event).
common::SensorType UnsupportedNdkSensorType(int32_t ndk_sensor_type);
inline common::SensorType NdkToSensorType(int32_t ndk_sensor_type) {
  switch (ndk_sensor_type) {
    case kNdkAccelerometer:
    case kNdkAccelerometerUncalibrated:
      return common::kSensorTypeAccelerometer;
    case kNdkMagneticField:
    case kNdkMagneticFieldUncalibrated:
      return common::kSensorTypeMagnetometer;
    case kNdkGyroscope:
    case kNdkGyroscopeUncalibrated:
      return common::kSensorTypeGyroscope;
    default:
      return UnsupportedNdkSensorType(ndk_sensor_type);
  }
}

// Android type of a library type: the calibrated or the uncalibrated
// variant. Types other than accelerometer, gyroscope and magnetometer give
// kNdkUnknownSensorType (-1) and an error line.
int32_t SensorTypeToNdk(common::SensorType sensor_type, bool calibrated);

// Printable name of an Android type; "Unknown Sensor" for any other value.
const char* NdkSensorTypeName(int32_t ndk_sensor_type);

// True for the Android types that NdkToSensorType converts.
bool IsSupportedNdkSensorType(int32_t ndk_sensor_type);

// Whether samples of a supported Android type arrive calibrated: false only
// for the uncalibrated gyroscope and magnetometer, whose events carry the
// platform's bias estimate.
bool NdkSensorTypeIsCalibrated(int32_t ndk_sensor_type);

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_NDK_SENSOR_TYPE_HELPER_H_
