#include "motion/estimator/filter/update_queue.h"

#include "motion/common/logging.h"

namespace motion {
namespace estimator {

bool UpdateQueue::Insert(const common::FilterMeasurement& measurement,
                         const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
                         measurements::NisModelVerifier* verifier,
                         const measurements::gain_modifiers::GainModifier* gain_modifier) {
  measurements::PendingMeasurementUpdate u;
  u.measurement = measurement;
  u.model = model;
  u.verifier = verifier;
  u.gain_modifier = gain_modifier;
  return Insert(u);
}

bool UpdateQueue::Insert(const measurements::PendingMeasurementUpdate& u) {
  if (updates_.full()) {
    KM_LOG(ERROR) << "Measurement update queue full (" << updates_.size()
                  << " updates waiting); update of " << u.model->GetName() << " at "
                  << u.measurement.timestamp_ns << " refused.";
    return false;
  }
  size_t position = updates_.size();
  while (position > 0 &&
         updates_[position - 1].measurement.timestamp_ns > u.measurement.timestamp_ns) {
    --position;
  }
  return updates_.insert(position, u);
}

}  // namespace estimator
}  // namespace motion
