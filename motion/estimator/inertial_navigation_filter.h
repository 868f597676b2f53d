// The inertial navigation filter: propagates the pose over gyroscope and
// accelerometer samples, applies queued measurement updates in time order,
// initialises and re-initialises itself, and handles the magnetometer.
//
// The class coordinates; its parts live in rooms of their own under
// motion/estimator/filter/: the settings read from the configuration
// (filter_settings), the update queue and the pacing of updates
// (update_queue, update_pacer), when the accelerometer and the
// magnetometer are fused (accelerometer_control, magnetometer_control) and
// what the (re-)initialisation waits on (filter_initialization). The
// member functions are defined by concern: propagation and the published
// pose (propagation.cc), applying updates and changing the covariance
// (measurement_updates.cc), the magnetometer's entry points
// (magnetometer_updates.cc) and initialisation (initialization.cc).
#ifndef MOTION_ESTIMATOR_INERTIAL_NAVIGATION_FILTER_H_
#define MOTION_ESTIMATOR_INERTIAL_NAVIGATION_FILTER_H_

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "motion/calibration/calibration_change_manager/calibration_change_manager.h"
#include "motion/common/calibration_data.h"
#include "motion/common/measurement_data.h"
#include "motion/common/published_pose.h"
#include "motion/common/rotation_vector.h"
#include "motion/common/sensor_pose_state.h"
#include "motion/common/state_blocks.h"
#include "motion/common/vector_norm.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/dynamics/sensor_pose_dynamics_model_interface.h"
#include "motion/estimator/filter/accelerometer_control.h"
#include "motion/estimator/filter/filter_initialization.h"
#include "motion/estimator/filter/filter_settings.h"
#include "motion/estimator/filter/magnetometer_control.h"
#include "motion/estimator/filter/stuck_gyro_watch.h"
#include "motion/estimator/filter/update_pacer.h"
#include "motion/estimator/filter/update_queue.h"
#include "motion/estimator/heading_acquisition.h"
#include "motion/estimator/filter_metrics/filter_metrics.h"
#include "motion/estimator/motion_adaptation.h"
#include "motion/integrator/runge_kutta4_integrator.h"
#include "motion/measurements/accelerometer_measurement_model.h"
#include "motion/measurements/gain_modifier.h"
#include "motion/measurements/gyro_bias_measurement_model.h"
#include "motion/measurements/magnetometer_meta_model.h"
#include "motion/measurements/pending_measurement_update.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_interface.h"
#include "motion/measurements/velocity_measurement_model.h"
#include "motion/measurements/wifi_measurement_model.h"
#include "motion/proto/estimator_configuration.h"

struct _location_tenebrel_keelmark_MagneticFieldParameters;

namespace motion {
namespace estimator {

namespace health {
class EstimatorHealthLoggerInterface;
}  // namespace health

using MagneticFieldParametersProto = _location_tenebrel_keelmark_MagneticFieldParameters;

class InertialNavigationFilter {
 public:
  using ErrorCovariance =
      Eigen::Matrix<float, common::error_block::kSize, common::error_block::kSize>;
  static constexpr size_t kPendingUpdateCapacity = UpdateQueue::kCapacity;
  static constexpr size_t kInitImuCapacity = FilterInitialization::kImuCapacity;
  static constexpr size_t kInitMagCapacity = FilterInitialization::kMagCapacity;
  // A fix is refused this far ahead of the newest IMU sample.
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
  void SetMagAnomalyScore(float score) { mag_.SetAnomalyScore(score); }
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
  // The state itself, at pose_timestamp_ns(): pose() without the pose lead.
  const common::PoseState& state() const { return pose_; }
  // Time of pose(), without carrying the state forward.
  int64_t pose_timestamp_ns() const { return pose_.timestamp_ns; }
  double gravity_mps2() const { return accel_model_.gravity_mps2(); }
  bool is_initialized() const { return is_initialized_; }
  // The dynamics model type the filter was built with (after completion of
  // its configuration from the built-in default).
  uint32_t dynamics_model_type() const { return settings_.dynamics_model_type; }
  bool reinitialization_pending() const { return init_.pending().reinitialization; }
  bool measurement_updates_enabled() const { return settings_.measurement_updates_enabled(); }
  bool mag_updates_enabled() const { return mag_.updates_enabled(); }
  const measurements::MagnetometerMetaModel& mag_model() const { return *mag_model_; }
  float mag_invalid_ratio() const { return convergence_.mag_invalid_ratio; }
  const ErrorCovariance& process_noise() const { return derived_.process_noise; }
  size_t pending_update_count() const { return updates_.size(); }
  // Magnetometer updates applied and refused by the disturbance test since
  // construction, and re-openings of the covariance after long refusals.
  int64_t applied_mag_update_count() const { return counters_.applied_mag_updates; }
  int64_t disturbed_mag_count() const { return counters_.disturbed_mag_samples; }
  int64_t covariance_reopen_count() const { return counters_.covariance_reopens; }
  // Accelerometer samples at which the tilt covariance was raised to cover
  // the tilt error their average shows.
  int64_t tilt_covariance_raise_count() const { return counters_.tilt_covariance_raises; }
  // Headings and tilts set outright after lock-outs, re-initialisations
  // from the carried attitude, and episodes of a stuck gyroscope.
  int64_t heading_reacquisition_count() const { return counters_.heading_reacquisitions; }
  int64_t tilt_reacquisition_count() const { return counters_.tilt_reacquisitions; }
  int64_t carried_reinitialization_count() const { return counters_.carried_reinitializations; }
  int64_t stuck_gyro_count() const { return stuck_gyro_.episodes(); }
  bool at_rest() const { return rest_detector_.at_rest(); }
  float ComputeStillnessScore() const { return init_.StillnessScore(); }

