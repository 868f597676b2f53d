// The native methods of com.quorvane.location.tenebrel.keelmark.NativeJniWrapper.
// A handle is the address of a SessionJniWrapper in a Java long. Handles are
// kept in a registry while they live, so that 0, a deleted handle or any
// other number is refused with an error line instead of being dereferenced.
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "jni/session_jni_wrapper.h"
#include "motion/common/logging.h"
#include "motion/estimator/default_configuration.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"

namespace keelmark_jni {
namespace {

using motion::common::ThreeAxisSample;

// A function-local static is built on first use, and C++ makes that safe between threads.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<const SessionJniWrapper*>& Registry() {
  // The set is allocated and not deleted, so it stays usable while static objects are destroyed at
  // process exit.
  static auto* registry = new std::unordered_set<const SessionJniWrapper*>();
  return *registry;
}

jlong ToHandle(SessionJniWrapper* wrapper) {
  // Going through intptr_t lets a 32-bit address widen to the 64-bit jlong; FromHandle and
  // Unregister undo it with the same two casts in reverse.
  return static_cast<jlong>(reinterpret_cast<intptr_t>(wrapper));
}

// Moves on whenever a handle leaves the registry, so that a thread's
// memory of the last handle it found live can be checked without the lock.
std::atomic<uint64_t>& RegistryGeneration() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

// The wrapper is entered before its handle is returned, so Java cannot hold a handle that the
// registry does not know yet. From here on the raw pointer is owned through the registry until
// deleteOnlineEstimator takes it out.
jlong Register(SessionJniWrapper* wrapper) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(wrapper);
  return ToHandle(wrapper);
}

// The live wrapper of `handle`, or null with an error line. Samples come
// one call each, so the last handle a thread found live is remembered with
// the registry's generation: while no handle has been deleted since, it is
// still live and the lock and look-up are skipped.
SessionJniWrapper* FromHandle(jlong handle) {
  struct LastFound {
    jlong handle = 0;
    uint64_t generation = 0;
  };
  thread_local LastFound last;
  auto* wrapper = reinterpret_cast<SessionJniWrapper*>(static_cast<intptr_t>(handle));
  if (handle != 0 && handle == last.handle &&
      RegistryGeneration().load(std::memory_order_acquire) == last.generation) {
    return wrapper;
  }
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (wrapper != nullptr && Registry().count(wrapper) != 0) {
      last.handle = handle;
      last.generation = RegistryGeneration().load(std::memory_order_relaxed);
      return wrapper;
    }
  }
  KM_LOG(ERROR) << "FATAL ERROR. " << "No estimator for handle " << handle << ".";
  return nullptr;
}

// Removes `handle` from the registry; null when it was not there.
SessionJniWrapper* Unregister(jlong handle) {
  auto* wrapper = reinterpret_cast<SessionJniWrapper*>(static_cast<intptr_t>(handle));
  std::lock_guard<std::mutex> lock(RegistryMutex());
  if (Registry().erase(wrapper) == 0) return nullptr;
  RegistryGeneration().fetch_add(1, std::memory_order_acq_rel);
  return wrapper;
}

// Reads the elements of `array` without copying back; false on a null array.
template <typename Decode>
bool DecodeByteArray(JNIEnv* env, jbyteArray array, Decode decode) {
  if (env == nullptr || array == nullptr) return false;
  const jsize size = env->GetArrayLength(array);
  jbyte* bytes = env->GetByteArrayElements(array, nullptr);
  if (bytes == nullptr) return false;
  // An empty array is not an error here; the decoder is called with size 0 and decides itself.
  const bool ok = decode(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size));
  // Reached after a failed decode too, so the elements are released either way. The decoder must
  // not keep the data pointer, which ends with this call.
  env->ReleaseByteArrayElements(array, bytes, JNI_ABORT);
  return ok;
}

ThreeAxisSample MakeSample(jint type, jlong timestamp_ns, bool calibrated, jfloat x, jfloat y,
                           jfloat z) {
  ThreeAxisSample sample;
  sample.sensor_type = type;
  sample.timestamp_ns = timestamp_ns;
  sample.calibrated = calibrated;
  // The same three numbers are a reading or a bias depending on the flag: with calibrated false,
  // (0.1, 0, 0) goes into bias and values is left untouched.
  float* target = calibrated ? sample.values : sample.bias;
  target[0] = x;
  target[1] = y;
  target[2] = z;
  // The Java calls pass no accuracy, so samples from this path carry 0.
  sample.accuracy = 0;
  return sample;
}

