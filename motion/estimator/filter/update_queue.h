// The filter's queue of measurement updates waiting for the state to reach
// their time, in time order.
#ifndef MOTION_ESTIMATOR_FILTER_UPDATE_QUEUE_H_
#define MOTION_ESTIMATOR_FILTER_UPDATE_QUEUE_H_

#include <cstddef>

#include "motion/common/fixed_ring_queue.h"
#include "motion/measurements/pending_measurement_update.h"

namespace motion {
namespace estimator {

class UpdateQueue {
 public:
  // Fixed capacity: updates rarely wait (only fixes stamped ahead of the
  // state, up to the fix horizon past the newest IMU sample).
  static constexpr size_t kCapacity = 128;

  // Inserts `update` after every queued update of the same or an earlier
  // time; false (logged) when the queue is full. Inline: on the path of
  // every update.
  bool Insert(const measurements::PendingMeasurementUpdate& update) {
    if (updates_.full()) {
      LogFull(update);
      return false;
    }
    size_t position = updates_.size();
    while (position > 0 &&
           updates_[position - 1].measurement.timestamp_ns > update.measurement.timestamp_ns) {
      --position;
    }
    return updates_.insert(position, update);
  }
  // Insert of an update built from its parts.
  bool Insert(const common::FilterMeasurement& measurement,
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

  bool empty() const { return updates_.empty(); }
  size_t size() const { return updates_.size(); }
  const measurements::PendingMeasurementUpdate& front() const { return updates_.front(); }
  void pop_front() { updates_.pop_front(); }
  void clear() { updates_.clear(); }

 private:
  [[gnu::cold, gnu::noinline]] void LogFull(const measurements::PendingMeasurementUpdate& update) const;

  common::FixedRingQueue<measurements::PendingMeasurementUpdate, kCapacity> updates_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_UPDATE_QUEUE_H_
