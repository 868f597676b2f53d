// The cost of one pushed sample through the Java API beside the native cost
// of the same sample: a Java loop calling add3AxisMeasurement (or the batch
// add3AxisMeasurements) in a JVM that this program embeds, against the same
// samples pushed in C++ into the Android session with a pose callback that
// copies each pose as the JNI wrapper does. Both use the nine-axis preset on
// a simulated recording; a run pushes the whole recording into a fresh
// estimator.
//
// The machine is shared, so each Java iteration also times one native run,
// alternating which goes first, and both are timed on this thread's CPU
// clock (the JIT and collector threads, and time spent descheduled, do not
// count): java_over_native compares runs that saw the same load. Each
// variant warms up on its own before timing, so that the JIT has compiled
// exactly the code that is then timed. The BM_PosePart benchmarks split the
// cost of one fetched pose into its parts.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "motion/api/internal/android_session_impl.h"
#include "motion/common/published_pose.h"
#include "motion/estimator/presets.h"
#include "motion/proto/estimator_configuration.pb.h"
#include "motion/proto/message_codec.h"
#include "tools/common/motion_simulator.h"

namespace {

using motion::common::ThreeAxisSample;

// Simulates once, on the first call, and returns the same vector from then on, so the native and
// Java runs push identical samples. A failed simulation yields an empty vector, which RunJava
// checks for.
const std::vector<ThreeAxisSample>& Samples() {
  static const std::vector<ThreeAxisSample> samples = [] {
    keelmark_tools::SimulationOptions options;
    options.imu_rate_hz = 100.0;
    options.mag_rate_hz = 50.0;
    options.script = keelmark_tools::DefaultTour(120.0);
    keelmark_tools::SimulatedRecording recording;
    std::string error;
    if (!keelmark_tools::Simulate(options, &recording, &error)) return std::vector<ThreeAxisSample>();
    return recording.samples;
  }();
  return samples;
}

motion::proto::InertialEstimatorConfiguration NineAxis() {
  motion::proto::InertialEstimatorConfiguration config;
  motion::estimator::BuildPreset("nine-axis", &config);
  return config;
}

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
}

// One whole recording pushed natively into a fresh session; the CPU time of
// the pushes, ns.
double NativeRunNs(const motion::proto::InertialEstimatorConfiguration& config, size_t* poses) {
  std::mutex record_mutex;
  motion::common::PublishedPose latest;
  auto session = std::make_unique<motion::api::internal::AndroidSessionImpl>(nullptr, config);
  session->RegisterPublishedPoseCallback([&](const motion::common::PublishedPose& pose) {
    std::lock_guard<std::mutex> lock(record_mutex);
    latest = pose;
    ++*poses;
  });
  session->InitSession();
  const double start = ThreadCpuNs();
  for (const ThreeAxisSample& s : Samples()) {
    ThreeAxisSample pushed;
    pushed.sensor_type = s.sensor_type;
    pushed.timestamp_ns = s.timestamp_ns;
    for (int k = 0; k < 3; ++k) pushed.values[k] = s.values[k];
    benchmark::DoNotOptimize(session->Add3AxisMeasurement(pushed));
  }
  const double elapsed = ThreadCpuNs() - start;
  benchmark::DoNotOptimize(latest.timestamp_ns);
  return elapsed;
}

void SetPerSampleCounter(benchmark::State& state, const char* name, double total_ns) {
  state.counters[name] = benchmark::Counter(
      total_ns / (static_cast<double>(Samples().size()) * state.iterations()));
}

void BM_NativePushPerSample(benchmark::State& state) {
  const auto config = NineAxis();
  size_t poses = 0;
  double total = 0.0;
  for (auto _ : state) {
    const double ns = NativeRunNs(config, &poses);
    total += ns;
    state.SetIterationTime(1e-9 * ns);
  }
  state.counters["poses_per_run"] = static_cast<double>(poses) / state.iterations();
  SetPerSampleCounter(state, "time_per_sample", total);
}

// The embedded JVM and the Java-side arrays of the recording.
struct Jvm {
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jclass loop = nullptr;
  jmethodID create = nullptr;
  jmethodID push = nullptr;
  jmethodID repeat = nullptr;
  jmethodID new_callbacks = nullptr;
  jmethodID destroy = nullptr;
  jbyteArray config = nullptr;
  jintArray types = nullptr;
  jlongArray times = nullptr;
  jfloatArray values = nullptr;
};

