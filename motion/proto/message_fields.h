// A walk over the scalar fields of a decoded nanopb record, with the
// schema's field names, for code that treats every field alike (range
// checks, tests that vary each value in turn).
#ifndef MOTION_PROTO_MESSAGE_FIELDS_H_
#define MOTION_PROTO_MESSAGE_FIELDS_H_

#include <pb.h>

#include <functional>
#include <string>

namespace motion {
namespace proto {

// One present scalar field of a record.
struct ScalarField {
  enum Kind { kBool, kInt32, kInt64, kUint32, kUint64, kFloat, kDouble };
  // Dotted path from the root record, with the index of a repeated element:
  // "inertial_navigation_filter_configuration.filter_parameters.
  // metrics_configuration.nis_statistics[0].nis_statistic_mean".
  std::string path;
  Kind kind = kInt32;
  void* data = nullptr;  // the value inside the record
  // The presence flag of an optional field; null for repeated elements and
  // one-of members.
  bool* presence = nullptr;

  bool is_floating() const { return kind == kFloat || kind == kDouble; }
  // The value as a double (integers may round beyond 2^53).
  double value() const;
  // Stores `v`, converted to the field's type: integers are rounded towards
  // zero and saturate at their type's limits (NaN stores 0), bools store
  // v != 0.
  void set_value(double v) const;
};

// Calls `visit` for every present scalar of `message` (described by
// `fields`): an optional field whose presence flag is set, each element of
// a repeated field within its count, the chosen member of a one-of; present
// sub-messages are walked into. Strings and bytes are not visited.
void ForEachPresentScalar(const pb_msgdesc_t* fields, void* message,
                          const std::function<void(const ScalarField&)>& visit);

// The same, but the optional scalars of every present (sub-)message are
// visited whether set or not (the absent ones with their presence flag
// clear), for callers that fill in values.
void ForEachScalar(const pb_msgdesc_t* fields, void* message,
                   const std::function<void(const ScalarField&)>& visit);

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_MESSAGE_FIELDS_H_
