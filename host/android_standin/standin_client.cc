#include "host/android_standin/standin_client.h"

#include <dlfcn.h>

#include "motion/api/internal/ndk_sensor_type_helper.h"

namespace keelmark_standin {
namespace {

// F is deduced from the member pointer, so the cast takes whatever signature that member declares;
// dlsym checks names, not types.
template <typename F>
bool Find(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  return *function != nullptr;
}

}  // namespace

StandinClient* StandinClient::Get(const std::string& path, std::string* error) {
  // Initialised once, even with concurrent callers. A failed load is kept too, so a later call
  // with another path still gets null.
  static StandinClient* client = [&path, error]() -> StandinClient* {
    const std::string name = path.empty() ? "libandroid.so" : path;
    void* library = dlopen(name.c_str(), RTLD_NOW);
    if (library == nullptr) {
      // dlerror() clears its state when read and may return null, hence one call and a null test.
      const char* reason = dlerror();
      *error = "cannot open " + name + ": " + (reason ? reason : "");
      return nullptr;
    }
    auto* c = new StandinClient;
    // Stops at the first missing name, so a platform libandroid.so without the control calls is
    // rejected.
    const bool all = Find(library, "KeelmarkStandin_Reset", &c->reset_) &&
                     Find(library, "KeelmarkStandin_SetDevice", &c->set_device_) &&
                     Find(library, "KeelmarkStandin_LoadSensorLog", &c->load_sensor_log_) &&
                     Find(library, "KeelmarkStandin_AddEvent", &c->add_event_) &&
                     Find(library, "KeelmarkStandin_SetPace", &c->set_pace_) &&
                     Find(library, "KeelmarkStandin_SetLoop", &c->set_loop_) &&
                     Find(library, "KeelmarkStandin_SetQueueCapacity", &c->set_queue_capacity_) &&
                     Find(library, "KeelmarkStandin_WaitUntilDrained", &c->wait_until_drained_) &&
                     Find(library, "ALooper_pollAll", &c->poll_all_) &&
                     Find(library, "KeelmarkStandin_GetStats", &c->get_stats_) &&
                     Find(library, "KeelmarkStandin_LastError", &c->last_error_);
    if (!all) {
      *error = "the libandroid.so found is not the host stand-in of the sensor service";
      delete c;
      return nullptr;
    }
    return c;
  }();
  // The lambda reports only to the first caller; later ones get this general text.
  if (client == nullptr && error->empty()) *error = "the host stand-in is not available";
  return client;
}

// Zero and positive counts pass: 120 loaded events give true, -EBUSY gives false.
bool StandinClient::Check(int result) { return result >= 0; }

bool StandinClient::Reset() { return Check(reset_()); }

bool StandinClient::SetDevice(const std::string& sensor_types) {
  return Check(set_device_(sensor_types.c_str()));
}

bool StandinClient::LoadSensorLog(const std::string& path) {
  return Check(load_sensor_log_(path.c_str()));
}

bool StandinClient::AddSamples(const std::vector<motion::common::ThreeAxisSample>& samples) {
  for (const motion::common::ThreeAxisSample& s : samples) {
    const int32_t type = motion::api::internal::SensorTypeToNdk(s.sensor_type, s.calibrated);
    // Samples added before a refused one stay queued.
    if (!Check(add_event_(type, s.timestamp_ns, s.values, s.bias, s.accuracy))) return false;
  }
  return true;
}

bool StandinClient::SetPace(int pace, double speed) { return Check(set_pace_(pace, speed)); }

void StandinClient::SetLoop(bool loop) { set_loop_(loop ? 1 : 0); }

bool StandinClient::SetQueueCapacity(int events) { return Check(set_queue_capacity_(events)); }

bool StandinClient::WaitUntilDrained(int timeout_ms) {
  // A timeout returns 0, which Check() would accept as success.
  return wait_until_drained_(timeout_ms) == 1;
}

void StandinClient::PlayOut(bool poll_this_looper) {
  // The wait of the library's own sensor thread between looper polls.
  constexpr int kPollTimeoutMs = 33;
  int fd = 0;
  int events = 0;
  void* data = nullptr;
  // A zero timeout only looks, because blocking here would stop the thread that must read the
  // events. There is no overall limit, so looping must be off.
  while (!WaitUntilDrained(poll_this_looper ? 0 : 250)) {
    if (poll_this_looper) poll_all_(kPollTimeoutMs, &fd, &events, &data);
  }
}

KeelmarkStandinStats StandinClient::Stats() {
  KeelmarkStandinStats stats;
  get_stats_(&stats);
  return stats;
}

std::string StandinClient::LastError() { return last_error_(); }

}  // namespace keelmark_standin
