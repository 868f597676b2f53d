// The inertial navigation filter: propagates the pose over gyroscope and
// accelerometer samples, applies queued measurement updates in time order,
// initialises and re-initialises itself, and handles the magnetometer.
#ifndef MOTION_ESTIMATOR_INERTIAL_NAVIGATION_FILTER_H_
#define MOTION_ESTIMATOR_INERTIAL_NAVIGATION_FILTER_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "motion/calibration/calibration_change_manager/calibration_change_manager.h"
#include "motion/common/calibration_data.h"
#include "motion/common/fixed_ring_queue.h"
#include "motion/common/measurement_data.h"
#include "motion/common/norm_stillness_detector.h"
#include "motion/common/published_pose.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/dynamics/sensor_pose_dynamics_model_interface.h"
#include "motion/estimator/filter_metrics/filter_metrics.h"
#include "motion/estimator/gravity_low_pass.h"
#include "motion/estimator/motion_adaptation.h"
#include "motion/integrator/runge_kutta4_integrator.h"
#include "motion/measurements/accelerometer_measurement_model.h"
#include "motion/measurements/adapters/norm_based_noise_adapter.h"
#include "motion/measurements/gain_modifier.h"
#include "motion/measurements/gyro_bias_measurement_model.h"
#include "motion/measurements/magnetometer_meta_model.h"
#include "motion/measurements/pending_measurement_update.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_interface.h"
#include "motion/measurements/velocity_measurement_model.h"
#include "motion/measurements/verifiers/nis_model_verifier.h"
#include "motion/measurements/wifi_measurement_model.h"
#include "motion/proto/estimator_configuration.h"

struct _location_tenebrel_keelmark_MagneticFieldParameters;

namespace motion {
namespace estimator {

namespace health {
class EstimatorHealthLoggerInterface;
}  // namespace health

using MagneticFieldParametersProto = _location_tenebrel_keelmark_MagneticFieldParameters;

// With multi-rate filtering, lets a stream's update through on its first
// sample at or after each propagation of the factor (at `tick_ns`), and
// tells by how much the variance of a due update is to shrink so that the
// information per second stays that of an update on every sample of the
// stream: its sample period over the interval, at most 1. Lets every
// sample through while the interval is not positive.
class UpdatePacer {
 public:
  explicit UpdatePacer(double interval_s = 0.0) : interval_s_(interval_s) {}
  // Whether the update of a sample at `timestamp_ns` is due; when it is,
  // `*variance_scale` is set.
  bool Due(int64_t timestamp_ns, int64_t tick_ns, float* variance_scale);
  void Reset() { last_update_ns_ = last_sample_ns_ = -1; }

 private:
  double interval_s_;
  int64_t last_update_ns_ = -1;
  int64_t last_sample_ns_ = -1;
};

inline bool UpdatePacer::Due(int64_t timestamp_ns, int64_t tick_ns, float* variance_scale) {
  const int64_t previous_sample_ns = last_sample_ns_;
  last_sample_ns_ = timestamp_ns;
  if (!(interval_s_ > 0.0)) return true;
  if (timestamp_ns < tick_ns || last_update_ns_ >= tick_ns) return false;
  last_update_ns_ = timestamp_ns;
  *variance_scale = 1.f;
  if (previous_sample_ns >= 0 && timestamp_ns > previous_sample_ns) {
    const double period_s = static_cast<double>(timestamp_ns - previous_sample_ns) * 1e-9;
    *variance_scale = static_cast<float>(std::min(1.0, period_s / interval_s_));
  }
  return true;
}

class InertialNavigationFilter {
 public:
  using ErrorCovariance = Eigen::Matrix<float, 16, 16>;
  // Fixed capacities: updates rarely wait (only fixes stamped ahead of the
  // state, up to kFixHorizonNs past the newest IMU sample), and the
  // initialisation keeps the newest samples of its wait.
  static constexpr size_t kPendingUpdateCapacity = 128;
  static constexpr size_t kInitImuCapacity = 1024;
  static constexpr size_t kInitMagCapacity = 256;
  static constexpr int64_t kFixHorizonNs = 1'000'000'000;

