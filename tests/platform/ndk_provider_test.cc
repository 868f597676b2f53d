// The NDK sensor provider over a scripted NDK access: every failure message,
// the call order, and the conversion of events to samples.
#include "motion/api/internal/ndk_sensor_data_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "motion/api/internal/ndk_sensor_type_helper.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace api {
namespace internal {
namespace {

using common::ThreeAxisSample;
using keelmark_test::LogCapture;

// Handles are addresses inside these arrays; never dereferenced.
char g_manager;
char g_queue;
char g_looper;
// The index into this array is the sensor type, so only types 0 to 63 have a handle inside it.
char g_sensors[64];

// Turns a type into an address by offset; ScriptedNdk::GetSensorType subtracts the array start
// again to get the type back. Type 14, for example, becomes the address of g_sensors[14] and reads
// back as 14.
const ASensor* SensorHandle(int type) { return reinterpret_cast<const ASensor*>(&g_sensors[type]); }

// Plays the NDK for the provider: the public flags decide which step fails, and most calls leave a
// text entry in `calls`, so a test can compare the whole order as a list of strings. Tests change
// the fields directly between calls to the provider.
class ScriptedNdk : public NdkApiWrapperInterface {
 public:
  // The entry is written before the flag is looked at, so failed attempts are counted as well as
  // successful ones.
  ASensorManager* GetSensorManager() override {
    calls.push_back("manager");
    return manager_ok ? reinterpret_cast<ASensorManager*>(&g_manager) : nullptr;
  }
  // A type missing from `device` gives null, as for a phone without that sensor. Lookups leave no
  // entry in `calls`, which is why the expected call order shows none.
  const ASensor* GetDefaultSensor(ASensorManager*, int type) override {
    return device.count(type) ? SensorHandle(type) : nullptr;
  }
  int EnableSensor(ASensorEventQueue*, const ASensor* sensor) override {
    calls.push_back("enable " + std::to_string(GetSensorType(sensor)));
    return GetSensorType(sensor) == enable_fails_for ? -22 : 0;
  }
  int SetEventRate(ASensorEventQueue*, const ASensor* sensor, int32_t period_us) override {
    calls.push_back("rate " + std::to_string(GetSensorType(sensor)) + " " +
                    std::to_string(period_us));
    return GetSensorType(sensor) == rate_fails_for ? -5 : 0;
  }
  int GetSensorType(const ASensor* sensor) override {
    return static_cast<int>(reinterpret_cast<const char*>(sensor) - g_sensors);
  }
  int DisableSensor(ASensorEventQueue*, const ASensor* sensor) override {
    calls.push_back("disable " + std::to_string(GetSensorType(sensor)));
    return 0;
  }
  // Keeps the callback and its data pointer, so a test can fire the looper callback by hand;
  // nothing in this class calls it.
  ASensorEventQueue* CreateEventQueue(ASensorManager*, ALooper*, int ident,
                                      ALooper_callbackFunc callback, void* data) override {
    calls.push_back("create " + std::to_string(ident));
    looper_callback = callback;
    looper_data = data;
    return queue_ok ? reinterpret_cast<ASensorEventQueue*>(&g_queue) : nullptr;
  }
  int DestroyEventQueue(ASensorManager*, ASensorEventQueue*) override {
    calls.push_back("destroy");
    return 0;
  }
  // Hands out at most `per_read` of the waiting events per call, as a
  // platform does that has only part of them at hand; records the count
  // each read asks for.
  ssize_t GetEvents(ASensorEventQueue*, ASensorEvent* events, size_t count) override {
    read_sizes.push_back(count);
    // The smallest of three limits wins: with 4 events waiting, per_read 3 and a count of 1, one
    // event is handed out. With nothing waiting n is 0, which the caller sees as an empty queue.
    const size_t n = std::min({count, per_read, events_to_read.size()});
    std::copy_n(events_to_read.begin(), n, events);
    // Removing what was handed out makes the next read go on with the following event.
    events_to_read.erase(events_to_read.begin(), events_to_read.begin() + n);
    return static_cast<ssize_t>(n);
  }
  ALooper* PrepareLooper(int options) override {
    calls.push_back("prepare " + std::to_string(options));
    return looper_ok ? reinterpret_cast<ALooper*>(&g_looper) : nullptr;
  }
  // Returns at once and never runs a callback, so events reach a test only through looper_callback
  // or a direct GetEvents.
  int PollAll(int, int*, int*, void**) override { return ALOOPER_POLL_TIMEOUT; }

