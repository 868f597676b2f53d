/*
 * Turns raw motion and field readings into noise levels, disturbance verdicts and timings for an
 * estimator. The free functions are stateless; the classes carry state from one timestamped sample
 * to the next and use -1 for a time not yet set. Magnetic checks share one path from a field and
 * an up vector to a cosine and then a dip, and MagneticDisturbanceTest caches cosine limits to
 * avoid the last step. EarthFieldGate buffers samples in one half of its arrays while an ended
 * window waits in the other, and SettlePending turns that window into figures and an open or
 * closed gate.
 */
#include "motion/estimator/motion_adaptation.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace motion {
namespace estimator {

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

void InnovationNoiseScale::Add(const proto::InnovationNoiseScalingParameters& p, float nis,
                               int64_t t_ns) {
  if (!Enabled(p) || !std::isfinite(nis)) return;
  if (last_ns_ >= 0 && t_ns > last_ns_) {
    const double dt_s = static_cast<double>(t_ns - last_ns_) * 1e-9;
    // The gain follows the elapsed time, so unevenly spaced updates are weighted correctly. With a
    // time constant of 10 s, a NIS of 9 arriving 10 s after the last moves the mean from 3 to
    // about 6.8. The first sample only sets the clock and leaves the mean at 3.
    mean_nis_ += (1.0 - std::exp(-dt_s / p.time_constant_s)) * (nis - mean_nis_);
  }
  if (t_ns > last_ns_) last_ns_ = t_ns;
}

float InnovationNoiseScale::Factor(const proto::InnovationNoiseScalingParameters& p) const {
  if (!Enabled(p)) return 1.f;
  // A mean below 3 still gives 1, so good agreement never shrinks the variance. Enabled guarantees
  // max_scale > 1, which keeps the clamp's bounds in order.
  return static_cast<float>(std::clamp(mean_nis_ / kDegreesOfFreedom, 1.0,
                                       static_cast<double>(p.max_scale)));
}

namespace {

// The cosine of the angle between `field` (of length `fn`) and `up` that
// FieldDip turns into the dip; false when either vector is too short.
bool DipCosine(const Eigen::Vector3f& field, float fn, const Eigen::Vector3f& up, float* cosine) {
  const float un = up.norm();
  // Written as negated comparisons so that a NaN length is refused too. The clamp below keeps
  // rounding from pushing the quotient past 1, where the arc cosine would be NaN.
  if (!(fn >= kMinDirectionNorm) || !(un >= kMinDirectionNorm)) return false;
  *cosine = std::clamp(field.dot(up) / (fn * un), -1.f, 1.f);
  return true;
}

// A field straight down has cosine -1 and gives pi - pi/2 = +pi/2; a horizontal one has cosine 0
// and gives 0.
float DipOfCosine(float cosine) { return std::acos(cosine) - static_cast<float>(M_PI / 2); }

// The negated comparison makes a NaN dip count as deviating.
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
    // With a dip limit set, a sample whose direction can't be told counts as disturbed.
    if (!FieldDip(field, up, &dip)) return true;
    if (DipDeviates(dip, reference_dip_rad, limits.max_dip_deviation_rad)) return true;
  }
  return false;
}

// A field too short for a dip leaves reference_dip_rad_ at its earlier value, so reference_valid_
// must be checked before using it. The bounds are rebuilt later, by the next dip test that needs
// them.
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
  // Without the clamp, an angle past 180 degrees would fold back: 185 has the cosine of 175, and
  // samples nearer to vertical would be failed.
  const double low_angle = std::clamp(centre - d, 0.0, M_PI);
  const double high_angle = std::clamp(centre + d, 0.0, M_PI);
  // The pass ends move inwards and the fail ends outwards, which leaves a narrow band at each end
  // for DipDisturbed to settle from the angle.
  pass_low_ = static_cast<float>(std::cos(high_angle) + kDipCosineMargin);
  pass_high_ = static_cast<float>(std::cos(low_angle) - kDipCosineMargin);
  fail_low_ = static_cast<float>(std::cos(high_angle) - kDipCosineMargin);
  fail_high_ = static_cast<float>(std::cos(low_angle) + kDipCosineMargin);
}

bool MagneticDisturbanceTest::DipDisturbed(const Eigen::Vector3f& field, float norm,
                                           const Eigen::Vector3f& up,
                                           float max_dip_deviation_rad) const {
  float c = 0.f;
  if (!DipCosine(field, norm, up, &c)) return true;
  if (c > pass_low_ && c < pass_high_) return false;
  if (c < fail_low_ || c > fail_high_) return true;
  // A NaN cosine fails both range tests above and ends here as disturbed.
  return DipDeviates(DipOfCosine(c), reference_dip_rad_, max_dip_deviation_rad);
}

