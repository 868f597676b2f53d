// What the filter's (re-)initialisation waits on: the samples kept for the
// initial attitude, the wait's timeout, the gyroscope stillness gate of a
// re-initialisation and the pending re-initialisation itself.
#ifndef MOTION_ESTIMATOR_FILTER_FILTER_INITIALIZATION_H_
#define MOTION_ESTIMATOR_FILTER_FILTER_INITIALIZATION_H_

#include <cstddef>
#include <cstdint>

#include "motion/common/fixed_ring_queue.h"
#include "motion/common/logging.h"
#include "motion/common/measurement_data.h"
#include "motion/common/norm_stillness_detector.h"
#include "motion/debug/debug_matrix_logger.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

class FilterInitialization {
 public:
  // Fixed capacities: the initialisation keeps the newest samples of its
  // wait.
  static constexpr size_t kImuCapacity = 1024;
  static constexpr size_t kMagCapacity = 256;
  using ImuSamples = common::FixedRingQueue<common::ImuMeasurement, kImuCapacity>;
  using MagSamples = common::FixedRingQueue<common::Sensor3Axis, kMagCapacity>;

  // The parameters are those of the filter, which outlives this object.
  FilterInitialization(const proto::AttitudeEstimateInitializationParameters& initialization,
                       const proto::StillnessGateParameters& stillness_gate)
      : initialization_(initialization), stillness_gate_(stillness_gate) {}

  // Keeps an IMU / a magnetometer sample for the attitude, the oldest let
  // go when full.
  void AddImu(const common::ImuMeasurement& m) {
    if (imu_.empty()) wait_start_ns_ = m.timestamp_ns;
    if (imu_.full()) imu_.pop_front();
    imu_.push_back(m);
  }
  // Out of line: off the path of an initialised filter's samples. With
  // max_mag_wait_s, a sample shorter than a tenth of `reference_norm_ut`
  // (a dead sensor reading zeros) tells no direction and is not kept.
  [[gnu::noinline]] void AddMag(const common::Sensor3Axis& sample, float reference_norm_ut);
  // Whether enough samples are kept, or the wait timed out by the newer of
  // `newest_imu_ns` and the newest magnetometer sample; with
  // max_mag_wait_s, also when no magnetometer sample came within it (the
  // accelerometer alone then initialises, the heading unknown).
  bool Ready(int64_t newest_imu_ns) const;
  // Whether the kept magnetometer samples disagree with a reference field
  // of `reference_norm_ut` (or among themselves).
  bool MagAnomalous(float reference_norm_ut) const;
  // Lets the samples go (a new wait starts with the next).
  void Clear() {
    mag_.clear();
    imu_.clear();
  }
  const ImuSamples& imu() const { return imu_; }
  const MagSamples& mag() const { return mag_; }

  // Gyroscope stillness, for the gate of a re-initialisation.
  void SetGyroSampleRate(float rate_hz) {
    stillness_.Initialize(rate_hz, stillness_gate_.exact_rate);
  }
  void UpdateStillness(const common::ImuMeasurement& m, debug::DebugMatrixLoggerInterface* log) {
    if (!stillness_.initialized()) {
      KM_VLOG(1) << "Cannot update the gyro norm stillness tracker since its input rate has not "
                    "been setup.";
      return;
    }
    stillness_.Update(m.gyro);
    if (log) LogStillness(m.timestamp_ns, log);
  }
  float StillnessScore() const;
  // Whether a re-initialisation may go ahead; when not, the kept samples
  // are let go for the next attempt.
  bool StillEnoughForReinit();

  // A re-initialisation waits; with it, a switch to the nominal
  // magnetometer model.
  struct Pending {
    bool reinitialization = false;
    bool switch_to_nominal_mag = false;
  };
  const Pending& pending() const { return pending_; }
  void SetReinitializationPending() { pending_.reinitialization = true; }
  void RequestNominalMag() { pending_.switch_to_nominal_mag = true; }
  // Forgets the kept samples and what was pending.
  void Restart() {
    Clear();
    pending_ = Pending{};
  }
  void ClearPending() { pending_ = Pending{}; }

 private:
  void LogStillness(int64_t timestamp_ns, debug::DebugMatrixLoggerInterface* log) const;

  const proto::AttitudeEstimateInitializationParameters& initialization_;
  const proto::StillnessGateParameters& stillness_gate_;
  // What every sample reads first, the large buffers last.
  Pending pending_;
  // Time of the first sample of the current wait (the timeout counts from
  // it even when older samples have been let go).
  int64_t wait_start_ns_ = 0;
  common::NormStillnessDetector stillness_;
  ImuSamples imu_;
  MagSamples mag_;
};

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_FILTER_FILTER_INITIALIZATION_H_