 private:
  // Values derived from the configuration and the models, rebuilt when a
  // model changes; the attitude process noise also follows the rotation
  // rate (motion process noise).
  struct Derived {
    // Process noise Q (diagonal, per second), and its diagonal as the
    // integrator takes it.
    ErrorCovariance process_noise = ErrorCovariance::Zero();
    integrator::ProcessNoise process_noise_diagonal = integrator::ProcessNoise::Zero();
    // The error states that the dynamics move, for the updates.
    common::ErrorStateRange active_error_states;
    // The nominal-state elements that the dynamics move: a propagation
    // writes no others.
    dynamics::StateRange moving_states;
  };
  // The latest IMU sample, as the motion-aware parts read it.
  struct LatestMotion {
    // The bias-corrected rate (rad/s) of the latest gyroscope sample
    // (before the first initialisation, the sample itself). Its norm is
    // taken only where it is read, on the samples due for an update.
    Eigen::Vector3f rotation_rate = Eigen::Vector3f::Zero();
    // The raw latest gyroscope sample (rad/s).
    Eigen::Vector3f gyro = Eigen::Vector3f::Zero();
    // The norm (m/s^2) of the accelerometer sample at accel_ns (-1: none),
    // taken once for all that read it.
    float accel_norm = 0.f;
    int64_t accel_ns = -1;
  };
  // What the calibrations told the filter.
  struct CalibrationState {
    // Bias (rad/s) of the latest gyroscope calibration.
    Eigen::Vector3f gyro_bias = Eigen::Vector3f::Zero();
    // Quality of the latest internal magnetometer calibration (none: +inf).
    float mag_quality = std::numeric_limits<float>::infinity();
    // Standard deviation (uT) of the magnetometer in the initial attitude;
    // 0 (default) lets the estimation choose.
    float initial_attitude_mag_stddev_ut = 0.f;
  };
  // The magnetometer's share of refused updates in the convergence window.
  struct ConvergenceCheck {
    float mag_invalid_ratio = 0.f;
    int32_t mag_invalid_count = 0;
    bool window_ended = false;
  };
  // Counts since construction.
  struct Counters {
    int64_t applied_mag_updates = 0;
    int64_t disturbed_mag_samples = 0;   // refused by the disturbance test
    int64_t covariance_reopens = 0;      // after long refusals
    int64_t tilt_covariance_raises = 0;  // by the tilt consistency
    int64_t heading_reacquisitions = 0;  // set from the field after a lock-out
    int64_t tilt_reacquisitions = 0;     // set from the accelerometer after one
    int64_t carried_reinitializations = 0;  // from the carried attitude
  };

  // Propagation and the published pose (filter/propagation.cc).
  void BuildProcessNoise();
  bool Propagate();
  // Motion adaptation (each part off unless configured).
  void UpdateMotionState(const common::ImuMeasurement& measurement);
  // Whether the pose is finite after a change confined to the block
  // `changed` of a pose that was finite: the state and that block of the
  // factor are checked.
  bool PoseIsFinite(const common::ErrorStateRange& changed) const;
  // Drops a state that is no longer finite and starts over with a first
  // initialisation; the health logger is told of the re-initialisation.
  void RestartAfterNonFiniteState(const char* where);
  // Restarts what the low-passed gravity restarts with: the gate of the
  // field and the pacing of the updates.
  void RestartGravityLowPass();
  // Brings a factor whose propagation is behind the state (with
  // multi_rate_interval_s) up to it; false when the factor is then not
  // finite and the filter restarts.
  bool SyncFactor();
  // Sets the covariance of pose_ (common::SetCovariance) and counts the
  // change of its factor.
  bool SetPoseCovariance(const common::ErrorCovarianceD& p);
  // The body rotation at the latest bias-corrected rate over `seconds`, and
  // its effect on a world-fixed vector seen in the body frame.
  Eigen::Quaterniond RotationOver(double seconds) const;
  // The attitude coefficients of pose() with a pose lead.
  Eigen::Vector4d LeadAttitude() const;
  Eigen::Vector3f CarryForward(const Eigen::Vector3f& v, double seconds) const;
  [[gnu::noinline]] Eigen::Vector3f CarryForwardAnyTurn(const Eigen::Vector3f& v,
                                                        double seconds) const;
  int64_t NewestImuTimestamp() const;
  float SecondsSinceFirstImu() const;
  void LogStateAndCovariance(int64_t timestamp_ns);

