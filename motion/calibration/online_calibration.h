// Records and base class of the online calibration algorithms that run on
// the raw sample stream.
#ifndef MOTION_CALIBRATION_ONLINE_CALIBRATION_H_
#define MOTION_CALIBRATION_ONLINE_CALIBRATION_H_

#include <cstdint>

namespace online_calibration {

// A sample as the algorithms take it. For a temperature sample (type 4)
// data[0] holds degrees Celsius.
struct SensorData {
  uint8_t type = 0;
  int64_t timestamp_ns = 0;
  float data[3] = {0.f, 0.f, 0.f};
};

// One point of a temperature model.
struct ModelPoint {
  uint64_t timestamp = 0;
  float temperature = 0.f;
  float offset[3] = {0.f, 0.f, 0.f};
};

struct CalibrationDataThreeAxis {
  int64_t update_time_ns = 0;
  float offset[3] = {0.f, 0.f, 0.f};
  float offset_temperature_c = 0.f;
  float temperature_sensitivity[3] = {0.f, 0.f, 0.f};
  float temperature_intercept[3] = {0.f, 0.f, 0.f};
  float scale_factor[3] = {1.f, 1.f, 1.f};
  float cross_axis[3] = {0.f, 0.f, 0.f};  // entries (1,0), (2,0), (2,1)
  uint8_t quality_level = 0;
  float quality_value = -1.0f;
  uint8_t sensor_type = 0;
  // Array owned by whoever filled the record; read num_model_points of it.
  const ModelPoint* model_points = nullptr;
  int16_t num_model_points = 0;
  // The cross-axis terms stand for a symmetric matrix: entries (0,1), (0,2)
  // and (1,2) equal (1,0), (2,0) and (2,1) instead of being zero.
  bool symmetric_cross_axis = false;
};

// What an algorithm result changed; 0 means no new calibration.
enum CalibrationUpdateFlags : uint8_t {
  NO_UPDATE = 0x00,
  OFFSET = 0x01,
  SCALE_FACTOR = 0x02,
  CROSS_AXIS = 0x04,
  TEMPERATURE_MODEL = 0x08,
  QUALITY = 0x10,
  ALL_UPDATES = 0xff,
};

constexpr CalibrationUpdateFlags operator|(CalibrationUpdateFlags a, CalibrationUpdateFlags b) {
  return static_cast<CalibrationUpdateFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool HasFlag(CalibrationUpdateFlags flags, CalibrationUpdateFlags flag) {
  return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(flag)) != 0;
}

// Base of every online calibration algorithm. An algorithm answers each
// sample with the flags of its latest result; the owner reads the result
// with GetSensorCalibration and then clears the flags.
template <typename CalibrationType>
class OnlineCalibration {
 public:
  virtual ~OnlineCalibration() = default;

  virtual CalibrationUpdateFlags SetMeasurement(const SensorData& sample) = 0;
  virtual bool SetInitialCalibration(const CalibrationType& calibration) = 0;
  virtual uint8_t GetSensorType() const = 0;

  // Back to the default record of this algorithm's sensor, no new result.
  void ResetCalibration() {
    cal_data_ = CalibrationType();
    cal_data_.sensor_type = GetSensorType();
    new_update_ = NO_UPDATE;
  }

  const CalibrationType& GetSensorCalibration() const { return cal_data_; }
  CalibrationUpdateFlags new_update() const { return new_update_; }
  void ResetNewCalibrationFlag() { new_update_ = NO_UPDATE; }

 protected:
  CalibrationType cal_data_;
  float temperature_c_ = -274.0f;  // last temperature received
  CalibrationUpdateFlags new_update_ = NO_UPDATE;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_CALIBRATION_H_
