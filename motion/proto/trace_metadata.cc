/*
 * Fills a trace-metadata record from serialized bytes through the shared Decode template, which
 * reports only success or failure here.
 */
#include "motion/proto/trace_metadata.h"

#include "motion/proto/message_codec.h"

namespace motion {
namespace proto {

bool DecodeTraceMetadata(const uint8_t* data, size_t size, InertialTraceMetadata* metadata) {
  return Decode(data, size, location_tenebrel_keelmark_InertialTraceMetadata_fields, metadata);
}

}  // namespace proto
}  // namespace motion
