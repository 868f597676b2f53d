#include "motion/proto/configuration_validator.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "motion/proto/message_fields.h"

namespace motion {
namespace proto {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The admitted range of the fields whose path matches `pattern` ('*'
// matches any run of characters, dots included). The first matching rule
// applies; a field no rule matches is only required to be finite.
struct RangeRule {
  const char* pattern;
  double min;
  double max;
  // A value of exactly 0 is also admitted (the field's "absent" meaning),
  // whatever the range.
  bool zero_admitted;
};

// Many fields are off while not positive: their range starts at -inf.
// Standard deviations are squared into single-precision variances, so
// they stay well below the square root of the float range; times are
// bounded by an hour, delays and leads by a second, counts by what a
// session can hold.
// clang-format off
const RangeRule kConfigurationRules[] = {
    // Filter: state, process and measurement noise.
    {"*.initial_state_uncertainties_parameters.*", 0.0, 1e3, false},
    {"*.process_noise_parameters.*", 0.0, 10.0, false},
    // Not positive: replaced by the model's own default with a log line.
    {"*noise_parameters.mag_stddev", -kInf, 1e3, false},
    {"*noise_parameters.low_quality_mag_stddev", -kInf, 1e3, false},
    {"*noise_parameters.gyro_bias_stddev", -kInf, 10.0, false},
    {"*noise_parameters.*", 0.0, 1e3, false},
    {"*.magnetic_anomaly_detection_threshol_parameters.*", 0.0, 100.0, false},
    // Initialisation.
    {"*.attitude_estimate_initialization_parameters.min_*", 0.0, 1000.0, false},
    {"*.attitude_estimate_initialization_parameters.timeout_ns", 0.0, 3.6e12, false},
    {"*.attitude_estimate_initialization_parameters.mag_stddev*", -kInf, 1e3, false},
    {"*.attitude_estimate_initialization_parameters.*", 0.0, 1e4, false},
    // Metrics.
    {"*.convergence_metrics[*].window_length", 0.0, 1e6, false},
    {"*.convergence_metrics[*].threshold_percent", 0.0, 1e6, false},
    {"*.nis_statistics[*].nis_statistic_mean", 1e-6, 1e6, false},
    // Re-initialisation.
    {"*.reinitialization_parameters.max_mag_invalid_ratio", 0.0, 1.0, false},
    {"*.gyro_rate_change_parameters.max_gap_s", 0.0, 3600.0, false},
    {"*.reinitialization_parameters.*", 0.0, 1e4, false},
    {"*.model_verifier.*", 0.0, 1e4, false},
    // Saturation thresholds must be positive.
    {"*.saturation_thresholds.*", 1e-6, 1e9, false},
    {"*.heading_uncertainty_model.empirical_parameters.*", 0.0, 1e4, false},
    // Options that are off while not positive.
    {"*.outlier_recovery.max_refusal_s", -kInf, 3600.0, false},
    {"*.outlier_recovery.reopen_*", 0.0, 10.0, false},
    {"*.outlier_recovery.gate_window_s", -kInf, 3600.0, false},
    {"*.outlier_recovery.gate_*", -kInf, 1e4, false},
    {"*.accel_trust.*", 0.0, 1e3, false},
    {"*.mag_disturbance.*", -kInf, 1e4, false},
    {"*.gyro_bias_learning.rest_min_duration_s", -kInf, 3600.0, false},
    {"*.gyro_bias_learning.*", -kInf, 1e3, false},
    {"*.motion_process_noise.*", 0.0, 10.0, false},
    {"*.filtered_gravity.time_constant_s", -kInf, 3600.0, false},
    {"*.filtered_gravity.update_interval_s", -kInf, 3600.0, false},
    {"*.filtered_gravity.*", 0.0, 1e3, false},
    {"*.mag_trust.*", 0.0, 1e4, false},
    {"*.innovation_noise_scaling.time_constant_s", -kInf, 3600.0, false},
    {"*.innovation_noise_scaling.max_scale", -kInf, 1e6, false},
    {"*.tilt_consistency.window_s", -kInf, 3600.0, false},
    {"*.tilt_consistency.min_tilt_rad", 0.0, M_PI, false},
    {"inertial_navigation_filter_configuration.pose_lead_s", -kInf, 1.0, false},
    {"inertial_navigation_filter_configuration.mag_delay_s", -kInf, 1.0, false},
    {"inertial_navigation_filter_configuration.multi_rate_interval_s", -kInf, 1.0, false},
    // Synchronizer: the settings it knows (0 reads as the default), and
    // its fault options, off while not positive.
    {"synchronizer_configuration.timebase_sensor_type", 0.0, 2.0, false},
    {"synchronizer_configuration.timestamp_origin", 0.0, 2.0, false},
    {"synchronizer_configuration.*_interpolation_method", 0.0, 1.0, false},
    {"synchronizer_configuration.clock_jump_s", -kInf, 3600.0, false},
    {"synchronizer_configuration.max_late_s", -kInf, 10.0, false},
    {"synchronizer_configuration.max_accel_silence_s", -kInf, 3600.0, false},
    // Session: buffers whose size follows from a value.
    {"session_configuration.health_logging.debug_log_buffer_size", -kInf, 16777216.0, false},
    {"measurement_delay.buffer_time_delay_ns", -kInf, 1e10, false},
};

const RangeRule kMetadataRules[] = {
    {"gravity_mps2", 9.7, 9.9, true},
    {"magnetic_field.field_norm_ut", 10.0, 80.0, false},
    {"magnetic_field.inclination_rad", -M_PI / 2, M_PI / 2, false},
    {"magnetic_field.declination_rad", -M_PI, M_PI, false},
    // Biases (uT, rad/s, m/s^2) and offsets far beyond any sensor's range.
    // The calibration's times (bias_timestamp_ns and the like) are clock
    // readings, not values: the patterns name the value fields alone.
    {"sensor_calibrations[*].bias_?", -1e4, 1e4, false},
    {"sensor_calibrations[*].scale_factor_?", -1e3, 1e3, false},
    {"sensor_calibrations[*].cross_axis_??", -1e3, 1e3, false},
    {"sensor_calibrations[*].rotation_?", -1.0, 1.0, false},
    {"sensor_calibrations[*].temperature_model.temperature_*_?", -1e4, 1e4, false},
    {"sensor_calibrations[*].temperature_model.model_points[*].offset_?", -1e4, 1e4, false},
    {"sensor_calibrations[*].temperature_model.model_points[*].temperature", -1e4, 1e4, false},
};
// clang-format on

// Whether `text` matches `pattern`, where '*' matches any run of characters
// and '?' any one character.
bool Matches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '?') return *text != '\0' && Matches(pattern + 1, text + 1);
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (Matches(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  return *pattern == *text && Matches(pattern + 1, text + 1);
}

std::string Number(double v) {
  char text[48];
  std::snprintf(text, sizeof(text), "%.9g", v);
  return text;
}

template <size_t N>
bool Validate(const pb_msgdesc_t* fields, const void* message, const RangeRule (&rules)[N],
              const char* what, std::string* reason) {
  std::string refused;
  // The walk only reads; it takes a mutable record for the callers that
  // vary values.
  ForEachPresentScalar(fields, const_cast<void*>(message), [&](const ScalarField& field) {
    if (!refused.empty()) return;
    const double v = field.value();
    const RangeRule* rule = nullptr;
    for (const RangeRule& r : rules) {
      if (Matches(r.pattern, field.path.c_str())) {
        rule = &r;
        break;
      }
    }
    const bool finite = !field.is_floating() || std::isfinite(v);
    const bool in_range =
        rule == nullptr || (rule->zero_admitted && v == 0.0) || (v >= rule->min && v <= rule->max);
    if (finite && in_range) return;
    refused = std::string(what) + " field " + field.path + " is " + Number(v) + ": must be ";
    if (rule == nullptr || (rule->min == -kInf && rule->max == kInf)) {
      refused += "a finite number";
    } else {
      refused += std::string(field.is_floating() ? "a finite number" : "a number") + " in [" +
                 Number(rule->min) + ", " + Number(rule->max) + "]";
      if (rule->zero_admitted) refused += " or 0";
    }
  });
  if (refused.empty()) return true;
  if (reason != nullptr) *reason = refused;
  return false;
}

}  // namespace

bool ValidateEstimatorConfiguration(const InertialEstimatorConfiguration& config,
                                    std::string* reason) {
  return Validate(location_tenebrel_keelmark_InertialEstimatorConfiguration_fields, &config,
                  kConfigurationRules, "configuration", reason);
}

bool ValidateTraceMetadata(const InertialTraceMetadata& metadata, std::string* reason) {
  return Validate(location_tenebrel_keelmark_InertialTraceMetadata_fields, &metadata,
                  kMetadataRules, "metadata", reason);
}

}  // namespace proto
}  // namespace motion
