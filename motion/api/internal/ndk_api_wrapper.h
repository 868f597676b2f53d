// The production NDK access. The sensor manager is obtained through
// "libandroid.so" at run time: the per-package getter where the platform
// has it, the plain one otherwise.
//
// On a device the other calls are linked directly. Elsewhere (a Linux host)
// the library is never linked against "libandroid.so": every call is looked
// up in the "libandroid.so" that the dynamic loader finds at run time (the
// host stand-in of the sensor service), and a missing library or symbol
// makes the calls fail (null, or a negative status) with an error line.
#ifndef MOTION_API_INTERNAL_NDK_API_WRAPPER_H_
#define MOTION_API_INTERNAL_NDK_API_WRAPPER_H_

#include <atomic>
#include <mutex>

#include "motion/api/internal/ndk_api_wrapper_interface.h"

namespace motion {
namespace api {
namespace internal {

// Package name given to the per-package getter.
constexpr char kSensorManagerPackageName[] = "com.android.gravitrace";

class NdkApiWrapper : public NdkApiWrapperInterface {
 public:
  NdkApiWrapper() = default;
  ~NdkApiWrapper() override = default;  // the library handle stays open
  NdkApiWrapper(const NdkApiWrapper&) = delete;
  NdkApiWrapper& operator=(const NdkApiWrapper&) = delete;

  ASensorManager* GetSensorManager() override;
  const ASensor* GetDefaultSensor(ASensorManager* manager, int type) override;
  int EnableSensor(ASensorEventQueue* queue, const ASensor* sensor) override;
  int SetEventRate(ASensorEventQueue* queue, const ASensor* sensor, int32_t period_us) override;
  int GetSensorType(const ASensor* sensor) override;
  int DisableSensor(ASensorEventQueue* queue, const ASensor* sensor) override;
  ASensorEventQueue* CreateEventQueue(ASensorManager* manager, ALooper* looper, int ident,
                                      ALooper_callbackFunc callback, void* data) override;
  int DestroyEventQueue(ASensorManager* manager, ASensorEventQueue* queue) override;
  ssize_t GetEvents(ASensorEventQueue* queue, ASensorEvent* events, size_t count) override;
  ALooper* PrepareLooper(int options) override;
  int PollAll(int timeout_ms, int* out_fd, int* out_events, void** out_data) override;

  // The platform calls, resolved once per process.
  struct Functions;

 private:
  // Null when the platform library or one of its calls is missing.
  static const Functions* Platform();

  // Platform(), kept by the first read for the reads after it (the calls
  // made per event); looked up no earlier, so that a missing platform
  // library is reported when the sensors are first used.
  mutable std::atomic<const Functions*> platform_{nullptr};
};

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_NDK_API_WRAPPER_H_