  // Without a configuration the built-in default is used.
  InertialNavigationFilter(std::unique_ptr<proto::InertialNavigationFilterConfiguration> config,
                           debug::DebugMatrixLoggerInterface* debug_logger,
                           health::EstimatorHealthLoggerInterface* health_logger);
  ~InertialNavigationFilter();
  InertialNavigationFilter(const InertialNavigationFilter&) = delete;
  InertialNavigationFilter& operator=(const InertialNavigationFilter&) = delete;

  bool SetImuMeasurement(const common::ImuMeasurement& measurement);
  bool SetMagMeasurement(const common::Sensor3Axis& sample);
  void SetWifiMeasurement(const common::Sensor3Axis& sample);
  void SetVelocityMeasurement(const common::Sensor3Axis& sample);
  void SetPositionMeasurement(const common::Sensor3Axis& sample);
  bool SetGravity(double gravity_mps2);
  bool SetMagneticFieldParameters(const MagneticFieldParametersProto& parameters);
  void SetMagAnomalyScore(float score);
  void OnCalibrationUpdate(const common::ThreeAxisCalibrationData& calibration);
  void OnSensorSaturation(common::SensorType sensor_type);
  void OnTimeGap(float duration_s);
  void SetGyroSampleRate(float rate_hz);
  void RegisterInitializationCallback(std::function<void(int64_t)> callback);
  int64_t GetLatestTimestamp() const;

  // The state, or with a pose lead configured, the state carried forward.
  const common::PoseState& pose() const;
  // The published part of pose(), formed without its error state and factor.
  void GetPublishedPose(common::PublishedPose* pose) const;
  // Time of pose(), without carrying the state forward.
  int64_t pose_timestamp_ns() const { return pose_.timestamp_ns; }
  double gravity_mps2() const { return accel_model_.gravity_mps2(); }
  bool is_initialized() const { return is_initialized_; }
  // The dynamics model type the filter was built with (after completion of
  // its configuration from the built-in default).
  uint32_t dynamics_model_type() const { return dynamics_model_type_; }
  bool reinitialization_pending() const { return (reinit_flags_ & kReinitPending) != 0; }
  bool measurement_updates_enabled() const { return measurement_updates_enabled_; }
  bool mag_updates_enabled() const { return mag_updates_enabled_; }
  const measurements::MagnetometerMetaModel& mag_model() const { return *mag_model_; }
  float mag_invalid_ratio() const { return mag_invalid_ratio_; }
  const ErrorCovariance& process_noise() const { return process_noise_; }
  size_t pending_update_count() const { return pending_updates_.size(); }
  // Magnetometer updates applied and refused by the disturbance test since
  // construction, and re-openings of the covariance after long refusals.
  int64_t applied_mag_update_count() const { return applied_mag_updates_; }
  int64_t disturbed_mag_count() const { return disturbed_mag_samples_; }
  int64_t covariance_reopen_count() const { return covariance_reopens_; }
  // Accelerometer samples at which the tilt covariance was raised to cover
  // the tilt error their average shows.
  int64_t tilt_covariance_raise_count() const { return tilt_covariance_raises_; }
  bool at_rest() const { return rest_detector_.at_rest(); }
  float ComputeStillnessScore() const;

 private:
  static constexpr uint32_t kReinitPending = 1u << 0;
  static constexpr uint32_t kSwitchToNominalMag = 1u << 1;

