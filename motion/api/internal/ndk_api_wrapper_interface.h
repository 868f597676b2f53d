// The NDK sensor and looper calls the sensor provider makes, one virtual
// operation per call, so that the provider can be driven without a device.
#ifndef MOTION_API_INTERNAL_NDK_API_WRAPPER_INTERFACE_H_
#define MOTION_API_INTERNAL_NDK_API_WRAPPER_INTERFACE_H_

#include <android/looper.h>
#include <android/sensor.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace motion {
namespace api {
namespace internal {

class NdkApiWrapperInterface {
 public:
  virtual ~NdkApiWrapperInterface() = default;
  // The sensor manager, or null when the platform has none.
  virtual ASensorManager* GetSensorManager() = 0;
  virtual const ASensor* GetDefaultSensor(ASensorManager* manager, int type) = 0;
  virtual int EnableSensor(ASensorEventQueue* queue, const ASensor* sensor) = 0;
  virtual int SetEventRate(ASensorEventQueue* queue, const ASensor* sensor,
                           int32_t period_us) = 0;
  virtual int GetSensorType(const ASensor* sensor) = 0;
  virtual int DisableSensor(ASensorEventQueue* queue, const ASensor* sensor) = 0;
  virtual ASensorEventQueue* CreateEventQueue(ASensorManager* manager, ALooper* looper, int ident,
                                              ALooper_callbackFunc callback, void* data) = 0;
  virtual int DestroyEventQueue(ASensorManager* manager, ASensorEventQueue* queue) = 0;
  virtual ssize_t GetEvents(ASensorEventQueue* queue, ASensorEvent* events, size_t count) = 0;
  virtual ALooper* PrepareLooper(int options) = 0;
  virtual int PollAll(int timeout_ms, int* out_fd, int* out_events, void** out_data) = 0;
};

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_NDK_API_WRAPPER_INTERFACE_H_
