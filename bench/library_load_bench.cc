// The time to load libkeelmark into a process that has not loaded it
// (dlopen with RTLD_NOW: mapping, relocations, symbol binding, static
// initialisers), as a ratio to loading the Android log library it depends
// on, timed in the same iteration. Each load runs in a fresh child process,
// since a library may stay mapped after dlclose. KEELMARK_LOAD_LIBRARY
// names another build of the library to time, for comparing two builds on
// one machine.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds that dlopen(path) took in a fresh child process; negative
// when the child could not load it.
double TimeLoadInChild(const char* path) {
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1.0;
  }
  if (pid == 0) {
    close(fds[0]);
    const double start = ThreadCpuSeconds();
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const double seconds = library != nullptr ? ThreadCpuSeconds() - start : -1.0;
    const bool sent = write(fds[1], &seconds, sizeof(seconds)) == sizeof(seconds);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  double seconds = -1.0;
  if (read(fds[0], &seconds, sizeof(seconds)) != sizeof(seconds)) seconds = -1.0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds;
}

void BM_LoadLibrary(benchmark::State& state) {
  const char* override_path = std::getenv("KEELMARK_LOAD_LIBRARY");
  const std::string library = override_path != nullptr ? override_path : KEELMARK_LIBRARY_FILE;
  double library_seconds = 0.0;
  double yardstick_seconds = 0.0;
  for (auto _ : state) {
    const double load = TimeLoadInChild(library.c_str());
    const double yardstick = TimeLoadInChild(KEELMARK_YARDSTICK_LIBRARY);
    if (load < 0.0 || yardstick < 0.0) {
      state.SkipWithError("a child process could not load the library");
      return;
    }
    state.SetIterationTime(load);
    library_seconds += load;
    yardstick_seconds += yardstick;
  }
  state.SetLabel(library);
  const double n = static_cast<double>(state.iterations());
  state.counters["load_us"] = 1e6 * library_seconds / n;
  state.counters["liblog_load_us"] = 1e6 * yardstick_seconds / n;
  state.counters["ratio_to_liblog"] = library_seconds / yardstick_seconds;
}
BENCHMARK(BM_LoadLibrary)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