  void BuildProcessNoise();
  bool Propagate();
  void ProcessPendingUpdates();
  void QueueUpdate(const common::FilterMeasurement& measurement,
                   const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
                   measurements::NisModelVerifier* verifier,
                   const measurements::gain_modifiers::GainModifier* gain_modifier);
  // Inserts `update` after every queued update of the same or an earlier
  // time; false (logged) when the queue is full.
  bool QueuePendingUpdate(const measurements::PendingMeasurementUpdate& update);
  int64_t NewestImuTimestamp() const;
  // Whether the pose is finite after a change confined to the block
  // `changed` of a pose that was finite: the state and that block of the
  // factor are checked.
  bool PoseIsFinite(const common::ErrorStateRange& changed) const;
  // Drops a state that is no longer finite and starts over with a first
  // initialisation; the health logger is told of the re-initialisation.
  void RestartAfterNonFiniteState(const char* where);
  void AccelerometerUpdate();
  // With the filtered gravity configured and settled, points `value` at it
  // and returns true; `skip` is set when this sample falls between two
  // updates of the configured interval (`value` then left alone).
  bool FilteredGravityMeasurement(int64_t timestamp_ns, const Eigen::Vector3f** value,
                                  bool* skip);
  // The standard deviation of the filtered gravity, `sample_norm` the norm
  // of the latest accelerometer sample.
  float FilteredGravityStddev(float sample_norm) const;
  void RestartGravityLowPass();
  // Motion adaptation (each part off unless configured).
  void UpdateMotionState(const common::ImuMeasurement& measurement);
  const measurements::gain_modifiers::GainModifier* GuardBias(
      const measurements::gain_modifiers::GainModifier* own) const;
  bool HasMagDisturbanceTest() const;
  // `norm` is the length of the magnetometer sample `field`.
  bool IsMagDisturbed(const Eigen::Vector3f& field, float norm) const;
  // The body rotation at the latest bias-corrected rate over `seconds`, and
  // its effect on a world-fixed vector seen in the body frame.
  Eigen::Quaterniond RotationOver(double seconds) const;
  // The attitude coefficients of pose() with a pose lead.
  Eigen::Vector4d LeadAttitude() const;
  Eigen::Vector3f CarryForward(const Eigen::Vector3f& v, double seconds) const;
  [[gnu::noinline]] Eigen::Vector3f CarryForwardAnyTurn(const Eigen::Vector3f& v,
                                                        double seconds) const;
  // The magnetometer's cold paths, out of line: a sample before the first
  // initialisation, the debug log of a sample (of length `norm`) and the
  // update of a sample that is due.
  [[gnu::noinline]] void BufferMagBeforeInitialization(const common::Sensor3Axis& sample);
  [[gnu::noinline]] void LogMagSample(const Eigen::Vector3f& field, float norm,
                                      int64_t timestamp_ns);
  [[gnu::noinline]] void QueueMagUpdate(const common::Sensor3Axis& sample, float variance_scale);
  // Brings the disturbance test's kept reference up to the reference field.
  void RefreshMagReference();
  // Feeds a magnetometer sample `field` (of length `norm`) to the gate of the
  // outlier recovery.
  void FeedFieldGate(const Eigen::Vector3f& field, float norm, int64_t timestamp_ns);
  void LogFieldGate(int64_t timestamp_ns);
  void TrackRefusal(const measurements::PendingMeasurementUpdate& update);
  // Feeds the unit accelerometer direction (sensor frame) to the tilt lean
  // filter and raises the tilt covariance towards the lean it shows, paced
  // by `rest_variance`, the variance the update would give this sample at
  // rest.
  void KeepTiltConsistent(const Eigen::Vector3f& direction, double rest_variance,
                          int64_t timestamp_ns);
  void ReopenCovariance();
  void RestBiasUpdate();
  // Brings a factor whose propagation is behind the state (with
  // multi_rate_interval_s) up to it; false when the factor is then not
  // finite and the filter restarts.
  bool SyncFactor();
  // Sets the covariance of pose_ (common::SetCovariance) and counts the
  // change of its factor.
  bool SetPoseCovariance(const Eigen::Matrix<double, 16, 16>& p);
  void ReopenBiasCovariance();
  void ZeroVelocityUpdate();
  void QueueFix(const common::Sensor3Axis& sample, bool enabled, float stddev,
                const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
                const char* message_word);
  void UpdateMagValidityRatio(const measurements::PendingMeasurementUpdate& update);
  void OnConvergence();
  void OnMagCalibrationUpdate(const common::ThreeAxisCalibrationData& calibration,
                              bool significant);