// Pushes samples [offset, offset + count) of the parallel arrays (three
// values per sample) as add3AxisMeasurement would one by one; the number
// accepted, or -1 with an error line when the arrays do not hold the range.
// The samples are copied out in blocks, since pose callbacks into Java run
// between them and no array may stay pinned across those.
jint Add3AxisMeasurements(JNIEnv* env, SessionJniWrapper* wrapper, jintArray types,
                          jlongArray timestamps, jfloatArray values, jint offset, jint count) {
  if (env == nullptr || types == nullptr || timestamps == nullptr || values == nullptr ||
      offset < 0 || count < 0) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "Bad sample arrays.";
    return -1;
  }
  const int64_t end = static_cast<int64_t>(offset) + count;
  if (end > env->GetArrayLength(types) || end > env->GetArrayLength(timestamps) ||
      3 * end > env->GetArrayLength(values)) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "Sample range beyond the arrays.";
    return -1;
  }
  constexpr jint kBlock = 64;
  jint block_types[kBlock];
  jlong block_times[kBlock];
  jfloat block_values[3 * kBlock];
  jint accepted = 0;
  for (jint first = offset; first < end; first += kBlock) {
    const jint n = static_cast<jint>(std::min<int64_t>(kBlock, end - first));
    env->GetIntArrayRegion(types, first, n, block_types);
    env->GetLongArrayRegion(timestamps, first, n, block_times);
    env->GetFloatArrayRegion(values, 3 * first, 3 * n, block_values);
    for (jint i = 0; i < n; ++i) {
      const jfloat* v = block_values + 3 * i;
      if (wrapper->Add3AxisMeasurement(MakeSample(block_types[i], block_times[i],
                                                  /*calibrated=*/true, v[0], v[1], v[2]))) {
        ++accepted;
      }
    }
  }
  return accepted;
}

std::string ToNativeString(JNIEnv* env, jstring text) {
  if (env == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return std::string();
  }
  // A null string gives an empty result without an error line, so the caller cannot tell it from
  // an empty Java string.
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return std::string();
  // The text is copied before the release, after which chars is no longer valid.
  std::string result(chars);
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

}  // namespace
}  // namespace keelmark_jni

using keelmark_jni::FromHandle;
using keelmark_jni::SessionJniWrapper;

// The Java VM finds these functions by symbol name, so the package, class and method names must
// match the Java side exactly. KM_JNI(isSupported) becomes the long prefix followed by
// NativeJniWrapper_isSupported; renaming the Java class without changing the prefix makes the
// calls fail to link.
#define KM_JNI(name) Java_com_quorvane_location_tenebrel_keelmark_NativeJniWrapper_##name

extern "C" {

// Registers no methods, since they are bound by name; it only tells the VM which JNI version is
// needed, the same one CurrentThreadEnv asks for.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) { return JNI_VERSION_1_6; }

JNIEXPORT jlong JNICALL KM_JNI(newDefaultOnlineEstimator)(JNIEnv*, jclass) {
  motion::proto::InertialEstimatorConfiguration configuration =
      location_tenebrel_keelmark_InertialEstimatorConfiguration_init_zero;
  // The has_ flag marks the nested message as present; without it the values assigned next would
  // count as absent. The session configuration stays absent, so such an estimator does not start
  // its provider on its own thread and needs setCallbackThreadJniEnv for its callbacks.
  configuration.has_inertial_navigation_filter_configuration = true;
  configuration.inertial_navigation_filter_configuration =
      motion::estimator::DefaultFilterConfiguration();
  return keelmark_jni::Register(new SessionJniWrapper(configuration));
}

JNIEXPORT jlong JNICALL KM_JNI(newOnlineEstimatorWithConfig)(JNIEnv* env, jclass,
                                                              jbyteArray bytes) {
  motion::proto::InertialEstimatorConfiguration configuration;
  const bool decoded = keelmark_jni::DecodeByteArray(
      env, bytes, [&configuration](const uint8_t* data, size_t size) {
        return motion::proto::DecodeEstimatorConfiguration(data, size, &configuration);
      });
  // A null array ends up here as well as malformed bytes. The 0 returned is refused by the other
  // calls and ignored by deleteOnlineEstimator.
  if (!decoded) {
    KM_LOG(ERROR) << "Error parsing online estimator config.";
    return 0;
  }
  return keelmark_jni::Register(new SessionJniWrapper(configuration));
}

JNIEXPORT void JNICALL KM_JNI(deleteOnlineEstimator)(JNIEnv* env, jclass, jlong handle) {
  // Zero is what a failed creation returns, so deleting it is a quiet no-op and not an error.
  if (handle == 0) return;
  // Taken out of the registry first, so that new calls on the handle are refused while the wrapper
  // is being torn down.
  SessionJniWrapper* wrapper = keelmark_jni::Unregister(handle);
  if (wrapper == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "No estimator for handle " << handle << ".";
    return;
  }
  // Must come before the delete: releasing the global references needs a JNI environment, which a
  // destructor does not get.
  wrapper->Destroy(env);
  delete wrapper;
}

JNIEXPORT jboolean JNICALL KM_JNI(configureMetadata)(JNIEnv* env, jclass, jlong handle,
                                                     jbyteArray bytes) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return JNI_FALSE;
  motion::proto::InertialTraceMetadata metadata;
  const bool decoded =
      keelmark_jni::DecodeByteArray(env, bytes, [&metadata](const uint8_t* data, size_t size) {
        return motion::proto::DecodeTraceMetadata(data, size, &metadata);
      });
  if (!decoded) {
    KM_LOG(ERROR) << "Failed to parse inertial_trace_metadata proto";
    return JNI_FALSE;
  }
  return wrapper->ConfigureMetadata(metadata) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL KM_JNI(registerCallbacks)(JNIEnv* env, jclass, jlong handle,
                                                     jobject callbacks) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return JNI_FALSE;
  // Besides registering the callbacks this initialises the session, and it is refused once the
  // session has started, so it belongs before startOnlineEstimator.
  return wrapper->SetupJniCallbacks(env, callbacks, keelmark_jni::JniCallbackNames())
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT void JNICALL KM_JNI(setMainThreadJniEnv)(JNIEnv* env, jclass, jlong handle) {
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->SetMainThreadJniEnv(env);
}

JNIEXPORT void JNICALL KM_JNI(setCallbackThreadJniEnv)(JNIEnv* env, jclass, jlong handle) {
  // The environment stored is the one of the calling thread, so Java has to make this call on the
  // very thread that will deliver the callbacks.
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->SetCallbackThreadJniEnv(env);
}

JNIEXPORT jboolean JNICALL KM_JNI(startOnlineEstimator)(JNIEnv*, jclass, jlong handle) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  // && binds tighter than ?:, so a refused handle gives false without reaching Start.
  return wrapper != nullptr && wrapper->Start() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL KM_JNI(stopOnlineEstimator)(JNIEnv*, jclass, jlong handle) {
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->Stop();
}

JNIEXPORT jboolean JNICALL KM_JNI(isSupported)(JNIEnv*, jclass, jlong handle) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  return wrapper != nullptr && wrapper->IsSupported() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL KM_JNI(add3AxisMeasurement)(JNIEnv*, jclass, jlong handle, jint type,
                                                       jlong timestamp_ns, jfloat x, jfloat y,
                                                       jfloat z) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return JNI_FALSE;
  return wrapper->Add3AxisMeasurement(
             keelmark_jni::MakeSample(type, timestamp_ns, /*calibrated=*/true, x, y, z))
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL KM_JNI(add3AxisBias)(JNIEnv*, jclass, jlong handle, jint type,
                                                jlong timestamp_ns, jfloat x, jfloat y,
                                                jfloat z) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return JNI_FALSE;
  return wrapper->Add3AxisBias(
             keelmark_jni::MakeSample(type, timestamp_ns, /*calibrated=*/false, x, y, z))
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL KM_JNI(getLatestPose)(JNIEnv* env, jclass, jlong handle,
                                                 jobject pose) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  // The pose callback carries no data, so Java passes an object here to have the latest pose
  // written into it.
  return wrapper != nullptr && wrapper->GetLatestPose(env, pose) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL KM_JNI(add3AxisMeasurements)(JNIEnv* env, jclass, jlong handle,
                                                    jintArray types, jlongArray timestamps,
                                                    jfloatArray values, jint offset,
                                                    jint count) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return -1;
  return keelmark_jni::Add3AxisMeasurements(env, wrapper, types, timestamps, values, offset,
                                            count);
}

