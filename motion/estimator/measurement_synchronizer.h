// Aligns the raw sample streams on one time base.
//
// Accelerometer and gyroscope samples are paired at the timestamps of one
// of the two (the other is linearly interpolated between the two samples
// that bracket each such time). Magnetometer, Wi-Fi, velocity and position
// samples are re-timed onto a target time: either the time of the newest
// IMU pair, or whatever an installed time function reports (normally the
// filter's current state time). Flush hands every output to callbacks.
#ifndef MOTION_ESTIMATOR_MEASUREMENT_SYNCHRONIZER_H_
#define MOTION_ESTIMATOR_MEASUREMENT_SYNCHRONIZER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "motion/common/callbacks.h"
#include "motion/common/measurement_data.h"
#include "motion/estimator/growable_ring_queue.h"
#include "motion/proto/estimator_configuration.h"

namespace motion {
namespace estimator {

class MeasurementSynchronizer {
 public:
  using TimeFunction = std::function<int64_t()>;

  // Where the target time of the non-IMU sensors comes from.
  static constexpr uint32_t kTimestampOriginImuPair = 1;
  static constexpr uint32_t kTimestampOriginTimeFunction = 2;
  // The only interpolation method there is.
  static constexpr uint32_t kInterpolationLinear = 1;
  // The calibration state of the empty accelerometer sample of a pair made
  // while the accelerometer is silent (input samples are all raw, 1).
  static constexpr uint32_t kNoReading = 0;

  // Default configuration: pairs at gyroscope times, targets from the time
  // function, linear interpolation everywhere.
  MeasurementSynchronizer();
  // Configured from `config` alone; a field with an invalid value leaves
  // the setting at its default (methods: unset, so nothing is produced).
  explicit MeasurementSynchronizer(const proto::SynchronizerConfiguration& config);
  // Holds pointers into itself.
  MeasurementSynchronizer(const MeasurementSynchronizer&) = delete;
  MeasurementSynchronizer& operator=(const MeasurementSynchronizer&) = delete;

  // Restores the default time function, empties every queue, and overlays
  // the non-zero fields of `config` on the defaults. Invalid values are
  // logged and keep the previous setting.
  void ConfigureFromProto(const proto::SynchronizerConfiguration& config);

  // The source of target times for timestamp origin 2. An empty function
  // restores the default one (which returns -1, so nothing is re-timed) and
  // returns false.
  bool SetMeasurementInterpolationTimeFunction(TimeFunction fn);

  // Input samples kept per type while they wait for a bracket: when one
  // stream stops, the other's queue keeps only its newest samples.
  static constexpr size_t kMaxQueuedSamples = 1024;

  // Queues a raw sample of type 1, 2, 3, 6, 7 or 8 and produces whatever
  // outputs it completes. A full queue gives up its oldest sample (logged
  // once per overflow). Returns false, with a log line, for a sample whose
  // time is not after the last queued one of its type, and for other types
  // (which are not queued).
  bool AddMeasurement(const common::Sensor3Axis& sample);
  // How many samples AddMeasurement refused so far, on any road in.
  uint64_t refused_samples() const { return refused_samples_; }

  // Hands out every pending output: velocity, then position, then
  // magnetometer and Wi-Fi samples by time (magnetometer first on equal
  // times), then the IMU pairs (accelerometer, gyroscope). Empty callbacks
  // discard their outputs. Returns the OR of the IMU callback's results.
  bool Flush(const common::ImuPairCallback& imu_callback,
             const common::SampleCallback& magnetometer_callback,
             const common::SampleCallback& wifi_callback,
             const common::SampleCallback& velocity_callback,
             const common::SampleCallback& position_callback);

  // Flush for a caller that takes every output itself, without a call
  // through a std::function per output. `sink` provides
  //   bool OnImuPair(const Sensor3Axis& accel, const Sensor3Axis& gyro);
  //   void OnMagnetometer(const Sensor3Axis&);  // and OnWifi, OnVelocity,
  //                                             // OnPosition
  // and receives the outputs in Flush's order. Returns the OR of the
  // OnImuPair results.
  template <typename Sink>
  bool FlushTo(Sink& sink);