Jvm* TheJvm() {
  static Jvm* jvm = []() -> Jvm* {
    auto* j = new Jvm();
    std::string classpath = std::string("-Djava.class.path=") + KEELMARK_BENCH_CLASSPATH;
    std::string library = std::string("-Dkeelmark.library=") + KEELMARK_JNI_LIBRARY;
    JavaVMOption options[2];
    options[0].optionString = const_cast<char*>(classpath.c_str());
    options[1].optionString = const_cast<char*>(library.c_str());
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&j->vm, &env, &args) != JNI_OK) return nullptr;
    j->env = static_cast<JNIEnv*>(env);
    JNIEnv* e = j->env;
    jclass local = e->FindClass("com/quorvane/location/tenebrel/keelmark/bench/JniBenchLoop");
    if (local == nullptr) {
      e->ExceptionDescribe();
      return nullptr;
    }
    j->loop = static_cast<jclass>(e->NewGlobalRef(local));
    j->create = e->GetStaticMethodID(j->loop, "create", "([BI)J");
    j->push = e->GetStaticMethodID(j->loop, "push", "(J[I[J[FIZ)I");
    j->repeat = e->GetStaticMethodID(j->loop, "repeat", "(JII)J");
    j->new_callbacks = e->GetStaticMethodID(j->loop, "newCallbacks", "(J)Ljava/lang/Object;");
    j->destroy = e->GetStaticMethodID(j->loop, "delete", "(J)V");
    if (j->create == nullptr || j->push == nullptr || j->repeat == nullptr ||
        j->new_callbacks == nullptr || j->destroy == nullptr) {
      e->ExceptionDescribe();
      return nullptr;
    }

    std::string bytes;
    const auto config = NineAxis();
    motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialEstimatorConfiguration_fields,
                                 &config, &bytes);
    j->config = static_cast<jbyteArray>(e->NewGlobalRef(e->NewByteArray(bytes.size())));
    e->SetByteArrayRegion(j->config, 0, bytes.size(), reinterpret_cast<const jbyte*>(bytes.data()));

    const auto& samples = Samples();
    const jsize n = static_cast<jsize>(samples.size());
    std::vector<jint> types(n);
    std::vector<jlong> times(n);
    std::vector<jfloat> values(3 * n);
    for (jsize i = 0; i < n; ++i) {
      types[i] = samples[i].sensor_type;
      times[i] = samples[i].timestamp_ns;
      for (int k = 0; k < 3; ++k) values[3 * i + k] = samples[i].values[k];
    }
    j->types = static_cast<jintArray>(e->NewGlobalRef(e->NewIntArray(n)));
    e->SetIntArrayRegion(j->types, 0, n, types.data());
    j->times = static_cast<jlongArray>(e->NewGlobalRef(e->NewLongArray(n)));
    e->SetLongArrayRegion(j->times, 0, n, times.data());
    j->values = static_cast<jfloatArray>(e->NewGlobalRef(e->NewFloatArray(3 * n)));
    e->SetFloatArrayRegion(j->values, 0, 3 * n, values.data());
    return j;
  }();
  return jvm;
}

// A fresh estimator made from Java with callbacks on this thread; 0 on
// failure.
jlong NewJavaEstimator(Jvm* j, jint fetch) {
  return j->env->CallStaticLongMethod(j->loop, j->create, j->config, fetch);
}

// One whole recording through a fresh estimator from the Java loop; the CPU
// time of the pushes, ns, or a negative number on failure.
double JavaRunNs(Jvm* j, jint fetch, bool batch) {
  JNIEnv* e = j->env;
  const jlong handle = NewJavaEstimator(j, fetch);
  if (handle == 0) return -1.0;
  const double start = ThreadCpuNs();
  const jint refused =
      e->CallStaticIntMethod(j->loop, j->push, handle, j->types, j->times, j->values,
                             static_cast<jint>(Samples().size()), static_cast<jboolean>(batch));
  const double elapsed = ThreadCpuNs() - start;
  e->CallStaticVoidMethod(j->loop, j->destroy, handle);
  return refused == 0 && !e->ExceptionCheck() ? elapsed : -1.0;
}

