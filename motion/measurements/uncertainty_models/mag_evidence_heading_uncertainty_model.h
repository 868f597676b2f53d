// Heading uncertainty from the filter's heading variance and from what the
// magnetometer shows about the field the heading rests on: its agreement
// with the reference field, the calibration's quality, how long it has been
// refused, and whether it has been accepted since the last
// (re)initialisation. The terms are those of the configuration message
// MagEvidenceHeadingUncertaintyParameters.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_EVIDENCE_HEADING_UNCERTAINTY_MODEL_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_EVIDENCE_HEADING_UNCERTAINTY_MODEL_H_

#include <algorithm>
#include <cstdint>
#include <limits>

#include "motion/common/physical_constants.h"
#include "motion/measurements/uncertainty_models/heading_uncertainty_model_interface.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace measurements {

class MagEvidenceHeadingUncertaintyModel : public HeadingUncertaintyModelInterface {
 public:
  // The values used when the configuration names the model without them.
  static proto::MagEvidenceHeadingUncertaintyParameters DefaultParameters();

  // Negative values are taken as 0, with a warning.
  explicit MagEvidenceHeadingUncertaintyModel(
      const proto::MagEvidenceHeadingUncertaintyParameters& parameters = DefaultParameters());

  // Keeps the smaller of the current and the new calibration quality.
  void UpdateCalibrationError(float error_ut) override;
  void SetCalibrationError(float error_ut) override;
  void SetReferenceField(float field_norm_ut, float inclination_rad) override;
  // The samples of AddEvidence bring the measured field.
  void SetMeasuredField(float /*field_norm_ut*/, float /*inclination_rad*/) override {}
  void UpdateHeadingUncertainty(common::PoseState* pose) const override;
  void UpdateHeadingUncertainty(common::PoseState* pose,
                                common::AttitudeVariancesCache* variances) const override;
  void AddEvidence(const HeadingEvidence& evidence) override;
  bool FollowsEvidence() const override { return true; }

  // The standard deviation (rad, at most pi) for the filter's heading
  // variance `filter_variance` (rad^2).
  float HeadingStddev(double filter_variance) const;

  const proto::MagEvidenceHeadingUncertaintyParameters& parameters() const { return p_; }
  bool acquired() const { return acquired_; }
  // The drift since the magnetometer was last accepted, rad.
  float drift_rad() const;
  // With tilt_from_evidence, what the tilt's variance gains over the
  // scaled covariance's (rad^2); UpdateHeadingUncertainty writes it into
  // the pose (see common::TiltErrorRad).
  double TiltExtraVariance() const;
  // The tilt's drift since the accelerometer was last accepted, rad.
  float tilt_drift_rad() const;
  // Root-mean-square deviations of the samples from the reference field.
  float norm_deviation_ut() const;
  float dip_deviation_rad() const;

 private:
  // What the gyroscope's errors add while an input that holds part of the
  // attitude (the magnetometer the heading, the accelerometer the tilt) is
  // refused.
  class Drift {
   public:
    // A propagation step of `dt_s` at `rate_rps` at time `t_ns`.
    void Step(const proto::MagEvidenceHeadingUncertaintyParameters& p, int64_t t_ns, double dt_s,
              float rate_rps);
    void Accepted(int64_t t_ns) { last_accepted_ns_ = std::max(last_accepted_ns_, t_ns); }
    // Forgets the drift; the input counts as accepted at `t_ns`.
    void Reset(int64_t t_ns);
    double Variance() const { return bias_rad_ * bias_rad_ + turn_variance_; }

   private:
    // A residual bias's part (rad) and the variance of the errors that
    // walk with the angle turned (rad^2).
    double bias_rad_ = 0.0;
    double turn_variance_ = 0.0;
    int64_t last_accepted_ns_ = -1;
  };

  void AddField(const HeadingEvidence& evidence, double dt_s);
  // The squared angle of the field errors over the horizontal field, from
  // the reference, the deviations and the calibration: kept as they change
  // (with the magnetometer's samples), not worked out per pose.
  void RefreshFieldAngle();

  proto::MagEvidenceHeadingUncertaintyParameters p_;
  float reference_norm_ut_ = static_cast<float>(common::kDefaultFieldNormUt);
  float reference_inclination_rad_ = static_cast<float>(common::kDefaultMagInclinationRad);
  float calibration_quality_ = std::numeric_limits<float>::infinity();
  // Low-passed squares of the samples' norm and dip deviations.
  double norm_deviation_sq_ = 0.0;
  double dip_deviation_sq_ = 0.0;
  double horizontal_field_ut_ = 0.0;
  double field_angle_sq_ = 0.0;
  bool has_field_ = false;
  bool acquired_ = false;
  double accepted_s_ = 0.0;
  Drift heading_drift_;
  Drift tilt_drift_;
  float rotation_rate_rps_ = 0.f;
  // The squared rotation rate low-passed for the tilt, rad^2/s^2.
  double tilt_rate_sq_ = 0.0;
  int64_t last_step_ns_ = -1;
  int64_t last_mag_ns_ = -1;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_EVIDENCE_HEADING_UNCERTAINTY_MODEL_H_
