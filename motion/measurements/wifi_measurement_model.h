// Wi-Fi and other position fixes: the position state observed directly.
#ifndef MOTION_MEASUREMENTS_WIFI_MEASUREMENT_MODEL_H_
#define MOTION_MEASUREMENTS_WIFI_MEASUREMENT_MODEL_H_

#include "motion/measurements/state_block_measurement_model.h"

namespace motion {
namespace measurements {

// Also explains position fixes.
class WifiSensorPoseMeasurementModel : public StateBlockMeasurementModel {
 public:
  WifiSensorPoseMeasurementModel()
      : StateBlockMeasurementModel(common::state_index::kPosition, common::error_index::kPosition,
                                   "wifi_model", common::kSensorTypeWifi) {}
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_WIFI_MEASUREMENT_MODEL_H_
