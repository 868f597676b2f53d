/*
 * Estimates attitude, gyroscope bias and related states from inertial samples and corrects them
 * with accelerometer, magnetometer, position, velocity and bias measurements. SetImuMeasurement
 * queues a sample, refreshes the motion state, feeds a wanted initialisation and then propagates
 * pose_, after which the configured updates run. Measurements wait in pending_updates_, sorted by
 * time, until ProcessPendingUpdates finds the state close enough to apply them. On a running
 * filter, a covariance edit has to be preceded by SyncFactor and followed by a new
 * factor_version_. A state that stops being finite is dropped and the filter gathers samples for a
 * fresh start.
 */
#include "motion/estimator/inertial_navigation_filter.h"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "motion/common/all_finite.h"
#include "motion/common/logging.h"
#include "motion/common/orientation_math.h"
#include "motion/common/rotation_vector.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/dynamics/sensor_pose_attitude_dynamics.h"
#include "motion/dynamics/sensor_pose_simple_dynamics.h"
#include "motion/dynamics/zero_velocity_attitude_dynamics.h"
#include "motion/estimator/default_configuration.h"
#include "motion/estimator/error_state_kalman_filter.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/estimator/initial_attitude_estimation.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_factory.h"
#include "motion/proto/trace_metadata.h"