JNIEXPORT jlong JNICALL KM_JNI(getLatestPoseValues)(JNIEnv* env, jclass, jlong handle,
                                                    jdoubleArray values) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return 0;
  if (env == nullptr || values == nullptr ||
      env->GetArrayLength(values) < SessionJniWrapper::kPoseValueCount) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "The pose array needs "
                  << SessionJniWrapper::kPoseValueCount << " elements.";
    return 0;
  }
  double copy[SessionJniWrapper::kPoseValueCount];
  const int64_t timestamp_ns = wrapper->GetLatestPoseValues(copy);
  if (timestamp_ns != 0) {
    env->SetDoubleArrayRegion(values, 0, SessionJniWrapper::kPoseValueCount, copy);
  }
  return static_cast<jlong>(timestamp_ns);
}

JNIEXPORT jboolean JNICALL KM_JNI(getLatestCalibration)(JNIEnv* env, jclass, jlong handle,
                                                        jobject calibration) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  return wrapper != nullptr && wrapper->GetLatestCalibration(env, calibration) ? JNI_TRUE
                                                                                : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL KM_JNI(getDebugLog)(JNIEnv* env, jclass, jlong handle) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  // Null stands for a refused handle as well as for a log that could not be produced.
  return wrapper != nullptr ? wrapper->GetDebugLog(env) : nullptr;
}

JNIEXPORT void JNICALL KM_JNI(startSensorLogging)(JNIEnv*, jclass, jlong handle) {
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->StartSensorLogging();
}

JNIEXPORT void JNICALL KM_JNI(stopSensorLogging)(JNIEnv*, jclass, jlong handle) {
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->StopSensorLogging();
}

JNIEXPORT jboolean JNICALL KM_JNI(writeSensorLogToFile)(JNIEnv* env, jclass, jlong handle,
                                                        jstring path) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return JNI_FALSE;
  // A null path reaches the wrapper as an empty string.
  return wrapper->WriteSensorLogToFile(keelmark_jni::ToNativeString(env, path)) ? JNI_TRUE
                                                                                 : JNI_FALSE;
}

}  // extern "C"