double RefusalTimer::Update(bool accepted, int64_t timestamp_ns) {
  if (accepted) {
    refusing_since_ns_ = -1;
    return 0.0;
  }
  // A timestamp earlier than the start of the run restarts it, so the returned time is never
  // negative.
  if (refusing_since_ns_ < 0 || timestamp_ns < refusing_since_ns_) {
    refusing_since_ns_ = timestamp_ns;
  }
  return static_cast<double>(timestamp_ns - refusing_since_ns_) * 1e-9;
}

namespace {

// The least d >= 0 with static_cast<double>(d) * 1e-9 >= window_s (the
// product does not fall as d grows, so comparing d with it tells what
// comparing the product with window_s tells); -1 when there is none.
int64_t WindowNs(float window_s) {
  // Bisection uses this same floating-point comparison, so the integer limit agrees with it
  // exactly; a window of 1 s gives 1000000000. A NaN window never satisfies it and yields -1.
  const auto ends = [&](int64_t d) { return static_cast<double>(d) * 1e-9 >= window_s; };
  int64_t low = 0, high = std::numeric_limits<int64_t>::max();
  if (ends(low)) return low;
  if (!ends(high)) return -1;
  // ends(high) and not ends(low).
  while (high - low > 1) {
    // Halving the difference avoids the overflow that low + high could cause near the int64
    // maximum.
    const int64_t mid = low + (high - low) / 2;
    (ends(mid) ? high : low) = mid;
  }
  return high;
}

}  // namespace

EarthFieldGate::EarthFieldGate(const proto::OutlierRecoveryParameters& parameters)
    : parameters_(parameters) {
  const int64_t window_ns = WindowNs(parameters.gate_window_s);
  window_never_ends_ = window_ns < 0;
  window_ns_ = window_never_ends_ ? std::numeric_limits<int64_t>::max() : window_ns;
  // Gives ended_ the upper half of both buffers; current_ starts at 0. Swapping the two structs
  // later swaps the halves without copying samples.
  ended_.first = ended_.next = kBufferCapacity;
}

// Rewinding the indices drops whatever was buffered. pending_ is left alone, so an earlier ended
// window can still yield its figures, but no longer a verdict.
void EarthFieldGate::StartWindow(int64_t timestamp_ns) {
  window_start_ns_ = timestamp_ns;
  // Whatever closed the gate or ended the window sets open_ now.
  verdict_pending_ = false;
  current_.sums = Sums();
  current_.next = current_.next_turn = current_.first;
  current_.turned = Eigen::Quaternionf::Identity();
  current_.min_turned_w = 1.f;
}

void EarthFieldGate::Reset() {
  // AddField ignores samples until Rotate starts a window again, which it does on the next
  // gyroscope sample because last_gyro_ns_ is negative.
  window_start_ns_ = -1;
  last_gyro_ns_ = -1;
  open_ = false;
  verdict_pending_ = false;
  current_.sums = Sums();
  current_.next = current_.next_turn = current_.first;
}

void EarthFieldGate::Sum(WindowSamples* w) const {
  Sums& s = w->sums;
  for (int i = w->first; i < w->next; ++i) {
    const FieldSample& f = buffer_[i];
    float dip = 0.f;
    if (std::isfinite(f.norm) && DipOfLength(f.field, f.norm, f.up, &dip)) {
      const double dn = f.norm - w->reference_norm_ut, dd = dip - w->reference_dip_rad;
      s.norm += dn;
      s.norm2 += dn * dn;
      s.dip += dd;
      s.dip2 += dd * dd;
      ++s.samples;
    }
  }
  w->next = w->first;
}

void EarthFieldGate::TakeTurns(WindowSamples* w) const {
  for (int i = w->first; i < w->next_turn; ++i) {
    const Eigen::Vector3f& turn = turns_[i];
    if (!(turn.squaredNorm() > 0.f)) continue;
    // Multiplied on the right because each turn is expressed in the sensor frame as already
    // turned.
    w->turned = w->turned * common::QuaternionFromRotationVector(turn);
    common::NormalizeNearUnit(w->turned.coeffs());
    // Keeping the minimum remembers the farthest turn even if the device comes back. The absolute
    // value is needed because q and -q are the same rotation.
    w->min_turned_w = std::min(w->min_turned_w, std::fabs(w->turned.w()));
  }
  w->next_turn = w->first;
}

