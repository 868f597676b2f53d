// InertialNavigationFilter: applying the queued updates, the updates that
// follow a propagation (accelerometer, zero velocity, gyroscope bias at
// rest), and the changes of the covariance that the control asks for
// (tilt raise, re-opening after refusals or at rest).
#include <algorithm>

#include "motion/common/logging.h"
#include "motion/common/sqrt_extended_kalman_filter.h"
#include "motion/estimator/attitude_reacquisition.h"
#include "motion/estimator/error_state_kalman_filter.h"
#include "motion/estimator/health/estimator_health_logger_interface.h"
#include "motion/estimator/inertial_navigation_filter.h"

namespace motion {
namespace estimator {
namespace {

using measurements::MeasurementModelKind;
using measurements::PendingMeasurementUpdate;
namespace eb = common::error_block;

constexpr int kNisStatisticAccel = 1;
constexpr int kNisStatisticMag = 3;

}  // namespace

// Works from the front of the queue against the pose's time. An entry within kUpdateWindowNs on
// either side is applied, an older one is normally dropped, and one further ahead stays queued
// until propagation has caught up.
void InertialNavigationFilter::ProcessPendingUpdates() {
  while (!updates_.empty()) {
    const PendingMeasurementUpdate& u = updates_.front();
    const int64_t dt = u.measurement.timestamp_ns - pose_.timestamp_ns;
    // Ends the loop rather than skipping the entry, so whatever is queued behind an update from
    // the future waits with it.
    if (dt > kUpdateWindowNs) break;
    const bool is_mag = u.model->GetSensorType() == common::kSensorTypeMagnetometer;
    // With retime_late_mag set, a late magnetometer entry is not dropped but applied to the
    // current pose as if it were on time.
    if (dt < -kUpdateWindowNs && !(settings_.retime_late_mag && is_mag)) {
      updates_.pop_front();
      continue;
    }
    // The update needs the factor at the pose's time, so a pending factor step is folded in first.
    // On false the filter has restarted and cleared updates_, which leaves u dangling: nothing may
    // read it after this.
    if (!SyncFactor()) return;
    common::ErrorStateRange updated;
    // pose() copies the factor into the lead pose only when this version has moved, so every
    // change of the factor has to bump it.
    ++factor_version_;
    ApplyMeasurementUpdate(u.measurement, *u.model, u.gain_modifier, u.verifier, &pose_,
                           debug_logger_, derived_.active_error_states, &updated);
    // Tests the whole state but only the block of the factor that the update reports as changed.
    // The restart empties the queue, hence the return without a pop.
    if (!PoseIsFinite(updated)) {
      RestartAfterNonFiniteState("a measurement update");
      return;
    }
    if (is_mag) ++counters_.applied_mag_updates;
    TrackInnovation(u, is_mag);
    TrackRefusal(u);
    if (health_logger_ && u.verifier && !u.verifier->IsValid()) {
      health_logger_->LogInvalidMeasurementUpdate(u.model->GetSensorType());
    }
    if (filter_metrics_ && filter_metrics_->HasNisStatisticsMetrics()) UpdateNisStatistics(u);
    UpdateMagValidityRatio(u);
    updates_.pop_front();
  }
}

// Only accepted updates feed the scale, so an outlier's NIS does not enter it. AccelerometerUpdate
// multiplies the accelerometer's factor into the variance of its later measurements.
inline void InertialNavigationFilter::TrackInnovation(const PendingMeasurementUpdate& u,
                                                      bool is_mag) {
  const auto& p = settings_.parameters.innovation_noise_scaling;
  if (!InnovationNoiseScale::Enabled(p) || u.verifier == nullptr || !u.verifier->IsValid()) return;
  InnovationNoiseScale* scale =
      is_mag ? &mag_innovation_scale_
      : u.model->GetSensorType() == common::kSensorTypeAccelerometer ? &accel_innovation_scale_
                                                                      : nullptr;
  if (scale != nullptr) scale->Add(p, u.verifier->last_nis(), u.measurement.timestamp_ns);
}

// The caller has checked that filter_metrics_ exists. A kind that is neither kOther nor the
// accelerometer is counted under the magnetometer's statistic, and refused updates are passed on
// too, with their refusal as a flag.
void InertialNavigationFilter::UpdateNisStatistics(const PendingMeasurementUpdate& u) {
  const char* name = u.model->GetName();
  const MeasurementModelKind kind = u.model->GetKind();
  bool updated = false;
  if (kind == MeasurementModelKind::kOther) {
    KM_VLOG(1) << "The specified measurement model: " << name << " is not currently supported.";
  } else if (!u.verifier) {
    KM_VLOG(1) << "The model verifier for measurement model: " << name << " is not setup.";
  } else {
    const int statistic =
        kind == MeasurementModelKind::kAccelerometer ? kNisStatisticAccel : kNisStatisticMag;
    updated = filter_metrics_->UpdateNisStatistics(statistic, u.verifier->last_nis(),
                                                   !u.verifier->IsValid(),
                                                   u.measurement.timestamp_ns);
  }
  if (!updated) {
    KM_VLOG(1) << "Could not update the NIS statistic "
               << "metric for the measurement model: " << name;
  }
}

// Runs after each successful propagation when the settings choose it. The tilt covariance is
// looked at first, then the measurement is queued and applied at once, so that the verifier's
// verdict can be passed on as heading evidence.
void InertialNavigationFilter::AccelerometerUpdate() {
  if (imu_measurements_.empty()) return;
  const common::ImuMeasurement& newest = imu_measurements_.back();
  // Read once: the stores below could alias the queue's record.
  const int64_t timestamp_ns = newest.timestamp_ns;
  const Eigen::Vector3f& a = newest.accel.data;
  // UpdateMotionState has already taken the norm of this sample; it is computed again only if the
  // stored one belongs to another timestamp.
  const float norm = timestamp_ns == motion_.accel_ns ? motion_.accel_norm : a.norm();
  AccelerometerControl::Sample s;
  if (!accel_.Begin(a, norm, timestamp_ns, &s)) return;
  // The rotation rate's norm only where it is read.
  const float gravity = static_cast<float>(accel_model_.gravity_mps2());
  // Stands before the pacing test so that the tilt variance is also kept up on samples for which
  // no accelerometer update is due.
  if (accel_.tilt_consistency()) {
    KeepTiltConsistent(a / norm, accel_.RestVariance(s, gravity, rotation_rate_rps()),
                       timestamp_ns);
  }
  float variance_scale = 1.f;
  // When no update is due, the heading evidence and the pose log are skipped as well.
  if (!pacing_.accel.Due(timestamp_ns, pacing_.factor_tick_ns, &variance_scale)) return;
  // The two scales multiply: a pacing scale of 4 and an innovation factor of 1.5 give 6 times the
  // variance.
  variance_scale *= accel_innovation_scale_.Factor(settings_.parameters.innovation_noise_scaling);
  QueueUpdate(accel_.Measurement(s, gravity, rotation_rate_rps(), variance_scale), &accel_model_,
              accel_.verifier(), GuardBias(nullptr));
  ProcessPendingUpdates();
  if (heading_uncertainty_model_->FollowsEvidence()) {
    measurements::HeadingEvidence e;
    // Without a verifier nothing can refuse the update, so it counts as accepted.
    e.kind = accel_.verifier() == nullptr || accel_.verifier()->IsValid()
                 ? measurements::HeadingEvidence::Kind::kAccelAccepted
                 : measurements::HeadingEvidence::Kind::kAccelRefused;
    e.timestamp_ns = timestamp_ns;
    heading_uncertainty_model_->AddEvidence(e);
  }
  if (health_logger_) health_logger_->LogPoseState(pose_);
}

// A modifier of the caller's own takes precedence. Otherwise the guard applies only strictly above
// the limit: with 1.0 rad/s, a rate of 1.2 gets bias_guard_ and a rate of 1.0 gets none. A limit
// of zero, below zero or NaN turns the guard off.
const measurements::gain_modifiers::GainModifier* InertialNavigationFilter::GuardBias(
    const measurements::gain_modifiers::GainModifier* own) const {
  const float limit = settings_.parameters.gyro_bias_learning.motion_rate_rps;
  if (own != nullptr || !(limit > 0.f) || !(rotation_rate_rps() > limit)) return own;
  return &bias_guard_;
}

// Acts once a sensor's refusals have lasted max_refusal_s: with 2 s, a timer at 1.9 returns and
// one at 2.0 goes on. A limit of zero or less turns this off, and updates without a verifier are
// not timed.
void InertialNavigationFilter::TrackRefusal(const PendingMeasurementUpdate& u) {
  const auto& recovery = settings_.parameters.outlier_recovery;
  if (!(recovery.max_refusal_s > 0.f) || u.verifier == nullptr) return;
  const common::SensorType type = u.model->GetSensorType();
  const bool is_mag = type == common::kSensorTypeMagnetometer;
  RefusalTimer* timer = type == common::kSensorTypeAccelerometer ? &accel_.refusal()
                        : is_mag                                 ? &mag_.refusal()
                                                                 : nullptr;
  if (timer == nullptr) return;
  // Only the NIS test counts: a length outside the verifier's limits is a
  // disturbance of the measurement, not a sign of a wrong state.
  const float n = u.measurement.norm;
  const bool length_refused = n > u.verifier->max_meas_norm() || n < u.verifier->min_meas_norm();
  const bool accepted = u.verifier->IsValid() || length_refused;
  if (timer->Update(accepted, u.measurement.timestamp_ns) < recovery.max_refusal_s) return;
  // The timer is not reset here, so the recovery is tried again on a following refused update
  // instead of after another full period.
  if (is_mag && mag_.LockOutHolds()) return;
  // What the lock-out says is wrong is set outright where it can be: the
  // heading (the field behaves like the Earth's: the gate is on and open),
  // its variance then re-opened about up so that the field refines it, or
  // the tilt; otherwise the attitude and bias covariance is re-opened.
  const bool heading = is_mag && recovery.reacquire_heading && mag_.field_gate_enabled() &&
                       ReacquireHeadingFromField();
  const bool tilt = !is_mag && recovery.reacquire_tilt && ReacquireTiltFromGravity();
  if (heading) {
    OpenHeadingVariance(recovery.reopen_attitude_stddev_rad);
  } else if (!tilt) {
    KM_LOG(INFO) << "Re-opening the attitude covariance after " << recovery.max_refusal_s
                 << " s of refused " << common::SensorTypeName(type) << " updates at t="
                 << SecondsSinceFirstImu();
    ReopenCovariance();
  }
  // Both start over; otherwise the next refused update would find the time still at the limit and
  // trigger another recovery at once.
  u.verifier->Reset();
  timer->Reset();
}

// Adds to the variances rather than setting a floor, so repeated calls accumulate: 0.1 rad on a
// variance of 0.01 gives 0.02, then 0.03. Cross terms are kept, and a larger diagonal keeps the
// matrix valid. Without with_bias the bias block is added zero.
void InertialNavigationFilter::ReopenCovariance(bool with_bias) {
  if (!SyncFactor()) return;
  const auto& recovery = settings_.parameters.outlier_recovery;
  common::ErrorCovarianceD p = common::GetCovariance(pose_);
  const double a = recovery.reopen_attitude_stddev_rad;
  const double b = with_bias ? recovery.reopen_gyro_bias_stddev_rps : 0.0;
  static_assert(eb::kAttitude.size == eb::kGyroBias.size, "one loop over both blocks");
  for (int i = 0; i < eb::kAttitude.size; ++i) {
    p(eb::kAttitude.index + i, eb::kAttitude.index + i) += a * a;
    p(eb::kGyroBias.index + i, eb::kGyroBias.index + i) += b * b;
  }
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to re-open the attitude covariance";
    return;
  }
  ++counters_.covariance_reopens;
}

// Adds variance along one direction only, so the tilt keeps its own. With the body level, up is
// (0, 0, 1) and 0.5 rad adds 0.25 to the z variance alone; rolled by 90 degrees, the same amount
// lands on y.
bool InertialNavigationFilter::OpenHeadingVariance(double stddev_rad) {
  if (!SyncFactor()) return false;
  // The attitude error is a body-frame rotation: the heading is its part
  // about up seen in the body frame.
  const Eigen::Vector3d up = common::AttitudeOf(pose_.state).conjugate() * Eigen::Vector3d::UnitZ();
  common::ErrorCovarianceD p = common::GetCovariance(pose_);
  common::CovarianceBlock<eb::kAttitude>(p) += stddev_rad * stddev_rad * up * up.transpose();
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to re-open the heading covariance";
    return false;
  }
  return true;
}

