/*
 * Switches magnetometer fusion off and on from an anomaly score with two thresholds, and writes
 * the field gate's last window to the debug log.
 */
#include "motion/estimator/filter/magnetometer_control.h"

namespace motion {
namespace estimator {

// With thresholds of 10 to enter and 6 to exit, a score of 11 stops fusion, 8 keeps it stopped and
// 5 resumes it; 8 while fusing changes nothing.
void MagnetometerControl::SetAnomalyScore(float x) {
  const auto& thresholds = parameters_.magnetic_anomaly_detection_threshol_parameters;
  if (x > thresholds.enter_threshold) {
    anomaly_active_ = true;
  } else if (anomaly_active_ && x >= thresholds.exit_threshold) {
    // Stays active until the score falls below the exit threshold.
  } else {
    anomaly_active_ = false;
  }
  updates_enabled_ = !anomaly_active_;
}

void MagnetometerControl::LogFieldGate(int64_t timestamp_ns,
                                       debug::DebugMatrixLoggerInterface* log) {
  const EarthFieldGate::Window& w = field_gate_.last_window();
  // A single sample has no spread to report.
  if (w.samples < 2) return;
  const float values[6] = {w.norm_deviation_ut, w.dip_deviation_rad, w.norm_stddev_ut,
                           w.dip_stddev_rad,    w.turn_rad,          field_gate_.open() ? 1.f : 0.f};
  log->LogFloatMatrix("mag_field_gate", timestamp_ns, values, 6, 1, false);
}

}  // namespace estimator
}  // namespace motion
