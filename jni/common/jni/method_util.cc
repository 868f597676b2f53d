/*
 * Wraps JNI lookups and void calls so that a Java exception they raise is printed and cleared
 * before control returns to the caller. Clearing matters because most JNI functions must not be
 * called while an exception is pending. The lookup on an object goes through the lookup on its
 * class, and the variadic call through the va_list one, which keeps the checks in one place.
 */
#include "jni/common/jni/method_util.h"

#include "motion/common/logging.h"

namespace keelmark_jni {

bool ClearPendingException(JNIEnv* env) {
  if (env == nullptr || !env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

jmethodID GetClassMethodId(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  if (env == nullptr || clazz == nullptr || name == nullptr || signature == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return nullptr;
  }
  jmethodID id = env->GetMethodID(clazz, name, signature);
  if (ClearPendingException(env)) return nullptr;
  return id;
}

jfieldID GetClassFieldId(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  if (env == nullptr || clazz == nullptr || name == nullptr || signature == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return nullptr;
  }
  jfieldID id = env->GetFieldID(clazz, name, signature);
  if (ClearPendingException(env)) return nullptr;
  return id;
}

jmethodID GetMethodId(JNIEnv* env, jobject object, const char* name, const char* signature) {
  if (env == nullptr || object == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return nullptr;
  }
  jclass clazz = env->GetObjectClass(object);
  jmethodID id = GetClassMethodId(env, clazz, name, signature);
  // Released here because a natively attached thread may run long without returning to Java, and
  // its local references would pile up until then.
  env->DeleteLocalRef(clazz);
  return id;
}

void CallVoidMethodV(JNIEnv* env, jobject object, jmethodID method, va_list args) {
  if (env == nullptr || object == nullptr || method == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  env->CallVoidMethodV(object, method, args);
  if (ClearPendingException(env)) KM_LOG(ERROR) << "FATAL ERROR. ";
}

void CallVoidMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  CallVoidMethodV(env, object, method, args);
  va_end(args);
}

JNIEnv* CurrentThreadEnv(JavaVM* vm) {
  if (vm == nullptr) return nullptr;
  void* env = nullptr;
  // GetEnv does not attach the thread, it just reports that it is detached, so this can serve as a
  // plain test.
  if (vm->GetEnv(&env, JNI_VERSION_1_6) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

}  // namespace keelmark_jni
