/*
 * Logs the update that Insert refuses when the ring is full, leaving the queue unchanged.
 */
#include "motion/estimator/filter/update_queue.h"

#include "motion/common/logging.h"

namespace motion {
namespace estimator {

void UpdateQueue::LogFull(const measurements::PendingMeasurementUpdate& u) const {
  // Reads the name through u.model, so even a refused update must carry a non-null, live model.
  KM_LOG(ERROR) << "Measurement update queue full (" << updates_.size()
                << " updates waiting); update of " << u.model->GetName() << " at "
                << u.measurement.timestamp_ns << " refused.";
}

}  // namespace estimator
}  // namespace motion