  // AddMeasurement(sample) followed by FlushTo(sink), with the same outputs
  // in the same order and the same state afterwards. A sample in time order
  // that completes at most one output while no other output is pending (the
  // usual case: each sample is flushed as it comes) takes a direct path to
  // the sink, without passing through the output queues. On that path the
  // pair's other sample is handed over where it lies in its input queue,
  // not copied: the sink must take what it needs from its arguments before
  // anything it does can queue samples in this synchronizer.
  template <typename Sink>
  [[gnu::always_inline]] inline bool AddMeasurementAndFlushTo(const common::Sensor3Axis& sample,
                                                              Sink& sink);

  // Late magnetometer samples and pairs without the accelerometer (see
  // max_late_s and max_accel_silence_s of the configuration); 0 while off.
  int64_t max_late_ns() const { return max_late_ns_; }
  int64_t max_accel_silence_ns() const { return max_accel_silence_ns_; }

  // Drops every queued input sample of `type`; false for types that have no
  // queue (outputs already produced are kept).
  bool ClearQueue(common::SensorType type);

  // Input samples of `type` waiting for a bracket (0 for other types).
  size_t QueuedMeasurementCount(common::SensorType type) const;
  // The IMU type whose timestamps the pairs take (1 or 2).
  common::SensorType sensor_to_interpolate_to() const { return sensor_to_interpolate_to_; }
  uint32_t timestamp_origin() const { return timestamp_origin_; }
  // Method stored for `type`; 0 when none is stored.
  uint32_t interpolation_method(common::SensorType type) const;

 private:
  using SampleQueue = GrowableRingQueue<common::Sensor3Axis>;
  using TimeQueue = GrowableRingQueue<int64_t>;
  using ImuPair = std::pair<common::Sensor3Axis, common::Sensor3Axis>;

  // Re-timed sensor types, in the order an IMU pair hands them its time.
  static constexpr common::SensorType kRetimedTypes[] = {
      common::kSensorTypeMagnetometer, common::kSensorTypeWifi, common::kSensorTypeVelocity,
      common::kSensorTypePosition};
  static constexpr uint32_t kRetimedTypeBits =
      1u << common::kSensorTypeMagnetometer | 1u << common::kSensorTypeWifi |
      1u << common::kSensorTypeVelocity | 1u << common::kSensorTypePosition;

  static inline bool IsQueuedType(common::SensorType type);
  static bool IsRetimedType(common::SensorType type) {
    return static_cast<uint32_t>(type) < static_cast<uint32_t>(common::kNumSensorTypes) &&
           ((kRetimedTypeBits >> type) & 1u) != 0;
  }
  // The IMU sensor that pairs with `type`.
  static common::SensorType PairedImuType(common::SensorType type) {
    return type == common::kSensorTypeGyroscope ? common::kSensorTypeAccelerometer
                                                : common::kSensorTypeGyroscope;
  }

  struct CallbackSink;

