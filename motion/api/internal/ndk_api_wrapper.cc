/*
 * Forwards sensor and looper calls to the platform library through one table of function pointers.
 * The first call that needs the table makes Platform() build it with Resolve, and later calls from
 * any wrapper object share the result. When the table is incomplete Platform() gives null, and the
 * forwarding methods turn that into a null pointer or a negative status. GetSensorManager also
 * tests single pointers, because its two getters may be absent from a table that counts as
 * complete.
 */
#include "motion/api/internal/ndk_api_wrapper.h"

#include <dlfcn.h>

#include <cerrno>

#include "motion/common/logging.h"

namespace motion {
namespace api {
namespace internal {

// Null marks a call that was not found. The signatures must match the platform's declarations
// exactly, since pointers filled by name are cast without a check.
struct NdkApiWrapper::Functions {
  ASensorManager* (*get_instance_for_package)(const char*) = nullptr;
  ASensorManager* (*get_instance)() = nullptr;
  const ASensor* (*get_default_sensor)(ASensorManager*, int) = nullptr;
  int (*enable_sensor)(ASensorEventQueue*, const ASensor*) = nullptr;
  int (*set_event_rate)(ASensorEventQueue*, const ASensor*, int32_t) = nullptr;
  int (*get_type)(const ASensor*) = nullptr;
  int (*disable_sensor)(ASensorEventQueue*, const ASensor*) = nullptr;
  ASensorEventQueue* (*create_event_queue)(ASensorManager*, ALooper*, int, ALooper_callbackFunc,
                                           void*) = nullptr;
  int (*destroy_event_queue)(ASensorManager*, ASensorEventQueue*) = nullptr;
  ssize_t (*get_events)(ASensorEventQueue*, ASensorEvent*, size_t) = nullptr;
  ALooper* (*prepare)(int) = nullptr;
  int (*poll_all)(int, int*, int*, void**) = nullptr;
};

namespace {

constexpr char kPlatformLibrary[] = "libandroid.so";

// A missing name leaves null in the target, so a failed lookup shows up in a later null test and
// not here.
template <typename F>
void Lookup(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
}

// Opens the platform library (kept open for the life of the process) and
// finds its calls.
NdkApiWrapper::Functions Resolve(bool* complete) {
  NdkApiWrapper::Functions f;
  *complete = false;
#if defined(__ANDROID__)
  // Bionic takes mode 0 as "resolve lazily".
  void* library = dlopen(kPlatformLibrary, 0);
#else
  // glibc refuses mode 0 (neither RTLD_LAZY nor RTLD_NOW).
  void* library = dlopen(kPlatformLibrary, RTLD_NOW);
#endif
  if (library == nullptr) {
    // dlerror may return null, and streaming a null char pointer is undefined, hence the empty
    // text in its place.
    const char* reason = dlerror();
    KM_LOG(ERROR) << "Cannot open " << kPlatformLibrary << ": " << (reason ? reason : "");
    return f;
  }
  // Both getters are looked up by name even on a device, so that a platform without the
  // per-package one can still load this code and use the plain one.
  Lookup(library, "ASensorManager_getInstanceForPackage", &f.get_instance_for_package);
  Lookup(library, "ASensorManager_getInstance", &f.get_instance);
#if defined(__ANDROID__)
  f.get_default_sensor = &ASensorManager_getDefaultSensor;
  f.enable_sensor = &ASensorEventQueue_enableSensor;
  f.set_event_rate = &ASensorEventQueue_setEventRate;
  f.get_type = &ASensor_getType;
  f.disable_sensor = &ASensorEventQueue_disableSensor;
  f.create_event_queue = &ASensorManager_createEventQueue;
  f.destroy_event_queue = &ASensorManager_destroyEventQueue;
  f.get_events = &ASensorEventQueue_getEvents;
  f.prepare = &ALooper_prepare;
  f.poll_all = &ALooper_pollAll;
#else
  Lookup(library, "ASensorManager_getDefaultSensor", &f.get_default_sensor);
  Lookup(library, "ASensorEventQueue_enableSensor", &f.enable_sensor);
  Lookup(library, "ASensorEventQueue_setEventRate", &f.set_event_rate);
  Lookup(library, "ASensor_getType", &f.get_type);
  Lookup(library, "ASensorEventQueue_disableSensor", &f.disable_sensor);
  Lookup(library, "ASensorManager_createEventQueue", &f.create_event_queue);
  Lookup(library, "ASensorManager_destroyEventQueue", &f.destroy_event_queue);
  Lookup(library, "ASensorEventQueue_getEvents", &f.get_events);
  Lookup(library, "ALooper_prepare", &f.prepare);
  Lookup(library, "ALooper_pollAll", &f.poll_all);
#endif
  // The two manager getters are left out of this test: a library with neither still counts as
  // complete, and GetSensorManager reports the failure.
  const bool calls = f.get_default_sensor && f.enable_sensor && f.set_event_rate && f.get_type &&
                     f.disable_sensor && f.create_event_queue && f.destroy_event_queue &&
                     f.get_events && f.prepare && f.poll_all;
  if (!calls) {
    KM_LOG(ERROR) << kPlatformLibrary << " lacks a sensor or looper call.";
    return f;
  }
  *complete = true;
  return f;
}

}  // namespace

const NdkApiWrapper::Functions* NdkApiWrapper::Platform() {
  // Resolve runs once, as the language guarantees for function-local statics, and concurrent first
  // callers wait for it. The flag is a separate static because Resolve writes it during that
  // initialisation. A failure is kept as well, so a library that could not be opened is not tried
  // again in this process.
  static bool complete = false;
  static const Functions functions = Resolve(&complete);
  return complete ? &functions : nullptr;
}

ASensorManager* NdkApiWrapper::GetSensorManager() {
  const Functions* f = Platform();
  if (f != nullptr && f->get_instance_for_package != nullptr) {
    return f->get_instance_for_package(kSensorManagerPackageName);
  }
  if (f != nullptr && f->get_instance != nullptr) return f->get_instance();
  KM_LOG(ERROR) << "Acquire ASensorManager instance failed.";
  return nullptr;
}

const ASensor* NdkApiWrapper::GetDefaultSensor(ASensorManager* manager, int type) {
  const Functions* f = Platform();
  return f ? f->get_default_sensor(manager, type) : nullptr;
}

// The negative status lets callers that test for a value below zero treat an absent platform as a
// failed call.
int NdkApiWrapper::EnableSensor(ASensorEventQueue* queue, const ASensor* sensor) {
  const Functions* f = Platform();
  return f ? f->enable_sensor(queue, sensor) : -ENOSYS;
}

int NdkApiWrapper::SetEventRate(ASensorEventQueue* queue, const ASensor* sensor,
                                int32_t period_us) {
  const Functions* f = Platform();
  return f ? f->set_event_rate(queue, sensor, period_us) : -ENOSYS;
}

int NdkApiWrapper::GetSensorType(const ASensor* sensor) {
  const Functions* f = Platform();
  return f ? f->get_type(sensor) : -1;
}

int NdkApiWrapper::DisableSensor(ASensorEventQueue* queue, const ASensor* sensor) {
  const Functions* f = Platform();
  return f ? f->disable_sensor(queue, sensor) : -ENOSYS;
}

ASensorEventQueue* NdkApiWrapper::CreateEventQueue(ASensorManager* manager, ALooper* looper,
                                                   int ident, ALooper_callbackFunc callback,
                                                   void* data) {
  const Functions* f = Platform();
  return f ? f->create_event_queue(manager, looper, ident, callback, data) : nullptr;
}

int NdkApiWrapper::DestroyEventQueue(ASensorManager* manager, ASensorEventQueue* queue) {
  const Functions* f = Platform();
  return f ? f->destroy_event_queue(manager, queue) : -ENOSYS;
}

ssize_t NdkApiWrapper::GetEvents(ASensorEventQueue* queue, ASensorEvent* events, size_t count) {
  // Null means either not read yet or no usable platform. In the second case each read asks
  // Platform() again, which repeats its stored answer without a new lookup.
  const Functions* f = platform_.load(std::memory_order_relaxed);
  if (f == nullptr) {
    f = Platform();
    platform_.store(f, std::memory_order_relaxed);
  }
  return f ? f->get_events(queue, events, count) : -ENOSYS;
}

ALooper* NdkApiWrapper::PrepareLooper(int options) {
  const Functions* f = Platform();
  return f ? f->prepare(options) : nullptr;
}

int NdkApiWrapper::PollAll(int timeout_ms, int* out_fd, int* out_events, void** out_data) {
  const Functions* f = Platform();
  // Without a platform this returns at once and does not wait out the timeout.
  return f ? f->poll_all(timeout_ms, out_fd, out_events, out_data) : ALOOPER_POLL_ERROR;
}

}  // namespace internal
}  // namespace api
}  // namespace motion
