// Current calibration of the accelerometer, gyroscope and magnetometer.
//
// Every new calibration is merged part by part into the sensor's record as
// its flags say, and the merged record goes to that sensor's subscribers. A
// sensor set to internal-only takes its first calibration from any source
// and afterwards only in-situ results (source CAL_SOURCE_INTERNAL).
#ifndef MOTION_CALIBRATION_CALIBRATION_MANAGER_H_
#define MOTION_CALIBRATION_CALIBRATION_MANAGER_H_

#include <cstdint>
#include <vector>

#include "motion/calibration/calibration_type_flags.h"
#include "motion/common/calibration_data.h"
#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"

namespace motion {
namespace calibration {

class CalibrationManager {
 public:
  CalibrationManager();

  // Merges `calibration` into the record of its sensor type (1, 2 or 3):
  // quality always; bias, scale diagonal, cross-axis terms and rotation as
  // `flags` say; then calls the sensor's subscribers with the record.
  void SetCalibration(const common::ThreeAxisCalibrationData& calibration,
                      CalibrationTypeFlags flags);

  // The current record of type 1, 2 or 3 (valid until the next
  // SetCalibration); a default record, with an error log, for any other type.
  const common::ThreeAxisCalibrationData& GetCalibration(common::SensorType type) const {
    const uint32_t slot = static_cast<uint32_t>(type) - common::kSensorTypeAccelerometer;
    return slot < static_cast<uint32_t>(kNumCalibratedSensors) ? calibrations_[slot]
                                                                : DefaultCalibration();
  }

  // Appends `callback` to the subscribers of type 1, 2 or 3; false, with
  // an error log, for an empty callback or another type.
  bool AddCalibrationSubscriber(common::SensorType type, common::CalibrationCallback callback);

  // Locks (true) or unlocks a sensor type 0-8 to in-situ results.
  void SetInternalOnly(common::SensorType type, bool value);

 private:
  static constexpr int kNumCalibratedSensors = 3;  // types 1, 2, 3

  // The default record, with an error log.
  [[gnu::cold, gnu::noinline]] static const common::ThreeAxisCalibrationData& DefaultCalibration();

  common::ThreeAxisCalibrationData calibrations_[kNumCalibratedSensors];
  std::vector<common::CalibrationCallback> subscribers_[kNumCalibratedSensors];
  bool accept_next_[common::kNumSensorTypes];
  bool internal_only_[common::kNumSensorTypes];
};

}  // namespace calibration
}  // namespace motion

#endif  // MOTION_CALIBRATION_CALIBRATION_MANAGER_H_
