/*
 * Turns estimator reports into debug events and gathers sample statistics between them. Reports of
 * samples, poses, values and invalid updates change counters and histograms, while the others
 * build an event and go through Send, which stamps it with the latest time seen and calls the
 * callback before returning. The statistics are sent when the filter initialises, which also
 * resets them, and again when it is destroyed. No lock is taken, so the calls must come from one
 * thread.
 */
#include "motion/estimator/health/proto_health_logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {
namespace health {
namespace {

using proto::AxisStatistics;
using proto::AxisStatistics3;
using proto::DebugEvent;
using proto::SensorStatistics;

// The first value sets first, max and min together, so the comparisons below do not run against
// the cleared zeros: 3 followed by 5 gives first 3, min 3, max 5 and last 5. A later NaN changes
// only last, since both comparisons are false for it.
void AddToAxis(float value, bool* has_axis, AxisStatistics* axis) {
  if (!*has_axis) {
    *has_axis = true;
    axis->has_first = axis->has_max = axis->has_min = true;
    axis->first = axis->max = axis->min = value;
  }
  axis->has_last = true;
  axis->last = value;
  if (value > axis->max) axis->max = value;
  if (value < axis->min) axis->min = value;
}

void AddToAxes3(float x, float y, float z, AxisStatistics3* stats) {
  ++stats->count;
  AddToAxis(x, &stats->has_x, &stats->x);
  AddToAxis(y, &stats->has_y, &stats->y);
  AddToAxis(z, &stats->has_z, &stats->z);
}

// A full bin stays at the largest 32-bit count instead of wrapping round to zero.
void IncrementBin(uint32_t* bins, int bin) {
  if (bins[bin] != std::numeric_limits<uint32_t>::max()) ++bins[bin];
}

// trunc(norm * bins / range), clamped to the bins; a norm that is not a
// number counts in the lowest bin.
int NormBin(float norm, float range) {
  // A norm of 50 over a range of 500 gives 50 * 20 / 500 = 2, so bin 2; from 475 upwards all norms
  // share bin 19.
  const float scaled = norm * kHistogramBins / range;
  // The negated test also catches NaN. Both limits are tested before the cast, because converting
  // NaN or a float too large for an int is undefined.
  if (!(scaled > 0.f)) return 0;
  if (scaled >= kHistogramBins - 1) return kHistogramBins - 1;
  return static_cast<int>(scaled);
}

// 5 ms bins with bin 10 starting at an interval of 0. Intervals beyond the
// histogram's range are clamped before scaling, so that no timestamp from
// outside can overflow the arithmetic.
int IntervalBin(int64_t interval_ns) {
  constexpr int64_t kLimitNs = 100000000;  // well beyond both ends
  const int64_t d = std::max(-kLimitNs, std::min(kLimitNs, interval_ns));
  // An interval of 5 ms gives (100000000 + 1000000000) / 100000000 = bin 11, and one of -1 ns
  // gives bin 9. With d limited to 100 ms either way the product stays far inside 64 bits.
  const int64_t bin = (d * kHistogramBins + 1000000000) / 100000000;
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(kHistogramBins - 1, bin)));
}

// The difference can pass the upper limit only when b is negative and the lower one only when b is
// positive, so the sign of b tells which limit to return.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Here the sign of b points the other way from SaturatingSub: adding a positive b can overflow
// only upwards.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Sets the presence flags and bin counts ahead of any sample, so that a summary sent without
// samples still carries its zero counts, empty histograms and their ranges.
void InitSensorStatistics(float norm_range, bool* has, SensorStatistics* stats) {
  *has = true;
  stats->has_sample_count = true;
  stats->has_invalid_update_count = true;
  stats->norm_histogram_count = kHistogramBins;
  stats->interval_histogram_count = kHistogramBins;
  stats->has_norm_range = true;
  stats->norm_range = norm_range;
  stats->has_interval_histogram_min_ns = true;
  stats->interval_histogram_min_ns = kIntervalHistogramMinNs;
  stats->has_interval_histogram_max_ns = true;
  stats->interval_histogram_max_ns = kIntervalHistogramMaxNs;
}

// A cleared event carrying the payload `which` (0: none).
DebugEvent EventWithPayload(pb_size_t which) {
  // The cleared event has its has_ flags false, so whoever fills an optional field must set its
  // flag as well, or nanopb leaves the field out.
  DebugEvent event = location_tenebrel_keelmark_DebugEvent_init_zero;
  event.which_payload = which;
  return event;
}

}  // namespace

ProtoHealthLogger::ProtoHealthLogger(DebugEventCallback debug_logger_callback,
                                     bool include_payloads)
    : debug_logger_callback_(std::move(debug_logger_callback)),
      include_payloads_(include_payloads) {
  // Calling an empty std::function throws, and Send calls it without a further test, so emptiness
  // is checked once here.
  KM_CHECK(debug_logger_callback_ != nullptr);
  ResetStatistics();
}

