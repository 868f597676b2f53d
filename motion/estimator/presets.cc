#include "motion/estimator/presets.h"

#include <cstring>

#include "motion/estimator/default_configuration.h"

namespace motion {
namespace estimator {
namespace {

using proto::InertialEstimatorConfiguration;

void BuildNineAxis(InertialEstimatorConfiguration* config) {
  auto& filter = config->inertial_navigation_filter_configuration;
  config->has_inertial_navigation_filter_configuration = true;
  // Start from the complete built-in parameters and flags.
  filter = DefaultFilterConfiguration();
  filter.has_update_mode = true;
  filter.update_mode = 2;  // measurement updates on
  filter.has_dynamics_model_type = true;
  filter.dynamics_model_type = 2;  // attitude dynamics

  auto& params = filter.filter_parameters;
  // Wait for a first magnetometer sample so that the initial heading comes
  // from the field rather than from a substitute direction.
  auto& init = params.attitude_estimate_initialization_parameters;
  init.has_min_mag_samples = true;
  init.min_mag_samples = 1;
  // A phone without a usable magnetometer starts after 0.5 s from the
  // accelerometer alone, with the heading unknown.
  init.has_max_mag_wait_s = true;
  init.max_mag_wait_s = 0.5f;

  // Noise figures chosen on real hand-held recordings: attitude process
  // noise 1e-3 rad/sqrt(s) (gyroscope noise plus the scale, misalignment and
  // timing errors that hand motion brings out) and a bias random walk of
  // 1e-5 rad/s/sqrt(s); accelerometer 0.5 m/s^2 at rest, magnetometer
  // 1.2 uT, with 2 uT for the outlier test of the magnetometer.
  auto& q = params.process_noise_parameters;
  q.attitude_x = q.attitude_y = q.attitude_z = 1e-3;
  q.gyro_bias_x = q.gyro_bias_y = q.gyro_bias_z = 1e-5;
  q.has_mag_inclination = true;
  q.mag_inclination = 1.7e-5;
  auto& noise = params.measurement_noise_parameters;
  noise.accel_stddev = 0.5f;
  noise.mag_stddev = 1.2f;
  params.has_nis_noise_parameters = true;
  params.nis_noise_parameters.has_mag_stddev = true;
  params.nis_noise_parameters.mag_stddev = 2.0f;

  // Motion adaptation, chosen on the ten shared recordings as a whole. One
  // pose per IMU sample, so that a pose is never a sample old.
  filter.has_pose_at_every_imu_sample = true;
  filter.pose_at_every_imu_sample = true;
  // Sensor timing of a phone-grade IMU: the gyroscope reports motion about
  // one sample (3.5 ms) late, the magnetometer about two samples (7 ms)
  // later still.
  filter.has_pose_lead_s = true;
  filter.pose_lead_s = 0.0035f;
  filter.has_mag_delay_s = true;
  filter.mag_delay_s = 0.007f;
  // Multi-rate: the covariance factor propagated and the accelerometer,
  // magnetometer and rest-bias updates applied once per 56 ms (16 samples
  // of a 286 Hz IMU), with their variance shrunk to keep the information
  // per second; the gyroscope still carries the attitude at every sample.
  // On the shared recordings 28 ms and 56 ms estimate alike, within a
  // hundredth of a degree of an update per sample.
  filter.has_multi_rate_interval_s = true;
  filter.multi_rate_interval_s = 0.056f;
  // The attitude advanced by the exponential of each step's turn.
  filter.has_exponential_attitude_step = true;
  filter.exponential_attitude_step = true;
  // Hand motion: the accelerometer standard deviation grows by 0.6 per
  // m/s^2 of norm deviation from gravity and by 0.05 m/s^2 per rad/s.
  params.has_accel_trust = true;
  params.accel_trust.has_norm_deviation_gain = true;
  params.accel_trust.norm_deviation_gain = 0.6f;
  params.accel_trust.has_rotation_rate_gain = true;
  params.accel_trust.rotation_rate_gain = 0.05f;
  // Gravity from the specific force low-passed in the frame the gyroscope
  // carries, two stages over 2.5 s in all, with 0.12 m/s^2, so that the
  // hand's translation averages out instead of tilting the attitude; the
  // trust above then applies only while the low-pass settles.
  params.has_filtered_gravity = true;
  params.filtered_gravity.has_time_constant_s = true;
  params.filtered_gravity.time_constant_s = 2.5f;
  params.filtered_gravity.has_stddev_mps2 = true;
  params.filtered_gravity.stddev_mps2 = 0.12f;
  params.filtered_gravity.has_second_order = true;
  params.filtered_gravity.second_order = true;
  // A field more than 3 uT or 0.1 rad of dip away from the reference is a
  // disturbance, not a heading reference.
  params.has_mag_disturbance = true;
  params.mag_disturbance.has_max_norm_deviation_ut = true;
  params.mag_disturbance.max_norm_deviation_ut = 3.f;
  params.mag_disturbance.has_max_dip_deviation_rad = true;
  params.mag_disturbance.max_dip_deviation_rad = 0.1f;
  // After 5 s of continuous refusal by an outlier test, the attitude and
  // bias covariances re-open, so that a state gone wrong (a gyroscope
  // outage in motion) does not lock the truth out for good; a magnetometer
  // lock-out only while the field looked like the Earth's over the last 2 s
  // as the device turned by at least 0.5 rad (a magnet carried with the
  // device changes the measured norm and dip as it turns).
  params.has_outlier_recovery = true;
  auto& recovery = params.outlier_recovery;
  recovery.has_max_refusal_s = true;
  recovery.max_refusal_s = 5.f;
  recovery.has_reopen_attitude_stddev_rad = true;
  recovery.reopen_attitude_stddev_rad = 0.5f;
  recovery.has_reopen_gyro_bias_stddev_rps = true;
  recovery.reopen_gyro_bias_stddev_rps = 0.01f;
  recovery.has_gate_window_s = true;
  recovery.gate_window_s = 2.f;
  recovery.has_gate_max_norm_deviation_ut = true;
  recovery.gate_max_norm_deviation_ut = 5.f;
  recovery.has_gate_max_dip_deviation_rad = true;
  recovery.gate_max_dip_deviation_rad = 0.1f;
  recovery.has_gate_max_norm_stddev_ut = true;
  recovery.gate_max_norm_stddev_ut = 1.5f;
  recovery.has_gate_max_dip_stddev_rad = true;
  recovery.gate_max_dip_stddev_rad = 0.05f;
  recovery.has_gate_min_turn_rad = true;
  recovery.gate_min_turn_rad = 0.5f;
  // A lock-out that lasts with an Earth-like field means the heading is
  // wrong, however it came to be (a re-initialisation in motion, a
  // gyroscope outage): the heading is set from the field outright; and a
  // lasting accelerometer lock-out sets the tilt from the low-passed
  // gravity.
  recovery.has_reacquire_heading = true;
  recovery.reacquire_heading = true;
  recovery.has_reacquire_tilt = true;
  recovery.reacquire_tilt = true;
  // A re-initialisation (after a time gap, a calibration change) starts
  // at once, in motion too, from the attitude the gyroscope carried; a
  // gyroscope that repeats one reading for 0.5 s while the other sensors
  // show a turn is taken as stuck.
  params.reinitialization_parameters.has_reinit_from_carried_attitude = true;
  params.reinitialization_parameters.reinit_from_carried_attitude = true;
  params.reinitialization_parameters.has_stuck_gyro_s = true;
  params.reinitialization_parameters.stuck_gyro_s = 0.5f;
  // Magnetometer noise grown by 1.5 uT per rad/s of rotation, at most 2 uT:
  // a field sample a little off in time points off by an angle that grows
  // with the rate, so the heading leans on the gyroscope in fast turns. The
  // noise holds for a 50 Hz stream: a slower one (10 Hz) weighs as much per
  // second.
  params.has_mag_trust = true;
  params.mag_trust.has_rotation_rate_gain = true;
  params.mag_trust.rotation_rate_gain = 1.5f;
  params.mag_trust.has_max_extra_stddev_ut = true;
  params.mag_trust.max_extra_stddev_ut = 2.f;
  params.mag_trust.has_noise_period_s = true;
  params.mag_trust.noise_period_s = 0.02f;
  // The published heading uncertainty follows the magnetometer's evidence:
  // the filter's heading variance; a floor of 0.016 rad (0.9 deg) for what
  // no sensor shows (the local field's north against the reference's); a
  // tenth of the accepted samples' norm and dip deviations from the
  // reference and a fifth of an in-session calibration's quality, as field
  // errors over the horizontal field; 2 ms of timing per rad/s; and, after
  // half a second without an accepted sample, a drift of 0.0003 rad/s and
  // 0.003 rad per root radian turned, fading over 5 s once accepted again.
  // Unknown (pi) until the magnetometer has been accepted for 1 s after each
  // (re)initialisation. Chosen on nine of the shared recordings, each left
  // out in turn; the tenth, with a phone vibrating beside the sensor, has a
  // heading offset of 5-7 deg from its first second at rest that no sensor
  // shows, and stays outside: the phone adds about 2.7 uT to the field
  // (its norm 45.7 uT against the 43.8 uT the other nine show in the same
  // place, its dip unchanged), which turns the horizontal field by 4.5 deg
  // at rest; the reference is that recording's own field, so the norm
  // agrees with it, and the device turns too little (within about 30 deg
  // of heading either way, 20 deg of tilt) for a field carried with it to
  // show as one.
  params.has_heading_uncertainty_model = true;
  auto& heading = params.heading_uncertainty_model;
  heading.has_model_type = true;
  heading.model_type = 2;
  heading.which_parameters =
      location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_mag_evidence_parameters_tag;
  auto& evidence = heading.parameters.mag_evidence_parameters;
  evidence.has_filter_variance_scale = true;
  evidence.filter_variance_scale = 1.f;
  evidence.has_floor_rad = true;
  evidence.floor_rad = 0.016f;
  evidence.has_calibration_quality_gain = true;
  evidence.calibration_quality_gain = 0.2f;
  evidence.has_norm_deviation_gain = true;
  evidence.norm_deviation_gain = 0.1f;
  evidence.has_dip_deviation_gain = true;
  evidence.dip_deviation_gain = 0.1f;
  evidence.has_deviation_time_constant_s = true;
  evidence.deviation_time_constant_s = 5.f;
  evidence.has_rotation_rate_gain_s = true;
  evidence.rotation_rate_gain_s = 0.002f;
  evidence.has_drift_grace_s = true;
  evidence.drift_grace_s = 0.5f;
  evidence.has_drift_rate_rps = true;
  evidence.drift_rate_rps = 0.0003f;
  evidence.has_drift_per_turn = true;
  evidence.drift_per_turn = 0.003f;
  evidence.has_acquire_s = true;
  evidence.acquire_s = 1.f;
  // The published tilt uncertainty too: the covariance's tilt alone is
  // about five times too small on the shared recordings; a floor of
  // 0.007 rad (0.4 deg: the accelerometer's alignment and the vertical's
  // wander in hand motion), 2 ms of timing per rad/s of the rotation rate
  // low-passed over 0.5 s, and the drift above while the accelerometer is
  // refused. Chosen on nine of the shared recordings, each left out in turn
  // (a term of the specific force's deviation from gravity was chosen 0).
  evidence.has_tilt_from_evidence = true;
  evidence.tilt_from_evidence = true;
  evidence.has_tilt_floor_rad = true;
  evidence.tilt_floor_rad = 0.007f;
  evidence.has_tilt_rotation_rate_gain_s = true;
  evidence.tilt_rotation_rate_gain_s = 0.002f;
  evidence.has_tilt_rate_time_constant_s = true;
  evidence.tilt_rate_time_constant_s = 0.5f;
  // The gyroscope bias is left alone above 3 rad/s and measured directly
  // after half a second of rest.
  params.has_gyro_bias_learning = true;
  auto& bias = params.gyro_bias_learning;
  bias.has_motion_rate_rps = true;
  bias.motion_rate_rps = 3.f;
  bias.has_rest_bias_stddev_rps = true;
  bias.rest_bias_stddev_rps = 0.01f;
  bias.has_rest_min_duration_s = true;
  bias.rest_min_duration_s = 0.5f;
  bias.has_rest_gyro_deviation_rps = true;
  bias.rest_gyro_deviation_rps = 0.05f;
  bias.has_rest_max_rate_rps = true;
  bias.rest_max_rate_rps = 0.2f;
  bias.has_rest_accel_deviation_mps2 = true;
  bias.rest_accel_deviation_mps2 = 0.3f;

  // The full magnetometer model, with its NIS verifier and norm-based noise
  // adapter; normalised measurements. The part of the field within its
  // vertical plane (its dip) also corrects the tilt about the horizontal
  // axis across the field, a second vertical reference beside the
  // accelerometer in hand motion; the sideways part turns the attitude
  // about the vertical only, as the heading-only model does, so that a field
  // pushed sideways turns the heading and never the tilt. Accelerometer
  // normalised and verified against the gravity norm.
  auto& flags = filter.filter_flags;
  flags.has_magnetometer_flags = true;
  flags.magnetometer_flags.has_model_type = true;
  flags.magnetometer_flags.model_type = 0;
  flags.magnetometer_flags.has_normalize_measurement = true;
  flags.magnetometer_flags.normalize_measurement = true;
  flags.magnetometer_flags.has_use_nis_verifier = true;
  flags.magnetometer_flags.use_nis_verifier = true;
  flags.magnetometer_flags.has_use_noise_adapter = true;
  flags.magnetometer_flags.use_noise_adapter = true;
  flags.magnetometer_flags.has_full_model_sideways_about_vertical = true;
  flags.magnetometer_flags.full_model_sideways_about_vertical = true;
  flags.has_accel_flags = true;
  flags.accel_flags.has_normalize_accel = true;
  flags.accel_flags.normalize_accel = true;
  flags.accel_flags.has_use_accel_verifier = true;
  flags.accel_flags.use_accel_verifier = true;

  // Sensor ranges of a typical phone IMU: 16 g, 2000 deg/s, 4900 uT.
  params.has_saturation_thresholds = true;
  params.saturation_thresholds.has_accel_threshold = true;
  params.saturation_thresholds.accel_threshold = 156.9f;
  params.saturation_thresholds.has_gyro_threshold = true;
  params.saturation_thresholds.gyro_threshold = 34.9f;
  params.saturation_thresholds.has_mag_threshold = true;
  params.saturation_thresholds.mag_threshold = 4900.f;

  // Magnetometer norms a verifier accepts around the Earth's field.
  params.model_verifier.has_min_mag_norm = true;
  params.model_verifier.min_mag_norm = 10.f;
  params.model_verifier.has_max_mag_norm = true;
  params.model_verifier.max_mag_norm = 80.f;

  // Faults of phone sensors: a stream whose clock jumps back by more than
  // 1.5 s continues on its own time and is a time gap (the estimate starts
  // over from the attitude the gyroscope carried); magnetometer samples
  // delivered up to 2 s late (batched) are carried onto the state time;
  // poses go on from the gyroscope once the accelerometer has been silent
  // for 0.1 s.
  config->has_synchronizer_configuration = true;
  auto& sync = config->synchronizer_configuration;
  sync.has_clock_jump_s = true;
  sync.clock_jump_s = 1.5f;
  sync.has_clock_jump_time_gap = true;
  sync.clock_jump_time_gap = true;
  sync.has_max_late_s = true;
  sync.max_late_s = 2.f;
  sync.has_max_accel_silence_s = true;
  sync.max_accel_silence_s = 0.1f;
}

// Nine-axis with the magnetometer calibrated in the session itself: one
// sphere fit refined with every new direction the device turns to (instead
// of separate 3 s batches, which hand-held motion rarely spreads over the
// sphere), with soft iron from an ellipsoid fit where it clearly explains
// the samples better, and a watch that notices a changed offset and
// re-learns from the samples after it. Each change above the
// change-detection threshold re-initialises the filter: the threshold is
// raised from 0.1 to 5 uT, so that only a real change of the offset (a new
// device, a magnet attached or removed) re-initialises and the refinements
// are applied as they come.
void BuildNineAxisInSitu(InertialEstimatorConfiguration* config) {
  BuildNineAxis(config);
  config->has_insitu_calibration = true;
  config->insitu_calibration.has_magnetometer_algorithm = true;
  config->insitu_calibration.magnetometer_algorithm = 1;
  config->insitu_calibration.has_continuous_fit = true;
  config->insitu_calibration.continuous_fit.has_soft_iron = true;
  config->insitu_calibration.continuous_fit.soft_iron = true;
  auto& acquisition =
      config->inertial_navigation_filter_configuration.filter_parameters.heading_acquisition;
  config->inertial_navigation_filter_configuration.filter_parameters.has_heading_acquisition = true;
  acquisition.has_on_calibration_change = acquisition.has_start_without_heading = true;
  acquisition.on_calibration_change = acquisition.start_without_heading = true;
  // The stillness gate of re-initialisations sees one second of gyroscope
  // samples whatever their rate.
  auto& gate = config->inertial_navigation_filter_configuration.filter_parameters
                   .reinitialization_parameters.stillness_gate;
  gate.has_exact_rate = true;
  gate.exact_rate = true;
  auto& detection = config->inertial_navigation_filter_configuration.filter_parameters
                        .reinitialization_parameters.change_detection;
  for (pb_size_t i = 0; i < detection.detectors_count; ++i) {
    auto& detector = detection.detectors[i];
    if (detector.sensor_type == 3) detector.bias_change_threshold = 5.0f;
  }
}

}  // namespace

bool BuildPreset(const std::string& name, InertialEstimatorConfiguration* config) {
  std::memset(config, 0, sizeof(*config));
  if (name == "default") return true;
  if (name == "nine-axis") {
    BuildNineAxis(config);
    return true;
  }
  if (name == "nine-axis-insitu") {
    BuildNineAxisInSitu(config);
    return true;
  }
  return false;
}

std::vector<std::string> PresetNames() { return {"default", "nine-axis", "nine-axis-insitu"}; }

}  // namespace estimator
}  // namespace motion
