// InertialNavigationFilter: the magnetometer's samples (carried over the
// sensor's delay, tested by MagnetometerControl, paced and queued), the
// reference field and the magnetometer calibrations.
#include <algorithm>

#include "motion/common/logging.h"
#include "motion/common/orientation_math.h"
#include "motion/estimator/attitude_reacquisition.h"
#include "motion/estimator/inertial_navigation_filter.h"
#include "motion/proto/trace_metadata.h"

namespace motion {
namespace estimator {
namespace {

// Lower quality figures are better. This is the highest at which a calibration can bring the
// nominal model back; 5 itself still qualifies.
constexpr float kNominalQualityLimit = 5.0f;

// The sample with its field carried forward over the delay.
common::Sensor3Axis WithField(const common::Sensor3Axis& sample, const Eigen::Vector3f& field) {
  // The copy keeps the sample's timestamp: only the field is replaced.
  common::Sensor3Axis m = sample;
  m.data = field;
  return m;
}

}  // namespace

// The general path: builds the rotation over `seconds` as a quaternion and applies its inverse in
// double, for turns of any size.
Eigen::Vector3f InertialNavigationFilter::CarryForwardAnyTurn(const Eigen::Vector3f& v,
                                                             double seconds) const {
  // A world-fixed vector turns against the body's rotation.
  return (RotationOver(seconds).conjugate() * v.cast<double>()).cast<float>();
}

inline Eigen::Vector3f InertialNavigationFilter::CarryForward(const Eigen::Vector3f& v,
                                                             double seconds) const {
  // The small turn of a delay is carried in float, inline; any other, or a
  // turn that is not finite, goes out of line.
  const Eigen::Vector3f turn =
      (motion_.gyro - common::GyroBiasBlock(pose_.state).cast<float>()) *
      static_cast<float>(seconds);
  Eigen::Vector3f carried;
  if (seconds > 0.0 && CarryOverSmallTurn(turn, v, &carried)) return carried;
  return CarryForwardAnyTurn(v, seconds);
}

// Keeps the buffered timestamps strictly increasing, so a duplicate is dropped with an error. The
// first sample into an empty buffer is taken without a comparison.
void InertialNavigationFilter::BufferMagBeforeInitialization(const common::Sensor3Axis& m) {
  const auto& buffered = init_.mag();
  if (!buffered.empty() &&
      (m.timestamp_ns <= pose_.timestamp_ns || m.timestamp_ns <= buffered.back().timestamp_ns)) {
    KM_LOG(ERROR) << "MagMeasurement timestamp " << m.timestamp_ns
                  << " ignored. Must be strictly later in time than"
                  << " state timestamp " << pose_.timestamp_ns
                  << " and latest mag measurement timestamp " << buffered.back().timestamp_ns
                  << ".";
    return;
  }
  init_.AddMag(m, static_cast<float>(mag_model_->reference_field().field_norm_ut()));
}

// The caller has to make sure that debug_logger_ is set. The length is logged for every sample,
// while the inclination and the attitude also need an accelerometer sample to give the vertical.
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
    // q and -q are the same rotation. Logging the one with a non-negative w gives each attitude a
    // single sign.
    if (q.w() < 0) q.coeffs() = -q.coeffs();
    const Eigen::Vector4d xyzw = q.coeffs();
    debug_logger_->LogDoubleMatrix("inst_quaternion", timestamp_ns, xyzw.data(), 4, 1, true);
  }
}

// Builds the update, runs the queue and returns whether the sample was accepted. The verifier is
// asked only after ProcessPendingUpdates() has run; an update without one counts as accepted.
bool InertialNavigationFilter::QueueMagUpdate(const common::Sensor3Axis& m, float variance_scale) {
  measurements::PendingMeasurementUpdate u = mag_model_->CreateMeasurement(
      m, MotionAwareMagExtraStddev(settings_.parameters.mag_trust, rotation_rate_rps()));
  // The factors scale the variance, not the standard deviation: a product of 4 doubles the
  // standard deviation.
  u.measurement.covariance *=
      variance_scale * mag_innovation_scale_.Factor(settings_.parameters.innovation_noise_scaling);
  // A late sample is applied at the state time.
  u.measurement.timestamp_ns = std::max(u.measurement.timestamp_ns, pose_.timestamp_ns);
  u.gain_modifier = GuardBias(u.gain_modifier);
  updates_.Insert(u);
  ProcessPendingUpdates();
  return u.verifier == nullptr || u.verifier->IsValid();
}

void InertialNavigationFilter::FeedHeadingEvidence(const measurements::HeadingEvidence& e) {
  heading_uncertainty_model_->AddEvidence(e);
  RefreshHeadingUncertainty();
}

