#include "motion/estimator/motion_adaptation.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

namespace motion {
namespace estimator {
namespace {

constexpr float kMinVectorNorm = 1e-3f;
// Time constant of the gyroscope low-pass of the rest detector.
constexpr double kRestLowPassTimeConstantS = 0.2;

}  // namespace

float MotionAwareAccelStddev(const proto::AccelerometerTrustParameters& trust, float base_stddev,
                             float norm, float gravity, float rotation_rate) {
  return base_stddev + trust.norm_deviation_gain * std::fabs(norm - gravity) +
         trust.rotation_rate_gain * std::fabs(rotation_rate);
}

float MotionAwareMagExtraStddev(const proto::MagnetometerTrustParameters& trust,
                                float rotation_rate) {
  if (!(trust.rotation_rate_gain > 0.f)) return 0.f;
  const float s = trust.rotation_rate_gain * std::fabs(rotation_rate);
  return trust.max_extra_stddev_ut > 0.f ? std::min(s, trust.max_extra_stddev_ut) : s;
}

bool FieldDip(const Eigen::Vector3f& field, const Eigen::Vector3f& up, float* dip_rad) {
  const float fn = field.norm();
  const float un = up.norm();
  if (!(fn >= kMinVectorNorm) || !(un >= kMinVectorNorm)) return false;
  const float c = std::clamp(field.dot(up) / (fn * un), -1.f, 1.f);
  *dip_rad = std::acos(c) - static_cast<float>(M_PI / 2);
  return true;
}

bool IsMagneticallyDisturbed(const proto::MagneticDisturbanceParameters& limits,
                             const Eigen::Vector3f& field, const Eigen::Vector3f& up,
                             float reference_norm_ut, float reference_dip_rad) {
  if (limits.max_norm_deviation_ut > 0.f &&
      !(std::fabs(field.norm() - reference_norm_ut) <= limits.max_norm_deviation_ut)) {
    return true;
  }
  if (limits.max_dip_deviation_rad > 0.f) {
    float dip = 0.f;
    if (!FieldDip(field, up, &dip)) return true;
    if (!(std::fabs(dip - reference_dip_rad) <= limits.max_dip_deviation_rad)) return true;
  }
  return false;
}

double RefusalTimer::Update(bool accepted, int64_t timestamp_ns) {
  if (accepted) {
    refusing_since_ns_ = -1;
    return 0.0;
  }
  if (refusing_since_ns_ < 0 || timestamp_ns < refusing_since_ns_) {
    refusing_since_ns_ = timestamp_ns;
  }
  return static_cast<double>(timestamp_ns - refusing_since_ns_) * 1e-9;
}

void EarthFieldGate::StartWindow(int64_t timestamp_ns) {
  window_start_ns_ = timestamp_ns;
  turned_ = Eigen::Quaternionf::Identity();
  max_turn_rad_ = 0.f;
  sum_norm_ = sum_norm2_ = sum_dip_ = sum_dip2_ = 0.0;
  field_samples_ = 0;
}

void EarthFieldGate::Reset() {
  window_start_ns_ = -1;
  last_gyro_ns_ = -1;
  open_ = false;
  field_samples_ = 0;
}

void EarthFieldGate::Rotate(const Eigen::Vector3f& rate_rps, int64_t timestamp_ns) {
  if (!enabled()) return;
  const double dt =
      last_gyro_ns_ < 0 ? -1.0 : static_cast<double>(timestamp_ns - last_gyro_ns_) * 1e-9;
  last_gyro_ns_ = timestamp_ns;
  if (!(dt > 0.0) || dt > parameters_.gate_window_s || !rate_rps.allFinite()) {
    // The turn since the last sample is unknown: nothing seen so far counts.
    open_ = false;
    StartWindow(timestamp_ns);
    return;
  }
  const float angle = rate_rps.norm() * static_cast<float>(dt);
  if (angle > 0.f) {
    turned_ = (turned_ * Eigen::Quaternionf(Eigen::AngleAxisf(angle, rate_rps.normalized())))
                  .normalized();
    const float w = std::min(1.f, std::fabs(turned_.w()));
    max_turn_rad_ = std::max(max_turn_rad_, 2.f * std::acos(w));
  }
}

bool EarthFieldGate::AddField(const Eigen::Vector3f& field, const Eigen::Vector3f& up,
                              float reference_norm_ut, float reference_dip_rad,
                              int64_t timestamp_ns) {
  if (!enabled() || window_start_ns_ < 0) return false;
  const auto& p = parameters_;
  const float norm = field.norm();
  float dip = 0.f;
  if (std::isfinite(norm) && FieldDip(field, up, &dip)) {
    const double dn = norm - reference_norm_ut, dd = dip - reference_dip_rad;
    sum_norm_ += dn;
    sum_norm2_ += dn * dn;
    sum_dip_ += dd;
    sum_dip2_ += dd * dd;
    ++field_samples_;
  }
  if (static_cast<double>(timestamp_ns - window_start_ns_) * 1e-9 < p.gate_window_s) return false;
  if (field_samples_ < 2) {
    open_ = false;
    StartWindow(timestamp_ns);
    return false;
  }
  const double n = field_samples_;
  const double mean_norm = sum_norm_ / n, mean_dip = sum_dip_ / n;
  Window& w = last_window_;
  w.norm_deviation_ut = static_cast<float>(std::fabs(mean_norm));
  w.dip_deviation_rad = static_cast<float>(std::fabs(mean_dip));
  w.norm_stddev_ut = static_cast<float>(std::sqrt(std::max(0.0, sum_norm2_ / n - mean_norm * mean_norm)));
  w.dip_stddev_rad = static_cast<float>(std::sqrt(std::max(0.0, sum_dip2_ / n - mean_dip * mean_dip)));
  w.turn_rad = max_turn_rad_;
  const auto within = [](float value, float limit) { return !(limit > 0.f) || value <= limit; };
  open_ = within(w.norm_deviation_ut, p.gate_max_norm_deviation_ut) &&
          within(w.dip_deviation_rad, p.gate_max_dip_deviation_rad) &&
          within(w.norm_stddev_ut, p.gate_max_norm_stddev_ut) &&
          within(w.dip_stddev_rad, p.gate_max_dip_stddev_rad) &&
          (!(p.gate_min_turn_rad > 0.f) || w.turn_rad >= p.gate_min_turn_rad);
  StartWindow(timestamp_ns);
  return true;
}

bool RestDetector::Update(const Eigen::Vector3f& gyro, const Eigen::Vector3f& accel,
                          float gravity, int64_t timestamp_ns) {
  const auto& p = parameters_;
  if (last_timestamp_ns_ < 0 || timestamp_ns <= last_timestamp_ns_) {
    low_passed_gyro_ = gyro;
    last_timestamp_ns_ = timestamp_ns;
    quiet_since_ns_ = -1;
    at_rest_ = false;
    return false;
  }
  const double dt = static_cast<double>(timestamp_ns - last_timestamp_ns_) * 1e-9;
  last_timestamp_ns_ = timestamp_ns;
  const float alpha = static_cast<float>(std::min(1.0, dt / kRestLowPassTimeConstantS));
  low_passed_gyro_ += alpha * (gyro - low_passed_gyro_);
  const bool quiet = (gyro - low_passed_gyro_).norm() <= p.rest_gyro_deviation_rps &&
                     gyro.norm() <= p.rest_max_rate_rps &&
                     std::fabs(accel.norm() - gravity) <= p.rest_accel_deviation_mps2;
  if (!quiet) {
    quiet_since_ns_ = -1;
    at_rest_ = false;
    return false;
  }
  if (quiet_since_ns_ < 0) quiet_since_ns_ = timestamp_ns;
  at_rest_ = static_cast<double>(timestamp_ns - quiet_since_ns_) * 1e-9 >= p.rest_min_duration_s;
  return at_rest_;
}

void RestDetector::Reset() {
  last_timestamp_ns_ = -1;
  quiet_since_ns_ = -1;
  at_rest_ = false;
}

double TiltLeanFilter::StepTo(int64_t timestamp_ns) const {
  if (last_timestamp_ns_ < 0 || timestamp_ns <= last_timestamp_ns_) return 0.0;
  return static_cast<double>(timestamp_ns - last_timestamp_ns_) * 1e-9;
}

float TiltLeanFilter::Update(const Eigen::Vector3f& world_direction, int64_t timestamp_ns) {
  const double dt = StepTo(timestamp_ns);
  if (!(dt > 0.0)) {
    low_passed_ = world_direction;
  } else {
    const float alpha = time_constant_s_ > 0.f
                            ? static_cast<float>(std::min(1.0, dt / time_constant_s_))
                            : 1.f;
    low_passed_ += alpha * (world_direction - low_passed_);
  }
  last_timestamp_ns_ = timestamp_ns;
  return std::atan2(low_passed_.head<2>().norm(), low_passed_.z());
}

}  // namespace estimator
}  // namespace motion
