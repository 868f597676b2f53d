// The native methods of com.quorvane.location.tenebrel.keelmark.NativeJniWrapper.
// A handle is the address of a SessionJniWrapper in a Java long. Handles are
// kept in a registry while they live, so that 0, a deleted handle or any
// other number is refused with an error line instead of being dereferenced.
#include <jni.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "jni/session_jni_wrapper.h"
#include "motion/common/logging.h"
#include "motion/estimator/default_configuration.h"
#include "motion/proto/configuration_validator.h"
#include "motion/proto/estimator_configuration.h"
#include "motion/proto/trace_metadata.h"

namespace keelmark_jni {
namespace {

using motion::common::ThreeAxisSample;

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_set<const SessionJniWrapper*>& Registry() {
  static auto* registry = new std::unordered_set<const SessionJniWrapper*>();
  return *registry;
}

jlong ToHandle(SessionJniWrapper* wrapper) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(wrapper));
}

jlong Register(SessionJniWrapper* wrapper) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().insert(wrapper);
  return ToHandle(wrapper);
}

// The live wrapper of `handle`, or null with an error line.
SessionJniWrapper* FromHandle(jlong handle) {
  auto* wrapper = reinterpret_cast<SessionJniWrapper*>(static_cast<intptr_t>(handle));
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (wrapper != nullptr && Registry().count(wrapper) != 0) return wrapper;
  }
  KM_LOG(ERROR) << "FATAL ERROR. " << "No estimator for handle " << handle << ".";
  return nullptr;
}

// Removes `handle` from the registry; null when it was not there.
SessionJniWrapper* Unregister(jlong handle) {
  auto* wrapper = reinterpret_cast<SessionJniWrapper*>(static_cast<intptr_t>(handle));
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().erase(wrapper) != 0 ? wrapper : nullptr;
}

// Reads the elements of `array` without copying back; false on a null array.
template <typename Decode>
bool DecodeByteArray(JNIEnv* env, jbyteArray array, Decode decode) {
  if (env == nullptr || array == nullptr) return false;
  const jsize size = env->GetArrayLength(array);
  jbyte* bytes = env->GetByteArrayElements(array, nullptr);
  if (bytes == nullptr) return false;
  const bool ok = decode(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size));
  env->ReleaseByteArrayElements(array, bytes, JNI_ABORT);
  return ok;
}

ThreeAxisSample MakeSample(jint type, jlong timestamp_ns, bool calibrated, jfloat x, jfloat y,
                           jfloat z) {
  ThreeAxisSample sample;
  sample.sensor_type = type;
  sample.timestamp_ns = timestamp_ns;
  sample.calibrated = calibrated;
  float* target = calibrated ? sample.values : sample.bias;
  target[0] = x;
  target[1] = y;
  target[2] = z;
  sample.accuracy = 0;
  return sample;
}

std::string ToNativeString(JNIEnv* env, jstring text) {
  if (env == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return std::string();
  }
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return std::string();
  std::string result(chars);
  env->ReleaseStringUTFChars(text, chars);
  return result;
}

}  // namespace
}  // namespace keelmark_jni

using keelmark_jni::FromHandle;
using keelmark_jni::SessionJniWrapper;

#define KM_JNI(name) Java_com_quorvane_location_tenebrel_keelmark_NativeJniWrapper_##name

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) { return JNI_VERSION_1_6; }

JNIEXPORT jlong JNICALL KM_JNI(newDefaultOnlineEstimator)(JNIEnv*, jclass) {
  motion::proto::InertialEstimatorConfiguration configuration =
      location_tenebrel_keelmark_InertialEstimatorConfiguration_init_zero;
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
  if (!decoded) {
    KM_LOG(ERROR) << "Error parsing online estimator config.";
    return 0;
  }
  std::string reason;
  if (!motion::proto::ValidateEstimatorConfiguration(configuration, &reason)) {
    KM_LOG(ERROR) << "Refused online estimator config: " << reason;
    return 0;
  }
  return keelmark_jni::Register(new SessionJniWrapper(configuration));
}

JNIEXPORT void JNICALL KM_JNI(deleteOnlineEstimator)(JNIEnv* env, jclass, jlong handle) {
  if (handle == 0) return;
  SessionJniWrapper* wrapper = keelmark_jni::Unregister(handle);
  if (wrapper == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "No estimator for handle " << handle << ".";
    return;
  }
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
  std::string reason;
  if (!motion::proto::ValidateTraceMetadata(metadata, &reason)) {
    KM_LOG(ERROR) << "Refused inertial_trace_metadata: " << reason;
    return JNI_FALSE;
  }
  return wrapper->ConfigureMetadata(metadata) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL KM_JNI(registerCallbacks)(JNIEnv* env, jclass, jlong handle,
                                                     jobject callbacks) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  if (wrapper == nullptr) return JNI_FALSE;
  return wrapper->SetupJniCallbacks(env, callbacks, keelmark_jni::JniCallbackNames())
             ? JNI_TRUE
             : JNI_FALSE;
}

JNIEXPORT void JNICALL KM_JNI(setMainThreadJniEnv)(JNIEnv* env, jclass, jlong handle) {
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->SetMainThreadJniEnv(env);
}

JNIEXPORT void JNICALL KM_JNI(setCallbackThreadJniEnv)(JNIEnv* env, jclass, jlong handle) {
  if (SessionJniWrapper* wrapper = FromHandle(handle)) wrapper->SetCallbackThreadJniEnv(env);
}

JNIEXPORT jboolean JNICALL KM_JNI(startOnlineEstimator)(JNIEnv*, jclass, jlong handle) {
  SessionJniWrapper* wrapper = FromHandle(handle);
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
  return wrapper != nullptr && wrapper->GetLatestPose(env, pose) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL KM_JNI(getLatestCalibration)(JNIEnv* env, jclass, jlong handle,
                                                        jobject calibration) {
  SessionJniWrapper* wrapper = FromHandle(handle);
  return wrapper != nullptr && wrapper->GetLatestCalibration(env, calibration) ? JNI_TRUE
                                                                                : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL KM_JNI(getDebugLog)(JNIEnv* env, jclass, jlong handle) {
  SessionJniWrapper* wrapper = FromHandle(handle);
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
  return wrapper->WriteSensorLogToFile(keelmark_jni::ToNativeString(env, path)) ? JNI_TRUE
                                                                                 : JNI_FALSE;
}

}  // extern "C"