void EarthFieldGate::MakeRoom(float reference_norm_ut, float reference_dip_rad) {
  // Must come before the new reference is stored: the waiting samples are measured against the one
  // they arrived with.
  Sum(&current_);
  current_.reference_norm_ut = reference_norm_ut;
  current_.reference_dip_rad = reference_dip_rad;
}

bool EarthFieldGate::EndWindow(int64_t timestamp_ns) {
  if (window_never_ends_) return false;
  // It waits for its verdict in its half while the next one fills the
  // other.
  std::swap(current_, ended_);
  // After the swap, current_ holds an older window's reference. Copying the latest one spares the
  // next sample a needless MakeRoom.
  current_.reference_norm_ut = ended_.reference_norm_ut;
  current_.reference_dip_rad = ended_.reference_dip_rad;
  StartWindow(timestamp_ns);
  // Set after StartWindow, which clears verdict_pending_.
  pending_ = verdict_pending_ = true;
  return true;
}

void EarthFieldGate::SettlePending() {
  pending_ = false;
  Sum(&ended_);
  TakeTurns(&ended_);
  const Sums& s = ended_.sums;
  Window& w = last_window_;
  w = Window();
  w.samples = s.samples;
  const bool verdict_pending = verdict_pending_;
  verdict_pending_ = false;
  // Too few samples close the gate, but only if nothing has settled the verdict since the window
  // ended.
  if (s.samples < 2) {
    if (verdict_pending) open_ = false;
    return;
  }
  const auto& p = parameters_;
  const double n = s.samples;
  const double mean_norm = s.norm / n, mean_dip = s.dip / n;
  w.norm_deviation_ut = static_cast<float>(std::fabs(mean_norm));
  w.dip_deviation_rad = static_cast<float>(std::fabs(mean_dip));
  // Mean square minus squared mean: deviations of 1 and 3 give sqrt(10/2 - 4) = 1. Rounding can
  // make the difference slightly negative, hence the floor at 0.
  w.norm_stddev_ut = static_cast<float>(std::sqrt(std::max(0.0, s.norm2 / n - mean_norm * mean_norm)));
  w.dip_stddev_rad = static_cast<float>(std::sqrt(std::max(0.0, s.dip2 / n - mean_dip * mean_dip)));
  // The half angle sits in w: a turn of 90 degrees gives |w| = 0.707, and 2 acos of that is pi/2.
  w.turn_rad = 2.f * std::acos(ended_.min_turned_w);
  if (!verdict_pending) return;
  const auto within = [](float value, float limit) { return !(limit > 0.f) || value <= limit; };
  open_ = within(w.norm_deviation_ut, p.gate_max_norm_deviation_ut) &&
          within(w.dip_deviation_rad, p.gate_max_dip_deviation_rad) &&
          within(w.norm_stddev_ut, p.gate_max_norm_stddev_ut) &&
          within(w.dip_stddev_rad, p.gate_max_dip_stddev_rad) &&
          (!(p.gate_min_turn_rad > 0.f) || w.turn_rad >= p.gate_min_turn_rad);
}

void RestDetector::Reset() {
  // The low-passed rate needs no clearing, since Update overwrites it when this is negative.
  last_timestamp_ns_ = -1;
  quiet_since_ns_ = -1;
  at_rest_ = false;
}

double TiltLeanFilter::StepTo(int64_t timestamp_ns) const {
  if (last_timestamp_ns_ < 0 || timestamp_ns <= last_timestamp_ns_) return 0.0;
  return static_cast<double>(timestamp_ns - last_timestamp_ns_) * 1e-9;
}

float TiltLeanFilter::Update(const Eigen::Vector3f& world_direction, int64_t timestamp_ns) {
  // Has to be read before last_timestamp_ns_ is overwritten below.
  const double dt = StepTo(timestamp_ns);
  if (!(dt > 0.0)) {
    low_passed_ = world_direction;
  } else {
    // The cap at 1 stops a step longer than the time constant from overshooting the new direction;
    // such a step simply replaces the old value.
    const float alpha = time_constant_s_ > 0.f
                            ? static_cast<float>(std::min(1.0, dt / time_constant_s_))
                            : 1.f;
    low_passed_ += alpha * (world_direction - low_passed_);
  }
  last_timestamp_ns_ = timestamp_ns;
  // The angle doesn't depend on length, so the averaged vector, which can be shorter than 1, needs
  // no normalizing.
  return std::atan2(low_passed_.head<2>().norm(), low_passed_.z());
}

}  // namespace estimator
}  // namespace motion
