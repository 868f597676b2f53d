/*
 * Runs two timers on the samples' own timestamps: one for the disturbance in progress, and one for
 * the hold that follows a long enough disturbance once the field is back within the threshold.
 */
#include "motion/calibration/online/mag_anomaly_detector.h"

namespace online_calibration {

MagAnomalyDetector::Result MagAnomalyDetector::Check(int64_t t, const Eigen::Vector3f& m) {
  const float d_sq = (m - reference_bias_).squaredNorm();
  if (d_sq < parameters_.threshold_sq) {
    // Must come before ClearAnomaly, which zeroes the start time read here.
    if (in_anomaly_ && t - anomaly_start_ns_ > parameters_.min_anomaly_ns) {
      holding_ = true;
      hold_start_ns_ = t;
    }
    ClearAnomaly();
  } else {
    if (!in_anomaly_) {
      anomaly_start_ns_ = t;
      in_anomaly_ = true;
      return kNone;
    }
    if (t - anomaly_start_ns_ > parameters_.report_after_ns && !reported_) {
      reported_ = true;
      return kLasting;
    }
  }
  if (!holding_) return kNone;
  // A timestamp earlier than the start of the hold ends it at once.
  if (t < hold_start_ns_ || t >= hold_start_ns_ + parameters_.hold_ns) {
    holding_ = false;
    return kEnded;
  }
  return kNone;
}

void MagAnomalyDetector::SetReferenceBias(const Eigen::Vector3f& bias) {
  reference_bias_ = bias;
  ClearAnomaly();
}

void MagAnomalyDetector::ClearAnomaly() {
  in_anomaly_ = false;
  reported_ = false;
  anomaly_start_ns_ = 0;
}

}  // namespace online_calibration
