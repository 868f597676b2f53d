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
      filtered_gravity_(parameters.filtered_gravity),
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

double AccelerometerControl::RestVariance(const Sample& s, float gravity_mps2,
                                          float rotation_rate_rps) const {
  const double base = s.filtered ? Stddev(s, gravity_mps2, rotation_rate_rps)
                                 : parameters_.measurement_noise_parameters.accel_stddev;
  const double scale = normalize_ ? 1.0 / s.value_norm : 1.0;
  return base * base * scale * scale;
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

}  // namespace estimator
}  // namespace motion
