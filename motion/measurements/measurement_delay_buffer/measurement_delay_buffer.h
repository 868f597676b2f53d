// Holds samples for a fixed time span and releases them in time order, so
// that sensors with different latencies reach the estimator in order.
#ifndef MOTION_MEASUREMENTS_MEASUREMENT_DELAY_BUFFER_MEASUREMENT_DELAY_BUFFER_H_
#define MOTION_MEASUREMENTS_MEASUREMENT_DELAY_BUFFER_MEASUREMENT_DELAY_BUFFER_H_

#include <cstdint>
#include <deque>
#include <functional>

#include "motion/common/measurement_data.h"

namespace motion {
namespace measurements {

class MeasurementDelayBuffer {
 public:
  using OutputCallback = std::function<void(const common::Sensor3Axis&)>;
  static constexpr size_t kMaxQueuedSamples = 32;

  explicit MeasurementDelayBuffer(int64_t delay_ns);

  void Reset();
  void SetOutputCallback(OutputCallback callback);
  // Queues a gyroscope, accelerometer or magnetometer sample; refuses other
  // types, negative times and times not after the type's previous sample.
  // Releases at most one sample per call.
  bool Add(const common::Sensor3Axis& sample);

  size_t size() const { return buffer_.size(); }

 private:
  int64_t delay_ns_;
  int64_t last_timestamp_ns_[3];  // gyroscope, accelerometer, magnetometer
  std::deque<common::Sensor3Axis> buffer_;
  OutputCallback output_callback_;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_MEASUREMENT_DELAY_BUFFER_MEASUREMENT_DELAY_BUFFER_H_
