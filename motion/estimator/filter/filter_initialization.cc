/*
 * Collects the inertial and magnetometer samples for an initial attitude and decides when they
 * suffice, either by count or by elapsed time. The wait is timed from the first inertial sample
 * after the buffers were empty, so clearing them also restarts the clock. Separate checks judge
 * whether the kept magnetic samples are plausible and whether the gyroscope is quiet enough to
 * initialise again. A failed stillness check empties both buffers but leaves the pending request
 * set, so a later attempt can still serve it.
 */
#include "motion/estimator/filter/filter_initialization.h"

#include <Eigen/Core>
#include <algorithm>
#include <limits>
#include <vector>

#include "motion/estimator/initial_attitude_estimation.h"

namespace motion {
namespace estimator {

void FilterInitialization::AddMag(const common::Sensor3Axis& sample, float reference_norm_ut) {
  // The negated comparison also drops a sample whose norm is NaN. With a reference of 50, a norm
  // of 4.9 is dropped and 5 is kept.
  if (initialization_.max_mag_wait_s > 0.f &&
      !(sample.data.norm() >= 0.1f * reference_norm_ut)) {
    return;
  }
  if (mag_.full()) mag_.pop_front();
  mag_.push_back(sample);
}

bool FilterInitialization::Ready(int64_t newest_imu_ns) const {
  const size_t n_a = imu_.size();
  const size_t n_m = mag_.size();
  // Without an inertial sample the wait has no valid start, so even the timeout cannot make this
  // true.
  if (n_a == 0) return false;
  const auto& p = initialization_;
  // This branch returns before the general timeout is looked at: if magnetometer samples are
  // required and none is kept, only max_mag_wait_s can end the wait, and at zero or less the
  // answer stays false.
  if (p.min_mag_samples >= 1 && n_m == 0) {
    return p.max_mag_wait_s > 0.f &&
           static_cast<double>(newest_imu_ns - wait_start_ns_) * 1e-9 >= p.max_mag_wait_s;
  }
  int64_t t_new = newest_imu_ns;
  if (!mag_.empty()) t_new = std::max(t_new, mag_.back().timestamp_ns);
  const int64_t t0 = wait_start_ns_;
  // Saturating add: an absurd timeout must not overflow.
  const int64_t deadline = p.timeout_ns > 0 && t0 > std::numeric_limits<int64_t>::max() - p.timeout_ns
                               ? std::numeric_limits<int64_t>::max()
                               : t0 + p.timeout_ns;
  // A timeout of zero puts the deadline at the wait's start, so the first inertial sample already
  // meets it.
  if (t_new >= deadline) {
    KM_VLOG(1) << "Reached filter initialization timeout. Initializing the "
               << "filter with " << n_a << " accelerometer samples and " << n_m
               << " magnetometer samples.";
    return true;
  }
  if (static_cast<int64_t>(n_a) >= p.min_accel_samples &&
      static_cast<int64_t>(n_m) >= p.min_mag_samples) {
    KM_VLOG(1) << "Accumulated sufficient number of accelerometer and magnetometer samples before "
                  "timeout. Ready to initialize the filter.";
    return true;
  }
  return false;
}

bool FilterInitialization::MagAnomalous(float reference_norm_ut) const {
  std::vector<Eigen::Vector3f> mags;
  mags.reserve(mag_.size());
  for (size_t i = 0; i < mag_.size(); ++i) mags.push_back(mag_[i].data);
  const auto& p = initialization_;
  const bool anomalous = DetectInitialMagAnomaly(mags, p.max_mag_norm_deviation_percent,
                                                 p.max_mag_norm_range, reference_norm_ut);
  if (anomalous) KM_VLOG(1) << "Initial magnetometer measurements deemed anomalous.";
  return anomalous;
}

float FilterInitialization::StillnessScore() const {
  if (!stillness_.initialized()) {
    KM_LOG(WARNING) << "The gyro norm stillness detector is not setup for the input sampling "
                       "rate. Cannot compute the stillness score and will return 1 to assume "
                       "stillness in the absence of stillness detector input.";
    return 1.f;
  }
  const auto& gate = stillness_gate_;
  // Until the detector is ready the mean counts as 0, so a non-negative limit lets it through and
  // StillnessProbability decides the score.
  const float mean = stillness_.ready() ? stillness_.mean() : 0.f;
  if (mean > gate.max_gyro_norm_mean) return 0.f;
  return stillness_.StillnessProbability(gate.gyro_norm_variance_center,
                                         gate.gyro_norm_variance_half_width);
}

bool FilterInitialization::StillEnoughForReinit() {
  if (StillnessScore() >= stillness_gate_.min_stillness_score) return true;
  KM_VLOG(1) << "Holding off re-initialization since the device is not sufficiently still. "
                "Clearing the accumulated accel and mag attitude init measurement buffers for the "
                "next re-init attempt.";
  Clear();
  return false;
}

void FilterInitialization::LogStillness(int64_t timestamp_ns,
                                        debug::DebugMatrixLoggerInterface* log) const {
  const bool ready = stillness_.ready();
  const float variance = ready ? stillness_.variance() : 0.f;
  const float mean = ready ? stillness_.mean() : 0.f;
  // UpdateStillness calls this only once the detector is initialised, so the score's fallback
  // warning is not logged for each sample.
  const float score = StillnessScore();
  log->LogFloatMatrix("gyro_norm_mov_variance", timestamp_ns, &variance, 1, 1, false);
  log->LogFloatMatrix("gyro_norm_mov_mean", timestamp_ns, &mean, 1, 1, false);
  log->LogFloatMatrix("gyro_reinit_stillness_score", timestamp_ns, &score, 1, 1, false);
}

}  // namespace estimator
}  // namespace motion
