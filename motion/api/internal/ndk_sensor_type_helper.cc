/*
 * Maps between Android sensor numbers and the library's accelerometer, gyroscope and magnetometer
 * types with plain switches that hold no state. The inline NdkToSensorType calls in here just for
 * a number it has no case for, which keeps the logging code out of its per-event path.
 */
#include "motion/api/internal/ndk_sensor_type_helper.h"

#include "motion/common/logging.h"

namespace motion {
namespace api {
namespace internal {

common::SensorType UnsupportedNdkSensorType(int32_t ndk_sensor_type) {
  KM_LOG(ERROR) << "Sensor type conversion not supported for Ndk "
                << "sensor type: " << ndk_sensor_type;
  return common::kSensorTypeUnspecified;
}

// The flag picks within a pair: a gyroscope gives 4 when calibrated and 16 when not.
int32_t SensorTypeToNdk(common::SensorType sensor_type, bool calibrated) {
  switch (sensor_type) {
    case common::kSensorTypeAccelerometer:
      return calibrated ? kNdkAccelerometer : kNdkAccelerometerUncalibrated;
    case common::kSensorTypeGyroscope:
      return calibrated ? kNdkGyroscope : kNdkGyroscopeUncalibrated;
    case common::kSensorTypeMagnetometer:
      return calibrated ? kNdkMagneticField : kNdkMagneticFieldUncalibrated;
    default:
      KM_LOG(ERROR) << "Sensor type conversion not supported for Keelmark sensor type: "
                    << sensor_type << " , calibrated: " << calibrated;
      return kNdkUnknownSensorType;
  }
}

const char* NdkSensorTypeName(int32_t ndk_sensor_type) {
  switch (ndk_sensor_type) {
    case kNdkAccelerometer:
      return "Accelerometer";
    case kNdkAccelerometerUncalibrated:
      return "Accelerometer Uncalibrated";
    case kNdkMagneticField:
      return "Magnetometer";
    case kNdkMagneticFieldUncalibrated:
      return "Magnetometer Uncalibrated";
    case kNdkGyroscope:
      return "Gyroscope";
    case kNdkGyroscopeUncalibrated:
      return "Gyroscope Uncalibrated";
    default:
      return "Unknown Sensor";
  }
}

// These cases must match those of NdkToSensorType: a number accepted here but missing there would
// come back as kSensorTypeUnspecified.
bool IsSupportedNdkSensorType(int32_t ndk_sensor_type) {
  switch (ndk_sensor_type) {
    case kNdkAccelerometer:
    case kNdkAccelerometerUncalibrated:
    case kNdkMagneticField:
    case kNdkMagneticFieldUncalibrated:
    case kNdkGyroscope:
    case kNdkGyroscopeUncalibrated:
      return true;
    default:
      return false;
  }
}

// Tests for two exclusions, so 35 gives true, and so does an unsupported number; callers check
// IsSupportedNdkSensorType first, as SensorFromAndroidType does.
bool NdkSensorTypeIsCalibrated(int32_t ndk_sensor_type) {
  return ndk_sensor_type != kNdkGyroscopeUncalibrated &&
         ndk_sensor_type != kNdkMagneticFieldUncalibrated;
}

}  // namespace internal
}  // namespace api
}  // namespace motion
