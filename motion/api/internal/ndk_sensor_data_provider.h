// Reads accelerometer, gyroscope and magnetometer events from the platform
// sensor service, on the looper of the thread that starts it or on a worker
// thread of its own, and hands them over as ThreeAxisSample records.
#ifndef MOTION_API_INTERNAL_NDK_SENSOR_DATA_PROVIDER_H_
#define MOTION_API_INTERNAL_NDK_SENSOR_DATA_PROVIDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "motion/api/internal/ndk_api_wrapper_interface.h"
#include "motion/api/internal/sensor_data_provider_interface.h"

namespace motion {
namespace api {
namespace internal {

// Identifier of the provider's event queue on its looper.
constexpr int kSensorQueueLooperId = 3;
// Poll period of the worker thread; a stop waits at most about this long.
constexpr int kWorkerPollTimeoutMs = 33;

class NdkSensorDataProvider : public SensorDataProviderInterface {
 public:
  // With the production NDK access.
  NdkSensorDataProvider();
  // With the given NDK access (not null).
  explicit NdkSensorDataProvider(std::unique_ptr<NdkApiWrapperInterface> ndk);
  ~NdkSensorDataProvider() override;
  NdkSensorDataProvider(const NdkSensorDataProvider&) = delete;
  NdkSensorDataProvider& operator=(const NdkSensorDataProvider&) = delete;

  bool RegisterSensors(EventsReadyCallback callback, const std::vector<int32_t>& sensor_types,
                       const std::vector<int32_t>& sampling_periods_us) override;
  bool GetSupportedSensors(const std::vector<int32_t>& required,
                           const std::vector<int32_t>& fallback,
                           std::vector<int32_t>* chosen) override;
  int GetEvents(std::vector<common::ThreeAxisSample>* samples) override;
  bool Start() override;
  bool StartWithMultiThread() override;
  void Stop() override;

 private:
  static int LooperCallback(int fd, int events, void* data);
  // The body of Start, with mutex_ held.
  bool StartLocked();
  void WorkerLoop();
  // Joins a worker that has ended (its start failed); mutex_ held.
  void JoinEndedWorkerLocked();
  bool AcquireSensorManagerLocked();

  std::unique_ptr<NdkApiWrapperInterface> ndk_;
  std::thread worker_;
  std::vector<int32_t> sampling_periods_us_;
  ASensorManager* sensor_manager_ = nullptr;
  ASensorEventQueue* event_queue_ = nullptr;
  ALooper* looper_ = nullptr;
  std::vector<const ASensor*> sensors_;
  EventsReadyCallback events_ready_callback_;
  std::mutex mutex_;
  std::condition_variable start_signal_;
  bool starting_ = false;
  // Read without the lock by the worker's polling loop.
  std::atomic<bool> started_{false};
  bool registered_ = false;
};

}  // namespace internal
}  // namespace api
}  // namespace motion

#endif  // MOTION_API_INTERNAL_NDK_SENSOR_DATA_PROVIDER_H_
