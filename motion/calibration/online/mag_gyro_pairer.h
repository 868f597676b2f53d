// Pairs every magnetometer sample with the gyroscope reading at the same
// instant, interpolated between the two gyroscope samples around it.
#ifndef MOTION_CALIBRATION_ONLINE_MAG_GYRO_PAIRER_H_
#define MOTION_CALIBRATION_ONLINE_MAG_GYRO_PAIRER_H_

#include <cstdint>

#include "motion/calibration/online/array_queue.h"
#include "motion/calibration/online_calibration.h"

namespace online_calibration {

// A magnetometer sample and the gyroscope reading at its time.
struct SensorDataPair {
  SensorData first;
  SensorData second;
};

class MagGyroPairer {
 public:
  static constexpr size_t kMaxPairs = 10;
  static constexpr size_t kMaxQueued = 400;

  MagGyroPairer(uint8_t first_type = 3, uint8_t second_type = 2)
      : first_type_(first_type), second_type_(second_type) {}

  // Queues a sample of either type (a full queue drops its oldest; a sample
  // not later than the last one of its type is dropped) and pairs what can
  // be paired. Pairs beyond kMaxPairs are lost.
  void Add(const SensorData& sample);
  // Empties both sample queues and the pairs.
  void Clear();

  ArrayQueue<SensorDataPair, kMaxPairs>& pairs() { return pairs_; }
  size_t queued_first() const { return first_queue_.size(); }
  size_t queued_second() const { return second_queue_.size(); }

 private:
  void Match();

  ArrayQueue<SensorDataPair, kMaxPairs> pairs_;
  uint8_t first_type_;
  uint8_t second_type_;
  ArrayQueue<SensorData, kMaxQueued> first_queue_;
  ArrayQueue<SensorData, kMaxQueued> second_queue_;
};

}  // namespace online_calibration

#endif  // MOTION_CALIBRATION_ONLINE_MAG_GYRO_PAIRER_H_
