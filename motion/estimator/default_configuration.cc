/*
 * Builds one fixed configuration and uses it to fill the gaps in a caller's. BuildDefault starts
 * from a zeroed struct and sets values along with their presence flags; DefaultFilterConfiguration
 * keeps the result for the life of the program. CompleteFilterConfiguration then reads the
 * presence flags of a copy of the input and takes whole sub-messages from that default wherever a
 * flag is false. The flags therefore decide what gets replaced, not the values: a field that holds
 * a number but whose flag is unset counts as missing.
 */
#include "motion/estimator/default_configuration.h"

#include <cstring>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {
namespace {

using proto::InertialNavigationFilterConfiguration;
using proto::StateVectorParameters;

// Sets a scalar field together with its presence flag.
#define KM_SET(message, field, value) \
  do {                                \
    (message).has_##field = true;     \
    (message).field = (value);        \
  } while (0)

// Entry i of `values` goes to fields[i] and marks has[i], so both tables and every caller's array
// must keep one order: position, velocity, attitude, gyroscope bias, inclination, accelerometer
// bias.
void SetAll(StateVectorParameters* p, const double values[16]) {
  double* fields[16] = {&p->position_x, &p->position_y, &p->position_z,  &p->velocity_x,
                        &p->velocity_y, &p->velocity_z, &p->attitude_x,  &p->attitude_y,
                        &p->attitude_z, &p->gyro_bias_x, &p->gyro_bias_y, &p->gyro_bias_z,
                        &p->mag_inclination, &p->accel_bias_x, &p->accel_bias_y,
                        &p->accel_bias_z};
  bool* has[16] = {&p->has_position_x, &p->has_position_y, &p->has_position_z,
                   &p->has_velocity_x, &p->has_velocity_y, &p->has_velocity_z,
                   &p->has_attitude_x, &p->has_attitude_y, &p->has_attitude_z,
                   &p->has_gyro_bias_x, &p->has_gyro_bias_y, &p->has_gyro_bias_z,
                   &p->has_mag_inclination, &p->has_accel_bias_x, &p->has_accel_bias_y,
                   &p->has_accel_bias_z};
  for (int i = 0; i < 16; ++i) {
    // A zero entry is skipped, not stored as an explicit zero: value and flag keep what they held
    // before, which is 0 and false in a freshly cleared message.
    if (values[i] != 0.0) {
      *fields[i] = values[i];
      *has[i] = true;
    }
  }
}

InertialNavigationFilterConfiguration BuildDefault() {
  InertialNavigationFilterConfiguration c;
  // Clears every presence flag and value first; SetAll relies on this for the entries it skips.
  std::memset(&c, 0, sizeof(c));
  KM_SET(c, update_mode, 1);
  KM_SET(c, aux_mode_2, 1);
  KM_SET(c, aux_mode_3, 2);
  KM_SET(c, dynamics_model_type, 1);
  KM_SET(c, aux_mode_5, 1);

  // KM_SET marks just the scalar it writes, so each enclosing message needs its own flag set
  // separately, here and below.
  c.has_filter_parameters = true;
  auto& fp = c.filter_parameters;

  // All 16 entries are non-zero, so SetAll marks every field: 0.1 for indices 0 to 5, 0.08726646
  // for attitude (6 to 8) and inclination (12), 9.81e-06 for 13 to 15.
  const double initial[16] = {0.1,        0.1,        0.1,         0.1,        0.1,
                              0.1,        0.08726646, 0.08726646,  0.08726646, 0.001745329,
                              0.001745329, 0.001745329, 0.08726646, 9.81e-06,   9.81e-06,
                              9.81e-06};
  fp.has_initial_state_uncertainties_parameters = true;
  SetAll(&fp.initial_state_uncertainties_parameters, initial);

  // Only indices 6 to 12 (attitude, gyroscope bias, inclination) end up marked as present;
  // position, velocity and accelerometer bias stay unset.
  const double process[16] = {0, 0, 0, 0, 0, 0, 0.001745329, 0.001745329, 0.001745329,
                              0.0001745329, 0.0001745329, 0.0001745329, 0.0001745329, 0, 0, 0};
  fp.has_process_noise_parameters = true;
  SetAll(&fp.process_noise_parameters, process);

  fp.has_measurement_noise_parameters = true;
  auto& mn = fp.measurement_noise_parameters;
  KM_SET(mn, accel_stddev, 1.0f);
  KM_SET(mn, mag_stddev, 9.0f);
  KM_SET(mn, position_stddev, 0.1f);
  KM_SET(mn, velocity_stddev, 0.25f);

  fp.has_magnetic_anomaly_detection_threshol_parameters = true;
  auto& an = fp.magnetic_anomaly_detection_threshol_parameters;
  KM_SET(an, exit_threshold, 0.6f);
  KM_SET(an, enter_threshold, 0.8f);

  fp.has_attitude_estimate_initialization_parameters = true;
  auto& ai = fp.attitude_estimate_initialization_parameters;
  KM_SET(ai, min_accel_samples, 1);
  KM_SET(ai, timeout_ns, 100);
  KM_SET(ai, min_accel_samples_for_covariance, 5);
  KM_SET(ai, max_mag_norm_deviation_percent, 25.0f);
  KM_SET(ai, max_mag_norm_range, 10.0f);

  fp.has_reinitialization_parameters = true;
  auto& ri = fp.reinitialization_parameters;
  KM_SET(ri, max_mag_invalid_ratio, 0.5f);
  ri.has_change_detection = true;
  // The count has to agree with the entries filled in below, here detectors[0] alone.
  ri.change_detection.detectors_count = 1;
  KM_SET(ri.change_detection.detectors[0], sensor_type, 3);
  KM_SET(ri.change_detection.detectors[0], bias_change_threshold, 0.1f);
  ri.has_stillness_gate = true;
  KM_SET(ri.stillness_gate, max_gyro_norm_mean, 5.0f);
  KM_SET(ri.stillness_gate, gyro_norm_variance_center, 4.0f);
  KM_SET(ri.stillness_gate, gyro_norm_variance_half_width, 0.4f);
  KM_SET(ri.stillness_gate, min_stillness_score, 0.5f);
  ri.has_gyro_rate_change_parameters = true;
  KM_SET(ri.gyro_rate_change_parameters, max_gap_s, 1.0f);
  KM_SET(ri.gyro_rate_change_parameters, relative_change_threshold, 0.1f);

  fp.has_model_verifier = true;
  KM_SET(fp.model_verifier, accel_force_valid_norm_deviation, 0.03f);

  c.has_filter_flags = true;
  c.filter_flags.has_magnetometer_flags = true;
  KM_SET(c.filter_flags.magnetometer_flags, normalize_measurement, true);
  KM_SET(c.filter_flags.magnetometer_flags, use_noise_adapter, true);
  c.filter_flags.has_accel_flags = true;
  KM_SET(c.filter_flags.accel_flags, normalize_accel, true);
  return c;
}

void LogMissing(const char* name) {
  KM_LOG(WARNING) << "The input inertial filter constructor config_proto input " << name
                  << " field was not set. The constructor will use the default values "
                     "specified in default_config.";
}

#undef KM_SET

}  // namespace

