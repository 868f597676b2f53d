// A source of platform sensor samples: the session registers the sensors it
// wants, starts the source, and is told when events are ready to be read.
#ifndef MOTION_API_INTERNAL_SENSOR_DATA_PROVIDER_INTERFACE_H_
#define MOTION_API_INTERNAL_SENSOR_DATA_PROVIDER_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "motion/common/measurement_data.h"

namespace motion {
namespace api {
namespace internal {

// Called on the delivering thread whenever events are pending.
using EventsReadyCallback = std::function<void()>;

class SensorDataProviderInterface {
 public:
  virtual ~SensorDataProviderInterface() = default;

  // Android sensor types and their sampling periods (microseconds), one
  // period per type.
  virtual bool RegisterSensors(EventsReadyCallback callback,
                               const std::vector<int32_t>& sensor_types,
                               const std::vector<int32_t>& sampling_periods_us) = 0;

  // Position i of `required` falls back to position i of `fallback`;
  // `chosen` receives the type taken for each position.
  virtual bool GetSupportedSensors(const std::vector<int32_t>& required,
                                   const std::vector<int32_t>& fallback,
                                   std::vector<int32_t>* chosen) = 0;

  // Moves every pending event into `samples` (emptied first). Returns the
  // result of the last read: 0 once drained, negative on error.
  virtual int GetEvents(std::vector<common::ThreeAxisSample>* samples) = 0;

  // Events are delivered on the looper of the calling thread.
  virtual bool Start() = 0;
  // Events are delivered on a worker thread of the provider.
  virtual bool StartWithMultiThread() = 0;
  // Returns once no event is delivered any more.
  virtual void Stop() = 0;
};

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_SENSOR_DATA_PROVIDER_INTERFACE_H_