  // Initialisation.
  // Keeps an IMU sample for the (re-)initialisation, and initialises once
  // ready; out of line, off the path of an initialised filter's samples.
  [[gnu::noinline]] void FeedInitialization(const common::ImuMeasurement& measurement);
  void BufferInitMag(const common::Sensor3Axis& sample);
  void UpdateStillnessTracker(const common::ImuMeasurement& measurement);
  bool ReadyToInitialize() const;
  bool Initialize();
  bool IsInitialMagAnomalous() const;
  bool IsStillEnoughForReinit();
  void SetInitialCovariance();
  bool InitializeAttitude();
  void SetAttitudeCovariance(const Eigen::Matrix3f& attitude_covariance);
  void TriggerReinitialization();
  void RefreshHeadingUncertainty();
  float SecondsSinceFirstImu() const;
  void LogStateAndCovariance(int64_t timestamp_ns);

  // The update that follows every propagation, by the dynamics model.
  enum class PostPropagationUpdate : uint8_t { kNone, kAccelerometer, kZeroVelocity };
  PostPropagationUpdate post_propagation_update_ = PostPropagationUpdate::kNone;
  std::vector<std::function<void(int64_t)>> initialization_callbacks_;
  common::PoseState pose_;
  ErrorCovariance process_noise_ = ErrorCovariance::Zero();
  // The diagonal of process_noise_, as the integrator takes it.
  integrator::ProcessNoise process_noise_diagonal_ = integrator::ProcessNoise::Zero();
  std::unique_ptr<dynamics::SensorPoseDynamicsModelInterface> dynamics_model_;
  // The error states that the dynamics move, for the updates.
  common::ErrorStateRange active_error_states_;
  // The nominal-state elements that the dynamics move: a propagation writes
  // no others.
  dynamics::StateRange moving_states_;
  integrator::RungeKutta4Integrator integrator_;
  integrator::SampleQueue imu_measurements_;
  bool is_initialized_ = false;
  // Whether the whole factor was found finite since it was last set.
  bool factor_checked_ = false;
  uint32_t dynamics_model_type_ = 1;
  uint32_t reinit_flags_ = 0;
  bool measurement_updates_enabled_ = false;
  bool mag_anomaly_active_ = false;
  bool mag_updates_enabled_ = true;
  bool wifi_updates_enabled_ = true;
  bool velocity_updates_enabled_ = true;
  bool position_updates_enabled_ = true;
  proto::FilterParameters filter_parameters_;
  proto::FilterFlags filter_flags_;
  measurements::AccelerometerSensorPoseMeasurementModel accel_model_;
  std::unique_ptr<measurements::MagnetometerMetaModel> mag_model_;
  measurements::VelocitySensorPoseMeasurementModel velocity_model_;
  measurements::WifiSensorPoseMeasurementModel wifi_model_;
  std::unique_ptr<measurements::GyroBiasMeasurementModel> gyro_bias_model_;
  measurements::NormBasedNoiseAdapter accel_noise_adapter_;
  std::unique_ptr<measurements::NisModelVerifier> accel_verifier_;
  common::FixedRingQueue<measurements::PendingMeasurementUpdate, kPendingUpdateCapacity>
      pending_updates_;
  common::FixedRingQueue<common::Sensor3Axis, kInitMagCapacity> init_mag_buffer_;
  common::FixedRingQueue<common::ImuMeasurement, kInitImuCapacity> init_imu_buffer_;
  // Time of the first sample of the current initialisation wait (the
  // timeout counts from it even when older samples have been let go).
  int64_t init_wait_start_ns_ = 0;
  float initial_attitude_mag_stddev_ut_ = 0.f;
  std::unique_ptr<FilterMetrics> filter_metrics_;
  std::unique_ptr<calibration::CalibrationChangeManager> calibration_change_detector_;
  common::NormStillnessDetector gyro_stillness_detector_;
  float mag_invalid_ratio_ = 0.f;
  int32_t mag_invalid_count_ = 0;
  bool convergence_window_ended_ = false;
  Eigen::Vector3f latest_gyro_calibration_bias_ = Eigen::Vector3f::Zero();
  int64_t first_imu_timestamp_ns_ = -1;
  float last_mag_calibration_quality_;
  std::unique_ptr<measurements::HeadingUncertaintyModelInterface> heading_uncertainty_model_;
  debug::DebugMatrixLoggerInterface* debug_logger_;
  health::EstimatorHealthLoggerInterface* health_logger_;

