#include "jni/session_jni_wrapper.h"

#include <cstdarg>
#include <vector>

#include "jni/common/jni/method_util.h"
#include "motion/api/internal/ndk_sensor_data_provider.h"
#include "motion/common/logging.h"

namespace keelmark_jni {

using motion::api::internal::AndroidSessionImpl;
using motion::api::internal::SensorDataProviderInterface;
using motion::common::PublishedPose;
using motion::common::ThreeAxisCalibrationData;

namespace {

std::unique_ptr<SensorDataProviderInterface> CreatePlatformProvider() {
  return std::make_unique<motion::api::internal::NdkSensorDataProvider>();
}

// Detaches the thread from the VM when the thread ends, for threads that
// the wrapper attached itself.
struct ThreadAttachment {
  JavaVM* vm = nullptr;
  ~ThreadAttachment() {
    if (vm != nullptr) vm->DetachCurrentThread();
  }
};

// Attaching as a daemon keeps the VM from waiting for this thread when it shuts down. CallbackEnv
// comes here when the thread has no environment yet; later callbacks on it find the one made here.
JNIEnv* AttachCurrentThread(JavaVM* vm) {
  // One object per thread, whose destructor runs as the thread ends. Android's runtime aborts when
  // a thread exits while still attached.
  thread_local ThreadAttachment attachment;
  void* env = nullptr;
  if (vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) {
    KM_LOG(ERROR) << "FATAL ERROR. " << "Cannot attach the sensor thread to the Java VM.";
    return nullptr;
  }
  // Set after a successful attach, so a thread whose attach failed is not detached at its end.
  attachment.vm = vm;
  return static_cast<JNIEnv*>(env);
}

}  // namespace

SessionJniWrapper::SessionJniWrapper(
    const motion::proto::InertialEstimatorConfiguration& configuration)
    : SessionJniWrapper(CreatePlatformProvider(), configuration) {}

// Takes the sensor source from outside, so the session can run on something other than the NDK
// provider that the public-style constructor above creates.
SessionJniWrapper::SessionJniWrapper(std::unique_ptr<SensorDataProviderInterface> provider,
                                     const motion::proto::InertialEstimatorConfiguration& configuration)
    : session_(std::make_unique<AndroidSessionImpl>(std::move(provider), configuration)),
      start_on_own_thread_(configuration.has_session_configuration &&
                           configuration.session_configuration.start_provider_on_own_thread) {}

SessionJniWrapper::~SessionJniWrapper() = default;

void SessionJniWrapper::Destroy(JNIEnv* env) {
  // Keeps Start and Stop out while the session is being destroyed.
  std::lock_guard<std::mutex> lock(mutex_);
  // The session goes first: once it is gone no delivering thread can reach
  // the callback object any more.
  session_.reset();
  if (env == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  if (callback_object_ != nullptr) {
    env->DeleteGlobalRef(callback_object_);
    callback_object_ = nullptr;
  }
  // Iterates over pointers to the fields so that the fields themselves become null, and a second
  // Destroy finds nothing to release.
  for (jclass* clazz : {&pose_ids_.clazz, &calibration_ids_.clazz}) {
    if (*clazz != nullptr) env->DeleteGlobalRef(*clazz);
    *clazz = nullptr;
  }
}

void SessionJniWrapper::SetMainThreadJniEnv(JNIEnv* env) { main_thread_env_.store(env); }

void SessionJniWrapper::SetCallbackThreadJniEnv(JNIEnv* env) {
  if (env != nullptr) {
    JavaVM* vm = nullptr;
    // The VM belongs to the process while an environment belongs to one thread. The VM is stored
    // before the environment, so a callback that sees the new environment can also check it
    // against its thread. A null argument clears the environment and keeps the VM.
    if (env->GetJavaVM(&vm) == JNI_OK) vm_.store(vm);
  }
  callback_thread_env_.store(env);
}

bool SessionJniWrapper::SetupJniCallbacks(JNIEnv* env, jobject callbacks,
                                          const JniCallbackNames& names) {
  if (env == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  // A new session core now would replace the running one and its estimate.
  if (session_->started()) {
    KM_LOG(ERROR) << "callback cannot be registered after Session started";
    return false;
  }
  // The reference Java passes in is valid only on this thread and until this call returns, while
  // callbacks come later and from other threads. The new reference is made before the old one is
  // dropped, so a failure here keeps the previous object.
  jobject global = callbacks != nullptr ? env->NewGlobalRef(callbacks) : nullptr;
  if (global == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  if (callback_object_ != nullptr) env->DeleteGlobalRef(callback_object_);
  callback_object_ = global;
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) == JNI_OK) vm_.store(vm);

  on_filter_reinit_ =
      GetMethodId(env, callback_object_, names.filter_reinit_name, names.filter_reinit_signature);
  on_pose_rate_change_ =
      GetMethodId(env, callback_object_, names.pose_rate_name, names.pose_rate_signature);
  on_pose_update_ = GetMethodId(env, callback_object_, names.pose_name, names.pose_signature);
  on_calibration_update_ =
      GetMethodId(env, callback_object_, names.calibration_name, names.calibration_signature);
  // The four methods are required together: if one is missing, the call fails before the session
  // is given a callback or initialised.
  for (jmethodID id : {on_filter_reinit_, on_pose_rate_change_, on_pose_update_,
                       on_calibration_update_}) {
    if (id == nullptr) {
      KM_LOG(ERROR) << "FATAL ERROR. ";
      return false;
    }
  }

  // Variadic arguments carry no types, so the casts must agree with the signature letters of the
  // Java methods: a jlong is read for J, a jdouble for D. The lambdas keep a pointer to this
  // wrapper, so the session must not outlive it.
  session_->RegisterFilterReInitCallback(
      [this](int64_t value) { CallJava(on_filter_reinit_, static_cast<jlong>(value)); });
  session_->RegisterPoseRateCallback(
      [this](float rate) { CallJava(on_pose_rate_change_, static_cast<jdouble>(rate)); });
  // Java receives only the published part of a pose, so the session core
  // never forms the whole state (with its covariance factor) for it.
  session_->RegisterPublishedPoseCallback([this](const PublishedPose& pose) {
    {
      // The lock ends before Java is called. Java may answer the callback with GetLatestPose on
      // the same thread, which takes this non-recursive mutex again and would deadlock.
      std::lock_guard<std::mutex> lock(record_mutex_);
      latest_pose_ = pose;
    }
    CallJava(on_pose_update_);
  });
  session_->RegisterCalibrationCallback([this](const ThreeAxisCalibrationData& calibration) {
    {
      // Stored before the announcement, so Java finds this calibration or a newer one. As with the
      // pose, the lock is released before the call.
      std::lock_guard<std::mutex> lock(record_mutex_);
      latest_calibration_ = calibration;
    }
    CallJava(on_calibration_update_);
  });
  session_->InitSession();
  return true;
}

bool SessionJniWrapper::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_->Start(start_on_own_thread_);
}

void SessionJniWrapper::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_->Stop();
  // Back to the defaults (the tilt error with the covariance it comes from),
  // but for the heading error, which stays as it was;
  // with the time at zero GetLatestPose reports no pose.
  const PublishedPose defaults;
  std::lock_guard<std::mutex> record_lock(record_mutex_);
  latest_pose_.timestamp_ns = defaults.timestamp_ns;
  latest_pose_.attitude = defaults.attitude;
  latest_pose_.velocity = defaults.velocity;
  latest_pose_.position = defaults.position;
  latest_pose_.tilt_error_rad = defaults.tilt_error_rad;
}

