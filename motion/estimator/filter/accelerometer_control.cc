#include "motion/estimator/filter/accelerometer_control.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motion/estimator/filter/filter_settings.h"

namespace motion {
namespace estimator {

AccelerometerControl::AccelerometerControl(const proto::FilterParameters& parameters,
                                           const proto::FilterFlags& flags, float tilt_window_s,
                                           debug::DebugMatrixLoggerInterface* debug_logger)
    : parameters_(parameters),
      normalize_(flags.accel_flags.normalize_accel),
      debug_logger_(debug_logger),
      noise_adapter_(9.81f, 1.f / 3.f, 0.1f, debug_logger),
      tilt_lean_(tilt_window_s) {
  if (parameters.filtered_gravity.time_constant_s > 0.f) {
    gravity_low_pass_.emplace(parameters.filtered_gravity.time_constant_s,
                              parameters.filtered_gravity.second_order);
  }
  if (flags.accel_flags.use_accel_verifier) {
    // Trigger 25.90175 and detrigger 7.814728 are the verifier's own
    // defaults; no norm limit.
    verifier_ = std::make_unique<measurements::NisModelVerifier>();
    verifier_->set_max_meas_norm(std::numeric_limits<float>::max());
    verifier_->set_min_meas_norm(0.f);
  }
}

inline bool AccelerometerControl::FilteredGravityMeasurement(int64_t timestamp_ns,
                                                             const Eigen::Vector3f** value,
                                                             bool* skip) {
  if (!gravity_low_pass_ || !gravity_low_pass_->settled()) return false;
  const auto& p = parameters_.filtered_gravity;
  // A sample within the update window of the interval is due.
  if (p.update_interval_s > 0.f && last_filtered_gravity_update_ns_ >= 0 &&
      timestamp_ns > last_filtered_gravity_update_ns_ &&
      static_cast<double>(timestamp_ns - last_filtered_gravity_update_ns_ + kUpdateWindowNs) *
              1e-9 <
          p.update_interval_s) {
    *skip = true;
    return true;
  }
  last_filtered_gravity_update_ns_ = timestamp_ns;
  *value = &gravity_low_pass_->GravityInSensorFrame();
  if (debug_logger_) debug_logger_->LogFloatMatrix("accel_lowpass", timestamp_ns, (*value)->data(), 3, 1, false);
  return true;
}

bool AccelerometerControl::Begin(const Eigen::Vector3f& a, float norm, int64_t timestamp_ns,
                                 float rotation_rate_rps, Sample* s) {
  if (debug_logger_) debug_logger_->LogFloatMatrix("accel_norm", timestamp_ns, &norm, 1, 1, false);
  if (!(norm >= kMinVectorNorm)) return false;

  const Eigen::Vector3f* filtered_value = nullptr;
  bool skip = false;
  const bool filtered = FilteredGravityMeasurement(timestamp_ns, &filtered_value, &skip);
  if (filtered && skip) return false;
  const Eigen::Vector3f& value = filtered ? *filtered_value : a;
  const float value_norm = value.norm();
  if (!(value_norm >= kMinVectorNorm)) return false;
  s->value = &value;
  s->value_norm = value_norm;
  s->filtered = filtered;
  s->sample_norm = norm;
  s->rotation_rate_rps = rotation_rate_rps;
  s->timestamp_ns = timestamp_ns;
  // The adapter traces the length error of every sample, due or not; the
  // variance it adds is kept for the measurement of a due one.
  const float adapted_stddev =
      noise_adapter_.Track(value_norm, timestamp_ns, "accel") * noise_adapter_.noise_scale();
  s->adapted_variance = adapted_stddev * adapted_stddev;
  return true;
}

float AccelerometerControl::Stddev(const Sample& s, float gravity_mps2) const {
  return s.filtered ? FilteredGravityStddev(s.sample_norm, s.rotation_rate_rps, gravity_mps2)
                    : MotionAwareAccelStddev(parameters_.accel_trust,
                                             parameters_.measurement_noise_parameters.accel_stddev,
                                             s.sample_norm, gravity_mps2, s.rotation_rate_rps);
}

double AccelerometerControl::RestVariance(const Sample& s, float gravity_mps2) const {
  const double base =
      s.filtered ? Stddev(s, gravity_mps2) : parameters_.measurement_noise_parameters.accel_stddev;
  const double scale = normalize_ ? 1.0 / s.value_norm : 1.0;
  return base * base * scale * scale;
}

common::FilterMeasurement AccelerometerControl::Measurement(const Sample& s, float gravity_mps2,
                                                            float variance_scale) {
  const float sd = Stddev(s, gravity_mps2);
  const Eigen::Vector3f& value = *s.value;
  const float value_norm = s.value_norm;
  common::FilterMeasurement m;
  m.SetValue(value);
  m.covariance = Eigen::Vector3f::Constant(sd * sd).asDiagonal();
  m.nis_covariance = m.covariance;
  m.covariance.diagonal().array() += s.adapted_variance;
  m.timestamp_ns = s.timestamp_ns;
  if (normalize_) {
    m.SetValue(value / value_norm);
    const float inv2 = 1.f / (value_norm * value_norm);
    m.covariance *= inv2;
    m.nis_covariance *= inv2;
  }
  m.covariance *= variance_scale;
  if (verifier_) {
    verifier_->set_force_valid(noise_adapter_.norm_error_ratio() <
                               parameters_.model_verifier.accel_force_valid_norm_deviation);
  }
  return m;
}

bool AccelerometerControl::TiltRaise(const Eigen::Quaterniond& q, const Eigen::Vector3f& direction,
                                     double rest_variance, int64_t timestamp_ns, double* wanted,
                                     Eigen::Matrix3d* horizontal) {
  const auto& tc = parameters_.tilt_consistency;
  if (!(tc.window_s > 0.f)) return false;
  const double step_s = tilt_lean_.StepTo(timestamp_ns);
  const float lean = tilt_lean_.Update((q * direction.cast<double>()).cast<float>(), timestamp_ns);
  if (!(lean > tc.min_tilt_rad) || !(step_s > 0.0)) return false;
  // The variance at which an update with the accelerometer's noise at rest
  // corrects about step / window of the error: P / (P + R) = step / window.
  // Samples trusted less (in motion) correct less; none corrects more.
  const double r = rest_variance;
  const double share = std::min(0.5, step_s / tc.window_s);
  const double paced = r * share / (1.0 - share);
  *wanted = std::min(static_cast<double>(lean) * lean, paced);
  // The attitude error is a body-frame rotation; the tilt is its part about
  // the two horizontal axes, the projection normal to up in the body frame.
  const Eigen::Vector3d up = q.conjugate() * Eigen::Vector3d::UnitZ();
  *horizontal = Eigen::Matrix3d::Identity() - up * up.transpose();
  return true;
}

float AccelerometerControl::FilteredGravityStddev(float sample_norm, float rotation_rate_rps,
                                                  float gravity_mps2) const {
  const auto& p = parameters_.filtered_gravity;
  return p.stddev_mps2 + p.rotation_rate_gain * rotation_rate_rps +
         p.norm_deviation_gain * std::fabs(sample_norm - gravity_mps2);
}

}  // namespace estimator
}  // namespace motion
