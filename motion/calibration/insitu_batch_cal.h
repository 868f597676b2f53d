// In-situ calibration: runs the online calibration algorithms on the raw
// sample stream and hands each new result to its update callbacks.
#ifndef MOTION_CALIBRATION_INSITU_BATCH_CAL_H_
#define MOTION_CALIBRATION_INSITU_BATCH_CAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "motion/calibration/calibration_type_flags.h"
#include "motion/calibration/online_calibration.h"
#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace calibration {

// What the online estimator needs of an in-situ calibrator.
class InSituCalibrationInterface {
 public:
  using UpdateCallback =
      std::function<void(const common::ThreeAxisCalibrationData&, CalibrationTypeFlags)>;

  virtual ~InSituCalibrationInterface() = default;

  // A raw accelerometer, gyroscope or magnetometer sample.
  virtual void SetMeasurement(const common::Sensor3Axis& sample) = 0;
  // A one-axis temperature sample (type 4), in degrees Celsius.
  virtual void SetTemperature(common::SensorType type, float temperature_c,
                              int64_t timestamp_ns) = 0;
  // Seeds the algorithm of the record's sensor with a known calibration.
  virtual void InitializeCalibrationData(const common::ThreeAxisCalibrationData& calibration) = 0;
  // Appends a non-empty callback for new results; false for an empty one.
  virtual bool RegisterUpdateCallback(UpdateCallback callback) = 0;
};

// Used when no in-situ calibration is configured: accepts and ignores
// everything and never produces a result.
class InertInSituCalibration final : public InSituCalibrationInterface {
 public:
  void SetMeasurement(const common::Sensor3Axis&) override {}
  void SetTemperature(common::SensorType, float, int64_t) override {}
  void InitializeCalibrationData(const common::ThreeAxisCalibrationData&) override {}
  bool RegisterUpdateCallback(UpdateCallback callback) override {
    return static_cast<bool>(callback);
  }
};

class InSituBatchCal : public InSituCalibrationInterface {
 public:
  using Algorithm =
      online_calibration::OnlineCalibration<online_calibration::CalibrationDataThreeAxis>;

  // No algorithms, no callbacks.
  InSituBatchCal() = default;
  // Runs Initialize with `settings`. The debug logger is not owned.
  explicit InSituBatchCal(const proto::InSituCalibrationConfiguration& settings,
                          debug::DebugMatrixLoggerInterface* debug_logger = nullptr);

  // Drops every algorithm and callback, then builds the magnetometer
  // algorithm named by the settings: 1 sphere fits over diverse samples,
  // 3 the same with the gyroscope-aided estimate always running. Any other
  // number logs and leaves the slot empty.
  void Initialize(const proto::InSituCalibrationConfiguration& settings);

  // Puts `algorithm` in the slot of its sensor type (1, 2 or 3), replacing
  // what was there; false for a null algorithm or another type.
  bool SetAlgorithm(std::unique_ptr<Algorithm> algorithm);
  // The algorithm in the slot of `type`, or null.
  const Algorithm* algorithm(common::SensorType type) const;

  void SetMeasurement(const common::Sensor3Axis& sample) override;
  void SetTemperature(common::SensorType type, float temperature_c,
                      int64_t timestamp_ns) override;
  void InitializeCalibrationData(const common::ThreeAxisCalibrationData& calibration) override;
  bool RegisterUpdateCallback(UpdateCallback callback) override;

 private:
  static constexpr int kNumSlots = 3;  // accelerometer, gyroscope, magnetometer

  void Dispatch(const online_calibration::SensorData& sample);
  // Reads the algorithm's result, clears its new-result flags and hands the
  // converted record to every update callback.
  void NotifyUpdate(online_calibration::CalibrationUpdateFlags flags, Algorithm* algorithm);

  std::unique_ptr<Algorithm> algorithms_[kNumSlots];
  std::vector<UpdateCallback> update_callbacks_;
  // Handed to algorithms that trace their internals.
  debug::DebugMatrixLoggerInterface* debug_logger_ = nullptr;
};

}  // namespace calibration
}  // namespace motion

#endif  // MOTION_CALIBRATION_INSITU_BATCH_CAL_H_