// Stores the quaternion as given, so it must be of unit length, and leaves the covariance alone.
// The pending factor step is flushed first because it was gathered along the old attitude.
bool InertialNavigationFilter::SetAttitude(const Eigen::Quaterniond& attitude) {
  if (!SyncFactor()) return false;
  common::AttitudeBlock(pose_.state) = attitude.coeffs();
  ++factor_version_;
  accel_.RestartTiltLean();
  return true;
}

bool InertialNavigationFilter::ReacquireTiltFromGravity() {
  if (imu_measurements_.empty()) return false;
  const Eigen::Vector3f* up = accel_.MeasuredUp(imu_measurements_.back().accel.data,
                                                static_cast<float>(accel_model_.gravity_mps2()));
  Eigen::Quaterniond q;
  double turn = 0.0;
  // The order matters: up is tested before it is dereferenced, and q is filled before SetAttitude
  // reads it. On false, TrackRefusal falls back to re-opening the covariance.
  if (up == nullptr || !ReacquireTilt(common::AttitudeOf(pose_.state), *up, &q, &turn) ||
      !SetAttitude(q)) {
    return false;
  }
  ++counters_.tilt_reacquisitions;
  KM_LOG(WARNING) << "Re-acquired the tilt from the accelerometer: turned by " << turn
                  << " rad at t=" << SecondsSinceFirstImu();
  return true;
}

