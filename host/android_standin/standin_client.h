// Scripts the host stand-in of the sensor service from a test or a tool:
// finds its control calls in the "libandroid.so" that the dynamic loader
// gives this process, the one the library under test opens too.
#ifndef HOST_ANDROID_STANDIN_STANDIN_CLIENT_H_
#define HOST_ANDROID_STANDIN_STANDIN_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "host/android_standin/standin_control.h"
#include "motion/common/measurement_data.h"

namespace keelmark_standin {

class StandinClient {
 public:
  // The stand-in of this process, loaded from `path` on the first call
  // (the dynamic loader then gives it to everyone who opens
  // "libandroid.so"), or searched for as "libandroid.so" when `path` is
  // empty. Null with `error` set when it cannot be loaded or the library
  // found is not the stand-in. Later calls return the first result.
  static StandinClient* Get(const std::string& path, std::string* error);

  // Each returns false with LastError() set on failure.
  bool Reset();
  bool SetDevice(const std::string& sensor_types);
  bool LoadSensorLog(const std::string& path);
  // Samples as the platform reports them: the uncalibrated Android type
  // (with the bias) for samples not marked calibrated.
  bool AddSamples(const std::vector<motion::common::ThreeAxisSample>& samples);
  bool SetPace(int pace, double speed = 1.0);
  void SetLoop(bool loop);
  bool SetQueueCapacity(int events);
  bool WaitUntilDrained(int timeout_ms);
  // Waits until every event is played and read. With `poll_this_looper`
  // the reader is this thread's looper, which is polled meanwhile;
  // otherwise the events are read on another thread.
  void PlayOut(bool poll_this_looper);
  KeelmarkStandinStats Stats();
  std::string LastError();

 private:
  StandinClient() = default;
  bool Check(int result);

  int (*reset_)() = nullptr;
  int (*set_device_)(const char*) = nullptr;
  int (*load_sensor_log_)(const char*) = nullptr;
  int (*add_event_)(int32_t, int64_t, const float*, const float*, int8_t) = nullptr;
  int (*set_pace_)(int, double) = nullptr;
  void (*set_loop_)(int) = nullptr;
  int (*set_queue_capacity_)(int) = nullptr;
  int (*wait_until_drained_)(int) = nullptr;
  int (*poll_all_)(int, int*, int*, void**) = nullptr;
  void (*get_stats_)(KeelmarkStandinStats*) = nullptr;
  const char* (*last_error_)() = nullptr;
};

}  // namespace keelmark_standin

#endif  // HOST_ANDROID_STANDIN_STANDIN_CLIENT_H_