// Reports an accepted or refused sample to the heading uncertainty model, and does nothing if that
// model does not follow evidence. The vertical comes from the estimated attitude here, whereas
// FeedFieldGate() takes it from the accelerometer.
void InertialNavigationFilter::FeedMagEvidence(const Eigen::Vector3f& field, int64_t timestamp_ns,
                                               bool accepted) {
  if (!heading_uncertainty_model_->FollowsEvidence()) return;
  measurements::HeadingEvidence e;
  e.kind = accepted ? measurements::HeadingEvidence::Kind::kMagAccepted
                    : measurements::HeadingEvidence::Kind::kMagRefused;
  e.timestamp_ns = timestamp_ns;
  e.rotation_rate_rps = rotation_rate_rps();
  e.field_ut = field;
  constexpr int a = common::state_block::kAttitude.index;
  e.up = VerticalInSensorFrame(pose_.state[a + common::state_block::kQx],
                               pose_.state[a + common::state_block::kQy],
                               pose_.state[a + common::state_block::kQz],
                               pose_.state[a + common::state_block::kQw])
             .cast<float>();
  FeedHeadingEvidence(e);
}

inline void InertialNavigationFilter::FeedFieldGate(const Eigen::Vector3f& field, float norm,
                                                    int64_t timestamp_ns) {
  // Called once initialised.
  if (!mag_.field_gate_enabled() || imu_measurements_.empty()) return;
  // The vertical from the accelerometer, not from the estimated attitude.
  const Eigen::Vector3f& up = accel_.Vertical(imu_measurements_.back().accel.data);
  mag_.FeedFieldGate(field, norm, up,
                     static_cast<float>(mag_model_->reference_field().field_norm_ut()),
                     timestamp_ns, debug_logger_);
}

// Takes a sample through the delay, the gates, the disturbance test and the pacing to an update.
// True means that an update was queued, even if its verifier then refused it; the verdict goes to
// FeedMagEvidence(). A sample taken for a pending re-initialisation or for the heading acquisition
// alone returns false.
bool InertialNavigationFilter::SetMagMeasurement(const common::Sensor3Axis& sample) {
  if (!is_initialized_) {
    BufferMagBeforeInitialization(sample);
    return false;
  }
  const int64_t t = sample.timestamp_ns;
  // A magnetometer that lags the gyroscope shows the field as seen from an earlier attitude, so
  // the field is turned on to the present one before anything else uses it.
  const Eigen::Vector3f field = settings_.mag_delay_s > 0.0
                                    ? CarryForward(sample.data, settings_.mag_delay_s)
                                    : sample.data;
  // The sample is collected for the re-initialisation and still goes on below, so fusion continues
  // while the request waits.
  if (reinitialization_pending()) {
    init_.AddMag(WithField(sample, field),
                 static_cast<float>(mag_model_->reference_field().field_norm_ut()));
  }
  if (!settings_.measurement_updates_enabled()) return false;
  const float norm = common::Norm(field);
  if (!mag_.updates_enabled()) {
    // Gated by the anomaly score: the heading is the gyroscope's meanwhile.
    if (norm >= kMinVectorNorm) FeedMagEvidence(field, t, false);
    return false;
  }
  // Written as a negation so that a NaN length is dropped as well as a short one.
  if (!(norm >= kMinVectorNorm)) return false;
  // A late sample is dropped by default. With retime_late_mag it goes on, and QueueMagUpdate()
  // moves its timestamp up to the state's.
  if (t < pose_.timestamp_ns && !settings_.retime_late_mag) return false;
  pacing_.mag.Seen(t);
  if (debug_logger_) LogMagSample(field, norm, t);

  const measurements::MagnetometerMeasurementModel& reference = mag_model_->reference_field();
  // Has to precede FeedFieldGate() and IsDisturbed(), since both read what the disturbance test
  // keeps of the reference field.
  mag_.RefreshReference(reference);
  // Stored before the verdict, so ReacquireHeadingFromField() may read a field that was refused as
  // disturbed.
  mag_.set_last_field(field);
  FeedFieldGate(field, norm, t);
  const bool disturbed = mag_.IsDisturbed(field, norm, pose_.state,
                                          static_cast<float>(reference.field_norm_ut()));
  if (debug_logger_ && mag_.HasDisturbanceTest()) {
    const int32_t passed = disturbed ? 0 : 1;
    debug_logger_->LogIntMatrix("mag_disturbance_valid", t, &passed, 1, 1, false);
  }
  // While the heading is being acquired, samples go to AcquireHeading() instead of becoming
  // updates. Without a configured test IsDisturbed() returns false for every sample, so that alone
  // does not count as consistent.
  if (heading_acquisition_.pending()) {
    AcquireHeading(field, !disturbed && mag_.HasDisturbanceTest());
    return false;
  }
  if (disturbed) {
    ++counters_.disturbed_mag_samples;
    FeedMagEvidence(field, t, false);
    return false;
  }
  float variance_scale = 1.f;
  // Due() also sets variance_scale, which QueueMagUpdate() applies. When no update is due, the
  // length of the carried field still suits the raw sample, because a rotation keeps lengths.
  if (!pacing_.mag.Due(t, pacing_.factor_tick_ns, &variance_scale)) {
    // No update to build, but the noise adapter sees every sample (it reads
    // the time and the length).
    mag_model_->TrackSample(sample, norm);
    return false;
  }
  const bool accepted = QueueMagUpdate(WithField(sample, field), variance_scale);
  FeedMagEvidence(field, t, accepted);
  return true;
}

