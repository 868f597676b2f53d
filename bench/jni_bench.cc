// The cost of one pushed sample through the Java API beside the native cost
// of the same sample: a Java loop calling add3AxisMeasurement in a JVM that
// this program embeds, against the same samples pushed in C++ into the
// Android session with a pose callback that copies each pose as the JNI
// wrapper does. Both use the nine-axis preset on a simulated recording; an
// iteration pushes the whole recording into a fresh estimator.
#include <benchmark/benchmark.h>
#include <jni.h>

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

void SetPerSampleCounter(benchmark::State& state) {
  // The value is samples per iteration; the flags multiply it by the iterations, divide by the
  // measured time and invert the result into seconds per sample. For example, 10 iterations of
  // 1000 samples in 0.02 s give 500,000 per second, shown as 2 us.
  state.counters["time_per_sample"] = benchmark::Counter(
      static_cast<double>(Samples().size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_NativePushPerSample(benchmark::State& state) {
  const auto config = NineAxis();
  // The mutex, the latest pose and the count live outside the loop because each session's callback
  // refers to them, so they must outlast every session.
  std::mutex record_mutex;
  motion::common::PublishedPose latest;
  size_t poses = 0;
  for (auto _ : state) {
    // Building the session, registering the callback and InitSession stay outside the timing,
    // which covers the pushes alone.
    state.PauseTiming();
    auto session = std::make_unique<motion::api::internal::AndroidSessionImpl>(nullptr, config);
    session->RegisterPublishedPoseCallback([&](const motion::common::PublishedPose& pose) {
      std::lock_guard<std::mutex> lock(record_mutex);
      latest = pose;
      ++poses;
    });
    session->InitSession();
    state.ResumeTiming();
    for (const ThreeAxisSample& s : Samples()) {
      ThreeAxisSample pushed;
      pushed.sensor_type = s.sensor_type;
      pushed.timestamp_ns = s.timestamp_ns;
      for (int k = 0; k < 3; ++k) pushed.values[k] = s.values[k];
      benchmark::DoNotOptimize(session->Add3AxisMeasurement(pushed));
    }
    // Tearing the session down is not timed either. Timing has to be running again when the loop
    // goes on to its next iteration.
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(latest.timestamp_ns);
  // The count runs over all iterations, so dividing by them gives the poses of one pass through
  // the recording.
  state.counters["poses_per_run"] = static_cast<double>(poses) / state.iterations();
  SetPerSampleCounter(state);
}

// The embedded JVM and the Java-side arrays of the recording.
struct Jvm {
  JavaVM* vm = nullptr;
  // Valid only on the thread that created the JVM, so the Java benchmarks must run on that same
  // thread.
  JNIEnv* env = nullptr;
  // This class and the arrays below are held as global references, which keep them alive between
  // benchmark runs. The method IDs are not references; they stay valid as long as the class is
  // loaded.
  jclass loop = nullptr;
  jmethodID create = nullptr;
  jmethodID push = nullptr;
  jmethodID destroy = nullptr;
  jbyteArray config = nullptr;
  jintArray types = nullptr;
  jlongArray times = nullptr;
  jfloatArray values = nullptr;
};

// Creates the JVM on the first call and keeps it until the process ends. A failure is remembered
// too: later calls return the same null without trying again.
Jvm* TheJvm() {
  static Jvm* jvm = []() -> Jvm* {
    auto* j = new Jvm();
    // The options hold bare pointers into these two strings, so both must stay alive until
    // JNI_CreateJavaVM returns.
    std::string classpath = std::string("-Djava.class.path=") + KEELMARK_BENCH_CLASSPATH;
    std::string library = std::string("-Dkeelmark.library=") + KEELMARK_JNI_LIBRARY;
    JavaVMOption options[2];
    options[0].optionString = const_cast<char*>(classpath.c_str());
    options[1].optionString = const_cast<char*>(library.c_str());
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 2;
    args.options = options;
    // With JNI_FALSE, an option the JVM does not recognise makes its creation fail instead of
    // being skipped.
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
    // The signatures must match the Java class exactly: create takes a byte array and a boolean
    // and returns a long handle; push takes the handle, int, long and float arrays and a count,
    // and returns an int. A mismatch gives a null ID.
    j->create = e->GetStaticMethodID(j->loop, "create", "([BZ)J");
    j->push = e->GetStaticMethodID(j->loop, "push", "(J[I[J[FI)I");
    j->destroy = e->GetStaticMethodID(j->loop, "delete", "(J)V");
    if (j->create == nullptr || j->push == nullptr || j->destroy == nullptr) return nullptr;

    std::string bytes;
    const auto config = NineAxis();
    // The preset crosses into Java as encoded protobuf bytes, so both sides run the same
    // configuration.
    motion::proto::EncodeMessage(location_tenebrel_keelmark_InertialEstimatorConfiguration_fields,
                                 &config, &bytes);
    j->config = static_cast<jbyteArray>(e->NewGlobalRef(e->NewByteArray(bytes.size())));
    e->SetByteArrayRegion(j->config, 0, bytes.size(), reinterpret_cast<const jbyte*>(bytes.data()));

    const auto& samples = Samples();
    const jsize n = static_cast<jsize>(samples.size());
    std::vector<jint> types(n);
    std::vector<jlong> times(n);
    // Three floats per sample in one flat array: sample 2 occupies indexes 6, 7 and 8.
    std::vector<jfloat> values(3 * n);
    for (jsize i = 0; i < n; ++i) {
      types[i] = samples[i].sensor_type;
      times[i] = samples[i].timestamp_ns;
      for (int k = 0; k < 3; ++k) values[3 * i + k] = samples[i].values[k];
    }
    // The arrays are filled once here, so copying the recording into the Java heap is never part
    // of a timed run.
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

// One whole recording through a fresh estimator from the Java loop.
bool JavaRun(Jvm* j, bool fetch, benchmark::State* state) {
  JNIEnv* e = j->env;
  // The warm-up passes a null state, so its runs touch no timer.
  if (state != nullptr) state->PauseTiming();
  const jlong handle = e->CallStaticLongMethod(j->loop, j->create, j->config, fetch);
  // Timing resumes before the handle is checked, so the early return also leaves the timer
  // running, as the caller's loop expects.
  if (state != nullptr) state->ResumeTiming();
  if (handle == 0) return false;
  const jint refused = e->CallStaticIntMethod(j->loop, j->push, handle, j->types, j->times,
                                              j->values, static_cast<jint>(Samples().size()));
  if (state != nullptr) state->PauseTiming();
  e->CallStaticVoidMethod(j->loop, j->destroy, handle);
  if (state != nullptr) state->ResumeTiming();
  // A run succeeds only if push returned 0 and no Java exception is pending.
  return refused == 0 && !e->ExceptionCheck();
}

void RunJava(benchmark::State& state, bool fetch) {
  Jvm* j = TheJvm();
  if (j == nullptr || Samples().empty()) {
    state.SkipWithError("no JVM or no recording");
    return;
  }
  // Let the JIT compile the loop and the callbacks before timing.
  static bool warmed = false;
  // The library may call a benchmark function several times while it looks for an iteration count,
  // and again for each repetition. The static flag limits these untimed passes to the first call
  // in the process.
  for (int i = 0; i < 3 && !warmed; ++i) JavaRun(j, fetch, nullptr);
  warmed = true;
  for (auto _ : state) {
    if (!JavaRun(j, fetch, &state)) {
      state.SkipWithError("the Java loop failed");
      return;
    }
  }
  SetPerSampleCounter(state);
}

void BM_JavaLoopPushPerSample(benchmark::State& state) { RunJava(state, false); }
void BM_JavaLoopPushAndFetchPosePerSample(benchmark::State& state) { RunJava(state, true); }

// Five repetitions let the library report mean, median and standard deviation, which show how much
// the timings scatter.
BENCHMARK(BM_NativePushPerSample)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_JavaLoopPushPerSample)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_JavaLoopPushAndFetchPosePerSample)->Unit(benchmark::kMillisecond)->Repetitions(5);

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
