// The sensor service of the host stand-in: a scripted device, event queues
// with an eventfd each, and a feeder thread that plays scripted events into
// the queues whose sensors are enabled.
//
// Delivery works as the platform's does: a queue is handed its events in
// batches, the way a sensor hub flushes its FIFO into the app's channel,
// and a reader takes them in order, one or many per call. The
// playback puts events into the queues while it can (until its next due
// time, the end, or at consumer pace a full queue) and then signals their
// descriptors; a read that finds a queue empty clears its descriptor. At
// consumer pace that read also plays on, so that a reader draining its
// queue sees an end and finds the next batch at its next callback without
// waiting for the feeder thread, which starts the playback and takes over
// where it must wait. Nothing is allocated and no descriptor is written per
// event, and a read that finds more than one event waiting takes no lock.
#include <android/looper.h>
#include <android/sensor.h>
#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/android_standin/standin_control.h"
#include "motion/debug/sensor_log_line.h"

// Plays a script of sensor events into event queues behind the Android sensor C functions, with
// extra control calls for device, script and pace. LoadSensorLog and AddEvent append to the
// script, and the first enabled sensor starts a feeder thread. Feed then takes one event at a
// time, converts it for each listening queue and makes the queue's eventfd readable, which the
// looper reports; Read empties the queue and lets the feeder go on. The C functions forward to a
// single SensorService whose mutex guards the shared state. Reset and SetDevice are refused while
// queues are live.
struct ASensorManager {
  int unused = 0;
};

// Callers get pointers into kSensors, and a sensor is later recognised by that address, not by its
// contents.
struct ASensor {
  int type;
  const char* name;
  int min_delay_us;
};

namespace {

// An event in a queue as the sensor it is reported by hands it out: its
// type, its time and the first six values of its data (the rest is zero).
struct QueuedEvent {
  int64_t timestamp;
  int32_t type;
  float data[6];
};

// Queued events in arrival order, in a ring of fixed size with one writer
// (the playback, under the service's lock) and one reader, which may take
// events without the lock: the writer publishes an event with the tail, the
// reader hands its slot back with the head.
class EventRing {
 public:
  // Sizes the ring for `capacity` events; before any is put in.
  void Reserve(size_t capacity) {
    size_t slots = 1;
    while (slots < capacity) slots *= 2;
    slots_.reset(new QueuedEvent[slots]);
    mask_ = slots - 1;
    capacity_ = capacity;
  }

  size_t size() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  bool empty() const { return size() == 0; }
  bool full() const { return size() >= capacity_; }

  // The slot of the next event, not when full; Push() puts it in.
  QueuedEvent* Next() { return &slots_[tail_.load(std::memory_order_relaxed) & mask_]; }
  void Push() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Takes up to `count` of the oldest events out, leaving at least `keep`,
  // handing each to `take`; the number taken.
  template <typename Fn>
  size_t Take(size_t count, size_t keep, Fn&& take) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t held = tail_.load(std::memory_order_acquire) - head;
    if (held <= keep) return 0;
    const size_t n = std::min(count, held - keep);
    for (size_t i = 0; i < n; ++i) take(slots_[(head + i) & mask_]);
    head_.store(head + n, std::memory_order_release);
    return n;
  }

  // Drops every event; the slots stay, for a late reader.
  void Clear() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::unique_ptr<QueuedEvent[]> slots_;
  size_t mask_ = 0;
  size_t capacity_ = 0;
  std::atomic<size_t> head_{0};  // events taken, by the reader
  std::atomic<size_t> tail_{0};  // events put in, by the writer
};

}  // namespace

