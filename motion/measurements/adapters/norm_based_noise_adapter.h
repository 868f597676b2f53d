// Inflates a measurement's covariance by how far the length of the measured
// vector is from its expected value, optionally smoothed by a decaying peak
// tracer so that a disturbance keeps the noise high for a while.
#ifndef MOTION_MEASUREMENTS_ADAPTERS_NORM_BASED_NOISE_ADAPTER_H_
#define MOTION_MEASUREMENTS_ADAPTERS_NORM_BASED_NOISE_ADAPTER_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "motion/common/filter_measurement.h"
#include "motion/common/logging.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/measurements/adapters/decaying_peak_tracer.h"

namespace motion {
namespace measurements {

class NormBasedNoiseAdapter {
 public:
  static constexpr float kDefaultNoiseScale = 1.f / 3.f;
  static constexpr float kDefaultTracerWeight = 0.1f;

  // `expected_norm` > 0. A peak tracer is used when `tracer_weight` >= 0.
  // `debug_logger` may be null and is not owned.
  NormBasedNoiseAdapter(float expected_norm, float noise_scale, float tracer_weight,
                        debug::DebugMatrixLoggerInterface* debug_logger)
      : expected_norm_(expected_norm), noise_scale_(noise_scale), debug_logger_(debug_logger) {
    KM_CHECK(expected_norm > 0.0);
    if (tracer_weight >= 0.f) peak_tracer_.emplace(tracer_weight);
  }

  // Adds (d * noise_scale)^2 to the diagonal of the measurement covariance,
  // with d the (traced) length error; the NIS covariance is left alone.
  // `name` is the sensor's short name used for the debug log ("accel", "mag").
  void Adapt(common::FilterMeasurement* measurement, const char* name) {
    const float extra_stddev =
        Track(measurement->value.norm(), measurement->timestamp_ns, name) * noise_scale_;
    measurement->covariance.diagonal().array() += extra_stddev * extra_stddev;
  }

  // What Adapt learns from a measured vector of length `norm` at
  // `timestamp_ns`, for a sample without a measurement to inflate; returns
  // the (traced) length error d.
  float Track(float norm, int64_t timestamp_ns, const char* name) {
    float d = std::fabs(norm - expected_norm_);
    if (peak_tracer_) {
      d = peak_tracer_->Update(d);
      if (debug_logger_ != nullptr) {
        char entry[128];
        std::snprintf(entry, sizeof(entry), "%s%s", name, "_filtered_norm");
        debug_logger_->LogFloatMatrix(entry, timestamp_ns, &d, 1, 1, false);
      }
    }
    // The ratio is formed when read: most samples are tracked unread.
    last_error_ = d;
    last_expected_norm_ = expected_norm_;
    return d;
  }

  void SetExpectedNorm(float norm) {
    KM_CHECK(norm > 0.0);
    expected_norm_ = norm;
  }

  // Forgets the traced peak (the tracer's weight is kept).
  void ResetPeakTracer() {
    if (peak_tracer_) peak_tracer_->ResetPeak();
  }

  float expected_norm() const { return expected_norm_; }
  float noise_scale() const { return noise_scale_; }
  // Last length error over the expected norm; 0 before the first Adapt.
  float norm_error_ratio() const { return last_error_ / last_expected_norm_; }
  const DecayingPeakTracer* peak_tracer() const {
    return peak_tracer_ ? &*peak_tracer_ : nullptr;
  }

 private:
  float expected_norm_;
  float noise_scale_;
  // The last (traced) length error and the expected norm it was taken
  // against.
  float last_error_ = 0.f;
  float last_expected_norm_ = 1.f;
  std::optional<DecayingPeakTracer> peak_tracer_;
  debug::DebugMatrixLoggerInterface* debug_logger_;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_ADAPTERS_NORM_BASED_NOISE_ADAPTER_H_
