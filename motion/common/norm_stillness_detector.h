// Turns the variance of a sensor's sample norm, over a window of 51 samples
// taken at 50 Hz, into a stillness probability.
#ifndef MOTION_COMMON_NORM_STILLNESS_DETECTOR_H_
#define MOTION_COMMON_NORM_STILLNESS_DETECTOR_H_

#include <cstdint>

#include "motion/common/measurement_data.h"
#include "motion/common/moving_buffer_statistics.h"
#include "motion/common/vector_norm.h"
#include "motion/impairment_models/downsampler/downsampler.h"

namespace motion {
namespace common {

class NormStillnessDetector {
 public:
  // Results of Update.
  static constexpr int32_t kWindowFull = 0;
  static constexpr int32_t kWindowFilling = 1;
  static constexpr int32_t kNotInitialized = 2;

  static constexpr float kTrackerRateHz = 50.f;

  NormStillnessDetector();

  // Empties the window and restarts the downsampling count.
  void Reset();

  // Sets up downsampling of an `input_hz` stream to 50 Hz; false when the
  // input rate is below 90% of 50 Hz. By default every n-th sample is kept,
  // n the rounded ratio of the rates, so that the window spans 51 samples of
  // input_hz / n (0.73 s at 70 Hz, 1.36 s at 75 Hz). With `exact_rate` the
  // kept samples are spread to 50 per second at any input rate: the window
  // spans one second of samples wherever it comes from.
  bool Initialize(float input_hz, bool exact_rate = false);

  // Takes the norm of every kept sample into the window; returns one of
  // the results above.
  int32_t Update(const Sensor3Axis& sample) {
    if (!initialized_) return kNotInitialized;
    if (exact_rate_ ? KeepAtExactRate() : downsampler_.Keep()) {
      norm_stats_.AddValue(Norm(sample.data));
    }
    return norm_stats_.full() ? kWindowFull : kWindowFilling;
  }

  // 1 when the window's variance is below centre - half_width, 0 above
  // centre + half_width, linear in between.
  float StillnessProbability(float center, float half_width) const;

  float variance() const { return norm_stats_.variance(); }
  float mean() const { return norm_stats_.mean(); }
  // True once the window holds its full 51 values.
  bool ready() const { return norm_stats_.full(); }
  // True once an input rate has been accepted by Initialize.
  bool initialized() const { return initialized_; }
  const Downsampler& downsampler() const { return downsampler_; }

 private:
  static constexpr int kWindowSize = 51;

  // One of every input_hz / 50 samples on average: a sample is kept when
  // the accumulated share of 50 Hz reaches a whole one.
  bool KeepAtExactRate() {
    phase_ += phase_step_;
    if (phase_ < 1.f) return false;
    phase_ -= 1.f;
    return true;
  }

  MovingBufferStatistics<kWindowSize> norm_stats_;
  Downsampler downsampler_;
  bool initialized_ = false;
  bool exact_rate_ = false;
  float phase_step_ = 1.f;  // 50 Hz over the input rate, at most 1
  float phase_ = 0.f;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_COMMON_NORM_STILLNESS_DETECTOR_H_
