/*
 * Names sensor types and blends two gyroscope and accelerometer measurements linearly to a time
 * between them. Requests outside the interval are refused, and those at an end return that
 * measurement unchanged.
 */
#include "motion/common/measurement_data.h"

#include "motion/common/logging.h"

namespace motion {
namespace common {

const char* SensorTypeName(SensorType type) {
  static const char* const kNames[] = {
      "SENSOR_TYPE_UNSPECIFIED",       "SENSOR_TYPE_ACCELEROMETER_MPS2",
      "SENSOR_TYPE_GYROSCOPE_RPS",     "SENSOR_TYPE_MAGNETOMETER_UT",
      "SENSOR_TYPE_IMU_TEMPERATURE_C", "SENSOR_TYPE_BAROMETER_HPA",
      "SENSOR_TYPE_WIFI_M"};
  if (type < 0 || type >= static_cast<SensorType>(sizeof(kNames) / sizeof(kNames[0]))) return "";
  return kNames[type];
}

bool InterpolateMeasurementData(const MeasurementData& lower, const MeasurementData& upper,
                                int64_t requested_ns, MeasurementData* interpolated_meas) {
  KM_CHECK(interpolated_meas != nullptr);
  // Also refuses a pair in reversed order, as no time can then pass both tests.
  if (requested_ns < lower.timestamp_ns || requested_ns > upper.timestamp_ns) {
    KM_LOG(ERROR) << "Requested an interpolation time outside the time range "
                  << "of the given measurements. Lower time: " << lower.timestamp_ns
                  << ", Upper time: " << upper.timestamp_ns << ", Requested time: " << requested_ns;
    return false;
  }
  // With equal timestamps this branch answers, so the division below never sees a zero interval.
  if (requested_ns == lower.timestamp_ns) {
    *interpolated_meas = lower;
    return true;
  }
  if (requested_ns == upper.timestamp_ns) {
    *interpolated_meas = upper;
    return true;
  }
  // Differences are taken before the conversion, since a float cannot hold large nanosecond times
  // exactly. Times 1000 and 5000 with a request for 2000 give t = 0.25.
  const float t = static_cast<float>(requested_ns - lower.timestamp_ns) /
                  static_cast<float>(upper.timestamp_ns - lower.timestamp_ns);
  interpolated_meas->gyro.data = (1.f - t) * lower.gyro.data + t * upper.gyro.data;
  interpolated_meas->accel.data = (1.f - t) * lower.accel.data + t * upper.accel.data;
  interpolated_meas->timestamp_ns = requested_ns;
  return true;
}

}  // namespace common
}  // namespace motion
