// When and with what noise the filter fuses the accelerometer: the sample
// or the low-passed gravity as the measurement, the noise by motion and by
// the traced length error, the NIS verifier, the tilt-lean filter that
// tells the tilt covariance to rise, and the refusal timer of the outlier
// recovery. The measurement maths is the accelerometer model's.
#ifndef MOTION_ESTIMATOR_FILTER_ACCELEROMETER_CONTROL_H_
#define MOTION_ESTIMATOR_FILTER_ACCELEROMETER_CONTROL_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

#include "motion/common/filter_measurement.h"
#include "motion/common/vector_norm.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/estimator/filter/filter_settings.h"
#include "motion/estimator/gravity_low_pass.h"
#include "motion/estimator/motion_adaptation.h"
#include "motion/measurements/adapters/norm_based_noise_adapter.h"
#include "motion/measurements/verifiers/nis_model_verifier.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

class AccelerometerControl {
 public:
  // One accelerometer sample on its way to an update.
  struct Sample {
    // The measured direction: the sample itself or the low-passed gravity.
    const Eigen::Vector3f* value = nullptr;
    float value_norm = 0.f;
    bool filtered = false;
    // Norm of the sample (m/s^2).
    float sample_norm = 0.f;
    // The variance the noise adapter adds for the traced length error.
    float adapted_variance = 0.f;
    int64_t timestamp_ns = 0;
  };

  // The parameters and flags are the filter's, which outlives this object;
  // `tilt_window_s` is the tilt-lean filter's time constant.
  AccelerometerControl(const proto::FilterParameters& parameters, const proto::FilterFlags& flags,
                       float tilt_window_s, debug::DebugMatrixLoggerInterface* debug_logger);

  // The gravity the noise adapter expects (m/s^2).
  void SetGravity(float gravity_mps2) { noise_adapter_.SetExpectedNorm(gravity_mps2); }

  // Forms the sample `a` (of norm `norm`) at `timestamp_ns`; false when it
  // gives no update (too short, or between two updates of the low-passed
  // gravity's interval). The noise adapter sees every sample that passes.
  bool Begin(const Eigen::Vector3f& a, float norm, int64_t timestamp_ns, Sample* s);
  // The measurement of a due sample at the rotation rate `rotation_rate_rps`
  // (rad/s), its variance scaled by `variance_scale`; sets the verifier's
  // force-valid from the length error.
  common::FilterMeasurement Measurement(const Sample& s, float gravity_mps2,
                                        float rotation_rate_rps, float variance_scale);

  // Tilt consistency (off unless its window is configured).
  bool tilt_consistency() const { return parameters_.tilt_consistency.window_s > 0.f; }
  // The variance of the sample's measurement at rest, as the update sees
  // it (the low-passed gravity has no motion term of the trust).
  double RestVariance(const Sample& s, float gravity_mps2, float rotation_rate_rps) const;
  // Feeds the unit sample direction (sensor frame) at attitude `q` to the
  // tilt-lean filter. True when the tilt variance is to be raised to
  // `*wanted` (rad^2) across `*horizontal`, the projection normal to up in
  // the body frame: paced by `rest_variance` so that an update at rest
  // corrects about step / window of the lean it shows.
  bool TiltRaise(const Eigen::Quaterniond& q, const Eigen::Vector3f& direction,
                 double rest_variance, int64_t timestamp_ns, double* wanted,
                 Eigen::Matrix3d* horizontal);
  void RestartTiltLean() { tilt_lean_.Reset(); }

  // The low-passed gravity (off unless its time constant is configured).
  void UpdateGravityLowPass(const Eigen::Vector3f& rate, const Eigen::Vector3f& accel,
                            int64_t timestamp_ns) {
    if (gravity_low_pass_) gravity_low_pass_->Update(rate, accel, timestamp_ns);
  }
  // The settled low-passed gravity, else `accel`: the vertical seen by the
  // accelerometer.
  const Eigen::Vector3f& Vertical(const Eigen::Vector3f& accel) const {
    return gravity_low_pass_ && gravity_low_pass_->settled()
               ? gravity_low_pass_->GravityInSensorFrame()
               : accel;
  }
  // What the accelerometer says is up, for setting the tilt outright: the
  // settled low-passed gravity, else `accel` while its norm is within 5 %
  // of `gravity_mps2`; null otherwise.
  const Eigen::Vector3f* MeasuredUp(const Eigen::Vector3f& accel, float gravity_mps2) const {
    if (gravity_low_pass_ && gravity_low_pass_->settled()) {
      return &gravity_low_pass_->GravityInSensorFrame();
    }
    return std::fabs(accel.norm() - gravity_mps2) < 0.05f * gravity_mps2 ? &accel : nullptr;
  }
  void RestartGravityLowPass() {
    if (gravity_low_pass_) gravity_low_pass_->Reset();
    last_filtered_gravity_update_ns_ = -1;
  }

