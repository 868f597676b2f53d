/*
 * Each accepted sample goes into a queue sorted by time and then by sensor rank, and the same call
 * may hand the oldest entry to the callback. Release is driven purely by Add: no timer or flush
 * exists, so queued samples stay until later ones widen the time span or fill the queue.
 */
#include "motion/measurements/measurement_delay_buffer/measurement_delay_buffer.h"

#include <algorithm>

#include "motion/common/logging.h"

namespace motion {
namespace measurements {
namespace {

// Slot of a supported type in last_timestamp_ns_, or -1.
int SlotOf(common::SensorType type) {
  switch (type) {
    case common::kSensorTypeGyroscope: return 0;
    case common::kSensorTypeAccelerometer: return 1;
    case common::kSensorTypeMagnetometer: return 2;
    default: return -1;
  }
}

// Among equal times: magnetometer, then accelerometer, then gyroscope.
int RankOf(common::SensorType type) {
  switch (type) {
    case common::kSensorTypeMagnetometer: return 0;
    case common::kSensorTypeAccelerometer: return 1;
    default: return 2;
  }
}

bool Precedes(const common::Sensor3Axis& p, const common::Sensor3Axis& q) {
  if (p.timestamp_ns != q.timestamp_ns) return p.timestamp_ns < q.timestamp_ns;
  return RankOf(p.sensor_type) < RankOf(q.sensor_type);
}

}  // namespace

MeasurementDelayBuffer::MeasurementDelayBuffer(int64_t delay_ns) : delay_ns_(delay_ns) { Reset(); }

void MeasurementDelayBuffer::Reset() {
  buffer_.clear();
  // -1 marks a type with no sample yet; it cannot clash with a real time because Add refuses
  // negatives. The callback and delay survive a reset.
  std::fill(std::begin(last_timestamp_ns_), std::end(last_timestamp_ns_), -1);
}

void MeasurementDelayBuffer::SetOutputCallback(OutputCallback callback) {
  // An empty callback is refused, leaving the previous one installed.
  if (!callback) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  output_callback_ = std::move(callback);
}

bool MeasurementDelayBuffer::Add(const common::Sensor3Axis& s) {
  const int slot = SlotOf(s.sensor_type);
  if (slot < 0) {
    KM_LOG(ERROR) << "Measurement type:" << s.sensor_type << " is not supported.";
    return false;
  }
  if (s.timestamp_ns < 0) {
    KM_LOG(ERROR) << "Rejected negative timestamp: " << s.timestamp_ns
                  << " for meas type:" << s.sensor_type;
    return false;
  }
  int64_t& last = last_timestamp_ns_[slot];
  if (last != -1 && s.timestamp_ns <= last) {
    KM_LOG(WARNING) << "Rejected backwards timestamped measurement for meas type:"
                    << s.sensor_type << " . Input timestamp: " << s.timestamp_ns
                    << " must be greater than the last timestamp: " << last;
    return false;
  }
  last = s.timestamp_ns;

  // An equal time takes the sorted path too, since rank may place the sample ahead of the back.
  if (buffer_.empty() || s.timestamp_ns > buffer_.back().timestamp_ns) {
    buffer_.push_back(s);
  } else {
    buffer_.insert(std::upper_bound(buffer_.begin(), buffer_.end(), s, Precedes), s);
  }

  // With a delay of 100, samples at 0 and 60 wait; one at 100 makes the span 100 and releases 0.
  if (buffer_.size() >= kMaxQueuedSamples ||
      buffer_.back().timestamp_ns - buffer_.front().timestamp_ns >= delay_ns_) {
    // Copied because pop_front destroys the element; the callback then sees a queue already
    // without it. With no callback the sample is dropped.
    const common::Sensor3Axis front = buffer_.front();
    buffer_.pop_front();
    if (output_callback_) output_callback_(front);
  }
  return true;
}

}  // namespace measurements
}  // namespace motion
