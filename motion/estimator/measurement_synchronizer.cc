#include "motion/estimator/measurement_synchronizer.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {
namespace {

using common::Sensor3Axis;
using common::SensorType;

// With samples stamped at zero or later, this target precedes them all, so under the time-function
// origin nothing is re-timed until a real function is set.
int64_t DefaultInterpolationTime() { return -1; }

proto::SynchronizerConfiguration DefaultSynchronizerConfiguration() {
  proto::SynchronizerConfiguration config =
      location_tenebrel_keelmark_SynchronizerConfiguration_init_zero;
  config.timebase_sensor_type = common::kSensorTypeAccelerometer;
  config.timestamp_origin = MeasurementSynchronizer::kTimestampOriginTimeFunction;
  config.imu_interpolation_method = MeasurementSynchronizer::kInterpolationLinear;
  config.magnetometer_interpolation_method = MeasurementSynchronizer::kInterpolationLinear;
  config.other_interpolation_method = MeasurementSynchronizer::kInterpolationLinear;
  config.aux_setting_6 = 1;
  config.aux_setting_7 = 1;
  return config;
}

// Zero counts as "not set", so a configuration cannot request the value zero: Overlay(0, 1) gives
// 1, Overlay(2, 1) gives 2.
uint32_t Overlay(uint32_t value, uint32_t default_value) {
  return value != 0 ? value : default_value;
}

// A duration option in nanoseconds: 0 (off) unless positive and finite;
// at most an hour.
int64_t OptionNs(float seconds) {
  if (!(seconds > 0.f)) return 0;
  return static_cast<int64_t>(std::min(static_cast<double>(seconds), 3600.0) * 1e9);
}

// The two overloads let NextBracketedSample take its targets from a queue of samples or of plain
// times.
int64_t TimeOf(const Sensor3Axis& sample) { return sample.timestamp_ns; }
int64_t TimeOf(int64_t time_ns) { return time_ns; }

// Non-negative difference b - a of two times with a <= b, exact even when
// the signed difference would overflow.
float TimeSpan(int64_t a, int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, so -5 and 3 give 8. Only the conversion to float
  // rounds.
  return static_cast<float>(static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
}

// Both ends are inclusive. Reads two entries, so the caller must check the size first.
bool Brackets(const GrowableRingQueue<Sensor3Axis>& source, int64_t t) {
  return source[0].timestamp_ns <= t && t <= source[1].timestamp_ns;
}

// The source sample at time t: the front or second sample when one of them
// has that time, else the linear interpolation between the two.
bool InterpolateAt(const GrowableRingQueue<Sensor3Axis>& source, int64_t t, Sensor3Axis* out) {
  const Sensor3Axis& s0 = source[0];
  // Tested before the size, because an exact hit needs no second sample.
  if (s0.timestamp_ns == t) {
    *out = s0;
    return true;
  }
  if (source.size() < 2) {
    KM_LOG(ERROR) << "Unexpected queue state while attempting interpolation!";
    return false;
  }
  const Sensor3Axis& s1 = source[1];
  if (s1.timestamp_ns == t) {
    *out = s1;
    return true;
  }
  // Samples at 100 and 200 with t = 125 give alpha 0.25. The divisor is not zero, since queued
  // timestamps strictly increase.
  const float alpha = TimeSpan(s0.timestamp_ns, t) / TimeSpan(s0.timestamp_ns, s1.timestamp_ns);
  *out = s0;
  out->timestamp_ns = t;
  out->data = s0.data + alpha * (s1.data - s0.data);
  return true;
}

// One bracketing step for the front of `targets` (samples or plain times)
// in `source`: drops targets older than the source and source samples that
// cannot bracket the front target any more, then interpolates. False when
// no output can be produced yet.
template <typename TargetQueue>
bool NextBracketedSample(TargetQueue& targets, GrowableRingQueue<Sensor3Axis>& source,
                         Sensor3Axis* out) {
  if (targets.empty() || source.empty()) return false;
  // The two time ranges do not overlap yet. Nothing is dropped here, as later samples may still
  // close the gap. Passing this test also means that the last target is not older than the source,
  // so the loop below stops before the queue runs empty.
  if (TimeOf(targets.back()) < source.front().timestamp_ns ||
      source.back().timestamp_ns < TimeOf(targets.front())) {
    return false;
  }
  while (TimeOf(targets.front()) < source.front().timestamp_ns) targets.pop_front();
  // For t = 250 and source times 100, 200, 300 the loop drops 100 and stops at the bracket 200 to
  // 300. If t is newer than the whole source, the last sample stays as a possible lower bracket.
  const int64_t t = TimeOf(targets.front());
  while (source.size() >= 2 && !Brackets(source, t)) source.pop_front();
  if (source.front().timestamp_ns != t && (source.size() < 2 || !Brackets(source, t))) {
    return false;
  }
  return InterpolateAt(source, t, out);
}

void LogMethodNotImplemented(uint32_t method) {
  KM_LOG(ERROR) << "Selected interpolation method " << method << " is not yet implemented.";
}

}  // namespace

MeasurementSynchronizer::MeasurementSynchronizer() {
  std::unique_ptr<proto::SynchronizerConfiguration> default_proto(
      new (std::nothrow) proto::SynchronizerConfiguration(DefaultSynchronizerConfiguration()));
  KM_CHECK(default_proto != nullptr);
  ConfigureFromProto(*default_proto);
}

MeasurementSynchronizer::MeasurementSynchronizer(const proto::SynchronizerConfiguration& config) {
  ConfigureFromProto(config);
}

void MeasurementSynchronizer::ConfigureFromProto(const proto::SynchronizerConfiguration& config) {
  measurement_interpolation_time_fn_ = DefaultInterpolationTime;
  ClearAllQueues();

  const proto::SynchronizerConfiguration defaults = DefaultSynchronizerConfiguration();
  const uint32_t timebase = Overlay(config.timebase_sensor_type, defaults.timebase_sensor_type);
  const uint32_t origin = Overlay(config.timestamp_origin, defaults.timestamp_origin);
  const uint32_t imu_method =
      Overlay(config.imu_interpolation_method, defaults.imu_interpolation_method);
  const uint32_t mag_method =
      Overlay(config.magnetometer_interpolation_method, defaults.magnetometer_interpolation_method);
  const uint32_t other_method =
      Overlay(config.other_interpolation_method, defaults.other_interpolation_method);

  // The timebase field names the interpolated sensor; the pairs take the
  // timestamps of the other one.
  if (timebase == static_cast<uint32_t>(common::kSensorTypeGyroscope)) {
    sensor_to_interpolate_to_ = common::kSensorTypeAccelerometer;
  } else if (timebase == static_cast<uint32_t>(common::kSensorTypeAccelerometer)) {
    sensor_to_interpolate_to_ = common::kSensorTypeGyroscope;
  } else {
    KM_LOG(ERROR) << "Invalid sensor type for timebase.";
  }

  if (origin > kTimestampOriginTimeFunction) {
    KM_LOG(ERROR) << "Unsupported timestamp origin " << origin;
  } else {
    timestamp_origin_ = origin == kTimestampOriginTimeFunction ? kTimestampOriginTimeFunction
                                                               : kTimestampOriginImuPair;
  }

  const auto store_method = [this](uint32_t method, std::initializer_list<SensorType> types) {
    if (method > kInterpolationLinear) {
      KM_LOG(ERROR) << "Unsupported interpolation method " << method;
      return;
    }
    for (SensorType type : types) interpolation_methods_[type] = kInterpolationLinear;
  };
  store_method(imu_method, {common::kSensorTypeAccelerometer});
  store_method(mag_method, {common::kSensorTypeMagnetometer});
  store_method(other_method,
               {common::kSensorTypeWifi, common::kSensorTypeVelocity, common::kSensorTypePosition});
  paired_imu_type_ = PairedImuType(sensor_to_interpolate_to_);
  target_queue_ = &measurement_queues_[sensor_to_interpolate_to_];
  source_queue_ = &measurement_queues_[paired_imu_type_];
  all_linear_ = interpolation_methods_[common::kSensorTypeAccelerometer] == kInterpolationLinear;
  for (SensorType type : kRetimedTypes) {
    all_linear_ = all_linear_ && interpolation_methods_[type] == kInterpolationLinear;
  }
  UpdateDirectPath();
  max_late_ns_ = OptionNs(config.max_late_s);
  max_accel_silence_ns_ = OptionNs(config.max_accel_silence_s);
}

// An empty function restores the default and is reported as false.
bool MeasurementSynchronizer::SetMeasurementInterpolationTimeFunction(TimeFunction fn) {
  if (!fn) {
    measurement_interpolation_time_fn_ = DefaultInterpolationTime;
    return false;
  }
  measurement_interpolation_time_fn_ = std::move(fn);
  return true;
}

// Also guards array access: AddMeasurement, ClearQueue and QueuedMeasurementCount index by type
// only after this check.
bool MeasurementSynchronizer::IsQueuedType(SensorType type) {
  return type == common::kSensorTypeAccelerometer || type == common::kSensorTypeGyroscope ||
         IsRetimedType(type);
}


namespace {

// The refusals of AddMeasurement, out of its path.
[[gnu::cold, gnu::noinline]] void LogUnrecognizedType(SensorType type) {
  KM_LOG(ERROR) << "Unrecognized type " << type;
}

[[gnu::cold, gnu::noinline]] void LogNotIncreasing(const Sensor3Axis& sample,
                                                   int64_t back_ns, size_t queued) {
  KM_LOG(WARNING) << "Measurement timestamp " << sample.timestamp_ns
                  << " for measurement type: " << sample.sensor_type
                  << " was not strictly greater than existing queued timestamps: " << back_ns
                  << " . Current number of elements in the queue is: " << queued;
}

[[gnu::cold, gnu::noinline]] void LogOverflow(SensorType type, size_t queued) {
  KM_LOG(WARNING) << "Measurement queue of type " << type << " holds " << queued
                  << " samples waiting for another stream; dropping the oldest ones.";
}

}  // namespace

bool MeasurementSynchronizer::AddMeasurement(const Sensor3Axis& sample) {
  const SensorType type = sample.sensor_type;
  if (!IsQueuedType(type)) {
    // Nothing would ever consume such a queue, so the sample is not kept.
    LogUnrecognizedType(type);
    ++refused_samples_;
    return false;
  }
  SampleQueue& queue = measurement_queues_[type];
  if (!queue.empty() && sample.timestamp_ns <= queue.back().timestamp_ns) {
    LogNotIncreasing(sample, queue.back().timestamp_ns, queue.size());
    ++refused_samples_;
    return false;
  }
  if (queue.size() >= kMaxQueuedSamples) {
    if (!overflow_reported_[type]) {
      LogOverflow(type, queue.size());
      overflow_reported_[type] = true;
    }
    queue.pop_front();
  } else {
    NoteAppended(type);
  }
  queue.push_back(sample);
  if (type == paired_imu_type_) last_source_ns_ = sample.timestamp_ns;
  if (IsRetimedType(type)) {
    ProcessSensor(type);
  } else {
    ProcessImu();
  }
  return true;
}

void MeasurementSynchronizer::ProcessImu() {
  const SensorType target_type = sensor_to_interpolate_to_;
  SampleQueue& targets = measurement_queues_[target_type];
  SampleQueue& source = measurement_queues_[PairedImuType(target_type)];
  while (true) {
    const uint32_t method = interpolation_methods_[common::kSensorTypeAccelerometer];
    if (method != kInterpolationLinear) {
      LogMethodNotImplemented(method);
      return;
    }
    Sensor3Axis interpolated;
    if (!NextBracketedSample(targets, source, &interpolated)) {
      if (max_accel_silence_ns_ > 0) PairSilentTargets();
      return;
    }
    const Sensor3Axis& anchor = targets.front();
    if (target_type == common::kSensorTypeAccelerometer) {
      imu_output_.push_back({anchor, interpolated});
    } else {
      imu_output_.push_back({interpolated, anchor});
    }
    RetimeAtPair(anchor.timestamp_ns);
    targets.pop_front();
  }
}

void MeasurementSynchronizer::PairSilentTargets() {
  SampleQueue& targets = *target_queue_;
  // Once the newest target is in the silence, every target after the last
  // accelerometer sample is left without one.
  if (targets.empty() || !SourceSilentAt(targets.back().timestamp_ns)) return;
  while (!targets.empty() && targets.front().timestamp_ns > last_source_ns_) {
    const Sensor3Axis& gyro = targets.front();
    const Sensor3Axis empty{common::kSensorTypeAccelerometer, Eigen::Vector3f::Zero(),
                            gyro.timestamp_ns, kNoReading};
    imu_output_.push_back({empty, gyro});
    RetimeAtPair(gyro.timestamp_ns);
    targets.pop_front();
  }
}

void MeasurementSynchronizer::RetimeAtPair(int64_t pair_time) {
  direct_closed_ = true;
  // With origin 2 ProcessSensor sets its own target.
  HandPairTime(pair_time);
  for (SensorType type : kRetimedTypes) {
    // What ProcessSensor would do for a stream with nothing queued:
    // nothing, once the method is known to be implemented.
    if (interpolation_methods_[type] == kInterpolationLinear &&
        measurement_queues_[type].empty()) {
      continue;
    }
    ProcessSensor(type);
  }
}

// Reached both from a new sample of this stream and from a new IMU pair, so a target set by a pair
// can still be met when the stream's sample arrives later.
void MeasurementSynchronizer::ProcessSensor(SensorType type) {
  const uint32_t method = interpolation_methods_[type];
  if (method != kInterpolationLinear) {
    LogMethodNotImplemented(method);
    return;
  }
  // Nothing to re-time (a stream that is not in use): with origin 2 the
  // target is replaced on every call, so it need not be fetched now.
  if (measurement_queues_[type].empty()) return;
  // The zero is a filler: ProcessSensorAt ignores its argument when targets come from IMU pairs.
  ProcessSensorAt(type, timestamp_origin_ == kTimestampOriginTimeFunction
                            ? measurement_interpolation_time_fn_()
                            : 0);
}

void MeasurementSynchronizer::ProcessSensorAt(SensorType type, int64_t target_ns) {
  TimeQueue& targets = target_times_[type];
  SampleQueue& source = measurement_queues_[type];
  if (timestamp_origin_ == kTimestampOriginTimeFunction) {
    targets.clear();
    targets.push_back(target_ns);
  }
  while (true) {
    Sensor3Axis retimed;
    if (!NextBracketedSample(targets, source, &retimed)) {
      if (max_late_ns_ > 0 && type == common::kSensorTypeMagnetometer) HandOutLate(type, target_ns);
      return;
    }
    // A target that lands exactly on the second bracketing sample hands
    // that sample out but keeps it as the next lower bracket; when the same
    // target comes again it would be handed out a second time.
    if (FirstHandOut(type, retimed.timestamp_ns)) {
      sensor_outputs_[type].push_back(retimed);
      direct_closed_ = true;
    }
    source.pop_front();
    targets.pop_front();
  }
}

void MeasurementSynchronizer::HandOutLate(SensorType type, int64_t target_ns) {
  SampleQueue& source = measurement_queues_[type];
  // A sample with a successor before the target is bracketed by no target
  // from now on (they do not go back); the newest one waits for the next.
  while (source.size() >= 2 && source[1].timestamp_ns < target_ns) {
    const Sensor3Axis& late = source.front();
    if (target_ns - late.timestamp_ns <= max_late_ns_ && FirstHandOut(type, late.timestamp_ns)) {
      sensor_outputs_[type].push_back(late);
      direct_closed_ = true;
    }
    source.pop_front();
  }
}

// Replaces the waiting target of each re-timed stream without processing it.
void MeasurementSynchronizer::SetRetimedTargets(int64_t t) {
  for (SensorType retimed : kRetimedTypes) {
    target_times_[retimed].clear();
    target_times_[retimed].push_back(t);
  }
}

// Flush's callbacks as a sink; an empty callback discards its outputs.
struct MeasurementSynchronizer::CallbackSink {
  static void Call(const common::SampleCallback& callback, const Sensor3Axis& sample) {
    if (callback) callback(sample);
  }
  // An empty callback yields false, the same as a callback that returns false.
  bool OnImuPair(const Sensor3Axis& accel, const Sensor3Axis& gyro) {
    return imu && imu(accel, gyro);
  }
  void OnMagnetometer(const Sensor3Axis& sample) { Call(magnetometer, sample); }
  void OnWifi(const Sensor3Axis& sample) { Call(wifi, sample); }
  void OnVelocity(const Sensor3Axis& sample) { Call(velocity, sample); }
  void OnPosition(const Sensor3Axis& sample) { Call(position, sample); }

