#include "motion/estimator/motion_adaptation.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>


namespace motion {
namespace estimator {
namespace {

constexpr float kMinVectorNorm = 1e-3f;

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

namespace {

// The cosine of the angle between `field` (of length `fn`) and `up` that
// FieldDip turns into the dip; false when either vector is too short.
bool DipCosine(const Eigen::Vector3f& field, float fn, const Eigen::Vector3f& up, float* cosine) {
  const float un = up.norm();
  if (!(fn >= kMinVectorNorm) || !(un >= kMinVectorNorm)) return false;
  *cosine = std::clamp(field.dot(up) / (fn * un), -1.f, 1.f);
  return true;
}

float DipOfCosine(float cosine) { return std::acos(cosine) - static_cast<float>(M_PI / 2); }

bool DipDeviates(float dip, float reference_dip_rad, float max_deviation_rad) {
  return !(std::fabs(dip - reference_dip_rad) <= max_deviation_rad);
}

bool NormDeviates(const proto::MagneticDisturbanceParameters& limits, float norm,
                  float reference_norm_ut) {
  return limits.max_norm_deviation_ut > 0.f &&
         !(std::fabs(norm - reference_norm_ut) <= limits.max_norm_deviation_ut);
}

// FieldDip of a field of length `fn`.
bool DipOfLength(const Eigen::Vector3f& field, float fn, const Eigen::Vector3f& up,
                 float* dip_rad) {
  float c = 0.f;
  if (!DipCosine(field, fn, up, &c)) return false;
  *dip_rad = DipOfCosine(c);
  return true;
}

// Around the ends of the cosine range of a dip limit, a sample's verdict is
// taken from its dip: wider than the rounding of the arc cosine and of the
// float sums (about 1e-6 rad, and a cosine moves no faster than its angle).
constexpr double kDipCosineMargin = 1e-5;

}  // namespace

bool FieldDip(const Eigen::Vector3f& field, const Eigen::Vector3f& up, float* dip_rad) {
  return DipOfLength(field, field.norm(), up, dip_rad);
}

bool IsMagneticallyDisturbed(const proto::MagneticDisturbanceParameters& limits,
                             const Eigen::Vector3f& field, const Eigen::Vector3f& up,
                             float reference_norm_ut, float reference_dip_rad) {
  if (NormDeviates(limits, field.norm(), reference_norm_ut)) return true;
  if (limits.max_dip_deviation_rad > 0.f) {
    float dip = 0.f;
    if (!FieldDip(field, up, &dip)) return true;
    if (DipDeviates(dip, reference_dip_rad, limits.max_dip_deviation_rad)) return true;
  }
  return false;
}

void MagneticDisturbanceTest::SetReference(const Eigen::Vector3d& field_world) {
  field_world_ = field_world;
  reference_valid_ =
      FieldDip(field_world.cast<float>(), Eigen::Vector3f::UnitZ(), &reference_dip_rad_);
  bounds_stale_ = true;
}

void MagneticDisturbanceTest::SetBounds(float max_dip_deviation_rad) {
  bounds_stale_ = false;
  max_dip_deviation_rad_ = max_dip_deviation_rad;
  // The angles from up that keep the dip within the limit, and their
  // cosines (which fall as the angle grows).
  const double centre = static_cast<double>(reference_dip_rad_) + M_PI / 2;
  const double d = max_dip_deviation_rad;
  const double low_angle = std::clamp(centre - d, 0.0, M_PI);
  const double high_angle = std::clamp(centre + d, 0.0, M_PI);
  pass_low_ = static_cast<float>(std::cos(high_angle) + kDipCosineMargin);
  pass_high_ = static_cast<float>(std::cos(low_angle) - kDipCosineMargin);
  fail_low_ = static_cast<float>(std::cos(high_angle) - kDipCosineMargin);
  fail_high_ = static_cast<float>(std::cos(low_angle) + kDipCosineMargin);
}

bool MagneticDisturbanceTest::Disturbed(const proto::MagneticDisturbanceParameters& limits,
                                        const Eigen::Vector3f& field, float norm,
                                        const Eigen::Vector3f& up,
                                        const Eigen::Vector3d& field_world,
                                        float reference_norm_ut) {
  RefreshReference(field_world);
  if (!reference_valid_) return false;
  if (NormDeviates(limits, norm, reference_norm_ut)) return true;
  if (!(limits.max_dip_deviation_rad > 0.f)) return false;
  if (bounds_stale_ || !(limits.max_dip_deviation_rad == max_dip_deviation_rad_)) {
    SetBounds(limits.max_dip_deviation_rad);
  }
  float c = 0.f;
  if (!DipCosine(field, norm, up, &c)) return true;
  if (c > pass_low_ && c < pass_high_) return false;
  if (c < fail_low_ || c > fail_high_) return true;
  return DipDeviates(DipOfCosine(c), reference_dip_rad_, limits.max_dip_deviation_rad);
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
  min_turned_w_ = 1.f;
  sum_norm_ = sum_norm2_ = sum_dip_ = sum_dip2_ = 0.0;
  field_samples_ = 0;
}

void EarthFieldGate::Reset() {
  window_start_ns_ = -1;
  last_gyro_ns_ = -1;
  open_ = false;
  field_samples_ = 0;
}

bool EarthFieldGate::AddField(const Eigen::Vector3f& field, float norm, const Eigen::Vector3f& up,
                              float reference_norm_ut, float reference_dip_rad,
                              int64_t timestamp_ns) {
  if (!enabled() || window_start_ns_ < 0) return false;
  const auto& p = parameters_;
  float dip = 0.f;
  if (std::isfinite(norm) && DipOfLength(field, norm, up, &dip)) {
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
  w.turn_rad = 2.f * std::acos(min_turned_w_);
  const auto within = [](float value, float limit) { return !(limit > 0.f) || value <= limit; };
  open_ = within(w.norm_deviation_ut, p.gate_max_norm_deviation_ut) &&
          within(w.dip_deviation_rad, p.gate_max_dip_deviation_rad) &&
          within(w.norm_stddev_ut, p.gate_max_norm_stddev_ut) &&
          within(w.dip_stddev_rad, p.gate_max_dip_stddev_rad) &&
          (!(p.gate_min_turn_rad > 0.f) || w.turn_rad >= p.gate_min_turn_rad);
  StartWindow(timestamp_ns);
  return true;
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