namespace motion {
namespace estimator {
namespace {

using common::PoseState;
using measurements::PendingMeasurementUpdate;
namespace si = common::state_index;
namespace ei = common::error_index;

constexpr double kDefaultGravity = 9.81;
constexpr double kMinGravity = 9.7;
constexpr double kMaxGravity = 9.9;
// One millisecond, the distance from the state time within which an update is applied. It also
// serves as the tolerance on the interval between low-passed gravity updates.
constexpr int64_t kUpdateWindowNs = 1'000'000;
// Shorter vectors give no usable direction. The callers test !(norm >= limit), so that a NaN
// length is turned away as well.
constexpr float kMinVectorNorm = 0.001f;
// About 85 degrees. Closer to the vertical the field has almost no horizontal part left to give a
// heading, so the initial inclination state is clamped to this on both sides.
constexpr double kMaxInclinationRad = 1.4835298642;
constexpr float kNominalQualityLimit = 5.0f;
constexpr int kNisStatisticAccel = 1;
constexpr int kNisStatisticMag = 3;

// A measurement standard deviation that is not positive and finite (an
// absent field reads 0) would give a singular innovation covariance: the
// built-in value is used instead.
void CompleteMeasurementNoise(proto::MeasurementNoiseParameters* noise) {
  const proto::MeasurementNoiseParameters& defaults =
      DefaultFilterConfiguration().filter_parameters.measurement_noise_parameters;
  const struct {
    float* value;
    float default_value;
    const char* name;
  } fields[] = {{&noise->accel_stddev, defaults.accel_stddev, "accel_stddev"},
                {&noise->mag_stddev, defaults.mag_stddev, "mag_stddev"},
                {&noise->position_stddev, defaults.position_stddev, "position_stddev"},
                {&noise->velocity_stddev, defaults.velocity_stddev, "velocity_stddev"}};
  for (const auto& f : fields) {
    // Both tests are needed: infinity passes the comparison with zero, and a negative value is
    // finite.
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
    if (std::isfinite(*g.value) && *g.value >= 0.f) continue;
    KM_LOG(WARNING) << "Filtered gravity " << g.name << " of " << *g.value
                    << " is not a non-negative finite gain; using 0.";
    *g.value = 0.f;
  }
}

// The order must match the error-state indices, because entry i becomes diagonal element i of the
// process noise in BuildProcessNoise and of the initial factor in SetInitialCovariance. Both then
// overwrite the inclination entry with the active magnetometer model's own figure.
std::array<double, 16> StateVectorValues(const proto::StateVectorParameters& p) {
  return {p.position_x,  p.position_y,  p.position_z,      p.velocity_x,   p.velocity_y,
          p.velocity_z,  p.attitude_x,  p.attitude_y,      p.attitude_z,   p.gyro_bias_x,
          p.gyro_bias_y, p.gyro_bias_z, p.mag_inclination, p.accel_bias_x, p.accel_bias_y,
          p.accel_bias_z};
}

// Accepts null because the constructor's initialiser list asks before CompleteFilterConfiguration
// has supplied a full configuration.
bool PoseAtEveryImuSample(const proto::InertialNavigationFilterConfiguration* config) {
  return config != nullptr && config->pose_at_every_imu_sample;
}

class DefaultInertialNavigationFilterFactory : public InertialNavigationFilterFactory {
 public:
  std::unique_ptr<InertialNavigationFilter> Create(
      const proto::InertialEstimatorConfiguration& configuration,
      debug::DebugMatrixLoggerInterface* debug_logger,
      health::EstimatorHealthLoggerInterface* health_logger) override {
    // Stays null when the estimator configuration has no filter section; the constructor takes
    // null and lets CompleteFilterConfiguration provide the values.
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

// The initialiser list reads the given configuration, which may be null; the body works on the
// completed copy. The order in the body matters: the noise is completed before the models receive
// it, the magnetometer model must exist before BuildProcessNoise asks it for the inclination
// noise, and the dynamics model must exist before its state ranges are read. Both loggers are kept
// as plain pointers, and the health logger is still called in the destructor.
InertialNavigationFilter::InertialNavigationFilter(
    std::unique_ptr<proto::InertialNavigationFilterConfiguration> config,
    debug::DebugMatrixLoggerInterface* debug_logger,
    health::EstimatorHealthLoggerInterface* health_logger)
    // One pose per IMU sample takes a step per sample with an interpolated
    // midpoint; otherwise a step spans two samples with the middle one as
    // its midpoint.
    : integrator_(/*midpoint_interpolation=*/PoseAtEveryImuSample(config.get()),
                  /*samples_per_step=*/PoseAtEveryImuSample(config.get()) ? 2 : 3,
                  /*factor_every_second_step=*/config != nullptr &&
                      config->propagate_factor_every_second_step,
                  /*factor_interval_s=*/config != nullptr && config->multi_rate_interval_s > 0.f
                      ? config->multi_rate_interval_s
                      : 0.0,
                  /*exponential_attitude_step=*/config != nullptr &&
                      config->exponential_attitude_step),
      accel_noise_adapter_(9.81f, 1.f / 3.f, 0.1f, debug_logger),
      last_mag_calibration_quality_(std::numeric_limits<float>::infinity()),
      debug_logger_(debug_logger),
      health_logger_(health_logger),
      rest_detector_(config && config->filter_parameters.has_gyro_bias_learning
                         ? config->filter_parameters.gyro_bias_learning
                         : proto::GyroBiasLearningParameters{}),
      tilt_lean_(config ? config->filter_parameters.tilt_consistency.window_s : 0.f),
      field_gate_(config && config->filter_parameters.has_outlier_recovery
                      ? config->filter_parameters.outlier_recovery
                      : proto::OutlierRecoveryParameters{}) {
  accel_model_.set_gravity_mps2(kDefaultGravity);
  const proto::InertialNavigationFilterConfiguration c = CompleteFilterConfiguration(config.get());
  filter_parameters_ = c.filter_parameters;
  CompleteMeasurementNoise(&filter_parameters_.measurement_noise_parameters);
  filter_flags_ = c.filter_flags;
  dynamics_model_type_ = c.dynamics_model_type;
  const auto& fp = filter_parameters_;
  retime_late_mag_ = c.retime_late_magnetometer;
  if (c.pose_lead_s > 0.f) pose_lead_s_ = c.pose_lead_s;
  if (c.mag_delay_s > 0.f) mag_delay_s_ = c.mag_delay_s;
  if (c.multi_rate_interval_s > 0.f) {
    // Three copies of one setting: each pacer keeps its own record of past updates, so
    // accelerometer, magnetometer and rest-bias updates are spaced independently.
    accel_pacer_ = mag_pacer_ = rest_bias_pacer_ = UpdatePacer(c.multi_rate_interval_s);
  }
  if (fp.filtered_gravity.time_constant_s > 0.f) {
    // Runs after CompleteMeasurementNoise, so the accelerometer value used as a substitute is
    // already positive and finite. fp refers to the member and therefore shows the corrected
    // fields.
    CompleteFilteredGravityNoise(fp.measurement_noise_parameters.accel_stddev,
                                 &filter_parameters_.filtered_gravity);
    gravity_low_pass_.emplace(fp.filtered_gravity.time_constant_s,
                              fp.filtered_gravity.second_order);
  }
  // The existence of this model is also the switch for the rest detector in UpdateMotionState and
  // for RestBiasUpdate in Propagate.
  if (fp.gyro_bias_learning.rest_bias_stddev_rps > 0.f) {
    rest_bias_model_ = std::make_unique<measurements::GyroBiasMeasurementModel>(
        fp.gyro_bias_learning.rest_bias_stddev_rps);
  }

  mag_model_ = std::make_unique<measurements::MagnetometerMetaModel>(filter_parameters_,
                                                                    filter_flags_, debug_logger_);
  if (!mag_model_) KM_LOG(ERROR) << "FATAL ERROR. ";

  if (fp.measurement_noise_parameters.gyro_bias_stddev > 0.f) {
    gyro_bias_model_ = std::make_unique<measurements::GyroBiasMeasurementModel>(
        fp.measurement_noise_parameters.gyro_bias_stddev);
  }

  heading_uncertainty_model_ = measurements::CreateHeadingUncertaintyModel(
      fp.has_heading_uncertainty_model ? &fp.heading_uncertainty_model : nullptr);

  BuildProcessNoise();

  accel_model_.set_use_unit_gravity(filter_flags_.accel_flags.normalize_accel);
  if (filter_flags_.accel_flags.use_accel_verifier) {
    // Trigger 25.90175 and detrigger 7.814728 are the verifier's own
    // defaults; no norm limit.
    accel_verifier_ = std::make_unique<measurements::NisModelVerifier>();
    accel_verifier_->set_max_meas_norm(std::numeric_limits<float>::max());
    accel_verifier_->set_min_meas_norm(0.f);
  }
  if (fp.has_metrics_configuration) {
    filter_metrics_ = std::make_unique<FilterMetrics>(fp.metrics_configuration, debug_logger_);
  }

  uint32_t convergence_type = 0;
  // Update mode 2 turns measurement updates on. With dynamics types 2 and 3 the WiFi, velocity and
  // position fixes are switched off and convergence is judged on the attitude states; type 2 is
  // then corrected by the accelerometer after a propagation and type 3 by an assumed velocity of
  // zero.
  if (c.update_mode == 2) {
    measurement_updates_enabled_ = true;
    convergence_type = kConvergenceFullState;
    if (c.dynamics_model_type == 2 || c.dynamics_model_type == 3) {
      post_propagation_update_ = c.dynamics_model_type == 2
                                     ? PostPropagationUpdate::kAccelerometer
                                     : PostPropagationUpdate::kZeroVelocity;
      wifi_updates_enabled_ = velocity_updates_enabled_ = position_updates_enabled_ = false;
      convergence_type = kConvergenceAttitudeStates;
    }
    if (filter_metrics_ && filter_metrics_->HasConvergenceMetrics()) {
      // The callback keeps a pointer to this filter, so the filter must stay at its address for as
      // long as filter_metrics_ holds the callback.
      if (!filter_metrics_->RegisterConvergenceCallback(convergence_type,
                                                        [this] { OnConvergence(); })) {
        KM_LOG(WARNING) << "Register callback for filter convergence failed because the filter is "
                           "not configured to compute convergence for convergence type: "
                        << convergence_type;
      }
    }
  }

  if (c.dynamics_model_type == 3) {
    dynamics_model_ = std::make_unique<dynamics::ZeroVelocityAttitudeDynamics>();
  } else if (c.dynamics_model_type == 2) {
    dynamics_model_ = std::make_unique<dynamics::SensorPoseAttitudeDynamics>();
  } else {
    dynamics_model_ = std::make_unique<dynamics::SensorPoseSimpleDynamics>();
  }
  dynamics_model_->SetGravity(kDefaultGravity);
  // Read once, since the model is chosen here for the filter's lifetime. The active states go into
  // the measurement updates; the moving states let Propagate choose the cheapest finite test.
  active_error_states_ = dynamics_model_->ActiveErrorStates();
  moving_states_ = dynamics_model_->MovingStates();

  if (fp.has_reinitialization_parameters && fp.reinitialization_parameters.has_change_detection) {
    calibration_change_detector_ = std::make_unique<calibration::CalibrationChangeManager>(
        fp.reinitialization_parameters.change_detection);
  }
  mag_invalid_ratio_ = 0.f;
  mag_invalid_count_ = 0;
  convergence_window_ended_ = false;
  latest_gyro_calibration_bias_.setZero();
  if (fp.has_attitude_estimate_initialization_parameters &&
      fp.attitude_estimate_initialization_parameters.mag_stddev_ut > 0.f) {
    initial_attitude_mag_stddev_ut_ = fp.attitude_estimate_initialization_parameters.mag_stddev_ut;
  }
}

InertialNavigationFilter::~InertialNavigationFilter() {
  if (health_logger_) health_logger_->LogFilterDestruction();
}

// Squares standard deviations into a diagonal covariance, so 0.1 becomes 0.01. It has to run again
// after a change of magnetometer model, since the inclination noise comes from the active one. It
// also puts the attitude entries back to their configured base, which UpdateMotionState may have
// widened, and refreshes process_noise_diagonal_, the copy that the integrator reads.
void InertialNavigationFilter::BuildProcessNoise() {
  const auto values = StateVectorValues(filter_parameters_.process_noise_parameters);
  Eigen::Matrix<float, 16, 1> sigma;
  for (int i = 0; i < 16; ++i) sigma[i] = static_cast<float>(values[i]);
  sigma[ei::kMagInclination] = mag_model_->active_model().GetObjects().inclination_process_noise;
  process_noise_.setZero();
  process_noise_.diagonal() = sigma.cwiseProduct(sigma);
  process_noise_diagonal_ = process_noise_.diagonal();
}

bool InertialNavigationFilter::SetGravity(double g) {
  // Accepts 9.7 to 9.9 inclusive; written as a negation so that NaN is refused too.
  if (!(g <= kMaxGravity && g >= kMinGravity)) {
    KM_LOG(ERROR) << "Provided invalid gravity value of " << g << ". Value must be between "
                  << kMinGravity << " and " << kMaxGravity << "."
                  << " Using default value of " << kDefaultGravity << ".";
    return false;
  }
  // The dynamics, the accelerometer model and the noise adapter all compare against gravity, so
  // the three must be changed together.
  dynamics_model_->SetGravity(g);
  accel_model_.set_gravity_mps2(g);
  accel_noise_adapter_.SetExpectedNorm(static_cast<float>(g));
  return true;
}

// Once initialised this is the state time, which can lag behind the newest queued sample because
// an integration step needs two or three samples. With neither a state nor a sample the result is
// -1.
int64_t InertialNavigationFilter::GetLatestTimestamp() const {
  if (is_initialized_) return pose_.timestamp_ns;
  if (!imu_measurements_.empty()) return imu_measurements_.back().timestamp_ns;
  return -1;
}

float InertialNavigationFilter::SecondsSinceFirstImu() const {
  if (first_imu_timestamp_ns_ < 0 || imu_measurements_.empty()) return 0.f;
  return static_cast<float>((imu_measurements_.back().timestamp_ns - first_imu_timestamp_ns_) *
                            1e-9);
}

void InertialNavigationFilter::LogStateAndCovariance(int64_t timestamp_ns) {
  if (!debug_logger_) return;
  const Eigen::Matrix<double, 16, 16> p = common::GetCovariance(pose_);
  debug_logger_->LogDoubleMatrix("covariance", timestamp_ns, p.data(), 16, 16, true);
  debug_logger_->LogDoubleMatrix("state", timestamp_ns, pose_.state.data(), 17, 1, true);
}

namespace {

// The messages of SetImuMeasurement's refusals, out of its way.
[[gnu::cold, gnu::noinline]] void LogRefusedImu(int64_t timestamp_ns, int64_t state_ns,
                                                int64_t latest_ns) {
  KM_LOG(ERROR) << "ImuMeasurement timestamp " << timestamp_ns
                << " ignored. Must be strictly later in time than"
                << " state timestamp " << state_ns << " and latest measurement timestamp "
                << latest_ns << ".";
}

[[gnu::cold, gnu::noinline]] void LogFullImuQueue(size_t size) {
  KM_LOG(ERROR) << "IMU queue full: propagation has failed for " << size
                << " samples; dropping the oldest one.";
}

}  // namespace

// Returns true when the pose has been propagated, so a sample that is accepted but does not
// complete a step gives false. The sample is queued and the motion state refreshed first, because
// initialisation and the updates read the newest sample from the queue and the rotation rate from
// the members.
bool InertialNavigationFilter::SetImuMeasurement(const common::ImuMeasurement& m) {
  if (first_imu_timestamp_ns_ == -1) {
    first_imu_timestamp_ns_ = m.timestamp_ns;
    if (health_logger_) health_logger_->LogFirstImuTimestamp(m.timestamp_ns);
  }
  if (!imu_measurements_.empty() && (m.timestamp_ns <= pose_.timestamp_ns ||
                                     m.timestamp_ns <= imu_measurements_.back().timestamp_ns)) {
    LogRefusedImu(m.timestamp_ns, pose_.timestamp_ns, imu_measurements_.back().timestamp_ns);
    return false;
  }
  // Before the first initialisation only the newest sample is ever read.
  if (!is_initialized_) imu_measurements_.clear();
  if (imu_measurements_.full()) {
    LogFullImuQueue(imu_measurements_.size());
    imu_measurements_.pop_front();
  }
  imu_measurements_.push_back(m);
  UpdateStillnessTracker(m);
  UpdateMotionState(m);

  // While a re-initialisation is pending the old state keeps propagating beside the gathering of
  // new samples, so a pose stays available until Initialize replaces it.
  if (!is_initialized_ || reinitialization_pending()) FeedInitialization(m);
  if (is_initialized_) return Propagate();
  return false;
}

// Advances pose_ over the queued samples, tests the result, and runs the updates that belong to
// the new state time. False means that no step was made or that the state had to be dropped.
bool InertialNavigationFilter::Propagate() {
  // Integrated in place: the integrator fails before its first step or not
  // at all (the queue's times strictly increase, so every step is
  // positive), so a failure leaves the pose as it was.
  const bool integrated = integrator_.Integrate(*dynamics_model_, imu_measurements_,
                                                &process_noise_diagonal_, pose_, &pose_);
  const bool factor_changed = integrator_.LastChangedFactor();
  // Counted before the early return, so that pose() copies the factor again whenever the
  // integrator reports a change to it.
  if (factor_changed) ++factor_version_;
  if (!integrated) return false;
  // The time of the latest covariance step. The pacers receive it with the sample time when they
  // decide whether an update is due.
  if (factor_changed) factor_tick_ns_ = pose_.timestamp_ns;
  // The whole factor is checked once after it is set; from then on the
  // propagation's changes are confined to the block it reports.
  const common::ErrorStateRange changed =
      factor_checked_ ? integrator_.LastPropagatedStates() : common::ErrorStateRange();
  const bool factor_unchanged = factor_checked_ && !factor_changed;
  // With the factor unchanged only the states the dynamics move are tested:
  // the others are as they were when last found finite.
  const bool quaternion_alone = moving_states_.offset == si::kAttitude && moving_states_.size == 4;
  // Three cases: the state and the changed factor block, or four quaternion values when the
  // dynamics move nothing else, or the whole state vector. The first is also taken after
  // SetInitialCovariance, which clears factor_checked_.
  const bool finite = !factor_unchanged ? PoseIsFinite(changed)
                      : quaternion_alone
                          ? common::AllFinite(pose_.state.segment<4>(si::kAttitude))
                          : common::AllFinite(pose_.state);
  if (!finite) {
    RestartAfterNonFiniteState("propagation");
    return false;
  }
  factor_checked_ = true;
  // Integration lets the quaternion's length drift slightly from 1. It is brought back after the
  // finite test and before the updates below use it as a rotation.
  common::NormalizeNearUnit(pose_.state.segment<4>(si::kAttitude));
  if (debug_logger_) LogStateAndCovariance(pose_.timestamp_ns);

  // The comparison is strict, so a sample at exactly the state time stays in the queue and can be
  // read by the updates that follow.
  while (!imu_measurements_.empty() && imu_measurements_.front().timestamp_ns < pose_.timestamp_ns)
    imu_measurements_.pop_front();

  if (filter_metrics_ && filter_metrics_->HasConvergenceMetrics()) {
    filter_metrics_->UpdateFilterConvergenceMetric(common::GetCovariance(pose_), pose_.timestamp_ns);
  }
  if (is_initialized_) {
    switch (post_propagation_update_) {
      case PostPropagationUpdate::kAccelerometer:
        AccelerometerUpdate();
        break;
      case PostPropagationUpdate::kZeroVelocity:
        ZeroVelocityUpdate();
        break;
      case PostPropagationUpdate::kNone:
        break;
    }
    if (rest_bias_model_ && rest_detector_.at_rest()) RestBiasUpdate();
    return true;
  }
  return true;
}

// The queued entry holds plain pointers, so the model, verifier and gain modifier must live until
// the update is applied or dropped. The callers here pass members of the filter or null.
void InertialNavigationFilter::QueueUpdate(
    const common::FilterMeasurement& measurement,
    const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
    measurements::NisModelVerifier* verifier,
    const measurements::gain_modifiers::GainModifier* gain_modifier) {
  PendingMeasurementUpdate u;
  u.measurement = measurement;
  u.model = model;
  u.verifier = verifier;
  u.gain_modifier = gain_modifier;
  QueuePendingUpdate(u);
}

// Keeps the queue sorted by time, searching from the back because updates mostly arrive in order.
// With 10, 20 and 30 waiting, a new 20 passes the 30 and lands behind the old 20, so equal times
// keep their order of arrival. A full queue refuses the new update and leaves the waiting ones
// alone.
bool InertialNavigationFilter::QueuePendingUpdate(const PendingMeasurementUpdate& u) {
  if (pending_updates_.full()) {
    KM_LOG(ERROR) << "Measurement update queue full (" << pending_updates_.size()
                  << " updates waiting); update of " << u.model->GetName() << " at "
                  << u.measurement.timestamp_ns << " refused.";
    return false;
  }
  size_t position = pending_updates_.size();
  while (position > 0 &&
         pending_updates_[position - 1].measurement.timestamp_ns > u.measurement.timestamp_ns) {
    --position;
  }
  return pending_updates_.insert(position, u);
}

int64_t InertialNavigationFilter::NewestImuTimestamp() const {
  return imu_measurements_.empty() ? pose_.timestamp_ns : imu_measurements_.back().timestamp_ns;
}

// Tests the whole state but just the reported block of the covariance factor, which keeps the cost
// per sample low. A default range stands for the whole factor, as Propagate passes for its first
// check after an initialisation.
bool InertialNavigationFilter::PoseIsFinite(const common::ErrorStateRange& changed) const {
  return common::AllFiniteRun<common::PoseState::StateVector::SizeAtCompileTime>(
             pose_.state.data()) &&
         common::WithErrorStateBlock(changed, [this](auto offset, auto size) {
           constexpr int kOffset = decltype(offset)::value;
           constexpr int kSize = decltype(size)::value;
           static_assert(kOffset + kSize == common::kErrorStateSize, "a block to the last column");
           // The few rows above the block that are read as well are
           // outside the change: finite when they were last tested.
           return common::AllFiniteTrailingBlock<kOffset, kOffset>(pose_.sqrt_covariance);
         });
}

// Puts the filter back to its uninitialised stage. The integrator's held covariance step is
// dropped first, so that it cannot be added to the new pose. The old time is kept because samples
// are still compared with it. The pending updates are emptied, so a caller that holds a reference
// into that queue must return at once.
void InertialNavigationFilter::RestartAfterNonFiniteState(const char* where) {
  KM_LOG(ERROR) << "The filter state is not finite after " << where
                << "; it is dropped and the filter initialises again.";
  const int64_t t = pose_.timestamp_ns;
  integrator_.DropPendingFactorStep();
  pose_ = PoseState();
  ++factor_version_;
  pose_.timestamp_ns = t;
  pending_updates_.clear();
  init_mag_buffer_.clear();
  init_imu_buffer_.clear();
  reinit_flags_ = 0;
  is_initialized_ = false;
  RestartGravityLowPass();
  if (health_logger_) health_logger_->LogReinitializationTriggered();
}

bool InertialNavigationFilter::SetPoseCovariance(const Eigen::Matrix<double, 16, 16>& p) {
  // Raised even if the new covariance is then refused; the cost of that is one more copy of the
  // factor in pose().
  ++factor_version_;
  return common::SetCovariance(&pose_, p);
}

// The integrator may hold back covariance propagation over several steps. This adds the held part,
// so that an update or a covariance edit starts from the uncertainty at the state time. With
// nothing held it returns true and changes nothing. False means that the filter has been
// restarted, and the caller must stop there.
bool InertialNavigationFilter::SyncFactor() {
  const integrator::ProcessNoise q = process_noise_.diagonal();
  if (!integrator_.FlushFactor(*dynamics_model_, q, &pose_)) return true;
  ++factor_version_;
  if (!PoseIsFinite(integrator_.LastPropagatedStates())) {
    RestartAfterNonFiniteState("propagation");
    return false;
  }
  return true;
}

// Applies the waiting updates in time order. With the state at 100 ms, an update at 100.5 ms is
// applied, one at 98 ms is dropped, and one at 102 ms ends the loop, since the entries behind it
// are no earlier. A magnetometer update older than the window is still applied when late samples
// are allowed.
void InertialNavigationFilter::ProcessPendingUpdates() {
  while (!pending_updates_.empty()) {
    const PendingMeasurementUpdate& u = pending_updates_.front();
    const int64_t dt = u.measurement.timestamp_ns - pose_.timestamp_ns;
    if (dt > kUpdateWindowNs) break;
    const bool is_mag = u.model->GetSensorType() == common::kSensorTypeMagnetometer;
    if (dt < -kUpdateWindowNs && !(retime_late_mag_ && is_mag)) {
      pending_updates_.pop_front();
      continue;
    }
    // Updates correct the state according to its covariance, so the part of the propagation still
    // held back has to be in the factor first.
    if (!SyncFactor()) return;
    common::ErrorStateRange updated;
    ++factor_version_;
    ApplyMeasurementUpdate(u.measurement, *u.model, u.gain_modifier, u.verifier, &pose_,
                           debug_logger_, active_error_states_, &updated);
    // The update reports which block of the factor it changed, and just that block is tested along
    // with the state.
    if (!PoseIsFinite(updated)) {
      RestartAfterNonFiniteState("a measurement update");
      return;
    }
    if (is_mag) ++applied_mag_updates_;
    TrackRefusal(u);
    if (health_logger_ && u.verifier && !u.verifier->IsValid()) {
      health_logger_->LogInvalidMeasurementUpdate(u.model->GetSensorType());
    }
    if (filter_metrics_ && filter_metrics_->HasNisStatisticsMetrics()) {
      const char* name = u.model->GetName();
      const bool is_accel = std::strcmp(name, "accel_model") == 0;
      bool updated = false;
      // The models are recognised by the text of GetName, so a renamed model drops out of these
      // statistics until the comparison here is changed too. UpdateMagValidityRatio depends on the
      // same names.
      if (!is_accel && std::strcmp(name, "mag_model") != 0 &&
          std::strcmp(name, "mag_heading_model") != 0) {
        KM_VLOG(1) << "The specified measurement model: " << name << " is not currently supported.";
      } else if (!u.verifier) {
        KM_VLOG(1) << "The model verifier for measurement model: " << name << " is not setup.";
      } else {
        const int statistic = is_accel ? kNisStatisticAccel : kNisStatisticMag;
        updated = filter_metrics_->UpdateNisStatistics(statistic, u.verifier->last_nis(),
                                                       !u.verifier->IsValid(),
                                                       u.measurement.timestamp_ns);
      }
      if (!updated) {
        KM_VLOG(1) << "Could not update the NIS statistic "
                   << "metric for the measurement model: " << name;
      }
    }
    UpdateMagValidityRatio(u);
    pending_updates_.pop_front();
  }
}

// Corrects the tilt with the newest accelerometer sample or with the low-passed gravity. The noise
// adapter and the tilt check run ahead of the pacer, so they also follow samples for which no
// update is made; a vector that is too short or a low-passed value that is not yet due returns
// before them.
void InertialNavigationFilter::AccelerometerUpdate() {
  if (imu_measurements_.empty()) return;
  const common::ImuMeasurement& newest = imu_measurements_.back();
  // Read once: the stores below could alias the queue's record.
  const int64_t timestamp_ns = newest.timestamp_ns;
  const Eigen::Vector3f& a = newest.accel.data;
  // UpdateMotionState has normally computed this length already; the time shows whether the stored
  // value belongs to this sample.
  const float norm = timestamp_ns == latest_accel_ns_ ? latest_accel_norm_ : a.norm();
  if (debug_logger_) debug_logger_->LogFloatMatrix("accel_norm", timestamp_ns, &norm, 1, 1, false);
  if (!(norm >= kMinVectorNorm)) return;

  const Eigen::Vector3f* filtered_value = nullptr;
  bool skip = false;
  const bool filtered = FilteredGravityMeasurement(timestamp_ns, &filtered_value, &skip);
  if (filtered && skip) return;
  const Eigen::Vector3f& value = filtered ? *filtered_value : a;
  const float value_norm = value.norm();
  if (!(value_norm >= kMinVectorNorm)) return;
  const bool normalize = filter_flags_.accel_flags.normalize_accel;
  // A lambda, so that the cost is paid just for the tilt check on low-passed gravity and for
  // samples that are due.
  const auto stddev = [&] {
    return filtered ? FilteredGravityStddev(norm)
                    : MotionAwareAccelStddev(
                          filter_parameters_.accel_trust,
                          filter_parameters_.measurement_noise_parameters.accel_stddev, norm,
                          static_cast<float>(accel_model_.gravity_mps2()), rotation_rate_rps());
  };
  // The adapter traces the length error of every sample, due or not; the
  // variance it adds is kept for the measurement of a due one.
  const float adapted_stddev =
      accel_noise_adapter_.Track(value_norm, timestamp_ns, "accel") *
      accel_noise_adapter_.noise_scale();
  const float adapted_variance = adapted_stddev * adapted_stddev;
  if (filter_parameters_.tilt_consistency.window_s > 0.f) {
    // The variance of this sample's measurement at rest, as the update sees
    // it (the low-passed gravity has no motion term of the trust).
    const double base =
        filtered ? stddev() : filter_parameters_.measurement_noise_parameters.accel_stddev;
    // Dividing a vector by its length divides its variance by the length squared: a standard
    // deviation of 0.2 at a length of 10 gives 0.04 / 100 = 0.0004.
    const double scale = normalize ? 1.0 / value_norm : 1.0;
    KeepTiltConsistent(a / norm, base * base * scale * scale, timestamp_ns);
  }
  float variance_scale = 1.f;
  if (!accel_pacer_.Due(timestamp_ns, factor_tick_ns_, &variance_scale)) return;
  const float s = stddev();
  common::FilterMeasurement m;
  m.SetValue(value);
  m.covariance = Eigen::Vector3f::Constant(s * s).asDiagonal();
  // Copied before the adapter's variance is added and left out of the pacer's scaling below, so it
  // stays the noise of a single sample. The division by the squared length applies to both
  // covariances, since it changes the unit of the measurement.
  m.nis_covariance = m.covariance;
  m.covariance.diagonal().array() += adapted_variance;
  m.timestamp_ns = timestamp_ns;
  if (normalize) {
    m.SetValue(value / value_norm);
    const float inv2 = 1.f / (value_norm * value_norm);
    m.covariance *= inv2;
    m.nis_covariance *= inv2;
  }
  m.covariance *= variance_scale;
  if (accel_verifier_) {
    // Written for each due sample, so a length error below the limit forces the verdict for this
    // update alone and the next one is judged afresh.
    accel_verifier_->set_force_valid(
        accel_noise_adapter_.norm_error_ratio() <
        filter_parameters_.model_verifier.accel_force_valid_norm_deviation);
  }
  QueueUpdate(m, &accel_model_, accel_verifier_.get(), GuardBias(nullptr));
  ProcessPendingUpdates();
  if (health_logger_) health_logger_->LogPoseState(pose_);
}

// Three outcomes: false when there is no settled low pass and the raw sample is to be used, true
// with skip while the interval is still running, and true with a value. The value points into the
// low pass and must be used before that changes. With an interval of 100 ms and the last update at
// 0, a sample at 98 ms is skipped (98 + 1 < 100) and one at 99.5 ms is due.
inline bool InertialNavigationFilter::FilteredGravityMeasurement(int64_t timestamp_ns,
                                                                 const Eigen::Vector3f** value,
                                                                 bool* skip) {
  if (!gravity_low_pass_ || !gravity_low_pass_->settled()) return false;
  const auto& p = filter_parameters_.filtered_gravity;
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

// The terms add up as standard deviations: a base of 0.1, a gain of 0.2 at 0.5 rad/s and a gain of
// 0.5 at 0.4 m/s^2 off gravity give 0.1 + 0.1 + 0.2 = 0.4. The caller passes the raw sample's
// length, because the low pass would smooth a short shock away.
float InertialNavigationFilter::FilteredGravityStddev(float sample_norm) const {
  const auto& p = filter_parameters_.filtered_gravity;
  return p.stddev_mps2 + p.rotation_rate_gain * rotation_rate_rps() +
         p.norm_deviation_gain *
             std::fabs(sample_norm - static_cast<float>(accel_model_.gravity_mps2()));
}

// Clears more than the low pass: the field gate, the pacers and the remembered times also rest on
// samples from before the break. -1 marks that there is no earlier update. It runs on a restart,
// an initialisation, a significant gyroscope calibration, a time gap, and accelerometer or
// gyroscope saturation.
void InertialNavigationFilter::RestartGravityLowPass() {
  if (gravity_low_pass_) gravity_low_pass_->Reset();
  field_gate_.Reset();
  last_filtered_gravity_update_ns_ = -1;
  factor_tick_ns_ = -1;
  accel_pacer_.Reset();
  mag_pacer_.Reset();
  rest_bias_pacer_.Reset();
}

namespace {

// Copies a pose record but for its attitude, which the caller writes; its
// covariance factor and error state, most of the record, only with
// `with_factor`, the factor as one block of memory.
void CopyPoseButAttitude(const common::PoseState& from, bool with_factor, common::PoseState* to) {
  // Every member is copied below: a member added to the record must be too.
  struct Members {
    common::PoseState::StateVector state;
    common::PoseState::ErrorStateVector error_state;
    common::PoseState::CovarianceMatrix sqrt_covariance;
    bool sqrt_covariance_is_upper;
    int64_t timestamp_ns;
    float heading_error_rad;
    float heading_kappa;
  };
  // Compares sizes to stop the build when the pose record gains a member that this copy does not
  // know; a member that fits into existing padding would not be noticed.
  static_assert(sizeof(Members) == sizeof(common::PoseState), "CopyPoseButAttitude misses a member");
  constexpr int kAfterAttitude = si::kAttitude + 4;
  to->state.head<si::kAttitude>() = from.state.head<si::kAttitude>();
  to->state.tail<si::kStateSize - kAfterAttitude>() =
      from.state.tail<si::kStateSize - kAfterAttitude>();
  // Skipped when the target already holds the current factor and error state, which the caller
  // tells from the version numbers.
  if (with_factor) {
    to->error_state = from.error_state;
    std::memcpy(to->sqrt_covariance.data(), from.sqrt_covariance.data(),
                sizeof(float) * common::PoseState::CovarianceMatrix::SizeAtCompileTime);
  }
  to->sqrt_covariance_is_upper = from.sqrt_covariance_is_upper;
  to->timestamp_ns = from.timestamp_ns;
  to->heading_error_rad = from.heading_error_rad;
  to->heading_kappa = from.heading_kappa;
}

}  // namespace

// Predicts the attitude pose_lead_s_ ahead by turning it further at the latest bias-corrected
// rate: 1 rad/s over 0.02 s adds 0.02 rad. The turn multiplies from the right because the rate is
// measured in body axes. The quaternion constructor takes w first, while the state and coeffs()
// store x, y, z, w.
inline Eigen::Vector4d InertialNavigationFilter::LeadAttitude() const {
  const Eigen::Quaterniond q(pose_.state[si::kAttitude + 3], pose_.state[si::kAttitude],
                             pose_.state[si::kAttitude + 1], pose_.state[si::kAttitude + 2]);
  Eigen::Vector4d attitude = (q * RotationOver(pose_lead_s_)).coeffs();
  common::NormalizeNearUnit(attitude);
  return attitude;
}

// With a lead time the result refers to one shared record that the next call overwrites, so a
// caller who needs it longer must copy it. Although const, the method writes that record and is
// not for concurrent use. A change to the factor or error state has to raise factor_version_, or
// the old values would be returned.
const common::PoseState& InertialNavigationFilter::pose() const {
  if (!(pose_lead_s_ > 0.0) || !is_initialized_) return pose_;
  // The factor and error state only when they changed since the last copy:
  // with multi-rate filtering most samples leave them as they were.
  CopyPoseButAttitude(pose_, lead_factor_version_ != factor_version_, &lead_pose_);
  lead_factor_version_ = factor_version_;
  lead_pose_.state.segment<4>(si::kAttitude) = LeadAttitude();
  return lead_pose_;
}

// Fills the caller's record directly, without the cached copy that pose() uses.
// CopyPublishedButAttitude leaves the attitude to this method, so both branches must write it.
void InertialNavigationFilter::GetPublishedPose(common::PublishedPose* pose) const {
  common::CopyPublishedButAttitude(pose_, pose);
  if (!(pose_lead_s_ > 0.0) || !is_initialized_) {
    pose->attitude = pose_.state.segment<4>(si::kAttitude);
  } else {
    pose->attitude = LeadAttitude();
  }
}

// Runs before the sample is propagated, so the gyroscope bias subtracted here is the one from the
// previous state. Without a state there is no bias estimate and the raw rate is used.
inline void InertialNavigationFilter::UpdateMotionState(const common::ImuMeasurement& m) {
  latest_gyro_ = m.gyro.data;
  latest_accel_norm_ = m.accel.data.norm();
  latest_accel_ns_ = m.timestamp_ns;
  if (is_initialized_) {
    // The bias-corrected rate, once for all that take it.
    const Eigen::Vector3f rate =
        m.gyro.data - pose_.state.segment<3>(si::kGyroBias).cast<float>();
    rotation_rate_ = rate;
    if (gravity_low_pass_) gravity_low_pass_->Update(rate, m.accel.data, m.timestamp_ns);
    if (field_gate_.enabled()) field_gate_.Rotate(rate, m.timestamp_ns);
  } else {
    rotation_rate_ = m.gyro.data;
  }
  const float rate_gain = filter_parameters_.motion_process_noise.attitude_rate_gain;
  if (rate_gain > 0.f) {
    const float rotation_rate = rotation_rate_rps();
    const auto& q = filter_parameters_.process_noise_parameters;
    const double base[3] = {q.attitude_x, q.attitude_y, q.attitude_z};
    for (int i = 0; i < 3; ++i) {
      // The rate widens the standard deviation, not the variance: a base of 0.01 and a gain of 0.1
      // at 0.5 rad/s give 0.06, hence a variance of 0.0036. It starts from the configured base
      // each time, so nothing builds up. The matrix and the diagonal copy are both written because
      // SyncFactor reads the first and Propagate the second.
      const float s = static_cast<float>(base[i]) + rate_gain * rotation_rate;
      const float variance = s * s;
      process_noise_(ei::kAttitude + i, ei::kAttitude + i) = variance;
      process_noise_diagonal_[ei::kAttitude + i] = variance;
    }
  }
  if (rest_bias_model_) {
    // Remembered so that the bias covariance is re-opened once on coming to rest and not again for
    // each sample at rest.
    const bool was_at_rest = rest_detector_.at_rest();
    if (rest_detector_.Update(m.gyro.data, latest_accel_norm_,
                              static_cast<float>(accel_model_.gravity_mps2()), m.timestamp_ns) &&
        !was_at_rest && is_initialized_) {
      ReopenBiasCovariance();
    }
  }
}

// Chooses the gain modifier for an update. One brought by the model takes precedence; otherwise
// bias_guard_ is used while the device turns faster than the limit. A limit that is not positive
// turns this off.
const measurements::gain_modifiers::GainModifier* InertialNavigationFilter::GuardBias(
    const measurements::gain_modifiers::GainModifier* own) const {
  const float limit = filter_parameters_.gyro_bias_learning.motion_rate_rps;
  if (own != nullptr || !(limit > 0.f) || !(rotation_rate_rps() > limit)) return own;
  return &bias_guard_;
}

inline bool InertialNavigationFilter::HasMagDisturbanceTest() const {
  const auto& limits = filter_parameters_.mag_disturbance;
  return limits.max_norm_deviation_ut > 0.f || limits.max_dip_deviation_rad > 0.f;
}

// Compares against the reference that RefreshMagReference stored, which is why SetMagMeasurement
// calls that first. With both limits at zero nothing counts as disturbed and the vertical is not
// computed.
inline bool InertialNavigationFilter::IsMagDisturbed(const Eigen::Vector3f& field,
                                                    float norm) const {
  const auto& limits = filter_parameters_.mag_disturbance;
  if (!HasMagDisturbanceTest()) return false;
  // The estimated vertical in the sensor frame.
  const Eigen::Vector3f up =
      VerticalInSensorFrame(pose_.state[si::kAttitude], pose_.state[si::kAttitude + 1],
                            pose_.state[si::kAttitude + 2], pose_.state[si::kAttitude + 3])
          .cast<float>();
  return mag_disturbance_.DisturbedAgainstKept(
      limits, field, norm, up, static_cast<float>(mag_model_->reference_field().field_norm_ut()));
}

// Called for each magnetometer sample that gets this far; the version number limits the
// recomputation to times when the reference field has changed.
inline void InertialNavigationFilter::RefreshMagReference() {
  const auto& field = mag_model_->reference_field();
  if (field.field_version() == mag_reference_version_) return;
  mag_reference_version_ = field.field_version();
  mag_disturbance_.Refresh(field.field_world());
}

inline void InertialNavigationFilter::FeedFieldGate(const Eigen::Vector3f& field, float norm,
                                                    int64_t timestamp_ns) {
  // Called once initialised.
  if (!field_gate_.enabled() || imu_measurements_.empty()) return;
  float reference_dip = 0.f;
  // Without a reference dip there is nothing to compare with, so the gate receives no sample.
  if (!mag_disturbance_.reference_dip(&reference_dip)) return;
  // The vertical from the accelerometer, not from the estimated attitude.
  const Eigen::Vector3f& up = gravity_low_pass_ && gravity_low_pass_->settled()
                                  ? gravity_low_pass_->GravityInSensorFrame()
                                  : imu_measurements_.back().accel.data;
  // True when this sample closed a window of the gate; the log then gets one entry per window
  // instead of one per sample.
  const bool ended = field_gate_.AddField(
      field, norm, up, static_cast<float>(mag_model_->reference_field().field_norm_ut()),
      reference_dip, timestamp_ns);
  if (debug_logger_ && ended) LogFieldGate(timestamp_ns);
}

void InertialNavigationFilter::LogFieldGate(int64_t timestamp_ns) {
  const EarthFieldGate::Window& w = field_gate_.last_window();
  if (w.samples < 2) return;
  const float values[6] = {w.norm_deviation_ut, w.dip_deviation_rad, w.norm_stddev_ut,
                           w.dip_stddev_rad,    w.turn_rad,          field_gate_.open() ? 1.f : 0.f};
  debug_logger_->LogFloatMatrix("mag_field_gate", timestamp_ns, values, 6, 1, false);
}

// Measures how long a sensor's updates have been refused and, after max_refusal_s, widens the
// covariance. A state that is wrong but very certain would otherwise go on refusing the
// measurements that could correct it.
void InertialNavigationFilter::TrackRefusal(const PendingMeasurementUpdate& u) {
  const auto& recovery = filter_parameters_.outlier_recovery;
  if (!(recovery.max_refusal_s > 0.f) || u.verifier == nullptr) return;
  const common::SensorType type = u.model->GetSensorType();
  RefusalTimer* timer = type == common::kSensorTypeAccelerometer  ? &accel_refusal_
                        : type == common::kSensorTypeMagnetometer ? &mag_refusal_
                                                                  : nullptr;
  if (timer == nullptr) return;
  // Only the NIS test counts: a length outside the verifier's limits is a
  // disturbance of the measurement, not a sign of a wrong state.
  const float n = u.measurement.norm;
  const bool length_refused = n > u.verifier->max_meas_norm() || n < u.verifier->min_meas_norm();
  // A length outside the limits is passed to the timer as accepted, so a disturbed field or a
  // strong acceleration does not build up refusal time.
  const bool accepted = u.verifier->IsValid() || length_refused;
  if (timer->Update(accepted, u.measurement.timestamp_ns) < recovery.max_refusal_s) return;
  // A magnetometer lock-out may be a magnet carried with the device: the
  // timer keeps running until the field looks like the Earth's.
  if (timer == &mag_refusal_ && field_gate_.enabled() && !field_gate_.open()) return;
  KM_LOG(INFO) << "Re-opening the attitude covariance after " << recovery.max_refusal_s
               << " s of refused " << common::SensorTypeName(type) << " updates at t="
               << SecondsSinceFirstImu();
  ReopenCovariance();
  // The verifier and the timer start again, so that refusals from before the widening do not count
  // against the updates that follow.
  u.verifier->Reset();
  timer->Reset();
}

// Adds variance to the attitude and gyroscope bias without moving the state, so that the next
// measurements weigh more. A variance of 0.01 with a standard deviation of 0.5 becomes 0.26.
// Adding to the diagonal keeps the matrix positive semi-definite, and the correlations stay as
// they were.
void InertialNavigationFilter::ReopenCovariance() {
  if (!SyncFactor()) return;
  const auto& recovery = filter_parameters_.outlier_recovery;
  Eigen::Matrix<double, 16, 16> p = common::GetCovariance(pose_);
  const double a = recovery.reopen_attitude_stddev_rad;
  const double b = recovery.reopen_gyro_bias_stddev_rps;
  for (int i = 0; i < 3; ++i) {
    p(ei::kAttitude + i, ei::kAttitude + i) += a * a;
    p(ei::kGyroBias + i, ei::kGyroBias + i) += b * b;
  }
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to re-open the attitude covariance";
    return;
  }
  ++covariance_reopens_;
}

// Notices when the vertical seen by the accelerometer, averaged over a window, leans away from the
// estimated one by more than min_tilt_rad while the covariance claims a smaller tilt error. It
// then raises the tilt variance, and the accelerometer updates that follow do the actual
// correction.
void InertialNavigationFilter::KeepTiltConsistent(const Eigen::Vector3f& direction,
                                                  double rest_variance, int64_t timestamp_ns) {
  const auto& tc = filter_parameters_.tilt_consistency;
  if (!(tc.window_s > 0.f)) return;
  const Eigen::Quaterniond q(pose_.state[si::kAttitude + 3], pose_.state[si::kAttitude],
                             pose_.state[si::kAttitude + 1], pose_.state[si::kAttitude + 2]);
  const double step_s = tilt_lean_.StepTo(timestamp_ns);
  // The direction is turned into the world frame before it is averaged, so turning the device does
  // not smear the average. At rest with a correct tilt it points along +z.
  const float lean = tilt_lean_.Update((q * direction.cast<double>()).cast<float>(), timestamp_ns);
  if (!(lean > tc.min_tilt_rad) || !(step_s > 0.0)) return;
  // The variance at which an update with the accelerometer's noise at rest
  // corrects about step / window of the error: P / (P + R) = step / window.
  // Samples trusted less (in motion) correct less; none corrects more.
  const double r = rest_variance;
  // With steps of 0.01 s and a window of 1 s the share is 0.01 and the variance below 0.01 / 0.99,
  // about 0.0101 times r. The limit of 0.5 keeps the divisor away from zero after a long step,
  // where the variance is at most r.
  const double share = std::min(0.5, step_s / tc.window_s);
  const double paced = r * share / (1.0 - share);
  // Limited by the squared lean as well, so a small lean does not claim more uncertainty than it
  // shows.
  const double wanted = std::min(static_cast<double>(lean) * lean, paced);
  // The attitude error is a body-frame rotation; the tilt is its part about
  // the two horizontal axes, the projection normal to up in the body frame.
  const Eigen::Vector3d up = q.conjugate() * Eigen::Vector3d::UnitZ();
  // Subtracting up * up^T removes the part of a rotation vector along the vertical, leaving tilt
  // without heading.
  const Eigen::Matrix3d horizontal = Eigen::Matrix3d::Identity() - up * up.transpose();
  if (!SyncFactor()) return;
  Eigen::Matrix<double, 16, 16> p = common::GetCovariance(pose_);
  const Eigen::Matrix3d block = p.block<3, 3>(ei::kAttitude, ei::kAttitude);
  // The trace adds the variances about two horizontal axes, and half of it is their mean. With up
  // along z and variances a, b and c, this is (a + b) / 2.
  const double tilt_variance = 0.5 * (horizontal * block * horizontal).trace();
  if (!(tilt_variance < wanted)) return;
  // Lifts the mean tilt variance to exactly the wanted value: from 0.001 to 0.003 adds 0.002 about
  // both horizontal axes. The heading variance about the vertical is unchanged, because the added
  // matrix is zero along up.
  p.block<3, 3>(ei::kAttitude, ei::kAttitude) += (wanted - tilt_variance) * horizontal;
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to raise the tilt covariance";
    return;
  }
  ++tilt_covariance_raises_;
}

void InertialNavigationFilter::ReopenBiasCovariance() {
  if (!SyncFactor()) return;
  const double s = filter_parameters_.gyro_bias_learning.rest_bias_reopen_stddev_rps;
  if (!(s > 0.0)) return;
  Eigen::Matrix<double, 16, 16> p = common::GetCovariance(pose_);
  bool changed = false;
  for (int i = ei::kGyroBias; i < ei::kGyroBias + 3; ++i) {
    if (p(i, i) < s * s) {
      p(i, i) = s * s;
      changed = true;
    }
  }
  if (changed && !SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to re-open the gyroscope bias covariance";
  }
}

// At rest the true rotation rate is zero, so the raw gyroscope reading is itself a measurement of
// the bias. It is stamped with the state time and therefore falls inside the update window at
// once.
void InertialNavigationFilter::RestBiasUpdate() {
  if (imu_measurements_.empty()) return;
  float variance_scale = 1.f;
  if (!rest_bias_pacer_.Due(pose_.timestamp_ns, factor_tick_ns_, &variance_scale)) return;
  common::FilterMeasurement m;
  m.SetValue(imu_measurements_.back().gyro.data);
  const float s = rest_bias_model_->bias_stddev_rps();
  m.covariance = Eigen::Vector3f::Constant(s * s * variance_scale).asDiagonal();
  m.nis_covariance = m.covariance;
  m.timestamp_ns = pose_.timestamp_ns;
  QueueUpdate(m, rest_bias_model_.get(), nullptr, nullptr);
  ProcessPendingUpdates();
}

// Feeds a velocity of zero as if it had been measured. It carries the time of the newest IMU
// sample, so it waits in the queue if the state is still more than 1 ms behind.
void InertialNavigationFilter::ZeroVelocityUpdate() {
  if (imu_measurements_.empty()) return;
  common::FilterMeasurement m;
  m.SetValue(Eigen::Vector3f::Zero());
  const float s = filter_parameters_.measurement_noise_parameters.velocity_stddev;
  m.covariance = Eigen::Vector3f::Constant(s * s).asDiagonal();
  m.nis_covariance = m.covariance;
  m.timestamp_ns = imu_measurements_.back().timestamp_ns;
  QueueUpdate(m, &velocity_model_, nullptr, nullptr);
  ProcessPendingUpdates();
}

// Common path of the WiFi, velocity and position fixes. A fix slightly ahead of the state stays in
// the queue and is applied by a later ProcessPendingUpdates, once propagation has caught up. The
// time check comes before the enable flag, so a late fix is reported even if its kind is switched
// off.
void InertialNavigationFilter::QueueFix(
    const common::Sensor3Axis& sample, bool enabled, float stddev,
    const measurements::ThreeAxisSensorPoseMeasurementModelInterface* model,
    const char* message_word) {
  if (!is_initialized_) return;
  if (sample.timestamp_ns < pose_.timestamp_ns) {
    KM_LOG(ERROR) << message_word << sample.timestamp_ns
                  << " ignored. Must be strictly later or equal in time than"
                  << " state timestamp " << pose_.timestamp_ns << ".";
    return;
  }
  if (!measurement_updates_enabled_ || !enabled) return;
  // A fix far ahead of the inertial samples would hold its place in the
  // queue for as long as the clocks disagree.
  const int64_t newest_imu_ns = NewestImuTimestamp();
  if (sample.timestamp_ns - newest_imu_ns > kFixHorizonNs) {
    KM_LOG(ERROR) << message_word << sample.timestamp_ns << " ignored. More than "
                  << kFixHorizonNs << " ns after the newest IMU timestamp " << newest_imu_ns
                  << ".";
    return;
  }
  common::FilterMeasurement m;
  m.SetValue(sample.data);
  m.covariance = Eigen::Vector3f::Constant(stddev * stddev).asDiagonal();
  m.nis_covariance = m.covariance;
  m.timestamp_ns = sample.timestamp_ns;
  QueueUpdate(m, model, nullptr, nullptr);
  ProcessPendingUpdates();
}

void InertialNavigationFilter::SetWifiMeasurement(const common::Sensor3Axis& sample) {
  QueueFix(sample, wifi_updates_enabled_,
           filter_parameters_.measurement_noise_parameters.position_stddev, &wifi_model_,
           "WiFi measurement timestamp ");
}

void InertialNavigationFilter::SetVelocityMeasurement(const common::Sensor3Axis& sample) {
  QueueFix(sample, velocity_updates_enabled_,
           filter_parameters_.measurement_noise_parameters.velocity_stddev, &velocity_model_,
           "Velocity measurement timestamp ");
}

// Shares the WiFi model and the position noise but has an enable flag of its own.
void InertialNavigationFilter::SetPositionMeasurement(const common::Sensor3Axis& sample) {
  QueueFix(sample, position_updates_enabled_,
           filter_parameters_.measurement_noise_parameters.position_stddev, &wifi_model_,
           "Position measurement timestamp ");
}

void InertialNavigationFilter::OnCalibrationUpdate(const common::ThreeAxisCalibrationData& cal) {
  // Stored before the detector is looked at, because Initialize may start the bias state from it.
  // Without a change detector this is all that a calibration does here: no log entry, no bias
  // update and no re-initialisation.
  if (cal.sensor_type() == common::kSensorTypeGyroscope) latest_gyro_calibration_bias_ = cal.bias();
  if (!calibration_change_detector_) return;
  const bool significant = calibration_change_detector_->IsSignificantChange(cal);
  if (health_logger_) health_logger_->LogCalibration(cal, significant);
  // The frame of the low-passed gravity was carried with the old bias.
  if (significant && cal.sensor_type() == common::kSensorTypeGyroscope) RestartGravityLowPass();
  // Applied at once at the state time; without measurement updates, or
  // before there is a state, it would wait in the queue for ever.
  if (cal.sensor_type() == common::kSensorTypeGyroscope && gyro_bias_model_ && is_initialized_ &&
      measurement_updates_enabled_) {
    QueuePendingUpdate(gyro_bias_model_->CreateMeasurement(cal, GetLatestTimestamp()));
    ProcessPendingUpdates();
  }
  if (cal.sensor_type() == common::kSensorTypeMagnetometer) OnMagCalibrationUpdate(cal, significant);
}

// ---------------------------------------------------------------------------
// Magnetometer handling.

inline Eigen::Quaterniond InertialNavigationFilter::RotationOver(double seconds) const {
  const Eigen::Vector3d w = latest_gyro_.cast<double>() - pose_.state.segment<3>(si::kGyroBias);
  const Eigen::Vector3d turn = w * seconds;
  // The negated comparisons also send NaN to the identity, so a lead or delay without a usable
  // rate leaves the vector or attitude as it was.
  if (!(seconds > 0.0) || !(turn.squaredNorm() > 0.0)) return Eigen::Quaterniond::Identity();
  return common::QuaternionFromRotationVector(turn);
}

Eigen::Vector3f InertialNavigationFilter::CarryForwardAnyTurn(const Eigen::Vector3f& v,
                                                             double seconds) const {
  // A world-fixed vector turns against the body's rotation.
  return (RotationOver(seconds).conjugate() * v.cast<double>()).cast<float>();
}

// Brings a delayed field reading to the present. At 1 rad/s about z and a delay of 0.01 s, a field
// of (1, 0, 0) becomes about (1, -0.01, 0).
inline Eigen::Vector3f InertialNavigationFilter::CarryForward(const Eigen::Vector3f& v,
                                                             double seconds) const {
  // The small turn of a delay is carried in float, inline; any other, or a
  // turn that is not finite, goes out of line.
  const Eigen::Vector3f turn =
      (latest_gyro_ - pose_.state.segment<3>(si::kGyroBias).cast<float>()) *
      static_cast<float>(seconds);
  Eigen::Vector3f carried;
  if (seconds > 0.0 && CarryOverSmallTurn(turn, v, &carried)) return carried;
  return CarryForwardAnyTurn(v, seconds);
}

// An empty buffer takes its first sample whatever its time. After that a sample must be later than
// both the last one and the time of a dropped state, which RestartAfterNonFiniteState keeps.
void InertialNavigationFilter::BufferMagBeforeInitialization(const common::Sensor3Axis& m) {
  if (!init_mag_buffer_.empty() && (m.timestamp_ns <= pose_.timestamp_ns ||
                                    m.timestamp_ns <= init_mag_buffer_.back().timestamp_ns)) {
    KM_LOG(ERROR) << "MagMeasurement timestamp " << m.timestamp_ns
                  << " ignored. Must be strictly later in time than"
                  << " state timestamp " << pose_.timestamp_ns
                  << " and latest mag measurement timestamp "
                  << init_mag_buffer_.back().timestamp_ns << ".";
    return;
  }
  BufferInitMag(m);
}

// Uses debug_logger_ without a test; the caller has made sure that it is there.
void InertialNavigationFilter::LogMagSample(const Eigen::Vector3f& field, float norm,
                                            int64_t timestamp_ns) {
  debug_logger_->LogFloatMatrix("mag_norm", timestamp_ns, &norm, 1, 1, false);
  if (imu_measurements_.empty()) return;
  const Eigen::Vector3f a = imu_measurements_.back().accel.data;
  double inclination = 0.0;
  if (common::Inclination(a, field, &inclination)) {
    debug_logger_->LogDoubleMatrix("inst_inclination_angle", timestamp_ns, &inclination, 1, 1,
                                   false);
  }
  Eigen::Matrix3f b_r_g;
  const Eigen::Vector3f reference = mag_model_->reference_field().field_world().cast<float>();
  if (common::AttitudeFromAccelMagAndField(a, field, reference, &b_r_g)) {
    Eigen::Quaterniond q(b_r_g.transpose().cast<double>());
    // q and -q are the same rotation. Choosing the one with w not negative keeps the logged values
    // from jumping between the two signs.
    if (q.w() < 0) q.coeffs() = -q.coeffs();
    const Eigen::Vector4d xyzw = q.coeffs();
    debug_logger_->LogDoubleMatrix("inst_quaternion", timestamp_ns, xyzw.data(), 4, 1, true);
  }
}

void InertialNavigationFilter::QueueMagUpdate(const common::Sensor3Axis& m, float variance_scale) {
  PendingMeasurementUpdate u = mag_model_->CreateMeasurement(
      m, MotionAwareMagExtraStddev(filter_parameters_.mag_trust, rotation_rate_rps()));
  // As for the accelerometer, the pacer's factor goes into the covariance alone and nis_covariance
  // keeps the noise of a single sample.
  u.measurement.covariance *= variance_scale;
  // A late sample is applied at the state time.
  u.measurement.timestamp_ns = std::max(u.measurement.timestamp_ns, pose_.timestamp_ns);
  u.gain_modifier = GuardBias(u.gain_modifier);
  QueuePendingUpdate(u);
  ProcessPendingUpdates();
}

namespace {

// The sample with its field carried forward over the delay.
common::Sensor3Axis WithField(const common::Sensor3Axis& sample, const Eigen::Vector3f& field) {
  common::Sensor3Axis m = sample;
  m.data = field;
  return m;
}

}  // namespace

// Returns true when an update has been handed to the queue; samples that are buffered, switched
// off, too short, too late, disturbed or not yet due give false. The field gate is fed before the
// disturbance test, because it has to see the bad field too in order to tell when the Earth's
// field is back.
bool InertialNavigationFilter::SetMagMeasurement(const common::Sensor3Axis& sample) {
  if (!is_initialized_) {
    BufferMagBeforeInitialization(sample);
    return false;
  }
  const int64_t t = sample.timestamp_ns;
  const Eigen::Vector3f field =
      mag_delay_s_ > 0.0 ? CarryForward(sample.data, mag_delay_s_) : sample.data;
  // A pending re-initialisation gathers the corrected field while the same sample goes on to serve
  // the running state.
  if (reinitialization_pending()) BufferInitMag(WithField(sample, field));
  if (!measurement_updates_enabled_ || !mag_updates_enabled_) return false;
  const float norm = field.norm();
  if (!(norm >= kMinVectorNorm)) return false;
  if (t < pose_.timestamp_ns && !retime_late_mag_) return false;
  if (debug_logger_) LogMagSample(field, norm, t);

  RefreshMagReference();
  FeedFieldGate(field, norm, t);
  const bool disturbed = IsMagDisturbed(field, norm);
  if (debug_logger_ && HasMagDisturbanceTest()) {
    const int32_t passed = disturbed ? 0 : 1;
    debug_logger_->LogIntMatrix("mag_disturbance_valid", t, &passed, 1, 1, false);
  }
  // Returns before the pacer is asked, so a disturbed sample does not take the place of the next
  // usable one.
  if (disturbed) {
    ++disturbed_mag_samples_;
    return false;
  }
  float variance_scale = 1.f;
  if (!mag_pacer_.Due(t, factor_tick_ns_, &variance_scale)) {
    // No update to build, but the noise adapter sees every sample (it reads
    // the time and the length).
    mag_model_->TrackSample(sample, norm);
    return false;
  }
  QueueMagUpdate(WithField(sample, field), variance_scale);
  return true;
}

void InertialNavigationFilter::SetMagAnomalyScore(float x) {
  const auto& thresholds = filter_parameters_.magnetic_anomaly_detection_threshol_parameters;
  if (x > thresholds.enter_threshold) {
    mag_anomaly_active_ = true;
  } else if (mag_anomaly_active_ && x >= thresholds.exit_threshold) {
    // Stays active until the score falls below the exit threshold.
  } else {
    mag_anomaly_active_ = false;
  }
  mag_updates_enabled_ = !mag_anomaly_active_;
}

// A field refused by the model leaves the heading uncertainty as it was. An accepted one is
// carried into it at once; the disturbance test picks the new reference up by its version number
// with the next magnetometer sample.
bool InertialNavigationFilter::SetMagneticFieldParameters(const MagneticFieldParametersProto& p) {
  if (!mag_model_->SetMagneticField(p.field_norm_ut, p.inclination_rad, p.declination_rad))
    return false;
  heading_uncertainty_model_->SetReferenceField(mag_model_->reference_field().field_norm_ut(),
                                                mag_model_->reference_field().inclination_rad());
  heading_uncertainty_model_->UpdateHeadingUncertainty(&pose_);
  return true;
}

// Smaller quality values are better. An internal calibration that improves from 8 to 4 while the
// low quality model is active forces a re-initialisation with the nominal model; one that worsens
// from 4 to 8 changes to the low quality model at once and keeps the state. The last value starts
// at infinity, so the first finite one counts as an improvement. For other sources just the
// significance matters.
void InertialNavigationFilter::OnMagCalibrationUpdate(const common::ThreeAxisCalibrationData& cal,
                                                      bool significant) {
  const float q = cal.quality();
  bool switch_to_nominal = false;
  if (cal.source() != common::kCalSourceInternal) {
    if (!significant) return;
  } else {
    if (q <= kNominalQualityLimit && q < last_mag_calibration_quality_ &&
        mag_model_->low_quality_model_active()) {
      KM_LOG(INFO) << "Seting up switch to nominal model";
      switch_to_nominal = true;
      significant = true;
    }
    if (q > last_mag_calibration_quality_ && mag_model_->SwitchToLowQualityModel()) {
      BuildProcessNoise();
      KM_LOG(INFO) << "Switched to low quality magnetometer model.";
      if (significant) KM_LOG(ERROR) << "Quality degrade should never be signficant.";
      last_mag_calibration_quality_ = q;
      return;
    }
    last_mag_calibration_quality_ = q;
    heading_uncertainty_model_->UpdateCalibrationError(q);
    heading_uncertainty_model_->UpdateHeadingUncertainty(&pose_);
    if (!significant) return;
  }
  const auto& init = filter_parameters_.attitude_estimate_initialization_parameters;
  if (cal.source() == common::kCalSourceInternal &&
      filter_parameters_.has_attitude_estimate_initialization_parameters &&
      init.mag_stddev_after_internal_cal_ut > 0.f) {
    initial_attitude_mag_stddev_ut_ = init.mag_stddev_after_internal_cal_ut;
  }
  KM_LOG(WARNING) << "Reinitializing due to significant calibration change";
  TriggerReinitialization();
  // Carried out by Initialize, not here, so that the model changes together with the state.
  // Refused attempts leave the flag set; a successful initialisation or a restart clears it.
  if (switch_to_nominal) reinit_flags_ |= kSwitchToNominalMag;
}

// Running mean of refused updates of the full magnetometer model until convergence: valid,
// invalid, valid gives 0, then 0.5, then 0.33. The heading model does not count.
void InertialNavigationFilter::UpdateMagValidityRatio(const PendingMeasurementUpdate& u) {
  if (convergence_window_ended_ || !filter_metrics_) return;
  if (std::strcmp(u.model->GetName(), "mag_model") != 0 || !u.verifier ||
      !filter_metrics_->HasConvergenceMetrics())
    return;
  const float invalid = u.verifier->IsValid() ? 0.f : 1.f;
  const int32_t n = mag_invalid_count_;
  mag_invalid_count_ = n + 1;
  mag_invalid_ratio_ = (invalid + mag_invalid_ratio_ * n) / static_cast<float>(n + 1);
}

// Registered with filter_metrics_, which Propagate feeds. Asking for a re-initialisation here just
// sets a flag and empties buffers, so pose_ is not replaced in the middle of a propagation.
void InertialNavigationFilter::OnConvergence() {
  if (!filter_metrics_) return;
  convergence_window_ended_ = true;
  if (health_logger_) health_logger_->LogMagInvalidModelRatio(mag_invalid_ratio_);
  const float limit = filter_parameters_.reinitialization_parameters.max_mag_invalid_ratio;
  if (mag_invalid_ratio_ > limit) {
    KM_LOG(WARNING) << "Magnetometer invalid model ratio during the convergence window equals "
                    << mag_invalid_ratio_ << " , which exceeds allowable ratio of " << limit
                    << " during convergence.";
    TriggerReinitialization();
  }
}

// ---------------------------------------------------------------------------
// Initialisation and re-initialisation.

inline void InertialNavigationFilter::UpdateStillnessTracker(const common::ImuMeasurement& m) {
  if (!gyro_stillness_detector_.initialized()) {
    KM_VLOG(1) << "Cannot update the gyro norm stillness tracker since its input rate has not "
                  "been setup.";
    return;
  }
  gyro_stillness_detector_.Update(m.gyro);
  if (debug_logger_) {
    const bool ready = gyro_stillness_detector_.ready();
    const float variance = ready ? gyro_stillness_detector_.variance() : 0.f;
    const float mean = ready ? gyro_stillness_detector_.mean() : 0.f;
    const float score = ComputeStillnessScore();
    debug_logger_->LogFloatMatrix("gyro_norm_mov_variance", m.timestamp_ns, &variance, 1, 1, false);
    debug_logger_->LogFloatMatrix("gyro_norm_mov_mean", m.timestamp_ns, &mean, 1, 1, false);
    debug_logger_->LogFloatMatrix("gyro_reinit_stillness_score", m.timestamp_ns, &score, 1, 1,
                                  false);
  }
}

// Score of how still the device is, used as the gate for re-initialisation. Without a sampling
// rate it is 1, so that a missing rate does not block a re-initialisation for good.
float InertialNavigationFilter::ComputeStillnessScore() const {
  if (!gyro_stillness_detector_.initialized()) {
    KM_LOG(WARNING) << "The gyro norm stillness detector is not setup for the input sampling "
                       "rate. Cannot compute the stillness score and will return 1 to assume "
                       "stillness in the absence of stillness detector input.";
    return 1.f;
  }
  const auto& gate = filter_parameters_.reinitialization_parameters.stillness_gate;
  const float mean = gyro_stillness_detector_.ready() ? gyro_stillness_detector_.mean() : 0.f;
  // A steady turn has little variance but is not rest, so a high mean rate gives 0 whatever the
  // variance says. Before the detector is ready the mean counts as 0 and the decision falls to the
  // probability below.
  if (mean > gate.max_gyro_norm_mean) return 0.f;
  return gyro_stillness_detector_.StillnessProbability(gate.gyro_norm_variance_center,
                                                       gate.gyro_norm_variance_half_width);
}

// Gathers samples, dropping the oldest when full, until an attempt is possible. The waiting time
// starts with the first sample in an empty buffer, so whatever empties the buffer also restarts
// the timeout.
void InertialNavigationFilter::FeedInitialization(const common::ImuMeasurement& m) {
  if (init_imu_buffer_.empty()) init_wait_start_ns_ = m.timestamp_ns;
  if (init_imu_buffer_.full()) init_imu_buffer_.pop_front();
  init_imu_buffer_.push_back(m);
  if (!ReadyToInitialize()) return;
  if (Initialize()) {
    KM_LOG(INFO) << "Initialized filter at t=" << SecondsSinceFirstImu();
  } else {
    KM_VLOG(1) << "Failed to initialize filter at t=" << SecondsSinceFirstImu()
               << ". Resetting and attempting to reinitialize.";
    TriggerReinitialization();
  }
}

void InertialNavigationFilter::BufferInitMag(const common::Sensor3Axis& sample) {
  if (init_mag_buffer_.full()) init_mag_buffer_.pop_front();
  init_mag_buffer_.push_back(sample);
}

// Ready when both kinds of sample are numerous enough or the waiting time is over. With minimums
// of 10 and 5 and a timeout of 2 s, three accelerometer samples and one magnetometer sample will
// do after 2 s. The timeout does not replace a missing accelerometer sample, nor a missing
// magnetometer sample when at least one is required.
bool InertialNavigationFilter::ReadyToInitialize() const {
  const size_t n_a = init_imu_buffer_.size();
  const size_t n_m = init_mag_buffer_.size();
  if (n_a == 0) return false;
  const auto& p = filter_parameters_.attitude_estimate_initialization_parameters;
  if (p.min_mag_samples >= 1 && n_m == 0) return false;
  int64_t t_new = imu_measurements_.empty() ? std::numeric_limits<int64_t>::min()
                                            : imu_measurements_.back().timestamp_ns;
  if (!init_mag_buffer_.empty()) t_new = std::max(t_new, init_mag_buffer_.back().timestamp_ns);
  const int64_t t0 = init_wait_start_ns_;
  // Saturating add: an absurd timeout must not overflow.
  const int64_t deadline = p.timeout_ns > 0 && t0 > std::numeric_limits<int64_t>::max() - p.timeout_ns
                               ? std::numeric_limits<int64_t>::max()
                               : t0 + p.timeout_ns;
  if (t_new >= deadline) {
    KM_VLOG(1) << "Reached filter initialization timeout. Initializing the "
               << "filter with " << n_a << " accelerometer samples and " << n_m
               << " magnetometer samples.";
    return true;
  }
  if (static_cast<int64_t>(n_a) >= p.min_accel_samples &&
      static_cast<int64_t>(n_m) >= p.min_mag_samples) {
    KM_VLOG(1) << "Accumulated sufficient number of accelerometer and magnetometer samples before "
                  "timeout. Ready to initialize the filter.";
    return true;
  }
  return false;
}

bool InertialNavigationFilter::IsInitialMagAnomalous() const {
  std::vector<Eigen::Vector3f> mags;
  mags.reserve(init_mag_buffer_.size());
  for (size_t i = 0; i < init_mag_buffer_.size(); ++i) mags.push_back(init_mag_buffer_[i].data);
  const auto& p = filter_parameters_.attitude_estimate_initialization_parameters;
  const bool anomalous =
      DetectInitialMagAnomaly(mags, p.max_mag_norm_deviation_percent, p.max_mag_norm_range,
                              static_cast<float>(mag_model_->reference_field().field_norm_ut()));
  if (anomalous) KM_VLOG(1) << "Initial magnetometer measurements deemed anomalous.";
  return anomalous;
}

bool InertialNavigationFilter::IsStillEnoughForReinit() {
  if (ComputeStillnessScore() >=
      filter_parameters_.reinitialization_parameters.stillness_gate.min_stillness_score)
    return true;
  KM_VLOG(1) << "Holding off re-initialization since the device is not sufficiently still. "
                "Clearing the accumulated accel and mag attitude init measurement buffers for the "
                "next re-init attempt.";
  init_mag_buffer_.clear();
  init_imu_buffer_.clear();
  return false;
}

// The square root of a diagonal covariance is the diagonal of the standard deviations, so they are
// written here without squaring, unlike in BuildProcessNoise. Such a matrix counts as upper
// triangular, which the flag records. Clearing factor_checked_ makes the next propagation test the
// whole factor once.
void InertialNavigationFilter::SetInitialCovariance() {
  const auto values = StateVectorValues(filter_parameters_.initial_state_uncertainties_parameters);
  factor_checked_ = false;
  ++factor_version_;
  pose_.sqrt_covariance.setZero();
  for (int i = 0; i < 16; ++i) pose_.sqrt_covariance(i, i) = static_cast<float>(values[i]);
  pose_.sqrt_covariance(ei::kMagInclination, ei::kMagInclination) =
      mag_model_->active_model().GetObjects().inclination_initial_stddev;
  pose_.sqrt_covariance_is_upper = true;
}

void InertialNavigationFilter::RefreshHeadingUncertainty() {
  heading_uncertainty_model_->UpdateHeadingUncertainty(&pose_);
}

// Derives attitude, inclination and their uncertainty from the buffered samples and writes them
// into pose_. SetInitialCovariance must have run before, because the estimated attitude covariance
// replaces just one block of the matrix. On false the caller deals with the pose.
bool InertialNavigationFilter::InitializeAttitude() {
  if (init_imu_buffer_.empty()) return false;
  std::vector<Eigen::Vector3f> accels, mags;
  accels.reserve(init_imu_buffer_.size());
  mags.reserve(init_mag_buffer_.size());
  for (size_t i = 0; i < init_imu_buffer_.size(); ++i) {
    const common::ImuMeasurement& m = init_imu_buffer_[i];
    accels.push_back(m.accel.data);
    if (debug_logger_)
      debug_logger_->LogFloatMatrix("init_accel", m.timestamp_ns, m.accel.data.data(), 3, 1, true);
  }
  for (size_t i = 0; i < init_mag_buffer_.size(); ++i) {
    const common::Sensor3Axis& m = init_mag_buffer_[i];
    mags.push_back(m.data);
    if (debug_logger_)
      debug_logger_->LogFloatMatrix("init_mag", m.timestamp_ns, m.data.data(), 3, 1, true);
  }
  const double norm = mag_model_->reference_field().field_norm_ut();
  // The noise relative to the field's length: 2 uT in a field of 50 uT is 0.04. Without a
  // reference length it is 0 and not a division by zero.
  const float rel = norm > 0.0 ? static_cast<float>(initial_attitude_mag_stddev_ut_ / norm) : 0.f;
  Eigen::Matrix3f b_r_g = Eigen::Matrix3f::Zero();
  Eigen::Matrix3f attitude_cov = Eigen::Matrix3f::Zero();
  if (!EstimateInitialAttitude(accels, mags, rel, mag_model_.get(), &b_r_g, &attitude_cov))
    return false;

  heading_uncertainty_model_->SetMeasuredField(static_cast<float>(mag_model_->reference_field().field_norm_ut()),
                                               static_cast<float>(mag_model_->reference_field().inclination_rad()));
  RefreshHeadingUncertainty();
  const auto& p = filter_parameters_.attitude_estimate_initialization_parameters;
  // With fewer samples the configured initial attitude uncertainty from SetInitialCovariance stays
  // in place.
  if (static_cast<int64_t>(accels.size()) >= p.min_accel_samples_for_covariance)
    SetAttitudeCovariance(attitude_cov);
  pose_.state[si::kMagInclination] =
      std::clamp(mag_model_->reference_field().inclination_rad(), -kMaxInclinationRad, kMaxInclinationRad);
  // The estimate turns world vectors into the body frame, while the state's quaternion turns body
  // vectors into the world frame, hence the transpose.
  const Eigen::Quaterniond q(b_r_g.transpose().cast<double>());
  pose_.state.segment<4>(si::kAttitude) = q.coeffs();
  heading_uncertainty_model_->SetCalibrationError(last_mag_calibration_quality_);
  RefreshHeadingUncertainty();
  if (health_logger_) {
    health_logger_->LogFilterInitialization(static_cast<float>(mag_model_->reference_field().field_norm_ut()),
                                            static_cast<float>(mag_model_->reference_field().inclination_rad()),
                                            pose_.heading_error_rad);
  }
  return true;
}

void InertialNavigationFilter::SetAttitudeCovariance(const Eigen::Matrix3f& m) {
  const float g = static_cast<float>(accel_model_.gravity_mps2());
  // A lower bound on the variance: at 9.81 it is (0.0255 rad)^2, about 0.00065. A few samples that
  // agree closely would otherwise make the attitude look so certain that later updates could
  // hardly correct it.
  const float floor = (0.25f / g) * (0.25f / g);
  Eigen::Matrix3f cov = m;
  for (int i = 0; i < 3; ++i) cov(i, i) = std::max(cov(i, i), floor);
  Eigen::Matrix<double, 16, 16> p = common::GetCovariance(pose_);
  p.block<3, 3>(ei::kAttitude, ei::kAttitude) = cov.cast<double>();
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    KM_LOG(ERROR) << "Failed to set covariance matrix with updated attitude covariance";
  }
}

// Builds a new state from the buffered samples, for a first start or in place of a running state.
// The change of magnetometer model comes before SetInitialCovariance and BuildProcessNoise, since
// both take their inclination figures from the active model. The flags are set near the end, so a
// failed attempt leaves the filter in the stage it was in.
bool InertialNavigationFilter::Initialize() {
  // The stillness gate comes first: while the device moves, a pending
  // re-initialisation is refused on every sample and should cost little.
  if (reinitialization_pending() && !IsStillEnoughForReinit()) return false;
  // A covariance step still held by the integrator belongs to the old state and must not be added
  // to the new one.
  integrator_.DropPendingFactorStep();
  const bool anomalous = IsInitialMagAnomalous();
  if (reinitialization_pending()) {
    // A running state is worth more than a start in a disturbed field, so a re-initialisation
    // stops here. A first start has nothing to fall back on: it goes ahead and asks for another
    // one at the end.
    if (anomalous) {
      KM_LOG(INFO) << "Aborting re-initialization due to anomalous magnetic field detection.";
      return false;
    }
  }
  if ((reinit_flags_ & kSwitchToNominalMag) && mag_model_->SwitchToNominalModel()) {
    KM_LOG(INFO) << "Switched to nominal magnetometer model";
  }
  const PoseState saved = pose_;
  // Puts the running pose back if there was one. The version is raised because pose_ has been
  // overwritten in the meantime, even if the old values return.
  auto fail = [&]() {
    if (is_initialized_ && reinitialization_pending()) pose_ = saved;
    ++factor_version_;
    return false;
  };
  pose_ = PoseState();
  SetInitialCovariance();
  BuildProcessNoise();
  if (!InitializeAttitude()) return fail();
  // The state starts at the newest IMU sample. The loop below then removes the earlier ones, so
  // propagation goes on from that sample and does not integrate old motion into the new attitude.
  pose_.timestamp_ns = imu_measurements_.back().timestamp_ns;
  if (filter_metrics_ && filter_metrics_->HasConvergenceMetrics()) {
    if (!filter_metrics_->InitializeGeneralizedVarianceBuffer(common::GetCovariance(pose_), pose_.timestamp_ns))
      return fail();
    // A new state opens a new convergence window, so the ratio gathered for the old state must not
    // count towards it.
    mag_invalid_ratio_ = 0.f;
    mag_invalid_count_ = 0;
    convergence_window_ended_ = false;
  }
  while (!imu_measurements_.empty() && imu_measurements_.front().timestamp_ns < pose_.timestamp_ns)
    imu_measurements_.pop_front();
  init_mag_buffer_.clear();
  init_imu_buffer_.clear();

  const auto& fp = filter_parameters_;
  if (fp.has_calibration_state_overrides) {
    const auto& o = fp.calibration_state_overrides;
    for (pb_size_t i = 0; i < o.entries_count; ++i) {
      // With the gyroscope set to its raw state the bias is still in the samples, so the bias
      // state starts from the latest calibration. If there has been none, that value is zero.
      if (o.entries[i].sensor_type == common::kSensorTypeGyroscope &&
          o.entries[i].calibration_state == common::kCalibrationStateRaw) {
        pose_.state.segment<3>(si::kGyroBias) = latest_gyro_calibration_bias_.cast<double>();
        KM_VLOG(1) << "Initialized gyro bias state using the latest gyro cal data to "
                   << latest_gyro_calibration_bias_.transpose();
        break;
      }
    }
  }
  reinit_flags_ = 0;
  is_initialized_ = true;
  RestartGravityLowPass();
  tilt_lean_.Reset();
  // Called when the pose is complete and the flags are set, so a callback that asks the filter
  // sees the new state. They run inside the SetImuMeasurement call that completed the
  // initialisation.
  for (const auto& callback : initialization_callbacks_) callback(pose_.timestamp_ns);
  KM_VLOG(1) << "Successfully initialized filter at timestamp: " << pose_.timestamp_ns;
  LogStateAndCovariance(pose_.timestamp_ns);
  if (anomalous) {
    KM_LOG(INFO) << "Triggering re-initialization since the filter's first initialization "
                    "occurred during a mag anomaly.";
    // The flags were cleared above, so this marks a new request: the filter works with the
    // attitude found in the disturbed field until a later attempt succeeds.
    TriggerReinitialization();
  }
  return true;
}

// Requests a new start without stopping the filter: the buffers are emptied so that the attempt
// uses later samples, and the running pose stays in use until Initialize succeeds. Before the
// first initialisation it does no more than empty the buffers.
void InertialNavigationFilter::TriggerReinitialization() {
  init_mag_buffer_.clear();
  init_imu_buffer_.clear();
  KM_VLOG(1) << "TriggerReinitialization call has reset the re-initialization variables.";
  // Told once per re-initialisation: a refused attempt (device not still)
  // triggers again on every sample, which must not flood the health log.
  if (is_initialized_ && !reinitialization_pending()) {
    reinit_flags_ |= kReinitPending;
    KM_LOG(INFO) << "TriggerReinitialization call set the pending reinit flag to true at t="
                 << SecondsSinceFirstImu();
    if (health_logger_) health_logger_->LogReinitializationTriggered();
  }
}

// A clipped gyroscope sample shows less rotation than took place, so the integrated attitude is no
// longer reliable. Saturation of other sensor types asks for a new start as well.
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

// The rotation during the gap was not measured, so neither the attitude nor the low-passed gravity
// can be carried across it.
void InertialNavigationFilter::OnTimeGap(float duration_s) {
  if (health_logger_) health_logger_->LogTimeGap(duration_s);
  KM_LOG(WARNING) << "Triggering re-init due to this time gap event.";
  RestartGravityLowPass();
  TriggerReinitialization();
}

// Until a rate is set here, UpdateStillnessTracker skips its samples and the stillness score stays
// at 1.
void InertialNavigationFilter::SetGyroSampleRate(float rate_hz) {
  if (health_logger_) health_logger_->LogGyroSampleRate(rate_hz);
  gyro_stillness_detector_.Initialize(rate_hz);
}

// Empty functions are left out because Initialize calls the entries without a test. An entry stays
// registered and is called again after each re-initialisation.
void InertialNavigationFilter::RegisterInitializationCallback(std::function<void(int64_t)> cb) {
  if (cb) initialization_callbacks_.push_back(std::move(cb));
}

}  // namespace estimator
}  // namespace motion
