// Keeps every n-th sample of a stream, starting at a chosen position.
#ifndef MOTION_IMPAIRMENT_MODELS_DOWNSAMPLER_DOWNSAMPLER_H_
#define MOTION_IMPAIRMENT_MODELS_DOWNSAMPLER_DOWNSAMPLER_H_

#include <cstdint>

namespace motion {
namespace common {

class Downsampler {
 public:
  // Picks n = input_hz / requested_hz rounded to the nearest integer
  // (input kept, n = 1, when the request is above the input rate or not
  // positive), sets the shift and restarts counting. Returns the output rate.
  float Configure(float input_hz, float requested_hz, int32_t shift);

  // Position (0 ... n-1) of the kept sample within every n samples; other
  // values are reduced modulo n, with an error log.
  void SetShift(int32_t shift);

  // True for the one sample of every n that is kept. Called for every
  // sample of the stream: inline.
  bool Keep() {
    const int32_t c = counter_;
    const bool wrapped = c == nth_sample_;
    counter_ = wrapped ? 1 : c + 1;
    return (wrapped ? 0 : c) == shift_;
  }

  // Restarts counting; the next sample is position 0.
  void Reset() { counter_ = 0; }

  float output_hz() const { return output_hz_; }
  int32_t nth_sample() const { return nth_sample_; }
  int32_t shift() const { return shift_; }

 private:
  float output_hz_ = 0.f;
  int32_t nth_sample_ = 1;
  int32_t counter_ = 0;
  int32_t shift_ = 0;
};

}  // namespace common
}  // namespace motion

#endif  // MOTION_IMPAIRMENT_MODELS_DOWNSAMPLER_DOWNSAMPLER_H_