  // Updates and changes of the covariance (filter/measurement_updates.cc).
  void ProcessPendingUpdates();
  void QueueUpdate(const common::FilterMeasurement& measurement,
                   const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
                   measurements::NisModelVerifier* verifier,
                   const measurements::gain_modifiers::GainModifier* gain_modifier) {
    updates_.Insert(measurement, model, verifier, gain_modifier);
  }
  void AccelerometerUpdate();
  void RestBiasUpdate();
  void ZeroVelocityUpdate();
  void QueueFix(const common::Sensor3Axis& sample, bool enabled, float stddev,
                const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
                const char* message_word);
  const measurements::gain_modifiers::GainModifier* GuardBias(
      const measurements::gain_modifiers::GainModifier* own) const;
  void TrackRefusal(const measurements::PendingMeasurementUpdate& update);
  // Feeds an accepted accelerometer or magnetometer update's NIS to the
  // scale of its measurement noise (innovation_noise_scaling).
  void TrackInnovation(const measurements::PendingMeasurementUpdate& update, bool is_mag);
  void UpdateNisStatistics(const measurements::PendingMeasurementUpdate& update);
  void UpdateMagValidityRatio(const measurements::PendingMeasurementUpdate& update);
  void OnConvergence();
  // Raises the tilt covariance towards the lean the accelerometer shows.
  void KeepTiltConsistent(const Eigen::Vector3f& direction, double rest_variance,
                          int64_t timestamp_ns);
  // Re-opens the attitude covariance and, with `with_bias`, the gyroscope
  // bias covariance, by the outlier recovery's amounts.
  void ReopenCovariance(bool with_bias = true);
  void ReopenBiasCovariance();
  // Adds `stddev_rad`^2 to the variance of the attitude error about up (the
  // heading); false when the covariance cannot be set.
  bool OpenHeadingVariance(double stddev_rad);
  // Replaces the attitude of the state; false when the factor cannot be
  // brought up to the state first.
  bool SetAttitude(const Eigen::Quaterniond& attitude);
  // The tilt set outright from what the accelerometer says is up (after a
  // lock-out); false when it says nothing.
  bool ReacquireTiltFromGravity();
  // With stuck_gyro_s: re-opens the attitude covariance while the
  // gyroscope repeats its reading although the other sensors turn.
  void WatchStuckGyro(const common::ImuMeasurement& measurement);

  // The magnetometer (filter/magnetometer_updates.cc): its cold paths out
  // of line: a sample before the first initialisation, the debug log of a
  // sample (of length `norm`) and the update of a sample that is due.
  [[gnu::noinline]] void BufferMagBeforeInitialization(const common::Sensor3Axis& sample);
  [[gnu::noinline]] void LogMagSample(const Eigen::Vector3f& field, float norm,
                                      int64_t timestamp_ns);
  // True when the update passed its outlier test (or has none).
  [[gnu::noinline]] bool QueueMagUpdate(const common::Sensor3Axis& sample, float variance_scale);
  // The heading-uncertainty model's evidence, for a model that follows it;
  // the pose's heading uncertainty is refreshed after each.
  void FeedHeadingEvidence(const measurements::HeadingEvidence& evidence);
  void FeedMagEvidence(const Eigen::Vector3f& field, int64_t timestamp_ns, bool accepted);
  void FeedFieldGate(const Eigen::Vector3f& field, float norm, int64_t timestamp_ns);
  // The heading set outright from the latest field (after a lock-out with
  // the gate open); false when the field tells no heading.
  bool ReacquireHeadingFromField();
  void OnMagCalibrationUpdate(const common::ThreeAxisCalibrationData& calibration,
                              bool significant);