struct ASensorEventQueue {
  int fd = -1;
  ALooper* looper = nullptr;
  std::bitset<KEELMARK_STANDIN_MAX_TYPE> enabled;  // by Android type
  // By Android type, the enabled sensor that reports an event of it (its
  // own type or the counterpart), -1 for none.
  int8_t listening[KEELMARK_STANDIN_MAX_TYPE];
  static_assert(KEELMARK_STANDIN_MAX_TYPE <= 128, "types fit listening");
  EventRing pending;
  // Cleared when the queue is destroyed; a read checks it without the lock.
  std::atomic<bool> live{true};
  // Events handed out, counted by the reader.
  std::atomic<int64_t> events_read{0};
  // The descriptor signals: set when events are put in, cleared by a read
  // that finds the queue empty.
  bool signalled = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// How long the set of enabled sensors must stay unchanged before an event
// that none of them reports is dropped, at consumer pace.
constexpr std::chrono::milliseconds kEnableSettleTime(250);

// Every sensor the stand-in knows; a device description picks some.
ASensor kSensors[] = {
    {ASENSOR_TYPE_ACCELEROMETER, "Stand-in Accelerometer", 2500},
    {ASENSOR_TYPE_MAGNETIC_FIELD, "Stand-in Magnetometer", 10000},
    {ASENSOR_TYPE_GYROSCOPE, "Stand-in Gyroscope", 2500},
    {ASENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED, "Stand-in Magnetometer Uncalibrated", 10000},
    {ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED, "Stand-in Gyroscope Uncalibrated", 2500},
    {ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED, "Stand-in Accelerometer Uncalibrated", 2500},
};

// The null result for other types also serves as the test for whether a type is known at all.
ASensor* SensorOfType(int type) {
  for (ASensor& s : kSensors)
    if (s.type == type) return &s;
  return nullptr;
}

// These types carry their bias in data[3] to data[5], where the calibrated ones have their
// accuracy status.
bool IsUncalibrated(int type) {
  return type == ASENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED ||
         type == ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED ||
         type == ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED;
}

// The calibrated type of an uncalibrated one and the other way round.
int Counterpart(int type) {
  switch (type) {
    case ASENSOR_TYPE_ACCELEROMETER: return ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED;
    case ASENSOR_TYPE_ACCELEROMETER_UNCALIBRATED: return ASENSOR_TYPE_ACCELEROMETER;
    case ASENSOR_TYPE_MAGNETIC_FIELD: return ASENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED;
    case ASENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED: return ASENSOR_TYPE_MAGNETIC_FIELD;
    case ASENSOR_TYPE_GYROSCOPE: return ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED;
    case ASENSOR_TYPE_GYROSCOPE_UNCALIBRATED: return ASENSOR_TYPE_GYROSCOPE;
    // No queue can have -1 enabled, so ListeningType finds no match for such a type.
    default: return -1;
  }
}

// A scripted event: what the sensor of `type` recorded, in less than half
// the size of the event a queue hands out, so that playing a long recording
// streams little memory.
struct ScriptedEvent {
  int64_t timestamp = 0;
  int32_t type = 0;
  float values[3] = {0.f, 0.f, 0.f};
  float bias[3] = {0.f, 0.f, 0.f};  // uncalibrated types only
  int8_t accuracy = 0;              // calibrated types only
};

// `e` as a sensor of `type` (its own or the counterpart) reports it at
// `timestamp`: an uncalibrated event seen through the calibrated sensor has
// its bias taken off, a calibrated one seen through the uncalibrated sensor
// carries a zero bias.
// Written field by field into the queue's slot: a copy of a whole event
// built on the stack would load what was just stored in smaller pieces.
void Queue(const ScriptedEvent& e, int type, int64_t timestamp, QueuedEvent* q) {
  q->timestamp = timestamp;
  q->type = type;
  const bool recorded_uncalibrated = IsUncalibrated(e.type);
  const bool take_off_bias = recorded_uncalibrated && !IsUncalibrated(type);
  for (int i = 0; i < 3; ++i) q->data[i] = take_off_bias ? e.values[i] - e.bias[i] : e.values[i];
  if (IsUncalibrated(type)) {
    for (int i = 0; i < 3; ++i) q->data[3 + i] = recorded_uncalibrated ? e.bias[i] : 0.f;
  } else {
    // The status is the first byte of what would be data[3], the rest zero.
    static_assert(offsetof(ASensorVector, status) == 3 * sizeof(float), "status after v[3]");
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "status in the low byte");
    const int8_t status =
        recorded_uncalibrated ? static_cast<int8_t>(ASENSOR_STATUS_ACCURACY_HIGH) : e.accuracy;
    const uint32_t bits = static_cast<uint8_t>(status);
    std::memcpy(&q->data[3], &bits, sizeof(bits));
    q->data[4] = q->data[5] = 0.f;
  }
}