// Holds the tilt variance at or above what TiltRaise asks for; it never lowers it.
void InertialNavigationFilter::KeepTiltConsistent(const Eigen::Vector3f& direction,
                                                  double rest_variance, int64_t timestamp_ns) {
  double wanted = 0.0;
  Eigen::Matrix3d horizontal;
  if (!accel_.TiltRaise(common::AttitudeOf(pose_.state), direction, rest_variance, timestamp_ns,
                        &wanted, &horizontal)) {
    return;
  }
  // Flushed only now, so a sample that asks for no raise leaves the pending factor step pending.
  if (!SyncFactor()) return;
  common::ErrorCovarianceD p = common::GetCovariance(pose_);
  const Eigen::Matrix3d block = common::CovarianceBlock<eb::kAttitude>(p);
  // The mean variance of the two horizontal axes. With horizontal = diag(1, 1, 0) and variances
  // 0.01, 0.03 and 1, it is 0.02; a wanted 0.05 then adds 0.03 to the first two, giving 0.04 and
  // 0.06, and the heading's 1 stays.
  const double tilt_variance = 0.5 * (horizontal * block * horizontal).trace();
  if (!(tilt_variance < wanted)) return;
  common::CovarianceBlock<eb::kAttitude>(p) += (wanted - tilt_variance) * horizontal;
  if (!SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to raise the tilt covariance";
    return;
  }
  ++counters_.tilt_covariance_raises;
}