JNIEnv* SessionJniWrapper::CallbackEnv() {
  // Java cannot set an environment for a thread that the provider creates, so it is looked up on
  // the running thread, which is attached on its first callback.
  if (start_on_own_thread_) {
    JavaVM* vm = vm_.load();
    if (vm == nullptr) {
      KM_LOG(ERROR) << "FATAL ERROR. ";
      return nullptr;
    }
    JNIEnv* current = CurrentThreadEnv(vm);
    return current != nullptr ? current : AttachCurrentThread(vm);
  }
  JNIEnv* env = callback_thread_env_.load();
  if (env == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return nullptr;
  }
  // A JNI environment is valid only on its own thread.
  if (CurrentThreadEnv(vm_.load()) != env) {
    KM_LOG(ERROR) << "FATAL ERROR. "
                  << "Callback on a thread other than the one set with setCallbackThreadJniEnv.";
    return nullptr;
  }
  return env;
}

void SessionJniWrapper::CallJava(jmethodID method, ...) {
  JNIEnv* env = CallbackEnv();
  // Just the notification is dropped: pose and calibration were stored before this call, so Java
  // can still poll them.
  if (env == nullptr) return;
  va_list args;
  va_start(args, method);
  CallVoidMethodV(env, callback_object_, method, args);
  va_end(args);
}

