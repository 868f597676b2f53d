/*
 * Turns the bias that an uncalibrated sample carries into a calibration record, refusing a
 * calibrated sample or a null record before anything is written.
 */
#include "motion/api/internal/calibration_utils.h"

#include "motion/common/logging.h"

namespace motion {
namespace api {
namespace internal {

bool ToCalibrationData(const common::ThreeAxisSample& sample,
                       common::ThreeAxisCalibrationData* calibration) {
  if (calibration == nullptr || sample.calibrated) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  // The sample's time becomes the bias time that PlatformCalibrationState::Select compares.
  calibration->SetBias(Eigen::Vector3f(sample.bias[0], sample.bias[1], sample.bias[2]),
                       common::kCalSourceUncalSensor, sample.timestamp_ns);
  calibration->SetSensorType(sample.sensor_type);
  return true;
}

}  // namespace internal
}  // namespace api
}  // namespace motion
