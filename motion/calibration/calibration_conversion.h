// Conversions between the estimator's calibration record and the record of
// the online calibration algorithms.
#ifndef MOTION_CALIBRATION_CALIBRATION_CONVERSION_H_
#define MOTION_CALIBRATION_CALIBRATION_CONVERSION_H_

#include <array>

#include "motion/calibration/calibration_type_flags.h"
#include "motion/calibration/online_calibration.h"
#include "motion/common/calibration_data.h"

namespace motion {
namespace calibration {

constexpr int kMaxOnlineModelPoints = 40;
using OnlineModelPointBuffer = std::array<online_calibration::ModelPoint, kMaxOnlineModelPoints>;

// Fills `out` from `calibration` (scale diagonal, cross-axis terms, bias,
// temperature model and quality). With a buffer, up to 40 temperature-model
// points are copied into it and `out` points at them. False, with
// `out->sensor_type` 0, unless the sensor type is 1, 2 or 3; the other
// fields are filled either way.
bool ToOnlineCalibration(const common::ThreeAxisCalibrationData& calibration,
                         OnlineModelPointBuffer* model_points,
                         online_calibration::CalibrationDataThreeAxis* out);

// Writes the parts of `online` named by `update` into `out` with `source`
// and the online record's update time, and the matching calibration type
// flags into `out_flags`. False, with nothing changed, unless the online
// record's sensor type is 1, 2 or 3.
bool FromOnlineCalibration(common::CalibrationSource source,
                           online_calibration::CalibrationUpdateFlags update,
                           const online_calibration::CalibrationDataThreeAxis& online,
                           CalibrationTypeFlags* out_flags,
                           common::ThreeAxisCalibrationData* out);

}  // namespace calibration
}  // namespace motion

#endif  // MOTION_CALIBRATION_CALIBRATION_CONVERSION_H_