  // What AddRetimedInOrder did with a sample.
  enum class InOrder {
    kRefused,   // nothing: AddMeasurement must take the sample
    kNoOutput,  // queued (or dropped as handed out before), nothing to hand out
    kRetimed,   // re-timed onto its own time, to be handed out as it is
  };
  // AddMeasurement's work, when no output is pending, for a sample that
  // completes at most one output; false (null, kRefused), having changed
  // nothing, for any other sample. A target sample (of the type the pairs
  // take their times from) is queued; a source sample at the time of the
  // one waiting target completes their pair, and the target is returned;
  // a re-timed sample with origin 2 alone in its queue waits or is its own
  // output. Defined below the class, so that AddMeasurementAndFlushTo takes
  // them in.
  inline bool AddTargetInOrder(const common::Sensor3Axis& sample);
  inline const common::Sensor3Axis* PairSourceInOrder(const common::Sensor3Axis& sample);
  inline InOrder AddRetimedInOrder(const common::Sensor3Axis& sample, common::SensorType type);
  // AddRetimedInOrder for `sample` of `type`, its output handed to the
  // sink; false when refused.
  template <typename Sink>
  inline bool RetimeInOrder(const common::Sensor3Axis& sample, common::SensorType type,
                            Sink& sink);
  // The general path of AddMeasurementAndFlushTo, out of the direct one.
  template <typename Sink>
  [[gnu::noinline]] bool AddThenFlushTo(const common::Sensor3Axis& sample, Sink& sink) {
    AddMeasurement(sample);
    return FlushTo(sink);
  }
  // The direct path of AddMeasurementAndFlushTo must leave everything as
  // AddMeasurement followed by FlushTo would. The rules both paths share
  // live in the helpers below, and both paths call them:
  //  - a sample joins its queue only after the newest one of its type and
  //    below the overflow bound, and then clears its type's overflow report
  //    (Appendable, NoteAppended); a sample that is its own output counts
  //    as joining and leaving its queue;
  //  - an IMU pair hands its time to every re-timed stream when the targets
  //    come from the pairs (HandPairTime);
  //  - no re-timed instant is handed out twice (FirstHandOut);
  //  - the direct path is open only while every method is linear and no
  //    output waits for FlushTo: each output queued closes it, and
  //    UpdateDirectPath reopens it once the outputs are gone.
  // Beyond these the direct path takes only samples that complete at most
  // one output with nothing else waiting (see AddTargetInOrder).
  static bool Appendable(const SampleQueue& queue, int64_t t) {
    return (queue.empty() || t > queue.back().timestamp_ns) && queue.size() < kMaxQueuedSamples;
  }
  void NoteAppended(common::SensorType type) { overflow_reported_[type] = false; }
  // With timestamp origin 1, `t` becomes the target of every re-timed stream.
  void HandPairTime(int64_t t) {
    if (timestamp_origin_ == kTimestampOriginImuPair) SetRetimedTargets(t);
  }
  // HandPairTime's work, out of the direct path.
  void SetRetimedTargets(int64_t t);
  // Whether an output of `type` at `t` is handed out: true, and `t`
  // recorded, unless an output at `t` or later was handed out before.
  bool FirstHandOut(common::SensorType type, int64_t t) {
    std::optional<int64_t>& last = last_retimed_ns_[type];
    if (last && t <= *last) return false;
    last = t;
    return true;
  }
  void UpdateDirectPath() { direct_closed_ = !all_linear_ || OutputsPending(); }
  // No re-timed stream has samples waiting.
  bool RetimedQueuesEmpty() const {
    return (measurement_queues_[common::kSensorTypeMagnetometer].size() |
            measurement_queues_[common::kSensorTypeWifi].size() |
            measurement_queues_[common::kSensorTypeVelocity].size() |
            measurement_queues_[common::kSensorTypePosition].size()) == 0;
  }
  bool OutputsPending() const {
    return !imu_output_.empty() || !sensor_outputs_[common::kSensorTypeMagnetometer].empty() ||
           !sensor_outputs_[common::kSensorTypeWifi].empty() ||
           !sensor_outputs_[common::kSensorTypeVelocity].empty() ||
           !sensor_outputs_[common::kSensorTypePosition].empty();
  }

  void ProcessImu();
  // With max_accel_silence_s: whether the accelerometer, the pairs' source,
  // has been silent at gyroscope time `t` for longer than that.
  bool SourceSilentAt(int64_t t) const {
    return max_accel_silence_ns_ > 0 && paired_imu_type_ == common::kSensorTypeAccelerometer &&
           last_source_ns_ >= 0 && t - last_source_ns_ > max_accel_silence_ns_;
  }
  // Pairs the waiting gyroscope samples that the silence leaves without an
  // accelerometer sample with an empty one.
  void PairSilentTargets();
  // After a new IMU pair at `pair_time`: its time to the re-timed streams
  // (HandPairTime), and each stream with samples waiting re-timed.
  void RetimeAtPair(int64_t pair_time);
  // With max_late_s: hands out the magnetometer samples waiting in `source`
  // that no later target can bracket any more, as they are, when they lie
  // within max_late_s before `target_ns`.
  void HandOutLate(common::SensorType type, int64_t target_ns);
  void ProcessSensor(common::SensorType type);
  // ProcessSensor with the target time of origin 2 already fetched.
  void ProcessSensorAt(common::SensorType type, int64_t target_ns);
  void ClearAllQueues();

