// The filter's construction and its entry points for fixes, calibrations
// and events; the rest of the class is defined by concern under filter/.
#include "motion/estimator/inertial_navigation_filter.h"

#include "motion/common/logging.h"
#include "motion/common/physical_constants.h"
#include "motion/dynamics/sensor_pose_attitude_dynamics.h"
#include "motion/dynamics/sensor_pose_simple_dynamics.h"
#include "motion/dynamics/zero_velocity_attitude_dynamics.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_factory.h"

namespace motion {
namespace estimator {
namespace {

// Bounds in m/s^2 of what SetGravity accepts; both ends are themselves accepted.
constexpr double kMinGravity = 9.7;
constexpr double kMaxGravity = 9.9;

// Takes the raw pointer because the constructor asks before any body code runs and may have no
// configuration; null then means false.
bool PoseAtEveryImuSample(const proto::InertialNavigationFilterConfiguration* config) {
  return config != nullptr && config->pose_at_every_imu_sample;
}

// The simple model is also the fallback: a value that matches no case leaves the switch and gets
// it too, so the result is never null.
std::unique_ptr<dynamics::SensorPoseDynamicsModelInterface> MakeDynamics(DynamicsModel model) {
  switch (model) {
    case DynamicsModel::kZeroVelocityAttitude:
      return std::make_unique<dynamics::ZeroVelocityAttitudeDynamics>();
    case DynamicsModel::kAttitude:
      return std::make_unique<dynamics::SensorPoseAttitudeDynamics>();
    case DynamicsModel::kSimple:
      break;
  }
  return std::make_unique<dynamics::SensorPoseSimpleDynamics>();
}

class DefaultInertialNavigationFilterFactory : public InertialNavigationFilterFactory {
 public:
  std::unique_ptr<InertialNavigationFilter> Create(
      const proto::InertialEstimatorConfiguration& configuration,
      debug::DebugMatrixLoggerInterface* debug_logger,
      health::EstimatorHealthLoggerInterface* health_logger) override {
    // Stays null when the message carries no filter field, which is how the constructor is told to
    // use the built-in default. Otherwise the filter gets a copy of its own, so the caller's
    // message need not outlive this call.
    std::unique_ptr<proto::InertialNavigationFilterConfiguration> config;
    if (configuration.has_inertial_navigation_filter_configuration) {
      config = std::make_unique<proto::InertialNavigationFilterConfiguration>(
          configuration.inertial_navigation_filter_configuration);
    }
    return std::make_unique<InertialNavigationFilter>(std::move(config), debug_logger,
                                                      health_logger);
  }
};

}  // namespace

std::unique_ptr<InertialNavigationFilterFactory> MakeDefaultInertialNavigationFilterFactory() {
  return std::make_unique<DefaultInertialNavigationFilterFactory>();
}

// The settings are built first, and they must stay the first member declared, because the pacing,
// the accelerometer and magnetometer control and the initialisation read them in this list.
// Options read from `config` itself rather than from the settings are off, zero or
// default-constructed when it is null. `config` is not kept: it is destroyed when construction
// ends, so nothing built here may hold a pointer into it.
InertialNavigationFilter::InertialNavigationFilter(
    std::unique_ptr<proto::InertialNavigationFilterConfiguration> config,
    debug::DebugMatrixLoggerInterface* debug_logger,
    health::EstimatorHealthLoggerInterface* health_logger)
    : settings_(MakeFilterSettings(config.get())),
      debug_logger_(debug_logger),
      health_logger_(health_logger),
      pacing_(settings_.multi_rate_interval_s, settings_.parameters.mag_trust.noise_period_s),
      // One pose per IMU sample takes a step per sample with an interpolated
      // midpoint; otherwise a step spans two samples with the middle one as
      // its midpoint.
      integrator_(/*midpoint_interpolation=*/PoseAtEveryImuSample(config.get()),
                  /*samples_per_step=*/PoseAtEveryImuSample(config.get()) ? 2 : 3,
                  /*factor_every_second_step=*/config != nullptr &&
                      config->propagate_factor_every_second_step,
                  /*factor_interval_s=*/config != nullptr && config->multi_rate_interval_s > 0.f
                      ? config->multi_rate_interval_s
                      : 0.0,
                  /*exponential_attitude_step=*/config != nullptr &&
                      config->exponential_attitude_step),
      accel_(settings_.parameters, settings_.flags,
             config ? config->filter_parameters.tilt_consistency.window_s : 0.f, debug_logger),
      rest_detector_(config && config->filter_parameters.has_gyro_bias_learning
                         ? config->filter_parameters.gyro_bias_learning
                         : proto::GyroBiasLearningParameters{}),
      stuck_gyro_(settings_.parameters.reinitialization_parameters.stuck_gyro_s),
      init_(settings_.parameters.attitude_estimate_initialization_parameters,
            settings_.parameters.reinitialization_parameters.stillness_gate),
      mag_(settings_.parameters, config && config->filter_parameters.has_outlier_recovery
                                     ? config->filter_parameters.outlier_recovery
                                     : proto::OutlierRecoveryParameters{}) {
  accel_model_.set_gravity_mps2(common::kDefaultGravityMps2);
  const proto::FilterParameters& fp = settings_.parameters;
  // Without a positive standard deviation the pointer stays null, so code that uses the rest bias
  // model has to test it first.
  if (fp.gyro_bias_learning.rest_bias_stddev_rps > 0.f) {
    rest_bias_model_ = std::make_unique<measurements::GyroBiasMeasurementModel>(
        fp.gyro_bias_learning.rest_bias_stddev_rps);
  }

  // Built whatever the configuration says, since mag_model() dereferences the pointer without a
  // test.
  mag_model_ = std::make_unique<measurements::MagnetometerMetaModel>(fp, settings_.flags,
                                                                    debug_logger_);
  // Null unless a positive standard deviation is configured; OnCalibrationUpdate then queues no
  // bias measurement for a gyroscope calibration.
  if (fp.measurement_noise_parameters.gyro_bias_stddev > 0.f) {
    gyro_bias_model_ = std::make_unique<measurements::GyroBiasMeasurementModel>(
        fp.measurement_noise_parameters.gyro_bias_stddev);
  }
  heading_uncertainty_model_ = measurements::CreateHeadingUncertaintyModel(
      fp.has_heading_uncertainty_model ? &fp.heading_uncertainty_model : nullptr);

  BuildProcessNoise();
  accel_model_.set_use_unit_gravity(settings_.flags.accel_flags.normalize_accel);
  if (fp.has_metrics_configuration) {
    filter_metrics_ = std::make_unique<FilterMetrics>(fp.metrics_configuration, debug_logger_);
  }
  // The metrics exist only when configured, so the pointer is tested before it is asked anything.
  // The callback captures `this`, which stays valid because the filter can be neither copied nor
  // moved and owns the metrics that hold the callback. A refused registration is only logged: the
  // filter is still built, but OnConvergence is not called through it.
  if (settings_.measurement_updates_enabled() && filter_metrics_ &&
      filter_metrics_->HasConvergenceMetrics()) {
    const uint32_t convergence_type = settings_.convergence_type;
    if (!filter_metrics_->RegisterConvergenceCallback(convergence_type,
                                                      [this] { OnConvergence(); })) {
      KM_LOG(WARNING) << "Register callback for filter convergence failed because the filter is "
                         "not configured to compute convergence for convergence type: "
                      << convergence_type;
    }
  }

  // The model has to exist before its gravity and state ranges are handled below. Both ranges are
  // copied out of it once, so replacing the model later means reading them again, or updates and
  // propagation would work on the old model's states.
  dynamics_model_ = MakeDynamics(settings_.dynamics);
  dynamics_model_->SetGravity(common::kDefaultGravityMps2);
  derived_.active_error_states = dynamics_model_->ActiveErrorStates();
  derived_.moving_states = dynamics_model_->MovingStates();

  // Without change detection the pointer stays null, and OnCalibrationUpdate stops after storing
  // the gyroscope bias.
  if (fp.has_reinitialization_parameters && fp.reinitialization_parameters.has_change_detection) {
    calibration_change_detector_ = std::make_unique<calibration::CalibrationChangeManager>(
        fp.reinitialization_parameters.change_detection);
  }
  if (fp.has_attitude_estimate_initialization_parameters &&
      fp.attitude_estimate_initialization_parameters.mag_stddev_ut > 0.f) {
    calibration_.initial_attitude_mag_stddev_ut =
        fp.attitude_estimate_initialization_parameters.mag_stddev_ut;
  }
}

// Reports through a logger the filter does not own, so the logger must still be alive at this
// point.
InertialNavigationFilter::~InertialNavigationFilter() {
  if (health_logger_) health_logger_->LogFilterDestruction();
}

bool InertialNavigationFilter::SetGravity(double g) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well. 9.81 passes and 9.6 does not. A refused value returns before any of the models is
  // touched.
  if (!(g <= kMaxGravity && g >= kMinGravity)) {
    KM_LOG(ERROR) << "Provided invalid gravity value of " << g << ". Value must be between "
                  << kMinGravity << " and " << kMaxGravity << "."
                  << " Using default value of " << common::kDefaultGravityMps2 << ".";
    return false;
  }
  // Gravity is held in three places: the dynamics, the accelerometer's measurement model and its
  // fusion control. They are set together because propagation and accelerometer updates would
  // otherwise assume different values.
  dynamics_model_->SetGravity(g);
  accel_model_.set_gravity_mps2(g);
  accel_.SetGravity(static_cast<float>(g));
  return true;
}

// The state's time wins once there is a state; before that the newest buffered IMU sample stands
// in, and -1 means that neither exists.
int64_t InertialNavigationFilter::GetLatestTimestamp() const {
  if (is_initialized_) return pose_.timestamp_ns;
  if (!imu_measurements_.empty()) return imu_measurements_.back().timestamp_ns;
  return -1;
}

// Shared path of the WiFi, velocity and position fixes, which differ in their switch, standard
// deviation, model and log text. A fix is dropped without a message before initialisation or when
// its updates are off, and with an error when its time is unusable.
void InertialNavigationFilter::QueueFix(
    const common::Sensor3Axis& sample, bool enabled, float stddev,
    const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
    const char* message_word) {
  if (!is_initialized_) return;
  // A fix at exactly the state time is accepted; only an older one is refused.
  if (sample.timestamp_ns < pose_.timestamp_ns) {
    KM_LOG(ERROR) << message_word << sample.timestamp_ns
                  << " ignored. Must be strictly later or equal in time than"
                  << " state timestamp " << pose_.timestamp_ns << ".";
    return;
  }
  if (!settings_.measurement_updates_enabled() || !enabled) return;
  // A fix far ahead of the inertial samples would hold its place in the
  // queue for as long as the clocks disagree.
  const int64_t newest_imu_ns = NewestImuTimestamp();
  // With the newest IMU sample at 5,000,000,000 ns, a fix at 6,000,000,000 ns is still queued and
  // one a nanosecond later is refused.
  if (sample.timestamp_ns - newest_imu_ns > kFixHorizonNs) {
    KM_LOG(ERROR) << message_word << sample.timestamp_ns << " ignored. More than "
                  << kFixHorizonNs << " ns after the newest IMU timestamp " << newest_imu_ns
                  << ".";
    return;
  }
  common::FilterMeasurement m;
  m.SetValue(sample.data);
  // The same variance on each axis and no correlation between axes: a standard deviation of 0.5
  // gives 0.25 on the diagonal.
  m.covariance = Eigen::Vector3f::Constant(stddev * stddev).asDiagonal();
  m.nis_covariance = m.covariance;
  m.timestamp_ns = sample.timestamp_ns;
  // The two nulls are the verifier and the gain modifier: a fix is queued with neither.
  QueueUpdate(m, model, nullptr, nullptr);
  ProcessPendingUpdates();
}

void InertialNavigationFilter::SetWifiMeasurement(const common::Sensor3Axis& sample) {
  QueueFix(sample, settings_.wifi_updates,
           settings_.parameters.measurement_noise_parameters.position_stddev, &wifi_model_,
           "WiFi measurement timestamp ");
}

void InertialNavigationFilter::SetVelocityMeasurement(const common::Sensor3Axis& sample) {
  QueueFix(sample, settings_.velocity_updates,
           settings_.parameters.measurement_noise_parameters.velocity_stddev, &velocity_model_,
           "Velocity measurement timestamp ");
}

// Uses the WiFi model and the same position standard deviation as a WiFi fix, so tuning either
// affects both; only the enabling switch and the log text are its own.
void InertialNavigationFilter::SetPositionMeasurement(const common::Sensor3Axis& sample) {
  QueueFix(sample, settings_.position_updates,
           settings_.parameters.measurement_noise_parameters.position_stddev, &wifi_model_,
           "Position measurement timestamp ");
}

void InertialNavigationFilter::OnCalibrationUpdate(const common::ThreeAxisCalibrationData& cal) {
  // Stored ahead of the detector test, so the latest bias is kept even when no change detection is
  // configured and the rest of the method is skipped.
  if (cal.sensor_type() == common::kSensorTypeGyroscope) calibration_.gyro_bias = cal.bias();
  if (!calibration_change_detector_) return;
  const bool significant = calibration_change_detector_->IsSignificantChange(cal);
  if (health_logger_) health_logger_->LogCalibration(cal, significant);
  // The frame of the low-passed gravity was carried with the old bias.
  if (significant && cal.sensor_type() == common::kSensorTypeGyroscope) RestartGravityLowPass();
  // Applied at once at the state time; without measurement updates, or
  // before there is a state, it would wait in the queue for ever.
  if (cal.sensor_type() == common::kSensorTypeGyroscope && gyro_bias_model_ && is_initialized_ &&
      settings_.measurement_updates_enabled()) {
    // The filter is known to be initialised here, so the timestamp is that of the state and not of
    // a buffered sample.
    updates_.Insert(gyro_bias_model_->CreateMeasurement(cal, GetLatestTimestamp()));
    ProcessPendingUpdates();
  }
  // Called for insignificant changes too; the handler gets the verdict and decides for itself.
  if (cal.sensor_type() == common::kSensorTypeMagnetometer) OnMagCalibrationUpdate(cal, significant);
}

// Saturation of whichever sensor triggers the re-initialisation. Only the gyroscope's is reported
// to the health logger, and only the gyroscope's and accelerometer's restart the low-passed
// gravity, which a magnetometer does not feed.
void InertialNavigationFilter::OnSensorSaturation(common::SensorType type) {
  if (type == common::kSensorTypeGyroscope && health_logger_) health_logger_->LogGyroSaturation();
  KM_LOG(WARNING) << "Inertial navigation filter OnSensorSaturation handler triggered "
                     "re-initialization due to sensor type:"
                  << common::SensorTypeName(type) << " saturation.";
  // The clipped samples are already in the low-passed gravity.
  if (type == common::kSensorTypeGyroscope || type == common::kSensorTypeAccelerometer) {
    RestartGravityLowPass();
  }
  TriggerReinitialization();
}

void InertialNavigationFilter::OnTimeGap(float duration_s) {
  if (health_logger_) health_logger_->LogTimeGap(duration_s);
  KM_LOG(WARNING) << "Triggering re-init due to this time gap event.";
  RestartGravityLowPass();
  TriggerReinitialization();
  // Nothing is known of the turn across the gap: re-initialising from the
  // carried attitude, the state is not propagated across it.
  if (settings_.parameters.reinitialization_parameters.reinit_from_carried_attitude &&
      is_initialized_) {
    restart_after_gap_ = true;
  }
}

void InertialNavigationFilter::SetGyroSampleRate(float rate_hz) {
  if (health_logger_) health_logger_->LogGyroSampleRate(rate_hz);
  init_.SetGyroSampleRate(rate_hz);
}

// An empty function is dropped here, because calling one would throw std::bad_function_call.
// Callbacks add up and there is no way to remove one, so whatever a callback captures must stay
// valid as long as the filter can call it.
void InertialNavigationFilter::RegisterInitializationCallback(std::function<void(int64_t)> cb) {
  if (cb) initialization_callbacks_.push_back(std::move(cb));
}

}  // namespace estimator
}  // namespace motion
