// Conversion from a platform sample carrying a bias to a calibration record.
#ifndef MOTION_API_INTERNAL_CALIBRATION_UTILS_H_
#define MOTION_API_INTERNAL_CALIBRATION_UTILS_H_

#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"

namespace motion {
namespace api {
namespace internal {

// For an uncalibrated sample: sets the record's bias from the sample's bias
// (source "uncalibrated sensor", the sample's time) and its sensor type.
// A calibrated sample carries no bias: logged, record unchanged, false.
bool ToCalibrationData(const common::ThreeAxisSample& sample,
                       common::ThreeAxisCalibrationData* calibration);

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_CALIBRATION_UTILS_H_