const InertialNavigationFilterConfiguration& DefaultFilterConfiguration() {
  static const InertialNavigationFilterConfiguration kDefault = BuildDefault();
  return kDefault;
}

InertialNavigationFilterConfiguration CompleteFilterConfiguration(
    const InertialNavigationFilterConfiguration* input) {
  const InertialNavigationFilterConfiguration& def = DefaultFilterConfiguration();
  // A null input is an accepted way to ask for the defaults, so it logs no warning; the caller
  // receives its own copy.
  if (input == nullptr) {
    KM_VLOG(1) << "Using default config";
    return def;
  }
  InertialNavigationFilterConfiguration c = *input;
  auto& fp = c.filter_parameters;
  const auto& dp = def.filter_parameters;
  if (c.has_filter_parameters) {
// Tests and copies one sub-message as a unit, inner flags included. One that is present is kept as
// given: if measurement_noise_parameters arrives with just accel_stddev set, mag_stddev is not
// filled with 9.0.
#define KM_COMPLETE(field)                    \
  if (!fp.has_##field) {                      \
    fp.has_##field = true;                    \
    fp.field = dp.field;                      \
    LogMissing(#field);                       \
  }
    KM_COMPLETE(reinitialization_parameters)
    KM_COMPLETE(attitude_estimate_initialization_parameters)
    KM_COMPLETE(initial_state_uncertainties_parameters)
    KM_COMPLETE(magnetic_anomaly_detection_threshol_parameters)
    KM_COMPLETE(measurement_noise_parameters)
    KM_COMPLETE(process_noise_parameters)
    KM_COMPLETE(model_verifier)
#undef KM_COMPLETE
  } else {
    c.has_filter_parameters = true;
    // `fp` refers into `c`, so this overwrites the whole of the result's filter_parameters,
    // including anything the input stored there without setting the flag.
    fp = dp;
    KM_LOG(WARNING) << "The input inertial filter config proto filter_parametersfield was not "
                       "set. The constructor will use the default filter parameters specified "
                       "in kDefaultConfigProto.";
  }
  // The flags are also taken whole or not at all: an input with only accel_flags inside
  // filter_flags keeps its magnetometer_flags unset.
  if (!c.has_filter_flags) {
    c.has_filter_flags = true;
    c.filter_flags = def.filter_flags;
    KM_LOG(WARNING) << "The input inertial filter config proto filter_flagsfield was not set. The "
                       "constructor will use the default filter flags specified in "
                       "kDefaultConfigProto.";
  }
  // The top-level scalars, such as update_mode and dynamics_model_type, are returned as the input
  // had them, without a warning when unset.
  return c;
}

}  // namespace estimator
}  // namespace motion
