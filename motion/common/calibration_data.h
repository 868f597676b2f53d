// Calibration of one three-axis sensor and the calibration sources.
#ifndef MOTION_COMMON_CALIBRATION_DATA_H_
#define MOTION_COMMON_CALIBRATION_DATA_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "motion/common/measurement_data.h"

struct _location_tenebrel_keelmark_SensorCalibration;

namespace motion {
namespace common {

using CalibrationSource = int32_t;
constexpr CalibrationSource kCalSourceUnspecified = 0;
constexpr CalibrationSource kCalSourceSensorHub = 1;
constexpr CalibrationSource kCalSourceRobot = 2;
constexpr CalibrationSource kCalSourceBatch = 3;
constexpr CalibrationSource kCalSourceInitialization = 4;
constexpr CalibrationSource kCalSourceInternal = 5;
constexpr CalibrationSource kCalSourceUncalSensor = 6;

// Printable name of a source 0-6; "" for any other value.
const char* CalibrationSourceName(CalibrationSource source);

struct TemperatureModelPoint {
  Eigen::Vector3f offset = Eigen::Vector3f::Zero();
  float temperature = 0.f;
  uint64_t timestamp = 0;
};

struct TemperatureModel {
  Eigen::Vector3f temperature_sensitivity = Eigen::Vector3f::Zero();
  Eigen::Vector3f temperature_intercept = Eigen::Vector3f::Zero();
  std::vector<TemperatureModelPoint> model_points;
};

class alignas(16) ThreeAxisCalibrationData {
 public:
  using SensorCalibrationProto = _location_tenebrel_keelmark_SensorCalibration;

  ThreeAxisCalibrationData() = default;
  ThreeAxisCalibrationData(const ThreeAxisCalibrationData&) = default;
  ThreeAxisCalibrationData(ThreeAxisCalibrationData&&) = default;
  ThreeAxisCalibrationData& operator=(const ThreeAxisCalibrationData&) = default;
  ThreeAxisCalibrationData& operator=(ThreeAxisCalibrationData&&) = default;

  // Fills the record from one calibration message, repairing an unusable
  // scale or quaternion with defaults.
  void FromProto(const SensorCalibrationProto& proto);

  void SetBias(const Eigen::Vector3f& bias, CalibrationSource source, int64_t time_ns);
  void SetBiasAndTemperature(const Eigen::Vector3f& bias, float temperature_c,
                             CalibrationSource source, int64_t time_ns);
  void SetScaleMatrix(const Eigen::Matrix3f& matrix, CalibrationSource source, int64_t time_ns);
  // Stores the inverse of R's quaternion, so that ApplyCalibration rotates by R.
  void SetRotationMatrix(const Eigen::Matrix3f& rotation, CalibrationSource source,
                         int64_t time_ns);
  void SetTemperatureModel(const TemperatureModel& model, CalibrationSource source,
                           int64_t time_ns);
  void SetQuality(float quality) { quality_ = quality; }
  void SetSensorType(SensorType type) { sensor_type_ = type; }
  void SetSource(CalibrationSource source) { source_ = source; }
  void SetTemperature(float temperature_c) { temperature_c_ = temperature_c; }

  // Rotation matrix of the inverse of the stored quaternion.
  Eigen::Matrix3f GetRotationMatrix() const;

  // calibrated = rotation^-1 * (S * (raw - bias)).
  Eigen::Vector3f ApplyCalibration(const Eigen::Vector3f& raw) const {
    // One named result, built where the caller wants it.
    Eigen::Vector3f out = raw - bias_;
    // The identity product and a rotation without vector part add only
    // signed zeros to each component, which leaves a finite non-zero one as
    // it is; zero, infinite and NaN components take the full arithmetic. A
    // finite non-zero product has finite non-zero factors: one test for the
    // three (a product that underflows or overflows takes the full
    // arithmetic too, which gives the same result).
    const float product = std::fabs(out.x() * out.y() * out.z());
    if (!bias_only_ || !(product > 0.f && product <= std::numeric_limits<float>::max())) {
      out = ScaleAndRotate(out);
    }
    return out;
  }

  CalibrationSource source() const { return source_; }
  SensorType sensor_type() const { return sensor_type_; }
  float quality() const { return quality_; }
  int64_t bias_timestamp_ns() const { return bias_timestamp_ns_; }
  int64_t scale_timestamp_ns() const { return scale_timestamp_ns_; }
  int64_t rotation_timestamp_ns() const { return rotation_timestamp_ns_; }
  int64_t temperature_model_timestamp_ns() const { return temperature_model_timestamp_ns_; }
  float temperature_c() const { return temperature_c_; }
  float aux_value() const { return aux_value_; }
  const Eigen::Vector3f& bias() const { return bias_; }
  const Eigen::Matrix3f& scale_matrix() const { return scale_matrix_; }
  const Eigen::Matrix3f& inverse_scale_matrix() const { return inverse_scale_matrix_; }
  const Eigen::Quaternionf& rotation() const { return rotation_; }
  const TemperatureModel& temperature_model() const { return temperature_model_; }

 private:
  CalibrationSource source_ = kCalSourceUnspecified;
  SensorType sensor_type_ = kSensorTypeUnspecified;
  float quality_ = std::numeric_limits<float>::infinity();
  int64_t bias_timestamp_ns_ = -1;
  int64_t scale_timestamp_ns_ = -1;
  int64_t rotation_timestamp_ns_ = -1;
  int64_t temperature_model_timestamp_ns_ = -1;
  float temperature_c_ = -274.f;
  float aux_value_ = 0.f;
  Eigen::Vector3f bias_ = Eigen::Vector3f::Zero();
  Eigen::Matrix3f scale_matrix_ = Eigen::Matrix3f::Identity();
  Eigen::Matrix3f inverse_scale_matrix_ = Eigen::Matrix3f::Identity();
  Eigen::Quaternionf rotation_ = Eigen::Quaternionf::Identity();
  // InverseOf(rotation_), kept in step with rotation_ by every setter so
  // that ApplyCalibration does not divide per sample. The inverse of the
  // identity has negative zeros, as the division gives them.
  Eigen::Quaternionf inverse_rotation_{1.f, -0.f, -0.f, -0.f};
  // True while the scale matrix is the identity and the rotation has no
  // vector part: ApplyCalibration then only removes the bias.
  bool bias_only_ = true;
  TemperatureModel temperature_model_;

  void UpdateBiasOnly();
  // rotation^-1 * (S * diff).
  Eigen::Vector3f ScaleAndRotate(const Eigen::Vector3f& diff) const;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_CALIBRATION_DATA_H_
