// Rejects accelerometer, gyroscope and magnetometer samples at or beyond a
// per-sensor magnitude limit and tells the registered callbacks.
#ifndef MOTION_COMMON_SENSOR_SATURATION_HANDLER_H_
#define MOTION_COMMON_SENSOR_SATURATION_HANDLER_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace common {

class SensorSaturationHandler {
 public:
  // Thresholds in the sensors' units; each one should be above 0 (a
  // "FATAL ERROR. " line is logged otherwise, and every sample of that
  // sensor then counts as saturated).
  explicit SensorSaturationHandler(const proto::SaturationThresholds& thresholds);

  // Appends a callback for saturated samples of type 1, 2 or 3; false for
  // another type (with an error log) or an empty callback.
  bool AddSaturationCallback(SensorType type, SampleCallback callback);

  // True when the sample is usable: its type has no threshold, or every
  // axis is below the threshold in magnitude. A saturated sample is logged
  // and handed to that sensor's callbacks.
  // The threshold of `type`; infinity for the types without one.
  float threshold(SensorType type) const {
    const uint32_t slot = static_cast<uint32_t>(type) - 1u;
    return slot < static_cast<uint32_t>(kNumSensors) ? thresholds_by_slot_[slot]
                                                     : std::numeric_limits<float>::infinity();
  }

  bool Check(const Sensor3Axis& sample) {
    // Types 1, 2 and 3 to slots 0, 1 and 2; every other value wraps above.
    const uint32_t slot = static_cast<uint32_t>(sample.sensor_type) - 1u;
    if (slot >= static_cast<uint32_t>(kNumSensors)) return true;
    const float threshold = thresholds_by_slot_[slot];
    if (!(threshold <= std::fabs(sample.data.x()) || threshold <= std::fabs(sample.data.y()) ||
          threshold <= std::fabs(sample.data.z()))) {
      return true;
    }
    ReportSaturation(sample, slot);
    return false;
  }

 private:
  static constexpr int kNumSensors = 3;  // accelerometer, gyroscope, magnetometer

  // Logs the saturated sample and hands it to the callbacks of its slot.
  void ReportSaturation(const Sensor3Axis& sample, uint32_t slot);

  float thresholds_by_slot_[kNumSensors];
  std::vector<SampleCallback> callbacks_[kNumSensors];
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_SENSOR_SATURATION_HANDLER_H_