namespace {

// The IDs of `object`'s class, from `cache` when the object is of the cached
// class, else looked up by `fill` (which sets the IDs and returns false when
// one is missing) and cached with a global reference to the class.
template <typename Ids, typename Fill>
bool CachedClassIds(JNIEnv* env, jobject object, Ids* cache, Ids* out, Fill fill) {
  // IsInstanceOf also accepts a subclass, for which the IDs of its base class are valid. An object
  // of an unrelated class replaces the cache, so alternating between two such classes repeats the
  // lookup at each switch.
  if (cache->clazz != nullptr && env->IsInstanceOf(object, cache->clazz)) {
    *out = *cache;
    return true;
  }
  // The cache is emptied before the new lookup, so a failure leaves it empty and not pointing at a
  // released class.
  if (cache->clazz != nullptr) env->DeleteGlobalRef(cache->clazz);
  *cache = Ids();
  jclass clazz = env->GetObjectClass(object);
  if (clazz == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  Ids ids;
  if (!fill(clazz, &ids)) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    env->DeleteLocalRef(clazz);
    return false;
  }
  // The global reference makes the class usable in later calls and on other threads, and it keeps
  // the class loaded; unloading would invalidate the cached IDs.
  ids.clazz = static_cast<jclass>(env->NewGlobalRef(clazz));
  env->DeleteLocalRef(clazz);
  if (ids.clazz == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  *cache = ids;
  *out = ids;
  return true;
}

}  // namespace

bool SessionJniWrapper::LookUpPoseIds(JNIEnv* env, jobject pose, PoseIds* out) {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return CachedClassIds(env, pose, &pose_ids_, out, [env](jclass clazz, PoseIds* ids) {
    ids->timestamp = GetClassFieldId(env, clazz, "timestampNanos", "J");
    ids->heading_error =
        ids->timestamp ? GetClassFieldId(env, clazz, "headingErrorRad", "F") : nullptr;
    ids->set_attitude =
        ids->heading_error ? GetClassMethodId(env, clazz, "setAttitude", "(DDDD)V") : nullptr;
    ids->set_velocity =
        ids->set_attitude ? GetClassMethodId(env, clazz, "setVelocityMps", "(DDD)V") : nullptr;
    ids->set_position =
        ids->set_velocity ? GetClassMethodId(env, clazz, "setPositionM", "(DDD)V") : nullptr;
    ids->tilt_error =
        ids->set_position ? GetClassFieldId(env, clazz, "tiltErrorRad", "F") : nullptr;
    return ids->tilt_error != nullptr;
  });
}

bool SessionJniWrapper::LookUpCalibrationIds(JNIEnv* env, jobject calibration,
                                             CalibrationIds* out) {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return CachedClassIds(
      env, calibration, &calibration_ids_, out, [env](jclass clazz, CalibrationIds* ids) {
        ids->timestamp = GetClassFieldId(env, clazz, "timestampNanos", "J");
        ids->quality = ids->timestamp ? GetClassFieldId(env, clazz, "quality", "F") : nullptr;
        ids->set_bias =
            ids->quality ? GetClassMethodId(env, clazz, "setBias", "(DDD)V") : nullptr;
        ids->set_sensor_type =
            ids->set_bias ? GetClassMethodId(env, clazz, "setSensorTypeFromInt", "(I)V")
                          : nullptr;
        return ids->set_sensor_type != nullptr;
      });
}

bool SessionJniWrapper::GetLatestPose(JNIEnv* env, jobject pose) {
  PublishedPose p;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    if (latest_pose_.timestamp_ns == 0) return false;
    p = latest_pose_;
  }
  if (env == nullptr || pose == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  PoseIds ids;
  if (!LookUpPoseIds(env, pose, &ids)) return false;
  env->SetLongField(pose, ids.timestamp, static_cast<jlong>(p.timestamp_ns));
  env->SetFloatField(pose, ids.heading_error, p.heading_error_rad);
  // The attitude as the state holds it: x, y, z, w.
  CallVoidMethod(env, pose, ids.set_attitude, p.attitude[0], p.attitude[1], p.attitude[2],
                 p.attitude[3]);
  CallVoidMethod(env, pose, ids.set_velocity, p.velocity[0], p.velocity[1], p.velocity[2]);
  CallVoidMethod(env, pose, ids.set_position, p.position[0], p.position[1], p.position[2]);
  env->SetFloatField(pose, ids.tilt_error, p.tilt_error_rad);
  return true;
}

int64_t SessionJniWrapper::GetLatestPoseValues(double values[kPoseValueCount]) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  const PublishedPose& p = latest_pose_;
  if (p.timestamp_ns == 0) return 0;
  for (int k = 0; k < 4; ++k) values[k] = p.attitude[k];
  for (int k = 0; k < 3; ++k) {
    values[4 + k] = p.velocity[k];
    values[7 + k] = p.position[k];
  }
  values[10] = p.heading_error_rad;
  values[11] = p.tilt_error_rad;
  return p.timestamp_ns;
}