int ProtoHealthLogger::SensorIndex(common::SensorType type) {
  switch (type) {
    case common::kSensorTypeAccelerometer:
      return 0;
    case common::kSensorTypeGyroscope:
      return 1;
    case common::kSensorTypeMagnetometer:
      return 2;
    default:
      return -1;
  }
}

// Accepts the same three types as SensorIndex. LogRawSample relies on that when it uses the result
// after testing only the index, so a new sensor type has to be added to both.
proto::SensorStatistics* ProtoHealthLogger::StatisticsFor(common::SensorType type) {
  switch (type) {
    case common::kSensorTypeAccelerometer:
      return &statistics_.accelerometer;
    case common::kSensorTypeGyroscope:
      return &statistics_.gyroscope;
    case common::kSensorTypeMagnetometer:
      return &statistics_.magnetometer;
    default:
      return nullptr;
  }
}

// Resets the summary alone. The previous raw times, the latest time and the total gyroscope
// interval carry on, so the first raw sample after a reset still yields an interval.
void ProtoHealthLogger::ResetStatistics() {
  statistics_ = location_tenebrel_keelmark_SensorStatisticsSummary_init_zero;
  InitSensorStatistics(kMagnetometerNormRange, &statistics_.has_magnetometer,
                       &statistics_.magnetometer);
  InitSensorStatistics(kAccelerometerNormRange, &statistics_.has_accelerometer,
                       &statistics_.accelerometer);
  InitSensorStatistics(kGyroscopeNormRange, &statistics_.has_gyroscope, &statistics_.gyroscope);
  statistics_.has_gyro_bias_statistics = true;
  statistics_.gyro_bias_statistics.has_count = true;
  statistics_.has_gyro_calibration_bias_statistics = true;
  statistics_.gyro_calibration_bias_statistics.has_count = true;
}

void ProtoHealthLogger::Send(uint32_t event_type, DebugEvent* event) {
  event->has_header = true;
  event->header.has_event_type = true;
  event->header.event_type = event_type;
  event->header.has_timestamp_ns = true;
  event->header.timestamp_ns = latest_timestamp_ns_;
  // nanopb encodes the union member named by which_payload, so 0 leaves just the header in the
  // encoded event.
  if (!include_payloads_) event->which_payload = 0;
  // The event is a local of the calling method, so the callback has to encode or copy it before it
  // returns.
  debug_logger_callback_(*event);
}

void ProtoHealthLogger::SendHeaderOnly(uint32_t event_type) {
  DebugEvent event = EventWithPayload(0);
  Send(event_type, &event);
}

void ProtoHealthLogger::SendStatistics(uint32_t event_type) {
  DebugEvent event = EventWithPayload(location_tenebrel_keelmark_DebugEvent_sensor_statistics_tag);
  event.payload.sensor_statistics = statistics_;
  Send(event_type, &event);
}

void ProtoHealthLogger::LogFilterInitialization(float field_norm_ut, float inclination_rad,
                                                float heading_uncertainty_rad) {
  // The old statistics go out before the reset and before the new event, so they describe the
  // period that ends with this initialisation.
  SendStatistics(proto::kEventStatisticsBeforeInitialization);
  ResetStatistics();
  DebugEvent event =
      EventWithPayload(location_tenebrel_keelmark_DebugEvent_filter_initialization_tag);
  auto& init = event.payload.filter_initialization;
  init.has_inclination_rad = init.has_heading_uncertainty_rad = init.has_field_norm_ut = true;
  init.inclination_rad = inclination_rad;
  init.heading_uncertainty_rad = heading_uncertainty_rad;
  init.field_norm_ut = field_norm_ut;
  Send(proto::kEventFilterInitialized, &event);
}

void ProtoHealthLogger::LogFirstImuTimestamp(int64_t timestamp_ns) {
  // Sets the time outright, whereas calibrated samples can only move it forward.
  latest_timestamp_ns_ = timestamp_ns;
  SendHeaderOnly(proto::kEventFirstImuTime);
}

void ProtoHealthLogger::LogCalibratedSample(const common::Sensor3Axis& sample) {
  // Done before the type is looked up, so a sample of a type without statistics still advances the
  // time stamped on later events.
  latest_timestamp_ns_ = std::max(latest_timestamp_ns_, sample.timestamp_ns);
  SensorStatistics* stats = StatisticsFor(sample.sensor_type);
  if (stats == nullptr) return;
  ++stats->sample_count;
  AddToAxis(sample.data.x(), &stats->has_x, &stats->x);
  AddToAxis(sample.data.y(), &stats->has_y, &stats->y);
  AddToAxis(sample.data.z(), &stats->has_z, &stats->z);
  IncrementBin(stats->norm_histogram, NormBin(sample.data.norm(), stats->norm_range));
}

