// Decides whether a new calibration moved a sensor's bias significantly.
//
// One detector per configured sensor type remembers the last calibration
// it saw; a calibration is significant when some bias component moved by
// more than the detector's threshold since then.
#ifndef MOTION_CALIBRATION_CALIBRATION_CHANGE_MANAGER_CALIBRATION_CHANGE_MANAGER_H_
#define MOTION_CALIBRATION_CALIBRATION_CHANGE_MANAGER_CALIBRATION_CHANGE_MANAGER_H_

#include <memory>

#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace calibration {

class CalibrationChangeDetector {
 public:
  // `threshold` in the sensor's unit.
  explicit CalibrationChangeDetector(float threshold) : threshold_(threshold) {}

  // True (with a warning) when the largest bias change against the last
  // calibration seen exceeds the threshold; remembers `calibration` either
  // way, except one whose bias is not finite (not significant, not kept).
  // The first calibration is compared with a zero bias.
  bool Check(const common::ThreeAxisCalibrationData& calibration);

  float threshold() const { return threshold_; }

 private:
  float threshold_;
  common::ThreeAxisCalibrationData last_calibration_;
};

class CalibrationChangeManager {
 public:
  // One detector per entry; repeated or invalid sensor types are logged
  // and ignored.
  explicit CalibrationChangeManager(
      const proto::CalibrationChangeDetectionConfiguration& configuration);

  // Creates the detector of the entry's sensor type; false for a type
  // outside 0-8 (with an error log) or one that already has a detector.
  bool AddDetector(const proto::CalibrationChangeDetectorConfiguration& entry);

  // The verdict of the detector of the calibration's sensor type; false
  // when that type has none.
  bool IsSignificantChange(const common::ThreeAxisCalibrationData& calibration);

 private:
  // The detector slot of `type`, or null (with an error log) outside 0-8.
  std::unique_ptr<CalibrationChangeDetector>* Slot(common::SensorType type);

  std::unique_ptr<CalibrationChangeDetector> detectors_[common::kNumSensorTypes];
};

}  // namespace calibration
}  // namespace motion

#endif  // MOTION_CALIBRATION_CALIBRATION_CHANGE_MANAGER_CALIBRATION_CHANGE_MANAGER_H_