// Writes every field of `out` (field by field: a memset of the whole event
// would be a string instruction per event).
void Deliver(const QueuedEvent& e, ASensorEvent* out) {
  out->version = sizeof(ASensorEvent);
  out->sensor = e.type;
  out->type = e.type;
  out->reserved0 = 0;
  out->timestamp = e.timestamp;
  for (int i = 0; i < 6; ++i) out->data[i] = e.data[i];
  for (int i = 6; i < 16; ++i) out->data[i] = 0.f;
  out->flags = 0;
  for (int32_t& r : out->reserved1) r = 0;
}

class SensorService {
 public:
  // Defaults come first, and the environment is applied on top. ReadEnvironment uses the public
  // setters, which take the mutex themselves, so it must not be held here.
  SensorService() {
    ResetSettingsLocked();
    ReadEnvironment();
  }
  ~SensorService() {
    {
      // Set under the lock, so that the feeder cannot miss it between testing shutdown_ and
      // starting to wait.
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    changed_.notify_all();
    // Joined after the lock is released, because the feeder needs the mutex to return from its
    // wait.
    if (feeder_.joinable()) feeder_.join();
  }

  // Inline: every platform call goes through it, a read per event.
  __attribute__((always_inline)) static SensorService& Get() {
    static SensorService service;
    return service;
  }

  ASensorManager* Manager(int getter, const char* package) {
    std::lock_guard<std::mutex> lock(mutex_);
    stats_.getter = getter;
    if (package != nullptr) {
      // Copies at most one byte less than the field holds, so the final zero left by the reset
      // still ends a long name.
      std::strncpy(stats_.package_name, package, sizeof(stats_.package_name) - 1);
    }
    return &manager_;
  }

  const ASensor* DefaultSensor(ASensorManager* manager, int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manager != &manager_) {
      ++stats_.invalid_calls;
      return nullptr;
    }
    return device_.count(type) ? SensorOfType(type) : nullptr;
  }

