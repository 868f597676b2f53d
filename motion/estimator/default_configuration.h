// The built-in filter configuration and the completion of a partial one.
#ifndef MOTION_ESTIMATOR_DEFAULT_CONFIGURATION_H_
#define MOTION_ESTIMATOR_DEFAULT_CONFIGURATION_H_

#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

// One instance, filled once on first use (thread-safe).
const proto::InertialNavigationFilterConfiguration& DefaultFilterConfiguration();

// Builds the configuration the filter runs with: the built-in default when
// `input` is null, otherwise a copy of `input` whose missing parameter
// sub-messages and flags are taken from the default, each with a warning.
proto::InertialNavigationFilterConfiguration CompleteFilterConfiguration(
    const proto::InertialNavigationFilterConfiguration* input);

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_DEFAULT_CONFIGURATION_H_
