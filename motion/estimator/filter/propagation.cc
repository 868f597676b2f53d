// InertialNavigationFilter: the IMU samples, propagation of the state and
// its factor, the motion state the adaptive parts read, the restarts, and
// the published pose carried ahead by the pose lead.
#include <cstring>

#include "motion/common/all_finite.h"
#include "motion/common/logging.h"
#include "motion/common/orientation_math.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/common/vector_norm.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/estimator/inertial_navigation_filter.h"

namespace motion {
namespace estimator {
namespace {

using common::PoseState;
namespace sb = common::state_block;
namespace eb = common::error_block;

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

// Copies a pose record but for its attitude, which the caller writes; its
// covariance factor and error state, most of the record, only with
// `with_factor`, the factor as one block of memory.
void CopyPoseButAttitude(const PoseState& from, bool with_factor, PoseState* to) {
  // Every member is copied below: a member added to the record must be too.
  struct Members {
    PoseState::StateVector state;
    PoseState::ErrorStateVector error_state;
    PoseState::CovarianceMatrix sqrt_covariance;
    bool sqrt_covariance_is_upper;
    int64_t timestamp_ns;
    float heading_error_rad;
    float heading_kappa;
    float tilt_variance_scale;
    float tilt_extra_variance;
  };
  static_assert(sizeof(Members) == sizeof(PoseState), "CopyPoseButAttitude misses a member");
  constexpr int kAfterAttitude = sb::kAttitude.end();
  to->state.head<sb::kAttitude.index>() = from.state.head<sb::kAttitude.index>();
  to->state.tail<sb::kSize - kAfterAttitude>() = from.state.tail<sb::kSize - kAfterAttitude>();
  if (with_factor) {
    to->error_state = from.error_state;
    std::memcpy(to->sqrt_covariance.data(), from.sqrt_covariance.data(),
                sizeof(float) * PoseState::CovarianceMatrix::SizeAtCompileTime);
  }
  to->sqrt_covariance_is_upper = from.sqrt_covariance_is_upper;
  to->timestamp_ns = from.timestamp_ns;
  to->heading_error_rad = from.heading_error_rad;
  to->heading_kappa = from.heading_kappa;
  to->tilt_variance_scale = from.tilt_variance_scale;
  to->tilt_extra_variance = from.tilt_extra_variance;
}

}  // namespace

void InertialNavigationFilter::BuildProcessNoise() {
  const auto values = StateVectorValues(settings_.parameters.process_noise_parameters);
  Eigen::Matrix<float, eb::kSize, 1> sigma;
  for (int i = 0; i < eb::kSize; ++i) sigma[i] = static_cast<float>(values[i]);
  sigma[eb::kMagInclination.index] =
      mag_model_->active_model().GetObjects().inclination_process_noise;
  derived_.process_noise.setZero();
  derived_.process_noise.diagonal() = sigma.cwiseProduct(sigma);
  derived_.process_noise_diagonal = derived_.process_noise.diagonal();
}

float InertialNavigationFilter::SecondsSinceFirstImu() const {
  if (first_imu_timestamp_ns_ < 0 || imu_measurements_.empty()) return 0.f;
  return static_cast<float>((imu_measurements_.back().timestamp_ns - first_imu_timestamp_ns_) *
                            1e-9);
}

void InertialNavigationFilter::LogStateAndCovariance(int64_t timestamp_ns) {
  if (!debug_logger_) return;
  const common::ErrorCovarianceD p = common::GetCovariance(pose_);
  debug_logger_->LogDoubleMatrix("covariance", timestamp_ns, p.data(), eb::kSize, eb::kSize, true);
  debug_logger_->LogDoubleMatrix("state", timestamp_ns, pose_.state.data(), sb::kSize, 1, true);
}

int64_t InertialNavigationFilter::NewestImuTimestamp() const {
  return imu_measurements_.empty() ? pose_.timestamp_ns : imu_measurements_.back().timestamp_ns;
}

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
  // Before the first initialisation only the newest sample is ever read;
  // after a time gap (re-initialising from the carried attitude) the state
  // starts at this sample.
  if (!is_initialized_ || restart_after_gap_) imu_measurements_.clear();
  if (restart_after_gap_ && is_initialized_) {
    integrator_.DropPendingFactorStep();
    pose_.timestamp_ns = m.timestamp_ns;
    ++factor_version_;
  }
  restart_after_gap_ = false;
  if (imu_measurements_.full()) {
    LogFullImuQueue(imu_measurements_.size());
    imu_measurements_.pop_front();
  }
  imu_measurements_.push_back(m);
  init_.UpdateStillness(m, debug_logger_);
  UpdateMotionState(m);
  if (stuck_gyro_.enabled() && is_initialized_) WatchStuckGyro(m);

