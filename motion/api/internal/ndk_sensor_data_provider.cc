/*
 * Turns platform sensor events into ThreeAxisSample records. Sensors and a callback are registered
 * first; a start then attaches an event queue to the looper of the starting thread, or of a worker
 * that polls it here. When events arrive the looper runs LooperCallback, which calls the
 * registered callback, and GetEvents drains the queue. The mutex guards registration, start and
 * stop, while LooperCallback and GetEvents take no lock, so Stop can hold it while it joins the
 * worker.
 */
#include "motion/api/internal/ndk_sensor_data_provider.h"

#include <utility>

#include "motion/api/internal/ndk_api_wrapper.h"
#include "motion/api/internal/ndk_sensor_type_helper.h"
#include "motion/common/logging.h"

namespace motion {
namespace api {
namespace internal {
namespace {

// Accuracy given to uncalibrated gyroscope and magnetometer samples.
constexpr int8_t kUncalibratedAccuracy = -2;

}  // namespace

NdkSensorDataProvider::NdkSensorDataProvider()
    : NdkSensorDataProvider(std::make_unique<NdkApiWrapper>()) {}

NdkSensorDataProvider::NdkSensorDataProvider(std::unique_ptr<NdkApiWrapperInterface> ndk)
    : ndk_(std::move(ndk)) {}

NdkSensorDataProvider::~NdkSensorDataProvider() {
  // Stop without its "not started" warning when there is nothing to stop.
  bool active;
  {
    // The lock ends with this block because Stop takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    active = starting_ || started_;
  }
  if (active) Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  // A worker whose start failed is still joinable, and destroying a joinable std::thread
  // terminates the process.
  JoinEndedWorkerLocked();
}

bool NdkSensorDataProvider::AcquireSensorManagerLocked() {
  if (sensor_manager_ == nullptr) sensor_manager_ = ndk_->GetSensorManager();
  return sensor_manager_ != nullptr;
}

// Chooses per index, so the result keeps the order and length of the required list. With required
// {16, 14}, fallback {4, 2} and only 14 unavailable, it yields {16, 2}. One index with neither
// sensor fails the whole request and empties the list.
bool NdkSensorDataProvider::GetSupportedSensors(const std::vector<int32_t>& required,
                                                const std::vector<int32_t>& fallback,
                                                std::vector<int32_t>* chosen) {
  if (chosen == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  chosen->clear();
  if (required.empty() || required.size() != fallback.size()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!AcquireSensorManagerLocked()) {
    KM_LOG(ERROR) << "Cannot get supported sensor list. An error "
                  << "occurred when acquiring NDK sensor manager.";
    return false;
  }
  for (size_t i = 0; i < required.size(); ++i) {
    if (ndk_->GetDefaultSensor(sensor_manager_, required[i]) != nullptr) {
      chosen->push_back(required[i]);
    } else if (ndk_->GetDefaultSensor(sensor_manager_, fallback[i]) != nullptr) {
      chosen->push_back(fallback[i]);
    } else {
      KM_LOG(ERROR) << "Requested sensor:" << required[i] << " and fallback sensor: "
                    << fallback[i] << " are both unavailable.";
      chosen->clear();
      return false;
    }
  }
  return true;
}

bool NdkSensorDataProvider::RegisterSensors(EventsReadyCallback callback,
                                            const std::vector<int32_t>& sensor_types,
                                            const std::vector<int32_t>& sampling_periods_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) {
    KM_LOG(ERROR) << "Cannot register callbacks after NdkSensorDataProvider started. "
                  << "Stop the NdkSensorDataProvider first before registering.";
    return false;
  }
  if (sensor_types.empty()) {
    KM_LOG(ERROR) << "Cannot register sensor callbacks. Input sensor_type_list is empty.";
    return false;
  }
  if (sensor_types.size() != sampling_periods_us.size()) {
    KM_LOG(ERROR) << "Cannot register sensor callbacks. "
                  << "Input sensor_type_list and target_sensor_refresh_period_us have different "
                     "list sizes.";
    return false;
  }
  if (!AcquireSensorManagerLocked()) {
    KM_LOG(ERROR) << "Cannot register sensor callbacks. An error "
                  << "occurred when acquiring NDK sensor manager.";
    return false;
  }
  // The checks above return before this point and so leave an earlier registration untouched.
  sensors_.clear();
  events_ready_callback_ = nullptr;
  sampling_periods_us_ = sampling_periods_us;
  for (int32_t type : sensor_types) {
    const ASensor* sensor = ndk_->GetDefaultSensor(sensor_manager_, type);
    if (sensor == nullptr) {
      KM_LOG(ERROR) << "Cannot get default sensor from ndk sensor: " << type;
      sensors_.clear();
      return false;
    }
    sensors_.push_back(sensor);
  }
  events_ready_callback_ = std::move(callback);
  registered_ = true;
  return true;
}

// Runs inside the poll of the thread that owns the looper. The data pointer is the provider passed
// to CreateEventQueue, and a return value of 0 would detach the queue from the looper.
int NdkSensorDataProvider::LooperCallback(int /*fd*/, int /*events*/, void* data) {
  auto* provider = static_cast<NdkSensorDataProvider*>(data);
  if (provider->events_ready_callback_) provider->events_ready_callback_();
  return 1;  // keep receiving
}

bool NdkSensorDataProvider::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StartLocked();
}

bool NdkSensorDataProvider::StartLocked() {
  if (started_) {
    KM_LOG(ERROR) << "NdkSensorDataProvider is already started. Stop the NdkSensorDataProvider "
                     "first before starting again.";
    return false;
  }
  if (!registered_) {
    KM_LOG(ERROR) << "NdkSensorDataProvider cannot be started. Sensor callbacks are not "
                     "registered.";
    return false;
  }
  // The looper belongs to the calling thread, so this must run on the thread that will poll. That
  // is why the worker calls StartLocked itself.
  looper_ = ndk_->PrepareLooper(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
  if (looper_ == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  event_queue_ = ndk_->CreateEventQueue(sensor_manager_, looper_, kSensorQueueLooperId,
                                        &NdkSensorDataProvider::LooperCallback, this);
  if (event_queue_ == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return false;
  }
  for (size_t i = 0; i < sensors_.size(); ++i) {
    const ASensor* sensor = sensors_[i];
    // The platform requires a sensor to be enabled before its rate is set. The rate is a period in
    // microseconds: 5000 asks for about 200 events a second.
    int status = ndk_->EnableSensor(event_queue_, sensor);
    if (status < 0) {
      KM_LOG(ERROR) << "ASensorEventQueue_enableSensor error with status:" << status << ". "
                    << "with NDK sensor type: " << ndk_->GetSensorType(sensor);
      KM_LOG(ERROR) << "FATAL ERROR. ";
      return false;
    }
    status = ndk_->SetEventRate(event_queue_, sensor, sampling_periods_us_[i]);
    if (status < 0) {
      KM_LOG(ERROR) << "ASensorEventQueue_setEventRate error with status:" << status << ". "
                    << "with NDK sensor type: " << ndk_->GetSensorType(sensor);
      KM_LOG(ERROR) << "FATAL ERROR. ";
      return false;
    }
  }
  started_ = true;
  return true;
}

// A thread cannot join itself, hence the id test. Holding the mutex here does not block the
// worker's own loop, which needs it only until it clears starting_.
void NdkSensorDataProvider::JoinEndedWorkerLocked() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// True means only that the worker was launched. Its StartLocked may still fail, which is logged on
// that thread and leaves started_ false.
bool NdkSensorDataProvider::StartWithMultiThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (starting_ || started_) {
    KM_LOG(ERROR) << "StartWithMultiThread failed. Sensor provider is "
                  << "either starting or started";
    return false;
  }
  // Neither starting nor started: a worker left from a failed start has
  // ended its polling (or never began it) and can be joined.
  JoinEndedWorkerLocked();
  starting_ = true;
  worker_ = std::thread(&NdkSensorDataProvider::WorkerLoop, this);
  return true;
}

void NdkSensorDataProvider::WorkerLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StartLocked();
    // Cleared whether or not the start succeeded, since Stop would otherwise wait for ever. After
    // a failure the polling loop below does not run and the thread ends.
    starting_ = false;
  }
  start_signal_.notify_all();
  int fd = 0;
  int events = 0;
  void* data = nullptr;
  while (started_) ndk_->PollAll(kWorkerPollTimeoutMs, &fd, &events, &data);
}

// Returns the status of the last read, not a count: with three events waiting the reads give 1, 1,
// 1, 0, so the result is 0 and the list holds three samples. A negative status is returned too,
// with the samples read before it kept.
int NdkSensorDataProvider::GetEvents(std::vector<common::ThreeAxisSample>* samples) {
  if (samples == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return 0;
  }
  samples->clear();
  if (event_queue_ == nullptr) {
    KM_LOG(ERROR) << "sensor_event_queue_ is null before calling "
                  << "ASensorEventQueue_getEvents().";
    return 0;
  }
  // One event per read, while a read hands one over.
  ASensorEvent event;
  ssize_t result;
  while ((result = ndk_->GetEvents(event_queue_, &event, 1)) >= 1) {
    common::ThreeAxisSample& sample = samples->emplace_back();
    sample.sensor_type = NdkToSensorType(event.type);
    sample.calibrated =
        event.type != kNdkGyroscopeUncalibrated && event.type != kNdkMagneticFieldUncalibrated;
    // Slots 3 to 5 hold a bias only in uncalibrated events. They are copied for the others as
    // well, so the bias means something only when calibrated is false.
    for (int i = 0; i < 3; ++i) {
      sample.values[i] = event.data[i];
      sample.bias[i] = event.data[3 + i];
    }
    sample.timestamp_ns = event.timestamp;
    // The status byte shares storage with data[3], which is the first bias value in an
    // uncalibrated event, so it is read only for calibrated ones.
    sample.accuracy = sample.calibrated ? event.vector.status : kUncalibratedAccuracy;
  }
  return static_cast<int>(result);
}

void NdkSensorDataProvider::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting releases the mutex, which the worker needs to finish its start. With no start pending
  // this passes at once.
  start_signal_.wait(lock, [this] { return !starting_; });
  if (!started_) {
    KM_LOG(WARNING) << "NdkSensorDataProvider is not started before calling Stop().";
    JoinEndedWorkerLocked();
    return;
  }
  if (event_queue_ == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. ";
    return;
  }
  // The worker must be gone before the queue is: it polls the looper the
  // queue is attached to and reads the queue from the events callback.
  started_ = false;
  JoinEndedWorkerLocked();
  // Sensors are disabled while their queue still exists. The registration stays, so a new start
  // needs no new RegisterSensors call.
  for (const ASensor* sensor : sensors_) ndk_->DisableSensor(event_queue_, sensor);
  ndk_->DestroyEventQueue(sensor_manager_, event_queue_);
  event_queue_ = nullptr;
}

}  // namespace internal
}  // namespace api
}  // namespace motion