// Turns the attitude to fit the last stored field. The count and the warning follow only if a
// heading was found and SetAttitude() took it.
bool InertialNavigationFilter::ReacquireHeadingFromField() {
  Eigen::Quaterniond q;
  double turn = 0.0;
  if (!ReacquireHeading(common::AttitudeOf(pose_.state), mag_.last_field(),
                        mag_model_->reference_field().field_world(), &q, &turn) ||
      !SetAttitude(q)) {
    return false;
  }
  ++counters_.heading_reacquisitions;
  KM_LOG(WARNING) << "Re-acquired the heading from the magnetometer: turned by " << turn
                  << " rad at t=" << SecondsSinceFirstImu();
  return true;
}

// If the model refuses the values, the heading uncertainty is left as it was. Otherwise the
// uncertainty model is given the reference as the magnetometer model now holds it, so the two
// agree.
bool InertialNavigationFilter::SetMagneticFieldParameters(const MagneticFieldParametersProto& p) {
  if (!mag_model_->SetMagneticField(p.field_norm_ut, p.inclination_rad, p.declination_rad))
    return false;
  heading_uncertainty_model_->SetReferenceField(mag_model_->reference_field().field_norm_ut(),
                                                mag_model_->reference_field().inclination_rad());
  RefreshHeadingUncertainty();
  return true;
}

// Decides what a new calibration means for the running filter: nothing, a change of magnetometer
// model, a new heading or a full re-initialisation. Only an internal calibration updates the
// stored quality; one from another source matters only if it is significant.
void InertialNavigationFilter::OnMagCalibrationUpdate(const common::ThreeAxisCalibrationData& cal,
                                                      bool significant) {
  const float q = cal.quality();
  bool switch_to_nominal = false;
  if (cal.source() != common::kCalSourceInternal) {
    if (!significant) return;
  } else {
    // With a stored quality of 8 and the low quality model active, a new figure of 3 asks for the
    // nominal model and counts as significant, while 6 is better but above the limit. The
    // comparisons need the stored figure, so it is overwritten only afterwards.
    if (q <= kNominalQualityLimit && q < calibration_.mag_quality &&
        mag_model_->low_quality_model_active()) {
      KM_LOG(INFO) << "Seting up switch to nominal model";
      switch_to_nominal = true;
      significant = true;
    }
    // A worse figure, such as 8 after 3, moves to the low quality model if the switch succeeds.
    // The process noise is rebuilt for it, and the state is kept without a re-initialisation.
    if (q > calibration_.mag_quality && mag_model_->SwitchToLowQualityModel()) {
      BuildProcessNoise();
      KM_LOG(INFO) << "Switched to low quality magnetometer model.";
      if (significant) KM_LOG(ERROR) << "Quality degrade should never be signficant.";
      calibration_.mag_quality = q;
      return;
    }
    calibration_.mag_quality = q;
    heading_uncertainty_model_->UpdateCalibrationError(q);
    RefreshHeadingUncertainty();
    if (!significant) return;
  }
  const auto& fp = settings_.parameters;
  const auto& init = fp.attitude_estimate_initialization_parameters;
  if (cal.source() == common::kCalSourceInternal &&
      fp.has_attitude_estimate_initialization_parameters &&
      init.mag_stddev_after_internal_cal_ut > 0.f) {
    // Takes effect at the next InitializeAttitude(), which divides it by the reference field's
    // length.
    calibration_.initial_attitude_mag_stddev_ut = init.mag_stddev_after_internal_cal_ut;
  }
  // Keeps the running state and acquires only the heading anew. No rebuild follows on this path,
  // so the switch of model is made here.
  if (fp.heading_acquisition.on_calibration_change && is_initialized_ &&
      !reinitialization_pending()) {
    if (switch_to_nominal && mag_model_->SwitchToNominalModel()) {
      KM_LOG(INFO) << "Switched to nominal magnetometer model";
    }
    KM_LOG(WARNING) << "Taking the heading in again after a significant calibration change";
    heading_acquisition_.Start();
    return;
  }
  KM_LOG(WARNING) << "Reinitializing due to significant calibration change";
  TriggerReinitialization();
  // Only a request: Initialize() makes the switch once a rebuild from samples has passed its
  // stillness and field checks.
  if (switch_to_nominal) init_.RequestNominalMag();
}

}  // namespace estimator
}  // namespace motion