  measurements::NisModelVerifier* verifier() { return verifier_.get(); }
  RefusalTimer& refusal() { return refusal_; }

 private:
  bool FilteredGravityMeasurement(int64_t timestamp_ns, const Eigen::Vector3f** value,
                                  bool* skip);
  float FilteredGravityStddev(float sample_norm, float rotation_rate_rps,
                              float gravity_mps2) const;
  float Stddev(const Sample& s, float gravity_mps2, float rotation_rate_rps) const;

  const proto::FilterParameters& parameters_;
  // The low-passed gravity's parameters, read on every sample (a copy of
  // the parameters').
  const proto::FilteredGravityParameters filtered_gravity_;
  const bool normalize_;
  debug::DebugMatrixLoggerInterface* debug_logger_;
  measurements::NormBasedNoiseAdapter noise_adapter_;
  std::unique_ptr<measurements::NisModelVerifier> verifier_;
  std::optional<GravityLowPass> gravity_low_pass_;
  // Time of the last update from the low-passed gravity; -1 before one.
  int64_t last_filtered_gravity_update_ns_ = -1;
  TiltLeanFilter tilt_lean_;
  RefusalTimer refusal_;
};

// Inline: on the path of every accelerometer sample.
inline bool AccelerometerControl::FilteredGravityMeasurement(int64_t timestamp_ns,
                                                             const Eigen::Vector3f** value,
                                                             bool* skip) {
  if (!gravity_low_pass_ || !gravity_low_pass_->settled()) return false;
  const auto& p = filtered_gravity_;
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

inline bool AccelerometerControl::Begin(const Eigen::Vector3f& a, float norm, int64_t timestamp_ns,
                                        Sample* s) {
  if (debug_logger_) debug_logger_->LogFloatMatrix("accel_norm", timestamp_ns, &norm, 1, 1, false);
  if (!(norm >= kMinVectorNorm)) return false;

  const Eigen::Vector3f* filtered_value = nullptr;
  bool skip = false;
  const bool filtered = FilteredGravityMeasurement(timestamp_ns, &filtered_value, &skip);
  if (filtered && skip) return false;
  const Eigen::Vector3f& value = filtered ? *filtered_value : a;
  const float value_norm = common::Norm(value);
  if (!(value_norm >= kMinVectorNorm)) return false;
  s->value = &value;
  s->value_norm = value_norm;
  s->filtered = filtered;
  s->sample_norm = norm;
  s->timestamp_ns = timestamp_ns;
  // The adapter traces the length error of every sample, due or not; the
  // variance it adds is kept for the measurement of a due one.
  const float adapted_stddev =
      noise_adapter_.Track(value_norm, timestamp_ns, "accel") * noise_adapter_.noise_scale();
  s->adapted_variance = adapted_stddev * adapted_stddev;
  return true;
}

inline float AccelerometerControl::FilteredGravityStddev(float sample_norm, float rotation_rate_rps,
                                                  float gravity_mps2) const {
  const auto& p = parameters_.filtered_gravity;
  return p.stddev_mps2 + p.rotation_rate_gain * rotation_rate_rps +
         p.norm_deviation_gain * std::fabs(sample_norm - gravity_mps2);
}

inline float AccelerometerControl::Stddev(const Sample& s, float gravity_mps2,
                                   float rotation_rate_rps) const {
  return s.filtered ? FilteredGravityStddev(s.sample_norm, rotation_rate_rps, gravity_mps2)
                    : MotionAwareAccelStddev(parameters_.accel_trust,
                                             parameters_.measurement_noise_parameters.accel_stddev,
                                             s.sample_norm, gravity_mps2, rotation_rate_rps);
}

inline common::FilterMeasurement AccelerometerControl::Measurement(const Sample& s, float gravity_mps2,
                                                            float rotation_rate_rps,
                                                            float variance_scale) {
  const float sd = Stddev(s, gravity_mps2, rotation_rate_rps);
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

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_ACCELEROMETER_CONTROL_H_
