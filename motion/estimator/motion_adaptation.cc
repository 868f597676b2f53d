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