  // Initialisation (filter/initialization.cc). Keeps an IMU sample for the
  // (re-)initialisation, and initialises once ready; out of line, off the
  // path of an initialised filter's samples.
  [[gnu::noinline]] void FeedInitialization(const common::ImuMeasurement& measurement);
  bool Initialize();
  void SetInitialCovariance();
  bool InitializeAttitude();
  void SetAttitudeCovariance(const Eigen::Matrix3f& attitude_covariance);
  void TriggerReinitialization();
  // With reinit_from_carried_attitude: the re-initialisation about the
  // attitude and bias the gyroscope carried, the heading variance re-opened.
  bool ReinitializeFromCarriedAttitude();
  // While heading_acquisition_ is pending the magnetometer updates wait;
  // each sample goes to it, and the turn it agrees on is applied with the
  // heading covariance of the configuration.
  void AcquireHeading(const Eigen::Vector3f& field, bool consistent);
  // The heading uncertainty of pose_ from the heading's model.
  void RefreshHeadingUncertainty();

  // Configuration.
  const FilterSettings settings_;
  debug::DebugMatrixLoggerInterface* debug_logger_;
  health::EstimatorHealthLoggerInterface* health_logger_;
  // Derived values.
  Derived derived_;

  // State (the members every sample reads come first, the large buffers
  // last).
  common::PoseState pose_;
  bool is_initialized_ = false;
  HeadingAcquisition heading_acquisition_;
  // Whether the whole factor was found finite since it was last set.
  bool factor_checked_ = false;
  // Counts the changes of pose_'s factor and error state; lead_pose_ holds
  // them as of lead_factor_version_.
  uint64_t factor_version_ = 0;
  mutable uint64_t lead_factor_version_ = ~uint64_t{0};
  int64_t first_imu_timestamp_ns_ = -1;
  LatestMotion motion_;
  // Set by a time gap when re-initialising from the carried attitude: the
  // next IMU sample starts the state at its own time instead of a
  // propagation across the gap.
  bool restart_after_gap_ = false;
  CalibrationState calibration_;
  ConvergenceCheck convergence_;
  // Counters.
  Counters counters_;
  UpdatePacing pacing_;
  mutable common::PoseState lead_pose_;
  // The attitude error variances of pose_ as last worked out, for the
  // heading's model and the published tilt; the factor's changes are
  // counted by factor_version_.
  mutable common::AttitudeVariancesCache attitude_variances_{&factor_version_};
  integrator::SampleQueue imu_measurements_;

  // The models and parts built from the configuration.
  std::unique_ptr<dynamics::SensorPoseDynamicsModelInterface> dynamics_model_;
  integrator::RungeKutta4Integrator integrator_;
  measurements::AccelerometerSensorPoseMeasurementModel accel_model_;
  std::unique_ptr<measurements::MagnetometerMetaModel> mag_model_;
  measurements::VelocitySensorPoseMeasurementModel velocity_model_;
  measurements::WifiSensorPoseMeasurementModel wifi_model_;
  std::unique_ptr<measurements::GyroBiasMeasurementModel> gyro_bias_model_;
  std::unique_ptr<measurements::GyroBiasMeasurementModel> rest_bias_model_;
  measurements::gain_modifiers::BiasGuardGainModifier bias_guard_;
  std::unique_ptr<measurements::HeadingUncertaintyModelInterface> heading_uncertainty_model_;
  std::unique_ptr<FilterMetrics> filter_metrics_;
  std::unique_ptr<calibration::CalibrationChangeManager> calibration_change_detector_;
  std::vector<std::function<void(int64_t)>> initialization_callbacks_;
  // Control of the fusion, per source, and the queue.
  // (the large buffers of the queue, the field gate and the
  // initialisation last).
  AccelerometerControl accel_;
  // Measurement noise grown with the accelerometer's and the
  // magnetometer's past innovations (innovation_noise_scaling).
  InnovationNoiseScale accel_innovation_scale_;
  InnovationNoiseScale mag_innovation_scale_;
  RestDetector rest_detector_;
  StuckGyroWatch stuck_gyro_;
  FilterInitialization init_;
  UpdateQueue updates_;
  MagnetometerControl mag_;

  float rotation_rate_rps() const { return common::Norm(motion_.rotation_rate); }
};

// Inline: the pose lead and the magnetometer's delay both take it.
inline Eigen::Quaterniond InertialNavigationFilter::RotationOver(double seconds) const {
  const Eigen::Vector3d w = motion_.gyro.cast<double>() - common::GyroBiasBlock(pose_.state);
  const Eigen::Vector3d turn = w * seconds;
  if (!(seconds > 0.0) || !(turn.squaredNorm() > 0.0)) return Eigen::Quaterniond::Identity();
  return common::QuaternionFromRotationVector(turn);
}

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