  std::set<int> device = {1, 2, 4, 14, 16};
  bool manager_ok = true, looper_ok = true, queue_ok = true;
  // SensorHandle offsets are never negative, so -1 matches no sensor and means that no call fails.
  int enable_fails_for = -1, rate_fails_for = -1;
  std::vector<std::string> calls;
  std::vector<ASensorEvent> events_to_read;
  size_t per_read = 3;
  std::vector<size_t> read_sizes;  // the count asked for by each read
  ALooper_callbackFunc looper_callback = nullptr;
  void* looper_data = nullptr;
};

// Owns a provider wired to a ScriptedNdk, with a counter for the events-ready callback.
struct Fixture {
  Fixture() {
    auto owned = std::make_unique<ScriptedNdk>();
    // The provider takes ownership of the fake, so the plain pointer is taken before the move and
    // is valid only as long as the provider keeps the fake.
    ndk = owned.get();
    provider = std::make_unique<NdkSensorDataProvider>(std::move(owned));
  }
  // Gives every type the same period of 10000 us and sizes the period list to match, so the check
  // for different list sizes cannot trip here. The callback captures this fixture, which therefore
  // has to stay in place while it is registered.
  bool Register(std::vector<int32_t> types = {1, 14, 16}) {
    return provider->RegisterSensors([this] { ++ready_calls; }, types,
                                     std::vector<int32_t>(types.size(), 10000));
  }
  ScriptedNdk* ndk;
  std::unique_ptr<NdkSensorDataProvider> provider;
  int ready_calls = 0;
};

// The two lists are paired by position: 14 falls back to 2, 16 falls back to 4, and 1 is its own
// fallback.
const std::vector<int32_t> kRequired = {1, 14, 16};
const std::vector<int32_t> kFallback = {1, 2, 4};

TEST(NdkProviderTest, SupportedSensorsWithFallbacks) {
  struct Case {
    std::set<int> device;
    bool expect;
    std::vector<int32_t> chosen;
    const char* message;
  };
  // In the second case only 16 is missing, so the third position alone takes its fallback and the
  // result is 1, 14, 4. In the last case 16 and 4 are both missing, which fails the whole request
  // even though the other two positions could be filled.
  const Case cases[] = {
      {{1, 2, 4, 14, 16}, true, {1, 14, 16}, nullptr},
      {{1, 2, 4, 14}, true, {1, 14, 4}, nullptr},
      {{1, 2, 4}, true, {1, 2, 4}, nullptr},
      {{1, 2, 14}, false, {}, "Requested sensor:16 and fallback sensor: 4 are both unavailable."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.ndk->device = c.device;
    LogCapture log;
    // The leftover 99 shows that the result replaces the old content, and that a failed request
    // leaves the list empty.
    std::vector<int32_t> chosen = {99};
    EXPECT_EQ(f.provider->GetSupportedSensors(kRequired, kFallback, &chosen), c.expect);
    EXPECT_EQ(chosen, c.chosen);
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    }
  }

  Fixture f;
  LogCapture log;
  std::vector<int32_t> chosen;
  // A null output list is logged as fatal, yet the call returns false and the process goes on.
  EXPECT_FALSE(f.provider->GetSupportedSensors(kRequired, kFallback, nullptr));
  EXPECT_TRUE(log.Contains("FATAL ERROR. "));
  EXPECT_FALSE(f.provider->GetSupportedSensors({}, {}, &chosen));
  EXPECT_FALSE(f.provider->GetSupportedSensors(kRequired, {1, 2}, &chosen));
  EXPECT_EQ(log.Messages().size(), 1u);  // no message for the two list faults
  f.ndk->manager_ok = false;
  EXPECT_FALSE(f.provider->GetSupportedSensors(kRequired, kFallback, &chosen));
  EXPECT_TRUE(log.Contains("Cannot get supported sensor list. An error occurred when acquiring "
                           "NDK sensor manager."));
  // Once acquired, the manager is kept.
  f.ndk->manager_ok = true;
  EXPECT_TRUE(f.provider->GetSupportedSensors(kRequired, kFallback, &chosen));
  EXPECT_TRUE(f.provider->GetSupportedSensors(kRequired, kFallback, &chosen));
  int manager_calls = 0;
  for (const std::string& c : f.ndk->calls) manager_calls += c == "manager";
  // One entry is the failed attempt and one the first success. The calls refused earlier for their
  // arguments never asked for the manager, and the last call used the one already held.
  EXPECT_EQ(manager_calls, 2);
}

TEST(NdkProviderTest, RegistrationFailures) {
  Fixture f;
  LogCapture log;
  EXPECT_FALSE(f.provider->RegisterSensors([] {}, {}, {}));
  EXPECT_TRUE(log.Contains("Cannot register sensor callbacks. Input sensor_type_list is empty."));
  EXPECT_FALSE(f.provider->RegisterSensors([] {}, {1, 4}, {10000}));
  EXPECT_TRUE(log.Contains("Cannot register sensor callbacks. Input sensor_type_list and "
                           "target_sensor_refresh_period_us have different list sizes."));
  f.ndk->manager_ok = false;
  EXPECT_FALSE(f.Register());
  EXPECT_TRUE(log.Contains("Cannot register sensor callbacks. An error occurred when acquiring "
                           "NDK sensor manager."));
  f.ndk->manager_ok = true;
  // Types 1 and 14 are found and 16 is not, so registration fails at the last sensor of the list.
  f.ndk->device = {1, 14};
  EXPECT_FALSE(f.Register());
  EXPECT_TRUE(log.Contains("Cannot get default sensor from ndk sensor: 16"));
  // A registration that failed part way counts as none at all, so a start is still refused.
  EXPECT_FALSE(f.provider->Start());
  EXPECT_TRUE(log.Contains(
      "NdkSensorDataProvider cannot be started. Sensor callbacks are not registered."));

  f.ndk->device = {1, 14, 16};
  ASSERT_TRUE(f.Register());
  ASSERT_TRUE(f.provider->Start());
  EXPECT_FALSE(f.Register());
  EXPECT_TRUE(log.Contains("Cannot register callbacks after NdkSensorDataProvider started. Stop "
                           "the NdkSensorDataProvider first before registering."));
  EXPECT_FALSE(f.provider->Start());
  EXPECT_TRUE(log.Contains("NdkSensorDataProvider is already started. Stop the "
                           "NdkSensorDataProvider first before starting again."));
  EXPECT_FALSE(f.provider->StartWithMultiThread());
  EXPECT_TRUE(log.Contains("StartWithMultiThread failed. Sensor provider is either starting or "
                           "started"));
  f.provider->Stop();
  // After a stop the provider accepts a new registration, even with a different set of sensors.
  f.ndk->device = {1, 2, 4};
  EXPECT_TRUE(f.Register({1, 2, 4}));
}

TEST(NdkProviderTest, StartOrderAndFailures) {
  {
    Fixture f;
    ASSERT_TRUE(f.Register());
    ASSERT_TRUE(f.provider->Start());
    f.provider->Stop();
    // The manager appears once because Start reuses the one acquired by Register. Each sensor is
    // enabled before its rate is set, and the queue is destroyed only after every sensor on it has
    // been disabled.
    const std::vector<std::string> expected = {
        "manager", "prepare 1", "create 3", "enable 1", "rate 1 10000", "enable 14",
        "rate 14 10000", "enable 16", "rate 16 10000", "disable 1", "disable 14", "disable 16",
        "destroy"};
    EXPECT_EQ(f.ndk->calls, expected);
    LogCapture log;
    f.provider->Stop();
    EXPECT_TRUE(log.Contains("NdkSensorDataProvider is not started before calling Stop()."));
    // The capture begins after the first stop, so its first line belongs to the second one, which
    // is a warning and not an error.
    EXPECT_EQ(log.Lines().at(0).priority, 'W');
  }
  struct Case {
    bool looper_ok, queue_ok;
    int enable_fails_for, rate_fails_for;
    const char* message;
  };
  // A missing looper or queue is checked only by the fatal prefix; the two sensor cases also check
  // that the NDK status and the sensor type reach the text.
  const Case cases[] = {
      {false, true, -1, -1, nullptr},
      {true, false, -1, -1, nullptr},
      {true, true, 14, -1,
       "ASensorEventQueue_enableSensor error with status:-22. with NDK sensor type: 14"},
      {true, true, -1, 16,
       "ASensorEventQueue_setEventRate error with status:-5. with NDK sensor type: 16"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.Register());
    // The faults are set after Register has succeeded, so they can only show up in Start.
    f.ndk->looper_ok = c.looper_ok;
    f.ndk->queue_ok = c.queue_ok;
    f.ndk->enable_fails_for = c.enable_fails_for;
    f.ndk->rate_fails_for = c.rate_fails_for;
    LogCapture log;
    EXPECT_FALSE(f.provider->Start());
    EXPECT_TRUE(log.Contains("FATAL ERROR. "));
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    }
    // The same failure in threaded mode ends the worker; a stop does not
    // hang, and a later threaded start is possible again.
    EXPECT_TRUE(f.provider->StartWithMultiThread());
    f.provider->Stop();
    // The faults are lifted only after the stop, so the next threaded start meets a working NDK.
    f.ndk->looper_ok = f.ndk->queue_ok = true;
    f.ndk->enable_fails_for = f.ndk->rate_fails_for = -1;
    EXPECT_TRUE(f.provider->StartWithMultiThread());
    f.provider->Stop();
  }
}

// Builds a platform event from zeroed memory, so fields not given read as 0. `data` must fit the
// event's array of 16 floats.
ASensorEvent Event(int type, int64_t t, std::vector<float> data, int8_t status = 0) {
  ASensorEvent e;
  std::memset(&e, 0, sizeof(e));
  e.type = type;
  e.timestamp = t;
  for (size_t i = 0; i < data.size(); ++i) e.data[i] = data[i];
  // The status byte shares its storage with data[3], which is the first bias value of an
  // uncalibrated event. Pass a status only with three values; skipping the write for 0 leaves a
  // bias such as the 1 in {10, 20, 30, 1, 2, 3} intact.
  if (status != 0) e.vector.status = status;
  return e;
}

TEST(NdkProviderTest, EventsBecomeSamples) {
  Fixture f;
  std::vector<ThreeAxisSample> samples;
  {
    LogCapture log;
    // Reading before a start returns 0, the same as a successful read, so only the log tells the
    // two apart.
    EXPECT_EQ(f.provider->GetEvents(&samples), 0);
    EXPECT_TRUE(log.Contains(
        "sensor_event_queue_ is null before calling ASensorEventQueue_getEvents()."));
  }
  ASSERT_TRUE(f.Register());
  ASSERT_TRUE(f.provider->Start());
  EXPECT_EQ(f.provider->GetEvents(&samples), 0);
  EXPECT_TRUE(samples.empty());

  f.ndk->events_to_read = {
      Event(14, 100, {10, 20, 30, 1, 2, 3}),
      Event(1, 110, {0.5f, 0.25f, 9.75f}, 3),
      Event(16, 120, {0.1f, 0.2f, 0.3f, 0.01f, 0.02f, 0.03f}),
      Event(4, 130, {0.1f, 0.2f, 0.3f}, 2),
  };
  // The looper callback runs the events-ready callback and keeps the queue.
  ASSERT_NE(f.ndk->looper_callback, nullptr);
  EXPECT_EQ(f.ndk->looper_callback(0, ALOOPER_EVENT_INPUT, f.ndk->looper_data), 1);
  // Four events are waiting, but one looper callback gives one ready call; fetching them is left
  // to GetEvents.
  EXPECT_EQ(f.ready_calls, 1);

  EXPECT_EQ(f.provider->GetEvents(&samples), 0);
  // All four arrive from one GetEvents although per_read is 3, so the provider has to read more
  // than once.
  ASSERT_EQ(samples.size(), 4u);
  const ThreeAxisSample& mag = samples[0];
  EXPECT_EQ(mag.sensor_type, common::kSensorTypeMagnetometer);
  EXPECT_FALSE(mag.calibrated);
  EXPECT_EQ(std::vector<float>(mag.values, mag.values + 3), (std::vector<float>{10, 20, 30}));
  EXPECT_EQ(std::vector<float>(mag.bias, mag.bias + 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(mag.timestamp_ns, 100);
  // An uncalibrated event has bias values where the status byte would be, so its accuracy is the
  // fixed -2 and not something read from the event.
  EXPECT_EQ(mag.accuracy, -2);
  EXPECT_EQ(samples[1].sensor_type, common::kSensorTypeAccelerometer);
  EXPECT_TRUE(samples[1].calibrated);
  EXPECT_EQ(samples[1].accuracy, 3);
  EXPECT_EQ(samples[2].sensor_type, common::kSensorTypeGyroscope);
  EXPECT_FALSE(samples[2].calibrated);
  EXPECT_FLOAT_EQ(samples[2].bias[2], 0.03f);
  EXPECT_TRUE(samples[3].calibrated);
  EXPECT_EQ(samples[3].accuracy, 2);
  f.provider->Stop();
}

// A full queue: every event, in order, one per read, until a read finds
// the queue empty.
TEST(NdkProviderTest, FullQueueIsReadInOrderOneEventPerRead) {
  Fixture f;
  ASSERT_TRUE(f.Register());
  ASSERT_TRUE(f.provider->Start());
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    f.ndk->events_to_read.push_back(Event(1, 1000 + i, {0.f, 0.f, 9.81f}));
  }
  // The fake would now hand out all 1000 events at once, so only the count the provider asks for
  // can limit a read.
  f.ndk->per_read = kEvents;
  f.ndk->read_sizes.clear();
  std::vector<ThreeAxisSample> samples;
  EXPECT_EQ(f.provider->GetEvents(&samples), 0);
  ASSERT_EQ(samples.size(), static_cast<size_t>(kEvents));
  // Timestamps run from 1000 to 1999 without a repeat, so a lost, doubled or swapped event shows
  // up at its index.
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(samples[i].timestamp_ns, 1000 + i) << i;
  // One read per event, plus the one that finds the queue empty.
  EXPECT_EQ(f.ndk->read_sizes, std::vector<size_t>(kEvents + 1, 1u));
  f.provider->Stop();
}

}  // namespace
}  // namespace internal
}  // namespace api
}  // namespace motion