bool SessionJniWrapper::GetLatestCalibration(JNIEnv* env, jobject calibration) {
  ThreeAxisCalibrationData copy;
  {
    std::lock_guard<std::mutex> lock(record_mutex_);
    // A bias time of 0 means that no calibration has been stored yet.
    if (latest_calibration_.bias_timestamp_ns() == 0) return false;
    copy = latest_calibration_;
  }
  if (env == nullptr || calibration == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  CalibrationIds ids;
  if (!LookUpCalibrationIds(env, calibration, &ids)) return false;
  // Read from the local copy, so a calibration arriving meanwhile cannot mix with this one. Its
  // floats are widened because setBias takes doubles.
  const Eigen::Vector3f& bias = copy.bias();
  env->SetLongField(calibration, ids.timestamp,
                    static_cast<jlong>(copy.bias_timestamp_ns()));
  env->SetFloatField(calibration, ids.quality, copy.quality());
  CallVoidMethod(env, calibration, ids.set_bias, static_cast<jdouble>(bias.x()),
                 static_cast<jdouble>(bias.y()), static_cast<jdouble>(bias.z()));
  CallVoidMethod(env, calibration, ids.set_sensor_type,
                 static_cast<jint>(copy.sensor_type()));
  return true;
}

jbyteArray SessionJniWrapper::GetDebugLog(JNIEnv* env) {
  // The callback environment is required here although the work is done with env, so
  // setCallbackThreadJniEnv has to come first.
  if (session_ == nullptr || callback_thread_env_.load() == nullptr || env == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  session_->GetDebugLog(&bytes);
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (array == nullptr) {
    // A failed allocation leaves an OutOfMemoryError pending; once it is cleared, Java sees a null
    // result and no exception.
    ClearPendingException(env);
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return nullptr;
  }
  // Copies the bytes into the Java array, so the vector can go. An empty log gives an array of
  // length 0, not null.
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  return array;
}

}  // namespace keelmark_jni
