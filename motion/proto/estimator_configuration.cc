/*
 * Turns serialized bytes into a configuration record by passing nanopb's field table to the shared
 * Decode template, which adds the record size.
 */
#include "motion/proto/estimator_configuration.h"

#include "motion/proto/message_codec.h"

namespace motion {
namespace proto {

bool DecodeEstimatorConfiguration(const uint8_t* data, size_t size,
                                  InertialEstimatorConfiguration* config) {
  return Decode(data, size, location_tenebrel_keelmark_InertialEstimatorConfiguration_fields,
                config);
}

}  // namespace proto
}  // namespace motion