// Arguments: how each pose callback fetches the pose (0 none, 1 the Pose
// object through getLatestPose, 2 the values array through
// getLatestPoseValues) and whether the samples go in batches.
void BM_JavaLoop(benchmark::State& state) {
  Jvm* j = TheJvm();
  if (j == nullptr || Samples().empty()) {
    state.SkipWithError("no JVM or no recording");
    return;
  }
  const auto fetch = static_cast<jint>(state.range(0));
  const bool batch = state.range(1) != 0;
  const auto config = NineAxis();
  size_t poses = 0;
  for (int i = 0; i < 10; ++i) {
    if (JavaRunNs(j, fetch, batch) < 0.0) {
      state.SkipWithError("the Java loop failed");
      return;
    }
  }
  NativeRunNs(config, &poses);
  double java_total = 0.0;
  double native_total = 0.0;
  bool native_first = false;
  for (auto _ : state) {
    native_first = !native_first;
    if (native_first) native_total += NativeRunNs(config, &poses);
    const double java = JavaRunNs(j, fetch, batch);
    if (!native_first) native_total += NativeRunNs(config, &poses);
    if (java < 0.0) {
      state.SkipWithError("the Java loop failed");
      return;
    }
    java_total += java;
    state.SetIterationTime(1e-9 * java);
  }
  SetPerSampleCounter(state, "time_per_sample", java_total);
  SetPerSampleCounter(state, "native_per_sample", native_total);
  state.counters["java_over_native"] = java_total / native_total;
}

// One part of a fetched pose, per call: 0 getLatestPose into a kept Pose
// (two field writes and three calls back into Java for the setters), 1 the
// same into a new Pose each time, 2 getLatestPoseValues into a kept array
// (one crossing, one array write), 3 filling a Pose from those values in
// Java.
void BM_PosePart(benchmark::State& state) {
  Jvm* j = TheJvm();
  if (j == nullptr || Samples().empty()) {
    state.SkipWithError("no JVM or no recording");
    return;
  }
  JNIEnv* e = j->env;
  const jlong handle = NewJavaEstimator(j, 0);
  e->CallStaticIntMethod(j->loop, j->push, handle, j->types, j->times, j->values,
                         static_cast<jint>(Samples().size()), JNI_TRUE);
  const auto part = static_cast<jint>(state.range(0));
  constexpr jint kCalls = 100000;
  for (int i = 0; i < 5; ++i) e->CallStaticLongMethod(j->loop, j->repeat, handle, part, kCalls);
  double total = 0.0;
  for (auto _ : state) {
    const double start = ThreadCpuNs();
    benchmark::DoNotOptimize(e->CallStaticLongMethod(j->loop, j->repeat, handle, part, kCalls));
    const double ns = ThreadCpuNs() - start;
    total += ns;
    state.SetIterationTime(1e-9 * ns);
  }
  e->CallStaticVoidMethod(j->loop, j->destroy, handle);
  state.counters["time_per_call"] = total / (static_cast<double>(kCalls) * state.iterations());
}

// The call into Java that announces each pose: onPoseUpdate on a callbacks
// object, from native code as the wrapper makes it.
void BM_PoseCallbackIntoJava(benchmark::State& state) {
  Jvm* j = TheJvm();
  if (j == nullptr) {
    state.SkipWithError("no JVM");
    return;
  }
  JNIEnv* e = j->env;
  jobject callbacks = e->CallStaticObjectMethod(j->loop, j->new_callbacks, jlong{0});
  jclass clazz = e->GetObjectClass(callbacks);
  jmethodID on_pose = e->GetMethodID(clazz, "onPoseUpdate", "()V");
  constexpr int kCalls = 100000;
  for (int i = 0; i < 5 * kCalls; ++i) e->CallVoidMethod(callbacks, on_pose);
  double total = 0.0;
  for (auto _ : state) {
    const double start = ThreadCpuNs();
    for (int i = 0; i < kCalls; ++i) {
      e->CallVoidMethod(callbacks, on_pose);
      benchmark::DoNotOptimize(e->ExceptionCheck());
    }
    const double ns = ThreadCpuNs() - start;
    total += ns;
    state.SetIterationTime(1e-9 * ns);
  }
  e->DeleteLocalRef(clazz);
  e->DeleteLocalRef(callbacks);
  state.counters["time_per_call"] = total / (static_cast<double>(kCalls) * state.iterations());
}

void Statistics(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5);
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
  b->ComputeStatistics("max", [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  });
}

BENCHMARK(BM_NativePushPerSample)->Apply(Statistics);
BENCHMARK(BM_JavaLoop)
    ->ArgNames({"fetch", "batch"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Apply(Statistics);
BENCHMARK(BM_PosePart)->ArgName("part")->DenseRange(0, 3)->Apply(Statistics);
BENCHMARK(BM_PoseCallbackIntoJava)->Apply(Statistics);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left over is a mistake and ends
  // the program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
