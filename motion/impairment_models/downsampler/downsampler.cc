#include "motion/impairment_models/downsampler/downsampler.h"

#include <cmath>
#include <limits>

#include "motion/common/logging.h"

namespace motion {
namespace common {
namespace {

// input / requested (>= 1 here) rounded half away from zero. A ratio that
// is not a number gives 1 and one beyond the 32-bit range the largest
// value, so that n stays a usable divisor.
int32_t NthSample(float input_hz, float requested_hz) {
  const float ratio = std::round(input_hz / requested_hz);
  if (!(ratio >= 1.f)) return 1;
  if (static_cast<double>(ratio) >= std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(ratio);
}

}  // namespace

float Downsampler::Configure(float input_hz, float requested_hz, int32_t shift) {
  if (input_hz < requested_hz) {
    output_hz_ = input_hz;
    nth_sample_ = 1;
    KM_LOG(WARNING) << "Requested frequency fs_requested = " << requested_hz
                    << " is larger than source frequency fs_input = " << input_hz
                    << ". Downsampler is keeping input sampling frequency.";
  } else if (requested_hz <= 0.f) {
    output_hz_ = input_hz;
    nth_sample_ = 1;
    KM_LOG(WARNING) << "Requested frequency is equal or smaller than 0."
                    << " fs_requested = " << requested_hz
                    << ". Downsampler is keeping input sampling frequency.";
  } else {
    nth_sample_ = NthSample(input_hz, requested_hz);
    output_hz_ = input_hz / static_cast<float>(nth_sample_);
  }
  SetShift(shift);
  counter_ = 0;
  return output_hz_;
}

void Downsampler::SetShift(int32_t shift) {
  if (shift >= 0 && shift < nth_sample_) {
    shift_ = shift;
    return;
  }
  // A negative remainder would name a position that never comes, so it is
  // taken into 0 ... n-1.
  shift_ = shift % nth_sample_;
  if (shift_ < 0) shift_ += nth_sample_;
  KM_LOG(ERROR) << "Requested sample shift = " << shift
                << " is equal, negative or larger than nth_sample = " << nth_sample_
                << " Sample shift is set = " << shift_;
}

}  // namespace common
}  // namespace motion