  // Motion adaptation.
  bool retime_late_mag_ = false;
  RefusalTimer accel_refusal_;
  RefusalTimer mag_refusal_;
  RestDetector rest_detector_;
  TiltLeanFilter tilt_lean_;
  EarthFieldGate field_gate_;
  // The reference field's dip and the disturbance test's bounds, kept
  // between magnetometer samples.
  mutable MagneticDisturbanceTest mag_disturbance_;
  // The reference field's field_version() that mag_disturbance_ keeps.
  uint32_t mag_reference_version_ = 0;
  std::unique_ptr<measurements::GyroBiasMeasurementModel> rest_bias_model_;
  measurements::gain_modifiers::BiasGuardGainModifier bias_guard_;
  // The bias-corrected rate of the latest gyroscope sample (before the
  // first initialisation, the sample itself). Its norm is taken only where
  // it is read, on the samples that are due for an update.
  Eigen::Vector3f rotation_rate_ = Eigen::Vector3f::Zero();
  float rotation_rate_rps() const { return rotation_rate_.norm(); }
  // The norm of the accelerometer sample at latest_accel_ns_, taken once
  // for all that read it.
  float latest_accel_norm_ = 0.f;
  int64_t latest_accel_ns_ = -1;
  Eigen::Vector3f latest_gyro_ = Eigen::Vector3f::Zero();
  double pose_lead_s_ = 0.0;
  double mag_delay_s_ = 0.0;
  mutable common::PoseState lead_pose_;
  // Counts the changes of pose_'s factor and error state; lead_pose_ holds
  // them as of lead_factor_version_.
  uint64_t factor_version_ = 0;
  mutable uint64_t lead_factor_version_ = ~uint64_t{0};
  int64_t applied_mag_updates_ = 0;
  int64_t disturbed_mag_samples_ = 0;
  int64_t covariance_reopens_ = 0;
  std::optional<GravityLowPass> gravity_low_pass_;
  int64_t last_filtered_gravity_update_ns_ = -1;
  // With multi_rate_interval_s: the time of the factor's last propagation,
  // and one pacer per paced update.
  int64_t factor_tick_ns_ = -1;
  UpdatePacer accel_pacer_;
  UpdatePacer mag_pacer_;
  UpdatePacer rest_bias_pacer_;
  int64_t tilt_covariance_raises_ = 0;
};

// Creates the filter for each reset of the online estimator.
class InertialNavigationFilterFactory {
 public:
  virtual ~InertialNavigationFilterFactory() = default;
  virtual std::unique_ptr<InertialNavigationFilter> Create(
      const proto::InertialEstimatorConfiguration& configuration,
      debug::DebugMatrixLoggerInterface* debug_logger,
      health::EstimatorHealthLoggerInterface* health_logger) = 0;
};

// Builds the filter from the configuration's filter field when present,
// otherwise from the built-in default.
std::unique_ptr<InertialNavigationFilterFactory> MakeDefaultInertialNavigationFilterFactory();

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_INERTIAL_NAVIGATION_FILTER_H_