  // Every queue below is indexed by sensor type; only the types accepted by
  // AddMeasurement are ever used.
  GrowableRingQueue<ImuPair> imu_output_;
  SampleQueue sensor_outputs_[common::kNumSensorTypes];
  common::SensorType sensor_to_interpolate_to_ = common::kSensorTypeGyroscope;
  SampleQueue measurement_queues_[common::kNumSensorTypes];
  TimeQueue target_times_[common::kNumSensorTypes];
  uint32_t interpolation_methods_[common::kNumSensorTypes] = {};
  // The IMU type that pairs with sensor_to_interpolate_to_, and the input
  // queues of the two.
  common::SensorType paired_imu_type_ = common::kSensorTypeAccelerometer;
  SampleQueue* target_queue_ = &measurement_queues_[common::kSensorTypeGyroscope];
  SampleQueue* source_queue_ = &measurement_queues_[common::kSensorTypeAccelerometer];
  // Decided with the methods: the IMU pairs and every re-timed stream use
  // the linear method (the only one there is), so that the direct path of
  // AddMeasurementAndFlushTo is open.
  bool all_linear_ = false;
  // False only while the direct path is open and no output waits for
  // FlushTo: set with every output queued, and brought up to date at the
  // end of FlushTo and with the methods.
  bool direct_closed_ = true;
  uint32_t timestamp_origin_ = kTimestampOriginTimeFunction;
  int64_t max_late_ns_ = 0;
  int64_t max_accel_silence_ns_ = 0;
  // Time of the newest accelerometer sample taken in; -1 before the first.
  int64_t last_source_ns_ = -1;
  TimeFunction measurement_interpolation_time_fn_;
  // Time of the last re-timed output of each type, so that no instant is
  // handed out twice.
  std::optional<int64_t> last_retimed_ns_[common::kNumSensorTypes];
  bool overflow_reported_[common::kNumSensorTypes] = {};
  // Samples AddMeasurement refused (unknown type, out of order).
  uint64_t refused_samples_ = 0;
};

template <typename Sink>
bool MeasurementSynchronizer::FlushTo(Sink& sink) {
  SampleQueue& velocity = sensor_outputs_[common::kSensorTypeVelocity];
  SampleQueue& position = sensor_outputs_[common::kSensorTypePosition];
  SampleQueue& mag = sensor_outputs_[common::kSensorTypeMagnetometer];
  SampleQueue& wifi = sensor_outputs_[common::kSensorTypeWifi];
  // Outputs are copied out before the sink runs, so that a sink which
  // queues new samples cannot invalidate what it was handed.
  const auto take_front = [](SampleQueue& queue) {
    const common::Sensor3Axis sample = queue.front();
    queue.pop_front();
    return sample;
  };
  while (!velocity.empty()) sink.OnVelocity(take_front(velocity));
  while (!position.empty()) sink.OnPosition(take_front(position));
  while (!mag.empty() || !wifi.empty()) {
    if (wifi.empty() || (!mag.empty() && mag.front().timestamp_ns <= wifi.front().timestamp_ns)) {
      sink.OnMagnetometer(take_front(mag));
    } else {
      sink.OnWifi(take_front(wifi));
    }
  }

  bool any_updated = false;
  while (!imu_output_.empty()) {
    const ImuPair pair = imu_output_.front();
    imu_output_.pop_front();
    if (sink.OnImuPair(pair.first, pair.second)) any_updated = true;
  }
  // A sink that fed samples again may have left outputs behind.
  UpdateDirectPath();
  return any_updated;
}

bool MeasurementSynchronizer::AddTargetInOrder(const common::Sensor3Axis& sample) {
  SampleQueue& targets = *target_queue_;
  const SampleQueue& source = *source_queue_;
  // A first target with every source sample before it: nothing to pair
  // (unless the accelerometer has gone silent).
  if (!targets.empty() || (!source.empty() && source.back().timestamp_ns >= sample.timestamp_ns) ||
      SourceSilentAt(sample.timestamp_ns)) {
    return false;
  }
  NoteAppended(sensor_to_interpolate_to_);
  targets.push_back(sample);
  return true;
}

const common::Sensor3Axis* MeasurementSynchronizer::PairSourceInOrder(
    const common::Sensor3Axis& sample) {
  const int64_t t = sample.timestamp_ns;
  SampleQueue& targets = *target_queue_;
  SampleQueue& source = *source_queue_;
  // A source sample at the time of the one waiting target pairs with it;
  // the pair hands its time to no re-timed stream that has samples waiting.
  if (!Appendable(source, t) || targets.size() != 1 || targets.front().timestamp_ns != t ||
      !RetimedQueuesEmpty()) {
    return nullptr;
  }
  NoteAppended(paired_imu_type_);
  last_source_ns_ = t;
  // The source keeps its newest earlier sample as the next lower bracket.
  source.KeepNewest();
  source.push_back(sample);
  HandPairTime(t);
  // The slot stays as it is until samples are queued again.
  const common::Sensor3Axis* target = &targets.front();
  targets.pop_front();
  return target;
}

MeasurementSynchronizer::InOrder MeasurementSynchronizer::AddRetimedInOrder(
    const common::Sensor3Axis& sample, common::SensorType type) {
  if (!IsRetimedType(type)) return InOrder::kRefused;
  // With origin 2 a sample alone in its queue is re-timed at most once,
  // onto the time the function reports; what ProcessSensor does with it:
  SampleQueue& queue = measurement_queues_[type];
  if (timestamp_origin_ != kTimestampOriginTimeFunction || !queue.empty()) {
    return InOrder::kRefused;
  }
  NoteAppended(type);
  const int64_t t = sample.timestamp_ns;
  const int64_t target_ns = measurement_interpolation_time_fn_();
  if (target_ns != t) {
    // Not bracketed yet, or never (a target past the sample): it waits.
    queue.push_back(sample);
    TimeQueue& targets = target_times_[type];
    targets.clear();
    targets.push_back(target_ns);
    return InOrder::kNoOutput;
  }
  // The sample is its own output, unless that instant was handed out.
  target_times_[type].clear();
  return FirstHandOut(type, t) ? InOrder::kRetimed : InOrder::kNoOutput;
}

template <typename Sink>
bool MeasurementSynchronizer::RetimeInOrder(const common::Sensor3Axis& sample,
                                            common::SensorType type, Sink& sink) {
  switch (AddRetimedInOrder(sample, type)) {
    case InOrder::kNoOutput:
      return true;
    case InOrder::kRetimed:
      switch (type) {
        case common::kSensorTypeMagnetometer: sink.OnMagnetometer(sample); break;
        case common::kSensorTypeWifi: sink.OnWifi(sample); break;
        case common::kSensorTypeVelocity: sink.OnVelocity(sample); break;
        default: sink.OnPosition(sample); break;
      }
      return true;
    default:
      return false;
  }
}

template <typename Sink>
bool MeasurementSynchronizer::AddMeasurementAndFlushTo(const common::Sensor3Axis& sample,
                                                       Sink& sink) {
  if (!direct_closed_) {
    const common::SensorType type = sample.sensor_type;
    if (type == sensor_to_interpolate_to_) {
      if (AddTargetInOrder(sample)) return false;
    } else if (type == paired_imu_type_) {
      if (const common::Sensor3Axis* target = PairSourceInOrder(sample)) {
        return type == common::kSensorTypeAccelerometer ? sink.OnImuPair(sample, *target)
                                                        : sink.OnImuPair(*target, sample);
      }
    } else if (type == common::kSensorTypeMagnetometer) {
      // The usual re-timed stream, its queues at fixed places.
      if (RetimeInOrder(sample, common::kSensorTypeMagnetometer, sink)) return false;
    } else if (RetimeInOrder(sample, type, sink)) {
      return false;
    }
  }
  return AddThenFlushTo(sample, sink);
}

}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_MEASUREMENT_SYNCHRONIZER_H_
