// Heading uncertainty from the filter's heading variance and from what the
// magnetometer shows about the field the heading rests on: its agreement
// with the reference field, the calibration's quality, how long it has been
// refused, and whether it has been accepted since the last
// (re)initialisation. The terms are those of the configuration message
// MagEvidenceHeadingUncertaintyParameters.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_EVIDENCE_HEADING_UNCERTAINTY_MODEL_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_EVIDENCE_HEADING_UNCERTAINTY_MODEL_H_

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
  // Root-mean-square deviations of the samples from the reference field.
  float norm_deviation_ut() const;
  float dip_deviation_rad() const;

 private:
  void AddField(const HeadingEvidence& evidence, double dt_s);
  double DriftVariance() const;
  // Works out the field's share of the heading error again, after a change
  // of what it rests on (the reference field, the calibration quality, the
  // samples' deviations): HeadingStddev, evaluated on every state, only
  // adds it.
  void UpdateFieldAngle();

  proto::MagEvidenceHeadingUncertaintyParameters p_;
  float reference_norm_ut_ = static_cast<float>(common::kDefaultFieldNormUt);
  float reference_inclination_rad_ = static_cast<float>(common::kDefaultMagInclinationRad);
  float calibration_quality_ = std::numeric_limits<float>::infinity();
  // Low-passed squares of the samples' norm and dip deviations.
  double norm_deviation_sq_ = 0.0;
  double dip_deviation_sq_ = 0.0;
  bool has_field_ = false;
  // The field's share (rad) of the heading error, and whether the field
  // tells a heading at all (a sample is in and the horizontal field is not
  // too weak); kept by UpdateFieldAngle.
  double field_angle_rad_ = 0.0;
  bool field_usable_ = false;
  bool acquired_ = false;
  double accepted_s_ = 0.0;
  // The drift's two parts: a residual bias's (rad) and the variance of the
  // errors that walk with the angle turned (rad^2).
  double drift_bias_rad_ = 0.0;
  double drift_turn_variance_ = 0.0;
  float rotation_rate_rps_ = 0.f;
  int64_t last_step_ns_ = -1;
  int64_t last_mag_ns_ = -1;
  // The last accepted magnetometer sample, or the last initialisation.
  int64_t last_accepted_ns_ = -1;
};

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_MAG_EVIDENCE_HEADING_UNCERTAINTY_MODEL_H_
