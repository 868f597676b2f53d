// Small JNI helpers: member lookups and void calls that never leave a Java
// exception pending and never dereference a null argument. Failures are
// logged at error level as "FATAL ERROR. " lines.
#ifndef JNI_COMMON_JNI_METHOD_UTIL_H_
#define JNI_COMMON_JNI_METHOD_UTIL_H_

#include <jni.h>

#include <cstdarg>

namespace keelmark_jni {

// Describes and clears a pending Java exception; true when there was one.
bool ClearPendingException(JNIEnv* env);

// The method `name` with `signature` of the class of `object`; null when an
// argument is null or the class has no such method (the NoSuchMethodError
// is described and cleared).
jmethodID GetMethodId(JNIEnv* env, jobject object, const char* name, const char* signature);

// The same lookups on a class.
jmethodID GetClassMethodId(JNIEnv* env, jclass clazz, const char* name, const char* signature);
jfieldID GetClassFieldId(JNIEnv* env, jclass clazz, const char* name, const char* signature);

// Calls the void method `method` of `object` with the given arguments. With
// a null environment, object or method nothing is called. An exception the
// method throws is described, cleared and logged, so the caller goes on.
void CallVoidMethod(JNIEnv* env, jobject object, jmethodID method, ...);
void CallVoidMethodV(JNIEnv* env, jobject object, jmethodID method, va_list args);

// The JNI environment of the calling thread in `vm`; null when the thread
// is not attached to it.
JNIEnv* CurrentThreadEnv(JavaVM* vm);

}  // namespace keelmark_jni

#endif  // JNI_COMMON_JNI_METHOD_UTIL_H_
