/*
 * Keeps one limit and one callback list per handled sensor type, both indexed by the same slot.
 * The constructor fills the limits. The header's inline Check compares samples with them and calls
 * in here only when one is reached, to log the sample and run that slot's callbacks in the order
 * they were added.
 */
#include "motion/common/sensor_saturation_handler.h"

#include <cmath>
#include <utility>

#include "motion/common/logging.h"

namespace motion {
namespace common {
namespace {

bool IsHandledType(SensorType type) {
  return type >= kSensorTypeAccelerometer && type <= kSensorTypeMagnetometer;
}

// Holds only for types that pass IsHandledType, and must agree with the slot that Check computes.
int SlotOf(SensorType type) { return type - kSensorTypeAccelerometer; }

float ThresholdOf(const proto::SaturationThresholds& t, SensorType type) {
  switch (type) {
    case kSensorTypeAccelerometer:
      return t.accel_threshold;
    case kSensorTypeGyroscope:
      return t.gyro_threshold;
    default:
      return t.mag_threshold;
  }
}

}  // namespace

SensorSaturationHandler::SensorSaturationHandler(const proto::SaturationThresholds& thresholds) {
  for (SensorType type = kSensorTypeAccelerometer; type <= kSensorTypeMagnetometer; ++type) {
    const float threshold = ThresholdOf(thresholds, type);
    thresholds_by_slot_[SlotOf(type)] = threshold;
    // Negated so that a NaN threshold is reported too; the value is stored either way.
    if (!(threshold > 0.f)) {
      KM_LOG(ERROR) << "FATAL ERROR. The saturation threshold of sensor type: " << type
                    << " must be greater than 0, but it is: " << threshold;
    }
  }
}

bool SensorSaturationHandler::AddSaturationCallback(SensorType type, SampleCallback callback) {
  if (!IsHandledType(type)) {
    KM_LOG(ERROR) << "SensorSaturationHandler does not support sensor type: " << type
                  << " .This function call will be ignored.";
    return false;
  }
  if (!callback) return false;
  callbacks_[SlotOf(type)].push_back(std::move(callback));
  return true;
}

void SensorSaturationHandler::ReportSaturation(const Sensor3Axis& sample, uint32_t slot) {
  KM_LOG(WARNING) << "Detected sensor type: " << sample.sensor_type
                  << " saturation at timestamp: " << sample.timestamp_ns;
  // Callbacks run synchronously; one that registers another for the same sensor would invalidate
  // this loop's iterators.
  for (const auto& callback : callbacks_[slot]) callback(sample);
}

}  // namespace common
}  // namespace motion
