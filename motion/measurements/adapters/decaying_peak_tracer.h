// Traces the peak of a signal and lets it decay toward the current input:
// after a peak, a new input's weight grows by 10 % per sample while the
// old peak's weight grows by one per sample.
#ifndef MOTION_MEASUREMENTS_ADAPTERS_DECAYING_PEAK_TRACER_H_
#define MOTION_MEASUREMENTS_ADAPTERS_DECAYING_PEAK_TRACER_H_

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "motion/common/logging.h"

namespace motion {
namespace measurements {

class DecayingPeakTracer {
 public:
  // `weight` is the weight of a new sample right after a peak; >= 0.
  explicit DecayingPeakTracer(float weight) : weight_(weight), initial_weight_(weight) {
    KM_CHECK(weight >= 0);
  }

  // Feeds one sample and returns the traced value. An input at or above the
  // traced value becomes the new peak.
  float Update(float x) {
    if (peak_ <= x) {
      weight_ = initial_weight_;
      samples_since_peak_ = 0;
      peak_ = x;
      return peak_;
    }
    ++samples_since_peak_;
    const float n = static_cast<float>(samples_since_peak_);
    const float w = weight_;
    // (w * x + peak * n) / (w + n), written as a convex combination so that
    // a weight near FLT_MAX cannot overflow the products.
    const float sum = w + n;
    peak_ = (w / sum) * x + (n / sum) * peak_;
    weight_ = std::min(1.1f * w, FLT_MAX);
    return peak_;
  }

  // Forgets the peak; the current weight is kept.
  void ResetPeak() {
    samples_since_peak_ = 0;
    peak_ = -FLT_MAX;
  }

  float weight() const { return weight_; }
  float initial_weight() const { return initial_weight_; }
  float peak() const { return peak_; }
  int64_t samples_since_peak() const { return samples_since_peak_; }

 private:
  float weight_;
  float initial_weight_;
  float peak_ = -FLT_MAX;
  int64_t samples_since_peak_ = 0;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_ADAPTERS_DECAYING_PEAK_TRACER_H_