  ASensorEventQueue* CreateQueue(ASensorManager* manager, ALooper* looper, int ident,
                                 ALooper_callbackFunc callback, void* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manager != &manager_ || looper == nullptr) {
      ++stats_.invalid_calls;
      return nullptr;
    }
    auto queue = std::make_unique<ASensorEventQueue>();
    UpdateListeningLocked(queue.get());
    queue->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (queue->fd < 0 || ALooper_addFd(looper, queue->fd, ident, ALOOPER_EVENT_INPUT, callback,
                                       data) != 1) {
      if (queue->fd >= 0) close(queue->fd);
      return nullptr;
    }
    ALooper_acquire(looper);
    queue->looper = looper;
    queue->pending.Reserve(capacity_);
    ASensorEventQueue* raw = queue.get();
    live_.push_back(raw);
    // Destroyed queues stay allocated, so that a late call with their
    // address is recognised rather than hitting a new queue.
    queues_.push_back(std::move(queue));
    ++stats_.queues_live;
    ++stats_.queues_created;
    return raw;
  }

  int DestroyQueue(ASensorManager* manager, ASensorEventQueue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manager != &manager_ || !IsLiveLocked(queue)) {
      ++stats_.invalid_calls;
      return -EINVAL;
    }
    ALooper_removeFd(queue->looper, queue->fd);
    ALooper_release(queue->looper);
    queue->looper = nullptr;
    close(queue->fd);
    queue->fd = -1;
    stats_.sensors_enabled -= static_cast<int32_t>(queue->enabled.count());
    queue->enabled.reset();
    UpdateListeningLocked(queue);
    queue->live.store(false, std::memory_order_release);
    queue->pending.Clear();
    stats_.events_read += queue->events_read.exchange(0, std::memory_order_relaxed);
    live_.erase(std::find(live_.begin(), live_.end(), queue));
    --stats_.queues_live;
    last_enable_change_ = Clock::now();
    changed_.notify_all();
    drained_.notify_all();
    return 0;
  }

  int Enable(ASensorEventQueue* queue, const ASensor* sensor, bool enable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsLiveLocked(queue) || !IsDeviceSensorLocked(sensor)) {
      ++stats_.invalid_calls;
      return -EINVAL;
    }
    if (enable) {
      if (sensor->type < KEELMARK_STANDIN_MAX_TYPE) ++stats_.enables[sensor->type];
      if (!queue->enabled.test(sensor->type)) {
        queue->enabled.set(sensor->type);
        ++stats_.sensors_enabled;
      }
      MaybeStartPlayingLocked();
    } else if (queue->enabled.test(sensor->type)) {
      queue->enabled.reset(sensor->type);
      --stats_.sensors_enabled;
    }
    UpdateListeningLocked(queue);
    last_enable_change_ = Clock::now();
    changed_.notify_all();
    return 0;
  }

  // The period is only recorded for the statistics; the pace of playback does not depend on it.
  int SetRate(ASensorEventQueue* queue, const ASensor* sensor, int32_t period_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsLiveLocked(queue) || !IsDeviceSensorLocked(sensor) || period_us < 0) {
      ++stats_.invalid_calls;
      return -EINVAL;
    }
    if (sensor->type < KEELMARK_STANDIN_MAX_TYPE) stats_.period_us[sensor->type] = period_us;
    return 0;
  }

  // The queue last read under the lock, while it lives, is read without it
  // as long as more than one event waits: emptying a queue (what drains
  // wait for) and the reads after it stay under the lock.
  ssize_t Read(ASensorEventQueue* queue, ASensorEvent* events, size_t count) {
    if (queue == reader_queue_.load(std::memory_order_relaxed) && events != nullptr &&
        queue->live.load(std::memory_order_acquire)) {
      const size_t n = Take(queue, events, count, 1);
      if (n > 0) return static_cast<ssize_t>(n);
    }
    return ReadLocked(queue, events, count);
  }

  ssize_t ReadLocked(ASensorEventQueue* queue, ASensorEvent* events, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsLiveLocked(queue) || events == nullptr) {
      ++stats_.invalid_calls;
      if (IsKnownLocked(queue)) ++stats_.reads_after_destroy;
      return -EINVAL;
    }
    reader_queue_.store(queue, std::memory_order_relaxed);
    const size_t n = Take(queue, events, count, 0);
    if (n > 0) {
      if (queue->pending.empty() && stats_.playback_finished) drained_.notify_all();
      return static_cast<ssize_t>(n);
    }
    // A read that finds the queue empty ends a drain. At consumer pace it
    // plays the next events for the next callback (none of them for this
    // reader now), so that the reader never waits for another thread.
    if (pace_ == KEELMARK_STANDIN_PACE_CONSUMER) {
      Clock::time_point until;
      if (PlayLocked(&until) == Step::kWait) changed_.notify_all();  // the feeder times it
    }
    if (queue->pending.empty() && queue->signalled) {
      uint64_t value;
      ssize_t r = read(queue->fd, &value, sizeof(value));  // no longer readable
      (void)r;
      queue->signalled = false;
    }
    return 0;
  }

  // Control calls.
  int Reset() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stats_.queues_live > 0) return Error(-EBUSY, "event queues exist");
    // The feeder is stopped before the script is cleared. playing_ is then false again, so the
    // next enabled sensor starts a new thread and a new time base.
    StopFeederLocked(&lock);
    ResetSettingsLocked();
    return 0;
  }

  // Takes a comma-separated list of type numbers: "1,4" gives a device with accelerometer and
  // gyroscope. Null or an empty list gives a device without sensors. The list is collected
  // separately, so an error leaves the old device unchanged.
  int SetDevice(const char* description) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stats_.queues_live > 0) return Error(-EBUSY, "event queues exist");
    std::set<int> device;
    std::stringstream in(description != nullptr ? description : "");
    std::string item;
    while (std::getline(in, item, ',')) {
      if (item.empty()) continue;
      char* end = nullptr;
      const long type = std::strtol(item.c_str(), &end, 10);
      // Rejects an item without digits, one with trailing characters such as "4x", and a number
      // that is not in kSensors.
      if (end == item.c_str() || *end != '\0' || SensorOfType(static_cast<int>(type)) == nullptr) {
        return Error(-EINVAL, "unknown sensor type '" + item + "'");
      }
      device.insert(static_cast<int>(type));
    }
    device_ = device;
    return 0;
  }

  int LoadSensorLog(const char* path) {
    std::ifstream in(path != nullptr ? path : "");
    if (!in) return Error(-ENOENT, std::string(path != nullptr ? path : "") + ": cannot open");
    std::vector<ScriptedEvent> loaded;
    std::string line;
    size_t number = 0;
    motion::debug::LineStatus status;
    while ((status = motion::debug::ReadLine(in, &line)) != motion::debug::LineStatus::kEnd) {
      ++number;
      if (status == motion::debug::LineStatus::kTooLong) {
        return Error(-EINVAL, std::string(path) + ":" + std::to_string(number) + ": longer than " +
                                  std::to_string(motion::debug::kMaxLineBytes) + " bytes");
      }
      if (line.empty()) continue;
      motion::debug::SensorLogLine parsed;
      std::string error;
      if (!motion::debug::ParseSensorLogLine(line, &parsed, &error)) {
        return Error(-EINVAL, std::string(path) + ":" + std::to_string(number) + ": " + error);
      }
      if (SensorOfType(parsed.android_type) == nullptr) continue;  // not a sensor of ours
      loaded.push_back(MakeEvent(parsed.android_type, parsed.timestamp_ns, parsed.values,
                                 parsed.bias, parsed.accuracy));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.insert(events_.end(), loaded.begin(), loaded.end());
    stats_.playback_finished = 0;
    MaybeStartPlayingLocked();
    changed_.notify_all();
    return static_cast<int>(loaded.size());
  }

  int AddEvent(int32_t type, int64_t timestamp_ns, const float values[3], const float bias[3],
               int8_t accuracy) {
    if (SensorOfType(type) == nullptr || values == nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      return Error(-EINVAL, "unknown sensor type " + std::to_string(type));
    }
    const float zero[3] = {0.f, 0.f, 0.f};
    const ScriptedEvent e = MakeEvent(type, timestamp_ns, values, bias ? bias : zero, accuracy);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    stats_.playback_finished = 0;
    MaybeStartPlayingLocked();
    changed_.notify_all();
    return 0;
  }

  int SetPace(int pace, double speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Written as a negated comparison so that NaN is refused along with zero and negative speeds.
    // A refused call changes neither pace nor speed.
    if ((pace != KEELMARK_STANDIN_PACE_CONSUMER && pace != KEELMARK_STANDIN_PACE_REALTIME) ||
        !(speed > 0.0)) {
      return Error(-EINVAL, "bad pace or speed");
    }
    pace_ = pace;
    speed_ = speed;
    return 0;
  }

  void SetLoop(int loop) {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = loop != 0;
  }

  int SetQueueCapacity(int events) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events < 1) return Error(-EINVAL, "capacity below 1");
    capacity_ = static_cast<size_t>(events);
    return 0;
  }

  int WaitUntilDrained(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto drained = [this] {
      if (!stats_.playback_finished) return false;
      for (const ASensorEventQueue* q : live_)
        if (!q->pending.empty()) return false;
      return true;
    };
    return drained_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), drained)
               ? 1
               : 0;
  }

  void GetStats(KeelmarkStandinStats* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (out == nullptr) return;
    *out = stats_;
    for (const ASensorEventQueue* q : live_)
      out->events_read += q->events_read.load(std::memory_order_relaxed);
  }

  const char* LastError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_.c_str();
  }

 private:
  static ScriptedEvent MakeEvent(int32_t type, int64_t timestamp_ns, const float values[3],
                                 const float bias[3], int8_t accuracy) {
    ScriptedEvent e;
    e.type = type;
    e.timestamp = timestamp_ns;
    for (int i = 0; i < 3; ++i) e.values[i] = values[i];
    if (IsUncalibrated(type)) {
      for (int i = 0; i < 3; ++i) e.bias[i] = bias[i];
    } else {
      e.accuracy = accuracy;
    }
    return e;
  }

  int Error(int code, const std::string& text) {
    last_error_ = text;
    return code;
  }

  // The caller holds the mutex, except in the constructor, where no other thread can reach the
  // service yet. By default the device has every sensor in kSensors.
  void ResetSettingsLocked() {
    device_.clear();
    for (const ASensor& s : kSensors) device_.insert(s.type);
    events_.clear();
    next_ = 0;
    loop_offset_ns_ = 0;
    playing_ = false;
    pace_ = KEELMARK_STANDIN_PACE_CONSUMER;
    speed_ = 1.0;
    loop_ = false;
    capacity_ = 512;
    std::memset(&stats_, 0, sizeof(stats_));
    last_error_.clear();
  }

  void ReadEnvironment() {
    if (const char* device = std::getenv("KEELMARK_STANDIN_DEVICE")) SetDevice(device);
    // Only fills the script. No sensor is enabled yet, so playback waits for the first Enable.
    if (const char* log = std::getenv("KEELMARK_STANDIN_SENSOR_LOG")) LoadSensorLog(log);
    const char* pace = std::getenv("KEELMARK_STANDIN_PACE");
    const char* speed = std::getenv("KEELMARK_STANDIN_SPEED");
    // A speed that is not a number reads as 0 and is refused by SetPace, which leaves the defaults
    // in force.
    SetPace(pace != nullptr && std::strcmp(pace, "realtime") == 0 ? KEELMARK_STANDIN_PACE_REALTIME
                                                                  : KEELMARK_STANDIN_PACE_CONSUMER,
            speed != nullptr ? std::atof(speed) : 1.0);
    if (const char* loop = std::getenv("KEELMARK_STANDIN_LOOP")) SetLoop(std::atoi(loop));
  }

  // Releases the caller's lock during the join, because the feeder must take it to see shutdown_.
  // Guarded state may change in that gap. The flag is cleared afterwards, or the next feeder would
  // end at once.
  void StopFeederLocked(std::unique_lock<std::mutex>* lock) {
    if (!feeder_.joinable()) return;
    shutdown_ = true;
    changed_.notify_all();
    lock->unlock();
    feeder_.join();
    lock->lock();
    shutdown_ = false;
  }

  // Up to `count` events of `queue` into `events`, leaving `keep`; counted
  // by the queue's only reader.
  static size_t Take(ASensorEventQueue* queue, ASensorEvent* events, size_t count, size_t keep) {
    ASensorEvent* out = events;
    const size_t n =
        queue->pending.Take(count, keep, [&out](const QueuedEvent& e) { Deliver(e, out++); });
    queue->events_read.store(queue->events_read.load(std::memory_order_relaxed) +
                                 static_cast<int64_t>(n),
                             std::memory_order_relaxed);
    return n;
  }

  bool IsKnownLocked(const ASensorEventQueue* queue) const {
    for (const auto& q : queues_)
      if (q.get() == queue) return true;
    return false;
  }
  bool IsLiveLocked(const ASensorEventQueue* queue) const {
    return std::find(live_.begin(), live_.end(), queue) != live_.end();
  }
  bool IsDeviceSensorLocked(const ASensor* sensor) const {
    for (const ASensor& s : kSensors)
      if (&s == sensor) return device_.count(s.type) != 0;
    return false;
  }

  static bool Enabled(const ASensorEventQueue& q, int type) {
    return type >= 0 && type < KEELMARK_STANDIN_MAX_TYPE && q.enabled.test(type);
  }

  // Works out the sensor of `q` that reports each type: its own, else its
  // counterpart, else none (-1); after the enabled sensors change.
  static void UpdateListeningLocked(ASensorEventQueue* q) {
    for (int type = 0; type < KEELMARK_STANDIN_MAX_TYPE; ++type) {
      const int other = Counterpart(type);
      q->listening[type] =
          static_cast<int8_t>(Enabled(*q, type) ? type : Enabled(*q, other) ? other : -1);
    }
  }

  // The sensor of a queue that reports `e`, -1 for none.
  static int ListeningType(const ASensorEventQueue& q, const ScriptedEvent& e) {
    return e.type >= 0 && e.type < KEELMARK_STANDIN_MAX_TYPE ? q.listening[e.type] : -1;
  }

  // Playback begins with the first enabled sensor once there are events.
  void MaybeStartPlayingLocked() {
    if (playing_ || events_.empty() || !AnyEnabledLocked()) return;
    playing_ = true;
    // Real-time pace measures from this moment, which corresponds to the timestamp of the first
    // event in the script.
    play_start_ = Clock::now();
    if (!feeder_.joinable()) feeder_ = std::thread(&SensorService::Feed, this);
  }

  bool AnyEnabledLocked() const { return stats_.sensors_enabled > 0; }

  // Signals the descriptor of every queue that holds events.
  void PublishLocked() {
    for (ASensorEventQueue* q : live_) {
      if (q->pending.empty() || q->signalled) continue;
      const uint64_t one = 1;
      ssize_t r = write(q->fd, &one, sizeof(one));  // readable now
      (void)r;
      q->signalled = true;
    }
  }

  // What one step of the playback did.
  enum class Step {
    kPlayed,  // put events_[next_] into the queues that report it (or dropped it)
    kWait,    // its time has not come: look again at the time given
    kBlocked, // no events, no enabled sensor, or a full queue at consumer pace
  };

  // Plays events_[next_], or tells why not now (`until` for kWait).
  Step PlayOneLocked(Clock::time_point* until) {
    const bool consumer = pace_ == KEELMARK_STANDIN_PACE_CONSUMER;
    if (next_ >= events_.size() || (consumer && !AnyEnabledLocked())) return Step::kBlocked;
    const ScriptedEvent& recorded = events_[next_];
    const int64_t timestamp = recorded.timestamp + loop_offset_ns_;
    if (!consumer) {
      const double since_ns =
          static_cast<double>(timestamp - events_.front().timestamp) / speed_;
      *until = play_start_ + std::chrono::nanoseconds(static_cast<int64_t>(since_ns));
      if (Clock::now() < *until) return Step::kWait;
    }
    bool listened = false;
    bool room = true;
    for (const ASensorEventQueue* q : live_) {
      if (ListeningType(*q, recorded) < 0) continue;
      listened = true;
      room &= !q->pending.full();
    }
    if (consumer && !room) return Step::kBlocked;
    // A consumer enables its sensors one after the other: an event that
    // no enabled sensor reports waits until the enabled set has been
    // still for a while before it is dropped.
    if (consumer && !listened) {
      *until = last_enable_change_ + kEnableSettleTime;
      if (Clock::now() < *until) return Step::kWait;
    }
    if (!listened) ++stats_.events_dropped;
    for (ASensorEventQueue* q : live_) {
      const int type = ListeningType(*q, recorded);
      if (type < 0) continue;
      if (!q->pending.full()) {
        Queue(recorded, type, timestamp, q->pending.Next());
        q->pending.Push();
        ++stats_.events_delivered;
      } else {
        ++stats_.events_dropped;
      }
    }
    if (++next_ == events_.size()) {
      if (loop_) {
        next_ = 0;
        // The next round follows one mean sample interval after this one.
        const int64_t span = events_.back().timestamp - events_.front().timestamp;
        const int64_t step = events_.size() > 1
                                 ? span / static_cast<int64_t>(events_.size() - 1)
                                 : 1000000;
        loop_offset_ns_ += span + std::max<int64_t>(step, 1);
      } else {
        // The end of playback is what WaitUntilDrained waits for.
        stats_.playback_finished = 1;
        drained_.notify_all();
      }
    }
    return Step::kPlayed;
  }

  // Plays events until a step cannot; the events put in become readable.
  Step PlayLocked(Clock::time_point* until) {
    Step step;
    while ((step = PlayOneLocked(until)) == Step::kPlayed) {
    }
    PublishLocked();
    return step;
  }

  // Runs until shutdown. At real-time pace it plays every event. At consumer
  // pace the readers keep their queues filled (Read); the feeder starts the
  // playback and takes it on after a wait (for enabled sensors, new events).
  void Feed() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!shutdown_) {
      Clock::time_point until;
      if (PlayLocked(&until) == Step::kWait) {
        changed_.wait_until(lock, until);
      } else {
        changed_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  // What the feeder waits for (room, events, enabled sensors, shutdown).
  std::condition_variable changed_;
  // What WaitUntilDrained waits for: the end of playback, emptied queues.
  std::condition_variable drained_;
  ASensorManager manager_;
  std::set<int> device_;
  std::vector<std::unique_ptr<ASensorEventQueue>> queues_;
  std::vector<ASensorEventQueue*> live_;  // those of queues_ not destroyed
  // The queue read last under the lock (one of queues_, or null).
  std::atomic<ASensorEventQueue*> reader_queue_{nullptr};
  std::vector<ScriptedEvent> events_;
  // Index of the next event to play; equal to the size of events_ when the script has run out.
  size_t next_ = 0;
  // Added to recorded timestamps and increased after each round, so that time keeps running
  // forward across loops.
  int64_t loop_offset_ns_ = 0;
  bool playing_ = false;
  Clock::time_point play_start_;
  // Start of the settle time; set by each accepted Enable call and by DestroyQueue.
  Clock::time_point last_enable_change_;
  int pace_ = KEELMARK_STANDIN_PACE_CONSUMER;
  double speed_ = 1.0;
  bool loop_ = false;
  size_t capacity_ = 512;
  bool shutdown_ = false;
  std::thread feeder_;
  KeelmarkStandinStats stats_;
  std::string last_error_;
};

}  // namespace