// Called when the rest detector first reports rest. Unlike ReopenCovariance this sets a floor:
// with s = 0.01 a variance of 0.00004 rises to 0.0001, while 0.0009 stays.
void InertialNavigationFilter::ReopenBiasCovariance() {
  if (!SyncFactor()) return;
  const double s = settings_.parameters.gyro_bias_learning.rest_bias_reopen_stddev_rps;
  if (!(s > 0.0)) return;
  common::ErrorCovarianceD p = common::GetCovariance(pose_);
  bool changed = false;
  for (int i = eb::kGyroBias.index; i < eb::kGyroBias.end(); ++i) {
    if (p(i, i) < s * s) {
      p(i, i) = s * s;
      changed = true;
    }
  }
  // Without a raise the factor is not set again and its version does not move.
  if (changed && !SetPoseCovariance(p)) {
    KM_LOG(ERROR) << "Failed to re-open the gyroscope bias covariance";
  }
}

// At rest the raw gyroscope reading is itself a measurement of the bias. The caller has checked
// that rest_bias_model_ exists and that the detector reports rest.
void InertialNavigationFilter::RestBiasUpdate() {
  if (imu_measurements_.empty()) return;
  float variance_scale = 1.f;
  if (!pacing_.rest_bias.Due(pose_.timestamp_ns, pacing_.factor_tick_ns, &variance_scale)) return;
  common::FilterMeasurement m;
  m.SetValue(imu_measurements_.back().gyro.data);
  const float s = rest_bias_model_->bias_stddev_rps();
  m.covariance = Eigen::Vector3f::Constant(s * s * variance_scale).asDiagonal();
  m.nis_covariance = m.covariance;
  // Stamped with the pose's own time, the entry has an age of zero in ProcessPendingUpdates and
  // cannot fall outside the window.
  m.timestamp_ns = pose_.timestamp_ns;
  // With no verifier the update is never refused, timed or fed to the innovation scales.
  QueueUpdate(m, rest_bias_model_.get(), nullptr, nullptr);
  ProcessPendingUpdates();
}