void ProtoHealthLogger::LogRawSample(const common::Sensor3Axis& sample) {
  const int index = SensorIndex(sample.sensor_type);
  if (index < 0) return;
  int64_t& previous = previous_raw_timestamp_ns_[index];
  // -1 means no earlier sample: the first one just sets the reference and adds no interval.
  if (previous == -1) {
    previous = sample.timestamp_ns;
    return;
  }
  const int64_t interval_ns = SaturatingSub(sample.timestamp_ns, previous);
  IncrementBin(StatisticsFor(sample.sensor_type)->interval_histogram, IntervalBin(interval_ns));
  previous = sample.timestamp_ns;
  if (sample.sensor_type == common::kSensorTypeGyroscope) {
    // Signed intervals are summed, so a step back in time lowers the total: samples at 0, 5 and 3
    // ms give 5 - 2 = 3 ms.
    total_gyro_interval_ns_ = SaturatingAdd(total_gyro_interval_ns_, interval_ns);
  }
}

void ProtoHealthLogger::LogPoseState(const common::PoseState& pose) {
  const auto& s = pose.state;
  constexpr int k = common::state_index::kGyroBias;
  AddToAxes3(static_cast<float>(s[k]), static_cast<float>(s[k + 1]), static_cast<float>(s[k + 2]),
             &statistics_.gyro_bias_statistics);
}

void ProtoHealthLogger::LogValue(float value) {
  AddToAxis(value, &statistics_.has_value_statistics, &statistics_.value_statistics);
}

void ProtoHealthLogger::LogInvalidMeasurementUpdate(common::SensorType sensor_type) {
  SensorStatistics* stats = StatisticsFor(sensor_type);
  if (stats != nullptr) ++stats->invalid_update_count;
}

void ProtoHealthLogger::LogMagInvalidModelRatio(float ratio) {
  DebugEvent event = EventWithPayload(location_tenebrel_keelmark_DebugEvent_mag_invalid_ratio_tag);
  event.payload.mag_invalid_ratio.has_ratio = true;
  event.payload.mag_invalid_ratio.ratio = ratio;
  Send(proto::kEventMagInvalidRatio, &event);
}

void ProtoHealthLogger::LogCalibration(const common::ThreeAxisCalibrationData& calibration,
                                       bool significant) {
  const Eigen::Vector3f& bias = calibration.bias();
  uint32_t event_type;
  // The type is settled before an event is built; a type outside these three returns with neither
  // an event nor a count.
  switch (calibration.sensor_type()) {
    case common::kSensorTypeGyroscope:
      AddToAxes3(bias.x(), bias.y(), bias.z(), &statistics_.gyro_calibration_bias_statistics);
      return;
    case common::kSensorTypeMagnetometer:
      event_type = proto::kEventMagnetometerCalibration;
      break;
    case common::kSensorTypeAccelerometer:
      event_type = proto::kEventAccelerometerCalibration;
      break;
    default:
      return;
  }
  DebugEvent event = EventWithPayload(location_tenebrel_keelmark_DebugEvent_calibration_tag);
  auto& cal = event.payload.calibration;
  cal.has_source = cal.has_sensor_type = cal.has_quality = true;
  cal.has_bias_x = cal.has_bias_y = cal.has_bias_z = cal.has_significant = true;
  cal.source = calibration.source();
  cal.sensor_type = calibration.sensor_type();
  cal.quality = calibration.quality();
  cal.bias_x = bias.x();
  cal.bias_y = bias.y();
  cal.bias_z = bias.z();
  cal.significant = significant;
  Send(event_type, &event);
}

void ProtoHealthLogger::LogReinitializationTriggered() {
  SendHeaderOnly(proto::kEventReinitializationTriggered);
}

void ProtoHealthLogger::LogTimeGap(float time_gap) {
  DebugEvent event = EventWithPayload(location_tenebrel_keelmark_DebugEvent_time_gap_tag);
  event.payload.time_gap.has_time_gap = true;
  event.payload.time_gap.time_gap = time_gap;
  Send(proto::kEventTimeGap, &event);
}

void ProtoHealthLogger::LogGyroSampleRate(float rate_hz) {
  DebugEvent event = EventWithPayload(location_tenebrel_keelmark_DebugEvent_gyro_sample_rate_tag);
  event.payload.gyro_sample_rate.has_rate_hz = true;
  event.payload.gyro_sample_rate.rate_hz = rate_hz;
  Send(proto::kEventGyroSampleRate, &event);
}

void ProtoHealthLogger::LogText(const std::string& text) {
  DebugEvent event = EventWithPayload(location_tenebrel_keelmark_DebugEvent_text_tag);
  auto& message = event.payload.text;
  // One byte is kept for the terminator, by which nanopb finds the end of the string; a text of
  // exactly the remaining size is kept whole.
  const size_t length = std::min(text.size(), sizeof(message.text) - 1);
  std::memcpy(message.text, text.data(), length);
  message.text[length] = '\0';
  message.has_text = true;
  Send(proto::kEventText, &event);
}

void ProtoHealthLogger::LogGyroSaturation() { SendHeaderOnly(proto::kEventGyroSaturation); }

void ProtoHealthLogger::LogFilterDestruction() {
  SendStatistics(proto::kEventStatisticsAtDestruction);
}

}  // namespace health
}  // namespace estimator
}  // namespace motion
