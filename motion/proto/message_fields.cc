/*
 * Walks a nanopb record by its field descriptors and hands each scalar it reaches to a callback,
 * as a typed pointer with a dotted path. Both entry points run the same recursive walk and differ
 * only in how it treats unset optional scalars. The walk finds a field's name in a static table,
 * then settles the scalar's kind from the descriptor and that table entry. The object passed to
 * the callback points into the record, so value() and set_value() work in place and it must not
 * outlive the record.
 */
#include "motion/proto/message_fields.h"

#include <pb_common.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "motion/proto/estimator_configuration.pb.h"
#include "motion/proto/sensor_calibration.pb.h"
#include "motion/proto/trace_metadata.pb.h"

namespace motion {
namespace proto {
namespace {

struct FieldName {
  pb_size_t tag;
  const char* name;
  const char* type;  // the schema's type as nanopb names it: "FLOAT", "UINT32", ...
};

using NameTable = std::map<const pb_msgdesc_t*, std::vector<FieldName>>;

// The names come from nanopb's field lists in the generated headers, so
// they follow the schemas; a message missing here is walked with tag
// numbers instead of names.
#define KM_FIELD_NAME(a, atype, htype, ltype, name, tag) FieldName{tag, #name, #ltype},
// The key is the address of the message descriptor, the same pointer nanopb's _fields macros
// yield, so a lookup compares addresses and not message names.
#define KM_MESSAGE(message)                        \
  {&location_tenebrel_keelmark_##message##_msg,    \
   {location_tenebrel_keelmark_##message##_FIELDLIST(KM_FIELD_NAME, 0)}},

// Built on the first call and shared by later walks; it is never changed afterwards.
const NameTable& Names() {
  static const NameTable table = {
      KM_MESSAGE(StateVectorParameters)
      KM_MESSAGE(MeasurementNoiseParameters)
      KM_MESSAGE(MagneticAnomalyDetectionThresholdParameters)
      KM_MESSAGE(AttitudeEstimateInitializationParameters)
      KM_MESSAGE(ConvergenceMetricConfiguration)
      KM_MESSAGE(NisStatisticsConfiguration)
      KM_MESSAGE(MetricsConfiguration)
      KM_MESSAGE(CalibrationChangeDetectorConfiguration)
      KM_MESSAGE(CalibrationChangeDetectionConfiguration)
      KM_MESSAGE(StillnessGateParameters)
      KM_MESSAGE(RateChangeParameters)
      KM_MESSAGE(ReinitializationParameters)
      KM_MESSAGE(ModelVerifierParameters)
      KM_MESSAGE(CalibrationStateOverride)
      KM_MESSAGE(CalibrationStateOverrides)
      KM_MESSAGE(SaturationThresholds)
      KM_MESSAGE(EmpiricalHeadingUncertaintyParameters)
      KM_MESSAGE(HeadingUncertaintyModelConfiguration)
      KM_MESSAGE(OutlierRecoveryParameters)
      KM_MESSAGE(AccelerometerTrustParameters)
      KM_MESSAGE(MagneticDisturbanceParameters)
      KM_MESSAGE(GyroBiasLearningParameters)
      KM_MESSAGE(MotionProcessNoiseParameters)
      KM_MESSAGE(FilteredGravityParameters)
      KM_MESSAGE(MagnetometerTrustParameters)
      KM_MESSAGE(TiltConsistencyParameters)
      KM_MESSAGE(FilterParameters)
      KM_MESSAGE(MagnetometerModelFlags)
      KM_MESSAGE(AccelerometerFlags)
      KM_MESSAGE(FilterFlags)
      KM_MESSAGE(InertialNavigationFilterConfiguration)
      KM_MESSAGE(SynchronizerConfiguration)
      KM_MESSAGE(InSituCalibrationConfiguration)
      KM_MESSAGE(PlatformCalibrationConfiguration)
      KM_MESSAGE(HealthLoggingConfiguration)
      KM_MESSAGE(PoseBufferConfiguration)
      KM_MESSAGE(SessionConfiguration)
      KM_MESSAGE(MeasurementDelayConfiguration)
      KM_MESSAGE(InertialEstimatorConfiguration)
      KM_MESSAGE(MagneticFieldParameters)
      KM_MESSAGE(InertialTraceMetadata)
      KM_MESSAGE(SensorCalibration)
      KM_MESSAGE(SensorCalibration_TemperatureModel)
      KM_MESSAGE(SensorCalibration_TemperatureModel_Point)
  };
  return table;
}

#undef KM_MESSAGE
#undef KM_FIELD_NAME

// Null covers both an unlisted message and an unlisted tag; callers must handle it.
const FieldName* Lookup(const pb_msgdesc_t* fields, pb_size_t tag) {
  const auto it = Names().find(fields);
  if (it == Names().end()) return nullptr;
  for (const FieldName& f : it->second) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

// The kind of a scalar; false for strings, bytes and sub-messages.
bool KindOf(const pb_field_iter_t& it, const FieldName* name, ScalarField::Kind* kind) {
  // The wire type alone does not tell a 32-bit varint from a 64-bit one, so the width comes from
  // the storage size.
  const bool wide = it.data_size == 8;
  switch (PB_LTYPE(it.type)) {
    case PB_LTYPE_BOOL:
      *kind = ScalarField::kBool;
      return true;
    case PB_LTYPE_VARINT:
    case PB_LTYPE_SVARINT:
      *kind = wide ? ScalarField::kInt64 : ScalarField::kInt32;
      return true;
    case PB_LTYPE_UVARINT:
      *kind = wide ? ScalarField::kUint64 : ScalarField::kUint32;
      return true;
    // The descriptor gives float and fixed32 the same type, so the schema's type name decides:
    // "SFIXED64" yields kInt64, "FIXED32" kUint32 and "FLOAT" kFloat. A message with fixed-width
    // integers therefore needs an entry in Names(), or they are read as floating point.
    case PB_LTYPE_FIXED32:
    case PB_LTYPE_FIXED64: {
      // Floating point unless the schema says a fixed-width integer.
      const bool integer = name != nullptr && std::strstr(name->type, "FIXED") != nullptr;
      const bool is_signed = integer && name->type[0] == 'S';
      if (!integer) {
        *kind = wide ? ScalarField::kDouble : ScalarField::kFloat;
      } else if (is_signed) {
        *kind = wide ? ScalarField::kInt64 : ScalarField::kInt32;
      } else {
        *kind = wide ? ScalarField::kUint64 : ScalarField::kUint32;
      }
      return true;
    }
    default:
      return false;
  }
}

template <typename T>
T Saturated(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return T(0);
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) {
    return std::numeric_limits<T>::lowest();
  }
  // The comparison must include equality: the int64 maximum, 2^63 - 1, rounds up to 2^63 as a
  // double, and casting 2^63 itself would overflow.
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// `prefix` is empty at the root and otherwise ends in a dot. Fields are visited depth first, in
// the iterator's order.
void Walk(const pb_msgdesc_t* fields, void* message, const std::string& prefix, bool absent_too,
          const std::function<void(const ScalarField&)>& visit) {
  pb_field_iter_t it;
  if (!pb_field_iter_begin(&it, fields, message)) return;
  do {
    // Callback and pointer fields do not hold their value inside the record, so they are passed
    // over. `continue` still advances the iterator, since it jumps to the loop condition.
    if (PB_ATYPE(it.type) != PB_ATYPE_STATIC) continue;
    size_t count = 1;
    const pb_type_t htype = PB_HTYPE(it.type);
    if (htype == PB_HTYPE_REPEATED) {
      count = *static_cast<const pb_size_t*>(it.pSize);
      // A count above the array's capacity would lead the loop past the end of the storage.
      if (count > it.array_size) count = it.array_size;
    } else if (htype == PB_HTYPE_ONEOF) {
      // For a one-of, pSize points at the tag of the chosen member; the members share storage, so
      // reading another one would misinterpret its bytes.
      if (*static_cast<const pb_size_t*>(it.pSize) != it.tag) continue;
    } else if (it.pSize != nullptr && !*static_cast<const bool*>(it.pSize) &&
               (!absent_too || PB_LTYPE_IS_SUBMSG(it.type))) {
      // An absent sub-message is skipped whole even with `absent_too`. A null pSize means the
      // field has no presence flag, and it is visited whatever its value.
      continue;
    }
    const FieldName* name = Lookup(fields, it.tag);
    // A field with tag 7 and no name entry appears as "#7" in the path.
    std::string base = prefix + (name != nullptr ? name->name : "#" + std::to_string(it.tag));
    for (size_t i = 0; i < count; ++i) {
      const std::string path =
          htype == PB_HTYPE_REPEATED ? base + "[" + std::to_string(i) + "]" : base;
      void* data = static_cast<char*>(it.pData) + i * it.data_size;
      if (PB_LTYPE_IS_SUBMSG(it.type)) {
        // The nested call has its own iterator, so this one keeps its place.
        Walk(it.submsg_desc, data, path + ".", absent_too, visit);
        continue;
      }
      ScalarField field;
      if (!KindOf(it, name, &field.kind)) continue;
      field.path = path;
      field.data = data;
      if (htype == PB_HTYPE_OPTIONAL) field.presence = static_cast<bool*>(it.pSize);
      visit(field);
    }
  } while (pb_field_iter_next(&it));
}

}  // namespace

double ScalarField::value() const {
  switch (kind) {
    case kBool: return *static_cast<const bool*>(data) ? 1.0 : 0.0;
    case kInt32: return *static_cast<const int32_t*>(data);
    case kInt64: return static_cast<double>(*static_cast<const int64_t*>(data));
    case kUint32: return *static_cast<const uint32_t*>(data);
    case kUint64: return static_cast<double>(*static_cast<const uint64_t*>(data));
    case kFloat: return *static_cast<const float*>(data);
    case kDouble: return *static_cast<const double*>(data);
  }
  return 0.0;
}

// Only the value is written: a caller that fills in an absent optional field must also set
// `*presence`, or the field still counts as absent.
void ScalarField::set_value(double v) const {
  switch (kind) {
    case kBool: *static_cast<bool*>(data) = v != 0.0; break;
    case kInt32: *static_cast<int32_t*>(data) = Saturated<int32_t>(v); break;
    case kInt64: *static_cast<int64_t*>(data) = Saturated<int64_t>(v); break;
    case kUint32: *static_cast<uint32_t*>(data) = Saturated<uint32_t>(v); break;
    case kUint64: *static_cast<uint64_t*>(data) = Saturated<uint64_t>(v); break;
    case kFloat: *static_cast<float*>(data) = static_cast<float>(v); break;
    case kDouble: *static_cast<double*>(data) = v; break;
  }
}

void ForEachPresentScalar(const pb_msgdesc_t* fields, void* message,
                          const std::function<void(const ScalarField&)>& visit) {
  // A null argument results in no visits, which a caller cannot tell from a record without present
  // scalars.
  if (fields == nullptr || message == nullptr) return;
  Walk(fields, message, "", false, visit);
}

// The walk leaves the presence flags as they are; `visit` can read them to tell set fields from
// unset ones.
void ForEachScalar(const pb_msgdesc_t* fields, void* message,
                   const std::function<void(const ScalarField&)>& visit) {
  if (fields == nullptr || message == nullptr) return;
  Walk(fields, message, "", true, visit);
}

}  // namespace proto
}  // namespace motion
