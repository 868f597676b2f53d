/*
 * Adds the filter's own heading variance to variances gathered from magnetometer, gyroscope and
 * accelerometer evidence, and writes the resulting heading error and concentration into a pose.
 * AddEvidence folds each input into running state: low-passed field deviations, gyroscope drift
 * and the accepted magnetometer time. Changes to the reference field, the calibration or the
 * deviations go through RefreshFieldAngle, which keeps one squared angle ready so that a pose
 * refresh only adds terms. After an initialisation the heading error stays at pi until enough
 * accepted magnetometer time has built up.
 */
#include "motion/measurements/uncertainty_models/mag_evidence_heading_uncertainty_model.h"

#include <algorithm>
#include <cmath>

#include "motion/common/attitude_uncertainty.h"
#include "motion/common/logging.h"

namespace motion {
namespace measurements {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Doubles as the mark for an unknown heading: HeadingStddev returns exactly this value, and the
// pose update compares against it to give a concentration of 0.
constexpr float kPiF = 3.1415927f;
constexpr float kMinHorizontalFieldUt = 1e-5f;
constexpr float kMinFieldUt = 1e-3f;
// Longer steps between two inputs (a gap, which re-initialises anyway) count
// as this long.
constexpr double kMaxStepS = 1.0;
// A magnetometer sample counts towards the acquisition for at most this
// long after the previous one.
constexpr double kMaxMagStepS = 0.25;

// A negative start means no earlier input, so the first one yields a step of 0, as do repeated or
// out-of-order timestamps. Time therefore never runs backwards in the low-passes and drifts.
double StepSeconds(int64_t from_ns, int64_t to_ns) {
  if (from_ns < 0 || to_ns <= from_ns) return 0.0;
  return std::min(kMaxStepS, static_cast<double>(to_ns - from_ns) * 1e-9);
}

// The share of a low-pass with time constant `tau_s` that a step of `dt_s`
// takes in: all of it without a time constant.
double LowPassShare(double dt_s, float tau_s) {
  // Written as a negation so that a NaN time constant also takes the whole sample.
  if (!(tau_s > 0.f)) return 1.0;
  // For example, 0.02 s against 5 s gives x = 0.004 and a share of about 0.003992.
  const double x = dt_s / tau_s;
  // A sample's step is a small share of the time constant: three terms of
  // the series are within x^4 / 24 of it, without an exponential per
  // sample.
  if (x < 1e-2) return x * (1.0 - x * (0.5 - x * (1.0 / 6.0)));
  return 1.0 - std::exp(-x);
}

// Out of the way of the refresh on every state, which would otherwise set
// up the log line's stream in its frame.
[[gnu::cold, gnu::noinline]] void LogNullPose() {
  KM_LOG(ERROR) << "FATAL ERROR. " << "pose is null";
}

void TakeNonNegative(const char* name, float* value) {
  if (*value < 0.f) {
    KM_LOG(WARNING) << name << " less than 0, setting to this value.";
    *value = 0.f;
  }
}

}  // namespace

proto::MagEvidenceHeadingUncertaintyParameters
MagEvidenceHeadingUncertaintyModel::DefaultParameters() {
  // Value-initialised first, so the tilt fields, which are not assigned below, do not hold
  // indeterminate values.
  proto::MagEvidenceHeadingUncertaintyParameters p{};
  p.filter_variance_scale = 1.f;
  p.floor_rad = 0.016f;
  p.calibration_quality_gain = 0.2f;
  p.norm_deviation_gain = 0.1f;
  p.dip_deviation_gain = 0.1f;
  p.deviation_time_constant_s = 5.f;
  p.rotation_rate_gain_s = 0.002f;
  p.drift_grace_s = 0.5f;
  p.drift_rate_rps = 0.0003f;
  p.drift_per_turn = 0.003f;
  p.acquire_s = 1.f;
  return p;
}

MagEvidenceHeadingUncertaintyModel::MagEvidenceHeadingUncertaintyModel(
    const proto::MagEvidenceHeadingUncertaintyParameters& parameters)
    : p_(parameters) {
  TakeNonNegative("filter_variance_scale", &p_.filter_variance_scale);
  TakeNonNegative("floor_rad", &p_.floor_rad);
  TakeNonNegative("calibration_quality_gain", &p_.calibration_quality_gain);
  TakeNonNegative("norm_deviation_gain", &p_.norm_deviation_gain);
  TakeNonNegative("dip_deviation_gain", &p_.dip_deviation_gain);
  TakeNonNegative("deviation_time_constant_s", &p_.deviation_time_constant_s);
  TakeNonNegative("rotation_rate_gain_s", &p_.rotation_rate_gain_s);
  TakeNonNegative("drift_grace_s", &p_.drift_grace_s);
  TakeNonNegative("drift_rate_rps", &p_.drift_rate_rps);
  TakeNonNegative("drift_per_turn", &p_.drift_per_turn);
  TakeNonNegative("acquire_s", &p_.acquire_s);
  TakeNonNegative("tilt_floor_rad", &p_.tilt_floor_rad);
  TakeNonNegative("tilt_rotation_rate_gain_s", &p_.tilt_rotation_rate_gain_s);
  TakeNonNegative("tilt_rate_time_constant_s", &p_.tilt_rate_time_constant_s);
  // A scale of 0, which a negative one has also become by now, would drop the filter's variance
  // from the sum altogether, so it is replaced by 1.
  if (!(p_.filter_variance_scale > 0.f)) p_.filter_variance_scale = 1.f;
  // Must follow the clamping: this derives the horizontal field and then the field angle, which
  // uses the gains.
  SetReferenceField(reference_norm_ut_, reference_inclination_rad_);
}

void MagEvidenceHeadingUncertaintyModel::UpdateCalibrationError(float error_ut) {
  // A NaN error leaves the current value in place, because std::min returns its first argument
  // when the comparison is false.
  calibration_quality_ = std::min(calibration_quality_, error_ut);
  RefreshFieldAngle();
}

void MagEvidenceHeadingUncertaintyModel::SetCalibrationError(float error_ut) {
  calibration_quality_ = error_ut;
  RefreshFieldAngle();
}

void MagEvidenceHeadingUncertaintyModel::SetReferenceField(float field_norm_ut,
                                                           float inclination_rad) {
  reference_norm_ut_ = field_norm_ut;
  reference_inclination_rad_ = inclination_rad;
  // The part of the field that carries heading: 50 uT at an inclination of 60 degrees leaves 25
  // uT.
  horizontal_field_ut_ =
      std::cos(static_cast<double>(reference_inclination_rad_)) * reference_norm_ut_;
  RefreshFieldAngle();
}

void MagEvidenceHeadingUncertaintyModel::RefreshFieldAngle() {
  double field_error_sq = p_.norm_deviation_gain * p_.norm_deviation_gain * norm_deviation_sq_;
  // Multiplying by the reference norm turns a dip deviation in radians into a field error in uT,
  // so it can be summed with the others.
  const double dip_gain = static_cast<double>(p_.dip_deviation_gain) * reference_norm_ut_;
  field_error_sq += dip_gain * dip_gain * dip_deviation_sq_;
  // Until a calibration value arrives it is infinite, and its term is left out instead of forcing
  // the angle to a quarter turn.
  if (std::isfinite(calibration_quality_)) {
    const double e = static_cast<double>(p_.calibration_quality_gain) * calibration_quality_;
    field_error_sq += e * e;
  }
  // A field error of 1 uT across a horizontal field of 25 uT turns the heading by atan(0.04),
  // about 0.04 rad. With a horizontal field near 0 the result means nothing, and HeadingStddev
  // tests for that before using it.
  const double field_angle =
      std::atan(std::sqrt(field_error_sq) / std::fabs(horizontal_field_ut_));
  field_angle_sq_ = field_angle * field_angle;
}

void MagEvidenceHeadingUncertaintyModel::Drift::Reset(int64_t t_ns) {
  bias_rad_ = 0.0;
  turn_variance_ = 0.0;
  last_accepted_ns_ = t_ns;
}

void MagEvidenceHeadingUncertaintyModel::Drift::Step(
    const proto::MagEvidenceHeadingUncertaintyParameters& p, int64_t t_ns, double dt_s,
    float rate_rps) {
  // Refusal is inferred from the time since the last acceptance, so no refusal event is needed.
  // Before the first acceptance or reset the time is negative and no drift builds up.
  const bool refused = last_accepted_ns_ >= 0 &&
                       static_cast<double>(t_ns - last_accepted_ns_) * 1e-9 > p.drift_grace_s;
  if (refused) {
    // A residual bias drifts in proportion to the time; scale and axis
    // errors of a turn back and forth partly cancel, so their share walks
    // with the angle turned.
    bias_rad_ += dt_s * p.drift_rate_rps;
    // Variance grows linearly with the angle, so the deviation grows with its square root: at
    // 0.003 per turn setting, 1 rad adds 9e-6 rad^2 (0.003 rad) and 4 rad add 0.006 rad.
    turn_variance_ += static_cast<double>(p.drift_per_turn) * p.drift_per_turn * rate_rps * dt_s;
  } else if (bias_rad_ != 0.0 || turn_variance_ != 0.0) {
    // Once the input is accepted again the drift fades instead of vanishing at once. The variance
    // takes the factor squared so that both parts shrink alike as angles.
    const double keep = 1.0 - LowPassShare(dt_s, p.deviation_time_constant_s);
    bias_rad_ *= keep;
    turn_variance_ *= keep * keep;
  }
}

float MagEvidenceHeadingUncertaintyModel::drift_rad() const {
  return static_cast<float>(std::sqrt(heading_drift_.Variance()));
}

float MagEvidenceHeadingUncertaintyModel::tilt_drift_rad() const {
  return static_cast<float>(std::sqrt(tilt_drift_.Variance()));
}

float MagEvidenceHeadingUncertaintyModel::norm_deviation_ut() const {
  return static_cast<float>(std::sqrt(norm_deviation_sq_));
}

float MagEvidenceHeadingUncertaintyModel::dip_deviation_rad() const {
  return static_cast<float>(std::sqrt(dip_deviation_sq_));
}

void MagEvidenceHeadingUncertaintyModel::AddField(const HeadingEvidence& e, double dt_s) {
  const float norm = e.field_ut.norm();
  // The negated comparison also rejects a NaN norm. A rejected sample leaves the deviations and
  // has_field_ as they were.
  if (!(norm >= kMinFieldUt) || !e.field_ut.allFinite() || !e.up.allFinite()) return;
  // A field pointing down, against the vertical, gives a positive inclination. The clamp keeps
  // rounding from pushing the sine past 1, where asin returns NaN.
  const double sine = std::clamp(static_cast<double>(-e.field_ut.dot(e.up)) / norm, -1.0, 1.0);
  const double dn = static_cast<double>(norm) - reference_norm_ut_;
  const double di = std::asin(sine) - reference_inclination_rad_;
  // The first usable sample sets the deviations outright; blending it with the initial zeros would
  // make the field look better than it is.
  const double share = has_field_ ? LowPassShare(dt_s, p_.deviation_time_constant_s) : 1.0;
  norm_deviation_sq_ += share * (dn * dn - norm_deviation_sq_);
  dip_deviation_sq_ += share * (di * di - dip_deviation_sq_);
  has_field_ = true;
  RefreshFieldAngle();
}

void MagEvidenceHeadingUncertaintyModel::AddEvidence(const HeadingEvidence& e) {
  switch (e.kind) {
    case HeadingEvidence::Kind::kInitialized:
      // The field deviations and has_field_ survive, since they describe the surroundings and not
      // the attitude; only the acquisition and the drifts start over.
      acquired_ = false;
      accepted_s_ = 0.0;
      heading_drift_.Reset(e.timestamp_ns);
      tilt_drift_.Reset(e.timestamp_ns);
      break;
    case HeadingEvidence::Kind::kPropagation: {
      const double dt_s = StepSeconds(last_step_ns_, e.timestamp_ns);
      if (e.timestamp_ns > last_step_ns_) last_step_ns_ = e.timestamp_ns;
      rotation_rate_rps_ = std::isfinite(e.rotation_rate_rps) ? e.rotation_rate_rps : 0.f;
      heading_drift_.Step(p_, e.timestamp_ns, dt_s, rotation_rate_rps_);
      if (p_.tilt_from_evidence) {
        tilt_drift_.Step(p_, e.timestamp_ns, dt_s, rotation_rate_rps_);
        const double rate_sq = static_cast<double>(rotation_rate_rps_) * rotation_rate_rps_;
        tilt_rate_sq_ += LowPassShare(dt_s, p_.tilt_rate_time_constant_s) * (rate_sq - tilt_rate_sq_);
      }
      break;
    }
    case HeadingEvidence::Kind::kAccelAccepted:
      tilt_drift_.Accepted(e.timestamp_ns);
      break;
    // Nothing to record: Drift::Step notices the refusal once the last acceptance is older than
    // the grace period.
    case HeadingEvidence::Kind::kAccelRefused:
      break;
    case HeadingEvidence::Kind::kMagAccepted:
    case HeadingEvidence::Kind::kMagRefused: {
      const double mag_dt_s = StepSeconds(last_mag_ns_, e.timestamp_ns);
      // Refused samples move this time too, so a refused stretch is not credited to the next
      // accepted sample.
      if (e.timestamp_ns > last_mag_ns_) last_mag_ns_ = e.timestamp_ns;
      // Only what went into the heading counts: a refused sample (a magnet,
      // say) leaves it to the gyroscope, whose drift is counted instead.
      if (e.kind == HeadingEvidence::Kind::kMagAccepted) {
        AddField(e, mag_dt_s);
        heading_drift_.Accepted(e.timestamp_ns);
        // With acquire_s at 1, samples 0.25 s or more apart need four such steps; one sample after
        // a long gap cannot complete the acquisition.
        accepted_s_ += std::min(mag_dt_s, kMaxMagStepS);
        if (accepted_s_ >= p_.acquire_s) acquired_ = true;
      }
      break;
    }
  }
}

float MagEvidenceHeadingUncertaintyModel::HeadingStddev(double filter_variance) const {
  if (!acquired_ || !has_field_ || !(std::fabs(horizontal_field_ut_) >= kMinHorizontalFieldUt)) {
    return kPiF;
  }
  const double rate_angle = static_cast<double>(p_.rotation_rate_gain_s) * rotation_rate_rps_;
  const double floor = p_.floor_rad;
  // The terms are summed as independent variances. With a scale of 1, a filter variance of 0.0001,
  // a floor of 0.016, a field angle of 0.04 and a rate angle of 0.002, the sum is 0.00196 and the
  // deviation about 0.044 rad.
  const double variance = p_.filter_variance_scale * filter_variance + floor * floor +
                          field_angle_sq_ + rate_angle * rate_angle +
                          heading_drift_.Variance();
  // Also catches a NaN variance, which is reported as an unknown heading.
  if (!(variance < kPi * kPi)) return kPiF;
  return static_cast<float>(std::sqrt(variance));
}

double MagEvidenceHeadingUncertaintyModel::TiltExtraVariance() const {
  const double floor = p_.tilt_floor_rad;
  const double gain = p_.tilt_rotation_rate_gain_s;
  // Leaves out the filter's own tilt variance, whose scale is handed to the pose separately.
  return floor * floor + gain * gain * tilt_rate_sq_ + tilt_drift_.Variance();
}

void MagEvidenceHeadingUncertaintyModel::UpdateHeadingUncertainty(common::PoseState* pose) const {
  common::AttitudeVariancesCache variances;
  UpdateHeadingUncertainty(pose, &variances);
}

void MagEvidenceHeadingUncertaintyModel::UpdateHeadingUncertainty(
    common::PoseState* pose, common::AttitudeVariancesCache* variances) const {
  if (pose == nullptr) {
    LogNullPose();
    return;
  }
  // Without this setting the pose's two tilt fields are left untouched.
  if (p_.tilt_from_evidence) {
    pose->tilt_variance_scale = p_.filter_variance_scale;
    pose->tilt_extra_variance = static_cast<float>(TiltExtraVariance());
  }
  // An error of 0.05 rad, for instance, becomes a concentration of 400 below.
  const float sigma = HeadingStddev(variances->Of(*pose).heading);
  pose->heading_error_rad = sigma;
  // The concentration of a von Mises distribution this narrow.
  pose->heading_kappa = sigma < kPiF ? 1.f / (sigma * sigma) : 0.f;
}

}  // namespace measurements
}  // namespace motion