  // References to Flush's arguments, so a sink must not outlive that call.
  const common::ImuPairCallback& imu;
  const common::SampleCallback& magnetometer;
  const common::SampleCallback& wifi;
  const common::SampleCallback& velocity;
  const common::SampleCallback& position;
};

bool MeasurementSynchronizer::Flush(const common::ImuPairCallback& imu_callback,
                                    const common::SampleCallback& magnetometer_callback,
                                    const common::SampleCallback& wifi_callback,
                                    const common::SampleCallback& velocity_callback,
                                    const common::SampleCallback& position_callback) {
  CallbackSink sink{imu_callback, magnetometer_callback, wifi_callback, velocity_callback,
                    position_callback};
  return FlushTo(sink);
}

// Outputs already produced and waiting targets stay. Forgetting the last output time lets the
// stream restart at an earlier time.
bool MeasurementSynchronizer::ClearQueue(SensorType type) {
  if (!IsQueuedType(type)) return false;
  measurement_queues_[type].clear();
  last_retimed_ns_[type].reset();
  return true;
}

// An unsupported type counts as zero, the same as an empty queue.
size_t MeasurementSynchronizer::QueuedMeasurementCount(SensorType type) const {
  return IsQueuedType(type) ? measurement_queues_[type].size() : 0;
}

uint32_t MeasurementSynchronizer::interpolation_method(SensorType type) const {
  // The range check comes first because any value may be passed in; zero is returned outside the
  // array.
  return type >= 0 && type < common::kNumSensorTypes ? interpolation_methods_[type] : 0;
}

void MeasurementSynchronizer::ClearAllQueues() {
  imu_output_.clear();
  last_source_ns_ = -1;
  for (int type = 0; type < common::kNumSensorTypes; ++type) {
    sensor_outputs_[type].clear();
    measurement_queues_[type].clear();
    target_times_[type].clear();
    last_retimed_ns_[type].reset();
  }
  UpdateDirectPath();
}

}  // namespace estimator
}  // namespace motion
