// A measurement waiting in the filter's queue, with the objects that
// explain and judge it.
#ifndef MOTION_MEASUREMENTS_PENDING_MEASUREMENT_UPDATE_H_
#define MOTION_MEASUREMENTS_PENDING_MEASUREMENT_UPDATE_H_

#include "motion/common/filter_measurement.h"
#include "motion/measurements/gain_modifier.h"
#include "motion/measurements/three_axis_measurement_model.h"
#include "motion/measurements/verifiers/nis_model_verifier.h"

namespace motion {
namespace measurements {

// The three pointers are not owned; verifier and gain modifier may be null.
struct PendingMeasurementUpdate {
  common::FilterMeasurement measurement;
  const ThreeAxisSensorPoseMeasurementModelInterface* model = nullptr;
  NisModelVerifier* verifier = nullptr;
  const gain_modifiers::GainModifier* gain_modifier = nullptr;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_PENDING_MEASUREMENT_UPDATE_H_
