#include "motion/measurements/uncertainty_models/heading_uncertainty_model_factory.h"

#include "motion/measurements/uncertainty_models/empirical_heading_uncertainty_model.h"
#include "motion/measurements/uncertainty_models/mag_cal_heading_uncertainty_model.h"
#include "motion/measurements/uncertainty_models/mag_evidence_heading_uncertainty_model.h"

namespace motion {
namespace measurements {
namespace {

constexpr uint32_t kEmpiricalModelType = 1;
constexpr uint32_t kMagEvidenceModelType = 2;

}  // namespace

std::unique_ptr<HeadingUncertaintyModelInterface> CreateHeadingUncertaintyModel(
    const proto::HeadingUncertaintyModelConfiguration* configuration) {
  // The evidence model is chosen by its own parameters (a field stored
  // configurations never carry) together with its type, so that a stored
  // configuration whose type happens to be 2 keeps the calibration-based
  // model it always had.
  if (configuration != nullptr && configuration->model_type == kMagEvidenceModelType &&
      configuration->which_parameters ==
          location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_mag_evidence_parameters_tag) {
    return std::make_unique<MagEvidenceHeadingUncertaintyModel>(
        configuration->parameters.mag_evidence_parameters);
  }
  if (configuration == nullptr || configuration->model_type != kEmpiricalModelType) {
    return std::make_unique<MagCalHeadingUncertaintyModel>();
  }
  if (configuration->which_parameters !=
      location_tenebrel_keelmark_HeadingUncertaintyModelConfiguration_empirical_parameters_tag) {
    return std::make_unique<EmpiricalHeadingUncertaintyModel>();
  }
  const proto::EmpiricalHeadingUncertaintyParameters& p =
      configuration->parameters.empirical_parameters;
  return std::make_unique<EmpiricalHeadingUncertaintyModel>(
      p.mag_norm_error_stddev, p.incl_angle_error_rad_stddev, p.cal_inv_kappa_stddev,
      p.uncal_inv_kappa_stddev);
}

}  // namespace measurements
}  // namespace motion