// Measures a velocity of zero after each successful propagation when the settings choose it. It
// does not test for rest itself, and the IMU queue supplies only the timestamp.
void InertialNavigationFilter::ZeroVelocityUpdate() {
  if (imu_measurements_.empty()) return;
  common::FilterMeasurement m;
  m.SetValue(Eigen::Vector3f::Zero());
  const float s = settings_.parameters.measurement_noise_parameters.velocity_stddev;
  m.covariance = Eigen::Vector3f::Constant(s * s).asDiagonal();
  m.nis_covariance = m.covariance;
  m.timestamp_ns = imu_measurements_.back().timestamp_ns;
  QueueUpdate(m, &velocity_model_, nullptr, nullptr);
  ProcessPendingUpdates();
}

void InertialNavigationFilter::UpdateMagValidityRatio(const PendingMeasurementUpdate& u) {
  if (convergence_.window_ended || !filter_metrics_) return;
  if (u.model->GetKind() != MeasurementModelKind::kMagnetometerField || !u.verifier ||
      !filter_metrics_->HasConvergenceMetrics())
    return;
  const float invalid = u.verifier->IsValid() ? 0.f : 1.f;
  // Counts accepted and refused updates alike: it is the number of samples in the running mean.
  const int32_t n = convergence_.mag_invalid_count;
  convergence_.mag_invalid_count = n + 1;
  // Running mean of the refusals: after 3 updates with a ratio of 1/3, a refused fourth gives (1 +
  // 1) / 4 = 0.5.
  convergence_.mag_invalid_ratio =
      (invalid + convergence_.mag_invalid_ratio * n) / static_cast<float>(n + 1);
}

// Closing the window freezes the ratio before it is judged. Only a ratio above the limit starts a
// re-initialisation; one equal to it passes.
void InertialNavigationFilter::OnConvergence() {
  if (!filter_metrics_) return;
  convergence_.window_ended = true;
  if (health_logger_) health_logger_->LogMagInvalidModelRatio(convergence_.mag_invalid_ratio);
  const float limit = settings_.parameters.reinitialization_parameters.max_mag_invalid_ratio;
  if (convergence_.mag_invalid_ratio > limit) {
    KM_LOG(WARNING) << "Magnetometer invalid model ratio during the convergence window equals "
                    << convergence_.mag_invalid_ratio << " , which exceeds allowable ratio of "
                    << limit << " during convergence.";
    TriggerReinitialization();
  }
}

}  // namespace estimator
}  // namespace motion
