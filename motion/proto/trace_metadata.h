// Short C++ names for the trace-metadata messages, and their decoding.
#ifndef MOTION_PROTO_TRACE_METADATA_H_
#define MOTION_PROTO_TRACE_METADATA_H_

#include <cstddef>
#include <cstdint>

#include "motion/proto/sensor_calibration.pb.h"
#include "motion/proto/trace_metadata.pb.h"

namespace motion {
namespace proto {

using SensorCalibration = location_tenebrel_keelmark_SensorCalibration;
using MagneticFieldParameters = location_tenebrel_keelmark_MagneticFieldParameters;
using InertialTraceMetadata = location_tenebrel_keelmark_InertialTraceMetadata;

// Most calibrations one metadata message may carry.
constexpr size_t kMaxTraceCalibrations =
    sizeof(InertialTraceMetadata::sensor_calibrations) / sizeof(SensorCalibration);

// Decodes all of `data` into a zeroed `metadata`. False on malformed bytes,
// on more calibrations or temperature-model points than the record holds,
// or on a null record; `metadata` is then left zeroed.
bool DecodeTraceMetadata(const uint8_t* data, size_t size, InertialTraceMetadata* metadata);

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_TRACE_METADATA_H_
