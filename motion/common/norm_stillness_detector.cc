#include "motion/common/norm_stillness_detector.h"

#include <cmath>

#include "motion/common/logging.h"

namespace motion {
namespace common {
namespace {

constexpr float kMinInputFraction = 0.9f;
constexpr float kRateTolerance = 0.0001f;

}  // namespace

NormStillnessDetector::NormStillnessDetector() : norm_stats_(kWindowSize) { Reset(); }

void NormStillnessDetector::Reset() {
  norm_stats_.Reset();
  downsampler_.Reset();
  // The first sample after a reset is kept, as with the downsampler.
  phase_ = 1.f - phase_step_;
}

bool NormStillnessDetector::Initialize(float input_hz, bool exact_rate) {
  // Written so that a rate that is not a number fails too.
  if (!(input_hz >= kMinInputFraction * kTrackerRateHz)) {
    KM_VLOG(1) << "The input sampling rate: " << input_hz
               << " Hz cannot be smaller than the 90% of the fixed " << kTrackerRateHz
               << " Hz sampling rate of the norm stillness tracker";
    return false;
  }
  exact_rate_ = exact_rate;
  if (exact_rate) {
    phase_step_ = std::fmin(1.f, kTrackerRateHz / input_hz);
    phase_ = 1.f - phase_step_;
    initialized_ = true;
    return true;
  }
  const float output_hz = downsampler_.Configure(input_hz, kTrackerRateHz, 0);
  if (std::fabs(output_hz - kTrackerRateHz) > kRateTolerance) {
    KM_VLOG(1) << "The down sampler was able to set the down-sampled frequency to " << output_hz
               << "; however, the norm stillness detector module assumes " << kTrackerRateHz
               << " Hz.";
  }
  initialized_ = true;
  return true;
}

float NormStillnessDetector::StillnessProbability(float center, float half_width) const {
  const float v = norm_stats_.variance();
  if (v > center + half_width) return 0.f;
  if (v < center - half_width) return 1.f;
  // A band of zero width holds only its centre; the formula below would
  // divide zero by zero there.
  if (half_width == 0.f) return 0.5f;
  return 0.5f - (v - center) / (2.f * half_width);
}

}  // namespace common
}  // namespace motion