  if (!is_initialized_ || reinitialization_pending()) FeedInitialization(m);
  if (!is_initialized_) return false;
  const bool propagated = Propagate();
  if (propagated && heading_uncertainty_model_->FollowsEvidence()) {
    measurements::HeadingEvidence e;
    e.timestamp_ns = pose_.timestamp_ns;
    e.rotation_rate_rps = rotation_rate_rps();
    FeedHeadingEvidence(e);
  }
  return propagated;
}

void InertialNavigationFilter::WatchStuckGyro(const common::ImuMeasurement& m) {
  bool first = false;
  if (!stuck_gyro_.Update(m.gyro.data, m.accel.data, mag_.last_field(), m.timestamp_ns, &first)) {
    return;
  }
  if (first) {
    KM_LOG(WARNING) << "The gyroscope repeats the reading " << m.gyro.data.transpose()
                    << " while the accelerometer or the magnetometer shows a turn: taken as "
                       "stuck at t="
                    << SecondsSinceFirstImu();
  }
  // The attitude follows the accelerometer and the field while it lasts;
  // the bias is left alone (the turn the gyroscope misses is no bias), and
  // the low-passed gravity, carried by the gyroscope, starts over.
  RestartGravityLowPass();
  ReopenCovariance(/*with_bias=*/false);
  // Nothing carries the heading between these re-openings: the published
  // heading uncertainty says it is unknown again, until the magnetometer
  // has been taken for a while once the gyroscope is back.
  if (heading_uncertainty_model_->FollowsEvidence()) {
    measurements::HeadingEvidence e;
    e.kind = measurements::HeadingEvidence::Kind::kInitialized;
    e.timestamp_ns = pose_.timestamp_ns;
    FeedHeadingEvidence(e);
  }
  if (accel_.verifier()) accel_.verifier()->Reset();
  // With the re-acquisitions on, the tilt and the heading are also set
  // outright, from the accelerometer (near gravity) and the field.
  const auto& recovery = settings_.parameters.outlier_recovery;
  if (recovery.reacquire_tilt) ReacquireTiltFromGravity();
  if (recovery.reacquire_heading) ReacquireHeadingFromField();
}

bool InertialNavigationFilter::Propagate() {
  // Integrated in place: the integrator fails before its first step or not
  // at all (the queue's times strictly increase, so every step is
  // positive), so a failure leaves the pose as it was.
  const bool integrated = integrator_.Integrate(*dynamics_model_, imu_measurements_,
                                                &derived_.process_noise_diagonal, pose_, &pose_);
  const bool factor_changed = integrator_.LastChangedFactor();
  if (factor_changed) ++factor_version_;
  if (!integrated) return false;
  if (factor_changed) pacing_.factor_tick_ns = pose_.timestamp_ns;
  // The whole factor is checked once after it is set; from then on the
  // propagation's changes are confined to the block it reports.
  const common::ErrorStateRange changed =
      factor_checked_ ? integrator_.LastPropagatedStates() : common::ErrorStateRange();
  const bool factor_unchanged = factor_checked_ && !factor_changed;
  // With the factor unchanged only the states the dynamics move are tested:
  // the others are as they were when last found finite.
  const bool quaternion_alone = derived_.moving_states.offset == sb::kAttitude.index &&
                                derived_.moving_states.size == sb::kAttitude.size;
  const bool finite = !factor_unchanged ? PoseIsFinite(changed)
                      : quaternion_alone ? common::AllFinite(common::AttitudeBlock(pose_.state))
                                         : common::AllFinite(pose_.state);
  if (!finite) {
    RestartAfterNonFiniteState("propagation");
    return false;
  }
  factor_checked_ = true;
  common::NormalizeNearUnit(common::AttitudeBlock(pose_.state));
  if (debug_logger_) LogStateAndCovariance(pose_.timestamp_ns);

  while (!imu_measurements_.empty() && imu_measurements_.front().timestamp_ns < pose_.timestamp_ns)
    imu_measurements_.pop_front();

  if (filter_metrics_ && filter_metrics_->HasConvergenceMetrics()) {
    filter_metrics_->UpdateFilterConvergenceMetric(common::GetCovariance(pose_), pose_.timestamp_ns);
  }
  if (is_initialized_) {
    switch (settings_.post_propagation_update) {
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

inline void InertialNavigationFilter::UpdateMotionState(const common::ImuMeasurement& m) {
  motion_.gyro = m.gyro.data;
  motion_.accel_norm = common::Norm(m.accel.data);
  motion_.accel_ns = m.timestamp_ns;
  if (is_initialized_) {
    // The bias-corrected rate, once for all that take it.
    const Eigen::Vector3f rate = m.gyro.data - common::GyroBiasBlock(pose_.state).cast<float>();
    motion_.rotation_rate = rate;
    accel_.UpdateGravityLowPass(rate, m.accel.data, m.timestamp_ns);
    mag_.Rotate(rate, m.timestamp_ns);
  } else {
    motion_.rotation_rate = m.gyro.data;
  }
  const float rate_gain = settings_.parameters.motion_process_noise.attitude_rate_gain;
  if (rate_gain > 0.f) {
    const float rotation_rate = rotation_rate_rps();
    const auto& q = settings_.parameters.process_noise_parameters;
    const double base[3] = {q.attitude_x, q.attitude_y, q.attitude_z};
    for (int i = 0; i < eb::kAttitude.size; ++i) {
      const float s = static_cast<float>(base[i]) + rate_gain * rotation_rate;
      const float variance = s * s;
      derived_.process_noise(eb::kAttitude.index + i, eb::kAttitude.index + i) = variance;
      derived_.process_noise_diagonal[eb::kAttitude.index + i] = variance;
    }
  }
  if (rest_bias_model_) {
    const bool was_at_rest = rest_detector_.at_rest();
    if (rest_detector_.Update(m.gyro.data, motion_.accel_norm,
                              static_cast<float>(accel_model_.gravity_mps2()), m.timestamp_ns) &&
        !was_at_rest && is_initialized_) {
      ReopenBiasCovariance();
    }
  }
}

bool InertialNavigationFilter::PoseIsFinite(const common::ErrorStateRange& changed) const {
  return common::AllFiniteRun<PoseState::StateVector::SizeAtCompileTime>(pose_.state.data()) &&
         common::WithErrorStateBlock(changed, [this](auto offset, auto size) {
           constexpr int kOffset = decltype(offset)::value;
           constexpr int kSize = decltype(size)::value;
           static_assert(kOffset + kSize == common::kErrorStateSize, "a block to the last column");
           // The few rows above the block that are read as well are
           // outside the change: finite when they were last tested.
           return common::AllFiniteTrailingBlock<kOffset, kOffset>(pose_.sqrt_covariance);
         });
}

void InertialNavigationFilter::RestartAfterNonFiniteState(const char* where) {
  KM_LOG(ERROR) << "The filter state is not finite after " << where
                << "; it is dropped and the filter initialises again.";
  const int64_t t = pose_.timestamp_ns;
  integrator_.DropPendingFactorStep();
  pose_ = PoseState();
  ++factor_version_;
  pose_.timestamp_ns = t;
  updates_.clear();
  init_.Restart();
  is_initialized_ = false;
  RestartGravityLowPass();
  if (health_logger_) health_logger_->LogReinitializationTriggered();
}

void InertialNavigationFilter::RestartGravityLowPass() {
  accel_.RestartGravityLowPass();
  mag_.RestartFieldGate();
  pacing_ = UpdatePacing(settings_.multi_rate_interval_s,
                         settings_.parameters.mag_trust.noise_period_s);
}

bool InertialNavigationFilter::SetPoseCovariance(const common::ErrorCovarianceD& p) {
  ++factor_version_;
  return common::SetCovariance(&pose_, p);
}

bool InertialNavigationFilter::SyncFactor() {
  const integrator::ProcessNoise q = derived_.process_noise.diagonal();
  if (!integrator_.FlushFactor(*dynamics_model_, q, &pose_)) return true;
  ++factor_version_;
  if (!PoseIsFinite(integrator_.LastPropagatedStates())) {
    RestartAfterNonFiniteState("propagation");
    return false;
  }
  return true;
}

inline Eigen::Vector4d InertialNavigationFilter::LeadAttitude() const {
  Eigen::Vector4d attitude =
      (common::AttitudeOf(pose_.state) * RotationOver(settings_.pose_lead_s)).coeffs();
  common::NormalizeNearUnit(attitude);
  return attitude;
}

const PoseState& InertialNavigationFilter::pose() const {
  if (!(settings_.pose_lead_s > 0.0) || !is_initialized_) return pose_;
  // The factor and error state only when they changed since the last copy:
  // with multi-rate filtering most samples leave them as they were.
  CopyPoseButAttitude(pose_, lead_factor_version_ != factor_version_, &lead_pose_);
  lead_factor_version_ = factor_version_;
  common::AttitudeBlock(lead_pose_.state) = LeadAttitude();
  return lead_pose_;
}

void InertialNavigationFilter::GetPublishedPose(common::PublishedPose* pose) const {
  common::CopyPublishedButAttitude(pose_, attitude_variances_.Of(pose_), pose);
  if (!(settings_.pose_lead_s > 0.0) || !is_initialized_) {
    pose->attitude = common::AttitudeBlock(pose_.state);
  } else {
    pose->attitude = LeadAttitude();
  }
}

}  // namespace estimator
}  // namespace motion
