// InertialNavigationFilter: the first initialisation and the
// re-initialisations, from the samples FilterInitialization keeps.
#include <algorithm>
#include <limits>
#include <vector>

#include "motion/common/logging.h"
#include "motion/common/physical_constants.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/estimator/initial_attitude_estimation.h"

namespace motion {
namespace estimator {
namespace {

using common::PoseState;
namespace sb = common::state_block;
namespace eb = common::error_block;

}  // namespace

// Collects the sample and, once init_ reports itself ready, tries Initialize(). A failed attempt
// goes through TriggerReinitialization(), which clears init_, so the next attempt starts from
// newly gathered samples.
void InertialNavigationFilter::FeedInitialization(const common::ImuMeasurement& m) {
  init_.AddImu(m);
  // With no queued sample the smallest int64 stands in, which is no later than any timestamp.
  const int64_t newest_imu_ns = imu_measurements_.empty() ? std::numeric_limits<int64_t>::min()
                                                          : imu_measurements_.back().timestamp_ns;
  if (!init_.Ready(newest_imu_ns)) return;
  if (Initialize()) {
    KM_LOG(INFO) << "Initialized filter at t=" << SecondsSinceFirstImu();
  } else {
    KM_VLOG(1) << "Failed to initialize filter at t=" << SecondsSinceFirstImu()
               << ". Resetting and attempting to reinitialize.";
    TriggerReinitialization();
  }
}

// Fills the diagonal of the square-root factor with the configured initial figures. They are
// standard deviations, not variances: an entry of 0.1 means a variance of 0.01.
void InertialNavigationFilter::SetInitialCovariance() {
  const auto values = StateVectorValues(settings_.parameters.initial_state_uncertainties_parameters);
  // The factor is about to be replaced, so a check made on the old one no longer counts, and the
  // raised version marks the change.
  factor_checked_ = false;
  ++factor_version_;
  pose_.sqrt_covariance.setZero();
  for (int i = 0; i < eb::kSize; ++i) pose_.sqrt_covariance(i, i) = static_cast<float>(values[i]);
  // Overrides the configured inclination entry with the active magnetometer model's own figure, so
  // a switch of model has to happen before this method runs.
  pose_.sqrt_covariance(eb::kMagInclination.index, eb::kMagInclination.index) =
      mag_model_->active_model().GetObjects().inclination_initial_stddev;
  // A diagonal matrix is also upper triangular, so the mark holds for the factor just written.
  pose_.sqrt_covariance_is_upper = true;
}

void InertialNavigationFilter::RefreshHeadingUncertainty() {
  heading_uncertainty_model_->UpdateHeadingUncertainty(&pose_, &attitude_variances_);
}

// Estimates the attitude from the buffered accelerometer and magnetometer samples and writes it to
// pose_ with the inclination and, given enough samples, the attitude covariance. It returns false
// without an IMU sample or when the estimate fails, in both cases before it has written to pose_.
// An empty magnetometer buffer is not refused here; Initialize() deals with the unknown heading.
bool InertialNavigationFilter::InitializeAttitude() {
  const auto& imu = init_.imu();
  const auto& mag = init_.mag();
  if (imu.empty()) return false;
  std::vector<Eigen::Vector3f> accels, mags;
  accels.reserve(imu.size());
  mags.reserve(mag.size());
  for (size_t i = 0; i < imu.size(); ++i) {
    const common::ImuMeasurement& m = imu[i];
    accels.push_back(m.accel.data);
    if (debug_logger_)
      debug_logger_->LogFloatMatrix("init_accel", m.timestamp_ns, m.accel.data.data(), 3, 1, true);
  }
  for (size_t i = 0; i < mag.size(); ++i) {
    const common::Sensor3Axis& m = mag[i];
    mags.push_back(m.data);
    if (debug_logger_)
      debug_logger_->LogFloatMatrix("init_mag", m.timestamp_ns, m.data.data(), 3, 1, true);
  }
  const measurements::MagnetometerMeasurementModel& field = mag_model_->reference_field();
  const double norm = field.field_norm_ut();
  // The field noise relative to the field's length: 2 uT in a field of 50 uT gives 0.04. A length
  // of 0 gives 0 instead of a division by zero.
  const float rel =
      norm > 0.0 ? static_cast<float>(calibration_.initial_attitude_mag_stddev_ut / norm) : 0.f;
  Eigen::Matrix3f b_r_g = Eigen::Matrix3f::Zero();
  Eigen::Matrix3f attitude_cov = Eigen::Matrix3f::Zero();
  if (!EstimateInitialAttitude(accels, mags, rel, mag_model_.get(), &b_r_g, &attitude_cov))
    return false;

  heading_uncertainty_model_->SetMeasuredField(static_cast<float>(field.field_norm_ut()),
                                               static_cast<float>(field.inclination_rad()));
  // Refreshed here with the measured field, and again below once the attitude, the inclination and
  // the calibration error are in place, before the heading error is logged.
  RefreshHeadingUncertainty();
  const auto& p = settings_.parameters.attitude_estimate_initialization_parameters;
  // With fewer samples than the minimum, the attitude entries set by SetInitialCovariance() stay.
  if (static_cast<int64_t>(accels.size()) >= p.min_accel_samples_for_covariance)
    SetAttitudeCovariance(attitude_cov);
  pose_.state[sb::kMagInclination.index] = std::clamp(
      field.inclination_rad(), -common::kMaxMagInclinationRad, common::kMaxMagInclinationRad);
  // b_r_g turns world vectors into the sensor frame, while the state holds the opposite rotation:
  // AcquireHeading() uses its conjugate to bring the vertical into the sensor frame. The transpose
  // of a rotation matrix is its inverse. Eigen's coeffs() gives x, y, z, w, the order of the
  // state.
  const Eigen::Quaterniond q(b_r_g.transpose().cast<double>());
  common::AttitudeBlock(pose_.state) = q.coeffs();
  heading_uncertainty_model_->SetCalibrationError(calibration_.mag_quality);
  RefreshHeadingUncertainty();
  if (health_logger_) {
    health_logger_->LogFilterInitialization(static_cast<float>(field.field_norm_ut()),
                                            static_cast<float>(field.inclination_rad()),
                                            pose_.heading_error_rad);
  }
  return true;
}

// Replaces the attitude block of the covariance and leaves its cross terms with the other states
// as they are. Each variance is raised to at least (0.25 / g) squared, so that a very consistent
// set of samples can't claim near certainty: with g at 9.81 the floor is about 0.0255 rad, or
// 0.00065 as a variance.
void InertialNavigationFilter::SetAttitudeCovariance(const Eigen::Matrix3f& m) {
  const float g = static_cast<float>(accel_model_.gravity_mps2());
  const float floor = (0.25f / g) * (0.25f / g);
  Eigen::Matrix3f cov = m;
  for (int i = 0; i < eb::kAttitude.size; ++i) cov(i, i) = std::max(cov(i, i), floor);
  common::ErrorCovarianceD p = common::GetCovariance(pose_);
  common::CovarianceBlock<eb::kAttitude>(p) = cov.cast<double>();
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    KM_LOG(ERROR) << "Failed to set covariance matrix with updated attitude covariance";
  }
}

// Builds a fresh state from the buffered samples, for the first start and for a re-initialisation.
// The gates come first and return before pose_ is replaced; then the state is rebuilt, which
// fail() can undo; last, the buffers and the pending request are cleared and the callbacks told.
// The carried-attitude path bypasses all of this.
bool InertialNavigationFilter::Initialize() {
  // From the attitude the gyroscope carried, the device need not rest.
  if (reinitialization_pending() && is_initialized_ &&
      settings_.parameters.reinitialization_parameters.reinit_from_carried_attitude) {
    return ReinitializeFromCarriedAttitude();
  }
  // The stillness gate comes first: while the device moves, a pending
  // re-initialisation is refused on every sample and should cost little.
  if (reinitialization_pending() && !init_.StillEnoughForReinit()) return false;
  integrator_.DropPendingFactorStep();
  const bool anomalous =
      init_.MagAnomalous(static_cast<float>(mag_model_->reference_field().field_norm_ut()));
  // A running filter has a state worth keeping, so an anomalous field refuses its
  // re-initialisation. A first start has none and goes on, to be followed up at the end of this
  // method.
  if (reinitialization_pending()) {
    if (anomalous) {
      KM_LOG(INFO) << "Aborting re-initialization due to anomalous magnetic field detection.";
      return false;
    }
  }
  // Has to precede SetInitialCovariance(), which reads the inclination figure of the active model.
  if (init_.pending().switch_to_nominal_mag && mag_model_->SwitchToNominalModel()) {
    KM_LOG(INFO) << "Switched to nominal magnetometer model";
  }
  const PoseState saved = pose_;
  // Puts the running filter's state back when a re-initialisation fails; on a first start there is
  // no earlier state to restore. The version rises in both cases, because the factor was rewritten
  // in between.
  auto fail = [&]() {
    if (is_initialized_ && reinitialization_pending()) pose_ = saved;
    ++factor_version_;
    return false;
  };
  pose_ = PoseState();
  SetInitialCovariance();
  BuildProcessNoise();
  if (!InitializeAttitude()) return fail();
  pose_.timestamp_ns = imu_measurements_.back().timestamp_ns;
  if (init_.mag().empty() &&
      settings_.parameters.attitude_estimate_initialization_parameters.max_mag_wait_s > 0.f) {
    // The heading came from no field: unknown until the field is seen.
    OpenHeadingVariance(M_PI);
    pose_.heading_error_rad = static_cast<float>(M_PI);
    KM_LOG(WARNING) << "Initialized without a usable magnetometer sample: the heading is unknown.";
  }
  // The buffer starts from the covariance as it stands after the attitude and heading steps above.
  // A failure here still undoes the new state.
  if (filter_metrics_ && filter_metrics_->HasConvergenceMetrics()) {
    if (!filter_metrics_->InitializeGeneralizedVarianceBuffer(common::GetCovariance(pose_), pose_.timestamp_ns))
      return fail();
    convergence_ = ConvergenceCheck{};
  }
  // The comparison is strict, so the sample that carries the state's own timestamp stays queued.
  while (!imu_measurements_.empty() && imu_measurements_.front().timestamp_ns < pose_.timestamp_ns)
    imu_measurements_.pop_front();
  init_.Clear();

  const auto& fp = settings_.parameters;
  if (fp.has_calibration_state_overrides) {
    const auto& o = fp.calibration_state_overrides;
    // Looks for a gyroscope entry in the raw state. One match is enough, since a further one would
    // write the same bias; without a match the bias keeps the value of the new PoseState.
    for (pb_size_t i = 0; i < o.entries_count; ++i) {
      if (o.entries[i].sensor_type == common::kSensorTypeGyroscope &&
          o.entries[i].calibration_state == common::kCalibrationStateRaw) {
        common::GyroBiasBlock(pose_.state) = calibration_.gyro_bias.cast<double>();
        KM_VLOG(1) << "Initialized gyro bias state using the latest gyro cal data to "
                   << calibration_.gyro_bias.transpose();
        break;
      }
    }
  }
  // This and the next line have to come before the TriggerReinitialization() near the end, which
  // sets the pending flag only on an initialised filter that has no request pending.
  init_.ClearPending();
  is_initialized_ = true;
  // A raw magnetometer at the start: tilt now, heading when it can be had.
  const auto& acquisition = fp.heading_acquisition;
  const bool without_heading = anomalous && acquisition.start_without_heading;
  // A new object drops whatever an earlier acquisition had gathered. A configured count of 0
  // selects 5 samples.
  heading_acquisition_ =
      HeadingAcquisition(acquisition.samples > 0 ? static_cast<int>(acquisition.samples) : 5);
  if (without_heading) heading_acquisition_.Start();
  RestartGravityLowPass();
  accel_.RestartTiltLean();
  if (heading_uncertainty_model_->FollowsEvidence()) {
    // The heading is unknown again until the magnetometer confirms it.
    measurements::HeadingEvidence e;
    e.kind = measurements::HeadingEvidence::Kind::kInitialized;
    e.timestamp_ns = pose_.timestamp_ns;
    FeedHeadingEvidence(e);
  }
  for (const auto& callback : initialization_callbacks_) callback(pose_.timestamp_ns);
  KM_VLOG(1) << "Successfully initialized filter at timestamp: " << pose_.timestamp_ns;
  LogStateAndCovariance(pose_.timestamp_ns);
  // Reached with an anomalous field only on a first start, because a pending re-initialisation in
  // such a field has returned above. The filter runs from this state until a better one can be
  // built.
  if (anomalous && !without_heading) {
    KM_LOG(INFO) << "Triggering re-initialization since the filter's first initialization "
                    "occurred during a mag anomaly.";
    TriggerReinitialization();
  }
  return true;
}

// Restarts from the current state instead of from buffered samples. On false the pending request
// is left in place, so a later sample can try again.
bool InertialNavigationFilter::ReinitializeFromCarriedAttitude() {
  // The state (attitude, bias, inclination) and its covariance stay, but
  // for the heading, which the cause of the re-initialisation (a time gap,
  // a calibration change) may have spoilt: its variance grows by the
  // re-opening one (the initial one without).
  const auto& fp = settings_.parameters;
  const double a = fp.outlier_recovery.reopen_attitude_stddev_rad > 0.f
                       ? fp.outlier_recovery.reopen_attitude_stddev_rad
                       : fp.initial_state_uncertainties_parameters.attitude_z;
  integrator_.DropPendingFactorStep();
  if (imu_measurements_.empty() || !OpenHeadingVariance(a)) return false;
  // The state's time never moves back: a state at 1000 ns with a newest sample at 900 ns stays at
  // 1000 ns.
  pose_.timestamp_ns = std::max(pose_.timestamp_ns, imu_measurements_.back().timestamp_ns);
  init_.Clear();
  init_.ClearPending();
  accel_.RestartTiltLean();
  accel_.refusal().Reset();
  mag_.refusal().Reset();
  ++counters_.carried_reinitializations;
  KM_LOG(WARNING) << "Re-initialized from the attitude the gyroscope carried at t="
                  << SecondsSinceFirstImu();
  for (const auto& callback : initialization_callbacks_) callback(pose_.timestamp_ns);
  return true;
}

// Takes in one field sample while the heading is being acquired. Until heading_acquisition_
// returns a turn, the state is left alone; then the attitude is turned about the vertical, which
// keeps the tilt, and the variance about that axis is opened. SetMagMeasurement() passes
// `consistent` as true only for a sample that passed a configured disturbance test.
void InertialNavigationFilter::AcquireHeading(const Eigen::Vector3f& field, bool consistent) {
  const Eigen::Vector4d xyzw = common::AttitudeBlock(pose_.state);
  // Eigen's constructor takes w first, while the state stores it last.
  const Eigen::Quaterniond q(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
  double turn = 0.0;
  // SyncFactor() is reached only once Add() has given a turn. If it fails, the attitude is not
  // turned.
  if (!heading_acquisition_.Add(q, field, mag_model_->reference_field().field_world(), consistent,
                                &turn) ||
      !SyncFactor()) {
    return;
  }
  const Eigen::Quaterniond turned = TurnedAboutVertical(q, turn);
  common::AttitudeBlock(pose_.state) = turned.coeffs();
  // The heading is now as good as the samples: its variance about the
  // vertical opens to the configured figure.
  const float configured = settings_.parameters.heading_acquisition.heading_stddev_rad;
  const double stddev = configured > 0.f ? configured : 0.1;
  // The vertical seen from the sensor frame, the axis along which the heading error lies in the
  // attitude block.
  const Eigen::Vector3d up = turned.conjugate() * Eigen::Vector3d::UnitZ();
  common::ErrorCovarianceD p = common::GetCovariance(pose_);
  // Adds variance along `up` alone, so the tilt's stays as it was. With the device level, `up` is
  // (0, 0, 1) and a figure of 0.1 rad adds 0.01 to the z variance and nothing elsewhere.
  common::CovarianceBlock<eb::kAttitude>(p) += stddev * stddev * up * up.transpose();
  if (!SetPoseCovariance(p)) KM_LOG(ERROR) << "Failed to open the heading covariance";
  ++factor_version_;
  mag_.refusal().Reset();
  KM_LOG(INFO) << "Heading taken in from the magnetometer at t=" << SecondsSinceFirstImu()
               << ": turned by " << turn * 180.0 / M_PI << " deg";
}

// Clears the collected samples on every call, but raises the request only on an initialised
// filter. Before the first initialisation no request is needed, as FeedInitialization() tries
// again anyway.
void InertialNavigationFilter::TriggerReinitialization() {
  init_.Clear();
  KM_VLOG(1) << "TriggerReinitialization call has reset the re-initialization variables.";
  // Told once per re-initialisation: a refused attempt (device not still)
  // triggers again on every sample, which must not flood the health log.
  if (is_initialized_ && !reinitialization_pending()) {
    init_.SetReinitializationPending();
    KM_LOG(INFO) << "TriggerReinitialization call set the pending reinit flag to true at t="
                 << SecondsSinceFirstImu();
    if (health_logger_) health_logger_->LogReinitializationTriggered();
  }
}

}  // namespace estimator
}  // namespace motion
