/*
 * Turns an inertial navigation filter configuration message into the FilterSettings the filter
 * runs on. MakeFilterSettings has the message completed from the defaults, replaces unusable noise
 * figures with a logged warning, maps the integer modes to enums and then derives which updates
 * run. The order matters: the filtered gravity falls back on the accelerometer noise after that
 * has itself been repaired, and the feature switches read the enums set before them.
 * StateVectorValues stands apart and flattens a parameter message into error-state order.
 */
#include "motion/estimator/filter/filter_settings.h"

#include <cmath>

#include "motion/common/logging.h"
#include "motion/estimator/default_configuration.h"
#include "motion/estimator/filter_metrics/filter_convergence_metric.h"

namespace motion {
namespace estimator {
namespace {

// A measurement standard deviation that is not positive and finite (an
// absent field reads 0) would give a singular innovation covariance: the
// built-in value is used instead.
void CompleteMeasurementNoise(proto::MeasurementNoiseParameters* noise) {
  const proto::MeasurementNoiseParameters& defaults =
      DefaultFilterConfiguration().filter_parameters.measurement_noise_parameters;
  // Each row points into the message itself, so a write through `value` repairs the caller's
  // parameters in place.
  const struct {
    float* value;
    float default_value;
    const char* name;
  } fields[] = {{&noise->accel_stddev, defaults.accel_stddev, "accel_stddev"},
                {&noise->mag_stddev, defaults.mag_stddev, "mag_stddev"},
                {&noise->position_stddev, defaults.position_stddev, "position_stddev"},
                {&noise->velocity_stddev, defaults.velocity_stddev, "velocity_stddev"}};
  for (const auto& f : fields) {
    // Infinity passes the comparison with zero, so it takes isfinite to reject it; 0, negative
    // values and NaN fail the comparison.
    if (std::isfinite(*f.value) && *f.value > 0.f) continue;
    KM_LOG(WARNING) << "Measurement noise " << f.name << " of " << *f.value
                    << " is not a positive finite standard deviation; using the built-in value "
                    << f.default_value << ".";
    *f.value = f.default_value;
  }
}

// The low-passed gravity's noise: a standard deviation that is absent (0),
// negative or not finite would leave the accelerometer update without a
// usable covariance, so the accelerometer's own value stands in; a gain
// that is negative or not finite is taken as 0.
void CompleteFilteredGravityNoise(float accel_stddev, proto::FilteredGravityParameters* p) {
  if (!(std::isfinite(p->stddev_mps2) && p->stddev_mps2 > 0.f)) {
    KM_LOG(WARNING) << "Filtered gravity stddev_mps2 of " << p->stddev_mps2
                    << " is not a positive finite standard deviation; using accel_stddev "
                    << accel_stddev << ".";
    p->stddev_mps2 = accel_stddev;
  }
  const struct {
    float* value;
    const char* name;
  } gains[] = {{&p->rotation_rate_gain, "rotation_rate_gain"},
               {&p->norm_deviation_gain, "norm_deviation_gain"}};
  for (const auto& g : gains) {
    // Unlike a standard deviation, a gain of 0 is valid and is kept without a warning; -0.5
    // becomes 0.
    if (std::isfinite(*g.value) && *g.value >= 0.f) continue;
    KM_LOG(WARNING) << "Filtered gravity " << g.name << " of " << *g.value
                    << " is not a non-negative finite gain; using 0.";
    *g.value = 0.f;
  }
}

}  // namespace

DynamicsModel DynamicsModelOf(uint32_t dynamics_model_type) {
  switch (dynamics_model_type) {
    case 2:
      return DynamicsModel::kAttitude;
    case 3:
      return DynamicsModel::kZeroVelocityAttitude;
    default:
      return DynamicsModel::kSimple;
  }
}

UpdateMode UpdateModeOf(uint32_t update_mode) {
  return update_mode == 2 ? UpdateMode::kMeasurementUpdates : UpdateMode::kPropagationOnly;
}

FilterSettings MakeFilterSettings(const proto::InertialNavigationFilterConfiguration* config) {
  const proto::InertialNavigationFilterConfiguration c = CompleteFilterConfiguration(config);
  FilterSettings s;
  s.parameters = c.filter_parameters;
  // Has to come before the filtered gravity step below, which takes accel_stddev as its fallback.
  CompleteMeasurementNoise(&s.parameters.measurement_noise_parameters);
  s.flags = c.filter_flags;
  s.dynamics_model_type = c.dynamics_model_type;
  s.dynamics = DynamicsModelOf(c.dynamics_model_type);
  s.update_mode = UpdateModeOf(c.update_mode);
  s.retime_late_mag = c.retime_late_magnetometer;
  // A value that is 0, negative or NaN fails the comparison and leaves the member at its default
  // of 0: a lead of -0.02 s publishes the state itself. The next two lines work alike.
  if (c.pose_lead_s > 0.f) s.pose_lead_s = c.pose_lead_s;
  if (c.mag_delay_s > 0.f) s.mag_delay_s = c.mag_delay_s;
  if (c.multi_rate_interval_s > 0.f) s.multi_rate_interval_s = c.multi_rate_interval_s;
  if (s.parameters.filtered_gravity.time_constant_s > 0.f) {
    CompleteFilteredGravityNoise(s.parameters.measurement_noise_parameters.accel_stddev,
                                 &s.parameters.filtered_gravity);
  }
  // Without measurement updates the convergence type stays 0 and no update follows a propagation,
  // whatever the dynamics. The three sensor flags then keep their default of true, so they mean
  // something only together with measurement_updates_enabled().
  if (s.measurement_updates_enabled()) {
    s.convergence_type = kConvergenceFullState;
    if (s.dynamics != DynamicsModel::kSimple) {
      s.post_propagation_update = s.dynamics == DynamicsModel::kAttitude
                                      ? PostPropagationUpdate::kAccelerometer
                                      : PostPropagationUpdate::kZeroVelocity;
      s.wifi_updates = s.velocity_updates = s.position_updates = false;
      s.convergence_type = kConvergenceAttitudeStates;
    }
  }
  return s;
}

std::array<double, common::error_block::kSize> StateVectorValues(
    const proto::StateVectorParameters& p) {
  // The order is a contract: SetInitialCovariance() writes element i to diagonal entry i. Position
  // takes 0 to 2, velocity 3 to 5, attitude 6 to 8, gyroscope bias 9 to 11, inclination 12 and
  // accelerometer bias 13 to 15.
  return {p.position_x,  p.position_y,  p.position_z,      p.velocity_x,   p.velocity_y,
          p.velocity_z,  p.attitude_x,  p.attitude_y,      p.attitude_z,   p.gyro_bias_x,
          p.gyro_bias_y, p.gyro_bias_z, p.mag_inclination, p.accel_bias_x, p.accel_bias_y,
          p.accel_bias_z};
}

}  // namespace estimator
}  // namespace motion
