// Range checks of the configuration and trace-metadata records that enter
// the library from outside (the public C++ interface, the JNI boundary and
// the tools), so that a value no consumer can work with is refused with a
// reason before any block is built from it.
//
// One table per message lists the admitted range of its fields by path
// pattern; every floating-point field must also be finite. Values that a
// consumer replaces by its own default with a log line (a magnetometer
// standard deviation that is not positive, for example) stay admitted, so
// the consumers' documented behaviour is unchanged.
#ifndef MOTION_PROTO_CONFIGURATION_VALIDATOR_H_
#define MOTION_PROTO_CONFIGURATION_VALIDATOR_H_

#include <string>

#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"

namespace motion {
namespace proto {

// True when every present value is admitted; otherwise false with a reason
// naming the first refused field and its value, e.g. "configuration field
// inertial_navigation_filter_configuration.pose_lead_s is inf: must be a
// finite number in [0, 1]". `reason` may be null.
bool ValidateEstimatorConfiguration(const InertialEstimatorConfiguration& config,
                                    std::string* reason);

// The same for trace metadata: a gravity other than 0 (the default) must lie
// in [9.7, 9.9] m/s^2, the field strength in [10, 80] uT, the dip within
// pi/2 and the declination within pi rad; calibrations must be finite and of
// sane size.
bool ValidateTraceMetadata(const InertialTraceMetadata& metadata, std::string* reason);

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_CONFIGURATION_VALIDATOR_H_
