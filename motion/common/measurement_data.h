// Sensor types, three-axis samples and the paired IMU record.
#ifndef MOTION_COMMON_MEASUREMENT_DATA_H_
#define MOTION_COMMON_MEASUREMENT_DATA_H_

#include <Eigen/Core>
#include <cstdint>

namespace motion {
namespace common {

// Values of the SensorType message enumeration, held as a plain 32-bit
// integer so that any value read from outside stays well defined.
using SensorType = int32_t;
constexpr SensorType kSensorTypeUnspecified = 0;
constexpr SensorType kSensorTypeAccelerometer = 1;
constexpr SensorType kSensorTypeGyroscope = 2;
constexpr SensorType kSensorTypeMagnetometer = 3;
constexpr SensorType kSensorTypeImuTemperature = 4;
constexpr SensorType kSensorTypeBarometer = 5;
constexpr SensorType kSensorTypeWifi = 6;
constexpr SensorType kSensorTypeVelocity = 7;
constexpr SensorType kSensorTypePosition = 8;
constexpr int kNumSensorTypes = 9;

// Printable name of the types 0-6; "" for any other value.
const char* SensorTypeName(SensorType type);

// A sample as the application or the platform provider hands it to a session.
struct ThreeAxisSample {
  SensorType sensor_type = kSensorTypeUnspecified;
  bool calibrated = true;
  float values[3] = {0.f, 0.f, 0.f};
  float bias[3] = {0.f, 0.f, 0.f};
  int64_t timestamp_ns = 0;
  int8_t accuracy = 0;
};

// Calibration states of a Sensor3Axis.
constexpr uint32_t kCalibrationStateRaw = 1;
constexpr uint32_t kCalibrationStateCalibrated = 2;

// A sample as the estimator pipeline consumes it.
struct Sensor3Axis {
  SensorType sensor_type = kSensorTypeUnspecified;
  Eigen::Vector3f data = Eigen::Vector3f::Zero();
  int64_t timestamp_ns = 0;
  uint32_t calibration_state = 0;
};

// Gyroscope and accelerometer samples of one instant.
struct MeasurementData {
  Sensor3Axis gyro;
  Sensor3Axis accel;
  int64_t timestamp_ns = 0;
};
using ImuMeasurement = MeasurementData;

// Linear interpolation of two records to `requested_ns`, which must lie
// within [lower.timestamp_ns, upper.timestamp_ns]. At either end the whole
// record is copied; in between only the two halves' data and the outer
// timestamp of `interpolated_meas` are written.
bool InterpolateMeasurementData(const MeasurementData& lower, const MeasurementData& upper,
                                int64_t requested_ns, MeasurementData* interpolated_meas);

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_MEASUREMENT_DATA_H_