extern "C" {

#ifndef KEELMARK_STANDIN_NO_PACKAGE_GETTER
// Left out when KEELMARK_STANDIN_NO_PACKAGE_GETTER is defined, so that only the plain getter below
// exists. Both return the same manager and differ in what they record in the statistics.
ASensorManager* ASensorManager_getInstanceForPackage(const char* packageName) {
  return SensorService::Get().Manager(KEELMARK_STANDIN_GETTER_PACKAGE, packageName);
}
#endif

ASensorManager* ASensorManager_getInstance() {
  return SensorService::Get().Manager(KEELMARK_STANDIN_GETTER_PLAIN, nullptr);
}

ASensor const* ASensorManager_getDefaultSensor(ASensorManager* manager, int type) {
  return SensorService::Get().DefaultSensor(manager, type);
}

ASensorEventQueue* ASensorManager_createEventQueue(ASensorManager* manager, ALooper* looper,
                                                   int ident, ALooper_callbackFunc callback,
                                                   void* data) {
  return SensorService::Get().CreateQueue(manager, looper, ident, callback, data);
}

int ASensorManager_destroyEventQueue(ASensorManager* manager, ASensorEventQueue* queue) {
  return SensorService::Get().DestroyQueue(manager, queue);
}

int ASensorEventQueue_enableSensor(ASensorEventQueue* queue, ASensor const* sensor) {
  return SensorService::Get().Enable(queue, sensor, true);
}

int ASensorEventQueue_disableSensor(ASensorEventQueue* queue, ASensor const* sensor) {
  return SensorService::Get().Enable(queue, sensor, false);
}

int ASensorEventQueue_setEventRate(ASensorEventQueue* queue, ASensor const* sensor,
                                   int32_t usec) {
  return SensorService::Get().SetRate(queue, sensor, usec);
}

ssize_t ASensorEventQueue_getEvents(ASensorEventQueue* queue, ASensorEvent* events,
                                    size_t count) {
  return SensorService::Get().Read(queue, events, count);
}

// The accessors read the static sensor table directly and need no lock. A null sensor gives -1,
// null or 0, depending on the result type.
int ASensor_getType(ASensor const* sensor) { return sensor != nullptr ? sensor->type : -1; }
const char* ASensor_getName(ASensor const* sensor) {
  return sensor != nullptr ? sensor->name : nullptr;
}
const char* ASensor_getVendor(ASensor const* sensor) {
  return sensor != nullptr ? "Keelmark host stand-in" : nullptr;
}
int ASensor_getMinDelay(ASensor const* sensor) {
  return sensor != nullptr ? sensor->min_delay_us : 0;
}

// The control calls that return int report failure as a negative errno value or, for
// WaitUntilDrained, a timeout as 0. Their error text is available from KeelmarkStandin_LastError.
int KeelmarkStandin_Reset(void) { return SensorService::Get().Reset(); }
int KeelmarkStandin_SetDevice(const char* sensor_types) {
  return SensorService::Get().SetDevice(sensor_types);
}
int KeelmarkStandin_LoadSensorLog(const char* path) {
  return SensorService::Get().LoadSensorLog(path);
}
int KeelmarkStandin_AddEvent(int32_t android_type, int64_t timestamp_ns, const float values[3],
                             const float bias[3], int8_t accuracy) {
  return SensorService::Get().AddEvent(android_type, timestamp_ns, values, bias, accuracy);
}
int KeelmarkStandin_SetPace(int pace, double speed) {
  return SensorService::Get().SetPace(pace, speed);
}
void KeelmarkStandin_SetLoop(int loop) { SensorService::Get().SetLoop(loop); }
int KeelmarkStandin_SetQueueCapacity(int events) {
  return SensorService::Get().SetQueueCapacity(events);
}
int KeelmarkStandin_WaitUntilDrained(int timeout_ms) {
  return SensorService::Get().WaitUntilDrained(timeout_ms);
}
void KeelmarkStandin_GetStats(KeelmarkStandinStats* stats) {
  SensorService::Get().GetStats(stats);
}
const char* KeelmarkStandin_LastError(void) { return SensorService::Get().LastError(); }

}  // extern "C"
