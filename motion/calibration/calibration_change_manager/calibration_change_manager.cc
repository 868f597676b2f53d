/*
 * Compares a calibration's bias with the last finite one checked for the same sensor type. The
 * manager's constructor fills an array of detector slots indexed by type; IsSignificantChange
 * looks up the slot and returns its detector's verdict. Asking has a side effect, since Check
 * replaces the reference: the same calibration asked about twice shows a change of zero the second
 * time.
 */
#include "motion/calibration/calibration_change_manager/calibration_change_manager.h"

#include <algorithm>
#include <cmath>

#include "motion/common/logging.h"

namespace motion {
namespace calibration {

bool CalibrationChangeDetector::Check(const common::ThreeAxisCalibrationData& calibration) {
  // A bias that is not finite is no calibration: it is not significant and
  // does not become the reference for the next change.
  if (!calibration.bias().allFinite()) {
    KM_LOG(WARNING) << "Ignored calibration of "
                    << common::SensorTypeName(calibration.sensor_type())
                    << " with a non-finite bias in change detection.";
    return false;
  }
  const Eigen::Vector3f change = calibration.bias() - last_calibration_.bias();
  float delta = std::fabs(change[0]);
  for (int i = 1; i < 3; ++i) {
    if (std::fabs(change[i]) > delta) delta = std::fabs(change[i]);
  }
  // The reference moves even when the change is small, so slow drift is not summed. With a
  // threshold of 1, a component going 0, 0.8, 1.6 gives two changes of 0.8 and no report.
  last_calibration_ = calibration;
  // A change equal to the threshold is not significant, and with a NaN threshold nothing is.
  if (!(delta > threshold_)) return false;
  KM_LOG(WARNING) << "Signficant calibration change for "
                  << common::SensorTypeName(last_calibration_.sensor_type()) << " from "
                  << common::CalibrationSourceName(calibration.source()) << ", delta=" << delta
                  << ", threshold=" << threshold_;
  return true;
}

CalibrationChangeManager::CalibrationChangeManager(
    const proto::CalibrationChangeDetectionConfiguration& configuration) {
  const pb_size_t capacity = sizeof(configuration.detectors) / sizeof(configuration.detectors[0]);
  // Caps the count at the array size, so an oversized count cannot read past the entries.
  const pb_size_t count = std::min(configuration.detectors_count, capacity);
  for (pb_size_t i = 0; i < count; ++i) {
    const auto& entry = configuration.detectors[i];
    // The first entry for a type wins. A type out of range also ends up here, after the error line
    // from Slot.
    if (!AddDetector(entry)) {
      KM_LOG(WARNING) << "The configuration proto has repeated the sensor type: "
                      << entry.sensor_type << ". The repeated entries will be ignored.";
    } else {
      KM_VLOG(1) << "Created change detector for sensor type: " << entry.sensor_type;
    }
  }
}

std::unique_ptr<CalibrationChangeDetector>* CalibrationChangeManager::Slot(
    common::SensorType type) {
  if (type < 0 || type >= common::kNumSensorTypes) {
    KM_LOG(ERROR) << ": array index out of range: " << type << ". Min is 0, max is "
                  << common::kNumSensorTypes - 1;
    return nullptr;
  }
  return &detectors_[type];
}

bool CalibrationChangeManager::AddDetector(
    const proto::CalibrationChangeDetectorConfiguration& entry) {
  std::unique_ptr<CalibrationChangeDetector>* slot = Slot(entry.sensor_type);
  if (slot == nullptr || *slot != nullptr) return false;
  *slot = std::make_unique<CalibrationChangeDetector>(entry.bias_change_threshold);
  return true;
}

bool CalibrationChangeManager::IsSignificantChange(
    const common::ThreeAxisCalibrationData& calibration) {
  std::unique_ptr<CalibrationChangeDetector>* slot = Slot(calibration.sensor_type());
  if (slot == nullptr || *slot == nullptr) {
    KM_VLOG(1) << "The sensor type: " << calibration.sensor_type()
               << "is not included in the list of sensor types to be managed by this object.";
    return false;
  }
  return (*slot)->Check(calibration);
}

}  // namespace calibration
}  // namespace motion
