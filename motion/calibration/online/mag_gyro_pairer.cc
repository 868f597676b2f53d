/*
 * Keeps one queue per sensor type, each in strictly increasing time order, and matches them from
 * their oldest ends after every accepted sample. Matching discards samples that have no partner
 * left, then either emits a pair or waits for more data.
 */
#include "motion/calibration/online/mag_gyro_pairer.h"

namespace online_calibration {
namespace {

uint64_t Time(const SensorData& s) { return static_cast<uint64_t>(s.timestamp_ns); }

// Values of the second sensor at `t` between samples `g0` and `g1`; false
// for types without a known number of axes.
bool Interpolate(const SensorData& g0, const SensorData& g1, int64_t t, SensorData* out) {
  int axes = 0;
  if (g0.type >= 1 && g0.type <= 3) {
    axes = 3;
  } else if (g0.type == 4 || g0.type == 5) {
    axes = 1;
  } else {
    return false;
  }
  // The times are subtracted as integers before the conversion to float, which would lose
  // precision on large timestamps. For g0 at 100, g1 at 200 and t at 125, alpha is 0.25.
  const float alpha = static_cast<float>(t - g0.timestamp_ns) /
                      static_cast<float>(g1.timestamp_ns - g0.timestamp_ns);
  *out = g0;
  for (int i = 0; i < axes; ++i) out->data[i] = g0.data[i] + alpha * (g1.data[i] - g0.data[i]);
  return true;
}

}  // namespace

void MagGyroPairer::Add(const SensorData& sample) {
  ArrayQueue<SensorData, kMaxQueued>* queue = nullptr;
  if (sample.type == first_type_) {
    queue = &first_queue_;
  } else if (sample.type == second_type_) {
    queue = &second_queue_;
  } else {
    return;
  }
  if (queue->full()) queue->pop_front();
  // Strictly increasing times keep the divisor in Interpolate above zero.
  if (!queue->empty() && !(Time(sample) > Time(queue->back()))) return;
  queue->push_back(sample);
  Match();
}

void MagGyroPairer::Match() {
  while (!first_queue_.empty()) {
    if (second_queue_.empty() || Time(first_queue_.back()) < Time(second_queue_.front()) ||
        Time(second_queue_.back()) < Time(first_queue_.front())) {
      return;
    }
    // These samples precede the oldest gyroscope sample, so nothing is left to interpolate from.
    while (!first_queue_.empty() && Time(first_queue_.front()) < Time(second_queue_.front())) {
      first_queue_.pop_front();
    }
    if (first_queue_.empty()) return;
    // Leaves the first two gyroscope samples around the magnetometer sample: for a reading at 25
    // and gyroscope times 10, 20 and 30, 10 is dropped.
    while (second_queue_.size() >= 2 && Time(second_queue_[1]) < Time(first_queue_.front())) {
      second_queue_.pop_front();
    }
    const SensorData& m = first_queue_.front();
    const SensorData& g0 = second_queue_.front();
    SensorData g;
    if (Time(g0) == Time(m)) {
      g = g0;
    } else {
      if (second_queue_.size() < 2 || Time(g0) > Time(m) || Time(second_queue_[1]) < Time(m)) {
        return;
      }
      const SensorData& g1 = second_queue_[1];
      if (Time(g1) == Time(m)) {
        g = g1;
      } else if (!Interpolate(g0, g1, m.timestamp_ns, &g)) {
        return;
      }
    }
    g.timestamp_ns = m.timestamp_ns;
    pairs_.push_back({m, g});  // lost when the pairs are full
    // Must follow the push, because m refers to this queue element.
    first_queue_.pop_front();
  }
}

void MagGyroPairer::Clear() {
  pairs_.clear();
  first_queue_.clear();
  second_queue_.clear();
}

}  // namespace online_calibration
