// Native helpers for the JVM tests: capture what the library writes to the
// Android log (standard error on a Linux host) and poll the calling
// thread's looper through the platform library found at run time.
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int g_saved_stderr = -1;
std::string g_capture_path;

}  // namespace

#define KM_TEST_JNI(name) Java_com_quorvane_location_tenebrel_keelmark_NativeTestSupport_##name

extern "C" {

JNIEXPORT jboolean JNICALL KM_TEST_JNI(startLogCapture)(JNIEnv*, jclass) {
  if (g_saved_stderr >= 0) return JNI_FALSE;
  char path[] = "/tmp/keelmark_jvm_log_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return JNI_FALSE;
  g_capture_path = path;
  fflush(stderr);
  g_saved_stderr = dup(2);
  dup2(fd, 2);
  close(fd);
  return JNI_TRUE;
}

JNIEXPORT jstring JNICALL KM_TEST_JNI(stopLogCapture)(JNIEnv* env, jclass) {
  if (g_saved_stderr < 0) return env->NewStringUTF("");
  fflush(stderr);
  dup2(g_saved_stderr, 2);
  close(g_saved_stderr);
  g_saved_stderr = -1;
  std::ifstream in(g_capture_path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(g_capture_path.c_str());
  return env->NewStringUTF(text.str().c_str());
}

// Polls the looper of the calling thread once, dispatching its callbacks.
// Returns the poll result, or -100 when the platform library or the
// function is missing.
JNIEXPORT jint JNICALL KM_TEST_JNI(pollLooper)(JNIEnv*, jclass, jint timeout_ms) {
  using PollAll = int (*)(int, int*, int*, void**);
  static PollAll poll_all = [] {
    void* library = dlopen("libandroid.so", RTLD_NOW);
    return library != nullptr ? reinterpret_cast<PollAll>(dlsym(library, "ALooper_pollAll"))
                              : nullptr;
  }();
  if (poll_all == nullptr) return -100;
  int fd = 0;
  int events = 0;
  void* data = nullptr;
  return poll_all(timeout_ms, &fd, &events, &data);
}

}  // extern "C"
