// Picks the heading-uncertainty model the configuration asks for.
#ifndef MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_FACTORY_H_
#define MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_FACTORY_H_

#include <memory>

#include "motion/measurements/uncertainty_models/heading_uncertainty_model_interface.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace measurements {

// model_type 1: the empirical model, with the standard deviations of
// empirical_parameters when that member is set (absent fields read as 0)
// and its defaults otherwise. model_type 2: the magnetometer-evidence model,
// with mag_evidence_parameters when set and its defaults otherwise. Any
// other type, or no configuration (null): the calibration-error model.
std::unique_ptr<HeadingUncertaintyModelInterface> CreateHeadingUncertaintyModel(
    const proto::HeadingUncertaintyModelConfiguration* configuration);

}  // namespace measurements
}  // namespace motion

#endif  // MOTION_MEASUREMENTS_UNCERTAINTY_MODELS_HEADING_UNCERTAINTY_MODEL_FACTORY_H_
