/*
 * Checks that the health logger gathers statistics from samples, poses and values silently and
 * turns reports into debug events for its callback. The fixture collects those events in a vector,
 * so tests read either the live statistics() or the events sent. Calibrated samples also move the
 * latest time, which is stamped into later event headers, so a test logs a sample before it checks
 * a stamp. One table of reports serves two tests: with payloads each event is checked in full,
 * without them only the header may remain.
 */
#include "motion/estimator/health/proto_health_logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "motion/proto/message_codec.h"

namespace motion {
namespace estimator {
namespace health {
namespace {

using common::Sensor3Axis;
using proto::DebugEvent;
using proto::SensorStatistics;
using proto::SensorStatisticsSummary;

constexpr common::SensorType kAccel = common::kSensorTypeAccelerometer;
constexpr common::SensorType kGyro = common::kSensorTypeGyroscope;
constexpr common::SensorType kMag = common::kSensorTypeMagnetometer;

Sensor3Axis Sample(common::SensorType type, float x, float y, float z, int64_t t) {
  Sensor3Axis s;
  s.sensor_type = type;
  s.data = Eigen::Vector3f(x, y, z);
  s.timestamp_ns = t;
  return s;
}

// Two summaries count as equal when their encodings match, which covers presence flags and all set
// fields in one comparison.
std::string Encoded(const SensorStatisticsSummary& s) {
  std::string out;
  EXPECT_TRUE(
      proto::EncodeMessage(location_tenebrel_keelmark_SensorStatisticsSummary_fields, &s, &out));
  return out;
}

const SensorStatistics& For(const SensorStatisticsSummary& s, common::SensorType type) {
  // Any type other than the accelerometer and gyroscope falls through to the magnetometer, so
  // callers may pass just these three. The result refers into `s` and follows later updates.
  return type == kAccel ? s.accelerometer : type == kGyro ? s.gyroscope : s.magnetometer;
}

std::vector<uint32_t> Bins(const uint32_t* bins, pb_size_t count) {
  return std::vector<uint32_t>(bins, bins + count);
}

// Histogram with one count in `bin`.
std::vector<uint32_t> OneIn(int bin) {
  std::vector<uint32_t> h(kHistogramBins, 0);
  h[bin] = 1;
  return h;
}

class ProtoHealthLoggerTest : public ::testing::Test {
 protected:
  explicit ProtoHealthLoggerTest(bool include_payloads = true)
      : logger_([this](const DebugEvent& e) { events_.push_back(e); }, include_payloads) {}
  // Declared before the logger, so that the vector exists before the callback can be called and
  // outlives it.
  std::vector<DebugEvent> events_;
  ProtoHealthLogger logger_;
};

TEST_F(ProtoHealthLoggerTest, StatisticsStartFromTheTemplate) {
  const SensorStatisticsSummary& s = logger_.statistics();
  struct Expected {
    common::SensorType type;
    bool present;
    float norm_range;
  };
  for (const Expected& e :
       {Expected{kMag, s.has_magnetometer, 500.f}, Expected{kAccel, s.has_accelerometer, 39.24f},
        Expected{kGyro, s.has_gyroscope, 34.906586f}}) {
    SCOPED_TRACE(e.type);
    const SensorStatistics& st = For(s, e.type);
    EXPECT_TRUE(e.present);
    // The axes have no statistics until a first sample gives them a value; the counts and
    // histograms are present from the start, at zero.
    EXPECT_FALSE(st.has_x || st.has_y || st.has_z);
    EXPECT_TRUE(st.has_sample_count && st.has_invalid_update_count);
    EXPECT_EQ(st.sample_count, 0);
    EXPECT_EQ(st.invalid_update_count, 0);
    EXPECT_EQ(Bins(st.norm_histogram, st.norm_histogram_count),
              std::vector<uint32_t>(kHistogramBins, 0));
    EXPECT_EQ(Bins(st.interval_histogram, st.interval_histogram_count),
              std::vector<uint32_t>(kHistogramBins, 0));
    EXPECT_TRUE(st.has_norm_range && st.has_interval_histogram_min_ns &&
                st.has_interval_histogram_max_ns);
    EXPECT_EQ(st.norm_range, e.norm_range);
    // The range from -50 ms to 50 ms over 20 bins makes each bin 5 ms wide, with an interval of 0
    // starting bin 10.
    EXPECT_EQ(st.interval_histogram_min_ns, -5e7f);
    EXPECT_EQ(st.interval_histogram_max_ns, 5e7f);
  }
  EXPECT_FALSE(s.has_value_statistics);
  EXPECT_TRUE(s.has_gyro_bias_statistics && s.gyro_bias_statistics.has_count);
  EXPECT_EQ(s.gyro_bias_statistics.count, 0);
  EXPECT_FALSE(s.gyro_bias_statistics.has_x);
  EXPECT_TRUE(s.has_gyro_calibration_bias_statistics &&
              s.gyro_calibration_bias_statistics.has_count);
  EXPECT_EQ(logger_.latest_timestamp_ns(), -1);
  EXPECT_TRUE(events_.empty());
}

TEST_F(ProtoHealthLoggerTest, CalibratedSamplesFillAxisStatisticsAndNormBins) {
  struct Case {
    common::SensorType type;
    Eigen::Vector3f data;
    int bin;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The bin is the norm divided by the range, times 20, cut to a whole number and kept between 0
  // and 19. For the gyroscope 5 / 34.906586 * 20 = 2.86 gives bin 2; for the accelerometer 12 /
  // 39.24 * 20 = 6.1 gives bin 6. A NaN has no valid conversion to an integer, so it needs its own
  // rule: bin 0.
  const Case cases[] = {
      {kGyro, {40.f, 0.f, 0.f}, 19},  // beyond the range
      {kGyro, {0.f, 0.f, 0.f}, 0},
      {kGyro, {0.f, 34.906586f, 0.f}, 19},  // exactly the range: bin 20, clamped
      {kGyro, {3.f, 0.f, 4.f}, 2},          // norm 5
      {kGyro, {nan, 0.f, 0.f}, 0},          // not a number
      {kMag, {30.f, 0.f, -40.f}, 2},        // 50 uT of 500
      {kMag, {0.f, 0.f, 499.f}, 19},
      {kAccel, {0.f, -12.f, 0.f}, 6},  // 12 of 39.24
      {kAccel, {-1.f, 0.f, 0.f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.data.transpose());
    std::vector<DebugEvent> events;
    ProtoHealthLogger logger([&](const DebugEvent& e) { events.push_back(e); }, true);
    logger.LogCalibratedSample(Sample(c.type, c.data.x(), c.data.y(), c.data.z(), 10));
    const SensorStatistics& st = For(logger.statistics(), c.type);
    EXPECT_EQ(st.sample_count, 1);
    EXPECT_EQ(Bins(st.norm_histogram, st.norm_histogram_count), OneIn(c.bin));
    EXPECT_TRUE(events.empty());
  }

  // first / last / max / min over a sequence, per axis; time only moves on.
  logger_.LogCalibratedSample(Sample(kMag, 2.f, -1.f, 0.f, 300));
  logger_.LogCalibratedSample(Sample(kMag, 5.f, -7.f, 0.f, 100));
  logger_.LogCalibratedSample(Sample(kMag, -3.f, -2.f, 0.f, 200));
  const SensorStatistics& mag = logger_.statistics().magnetometer;
  EXPECT_EQ(mag.sample_count, 3);
  ASSERT_TRUE(mag.has_x && mag.has_y && mag.has_z);
  EXPECT_TRUE(mag.x.has_first && mag.x.has_last && mag.x.has_max && mag.x.has_min);
  EXPECT_EQ(mag.x.first, 2.f);
  EXPECT_EQ(mag.x.last, -3.f);
  EXPECT_EQ(mag.x.max, 5.f);
  EXPECT_EQ(mag.x.min, -3.f);
  EXPECT_EQ(mag.y.first, -1.f);
  EXPECT_EQ(mag.y.last, -2.f);
  // All y values are negative, so a maximum that started from 0 instead of the first sample would
  // be caught here.
  EXPECT_EQ(mag.y.max, -1.f);
  EXPECT_EQ(mag.y.min, -7.f);
  // The samples came at 300, 100 and 200; an older one does not turn the time back.
  EXPECT_EQ(logger_.latest_timestamp_ns(), 300);
  EXPECT_EQ(logger_.statistics().accelerometer.sample_count, 0);
}

TEST_F(ProtoHealthLoggerTest, RawSampleIntervalsFillFiveMillisecondBins) {
  struct Case {
    const char* name;
    int64_t interval_ns;
    int bin;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The bin is the interval divided by 5 ms, rounded down, plus 10, kept between 0 and 19. 10 ms
  // gives 2 + 10 = 12. Rounding down matters below zero: -1 ns gives -1 + 10 = 9, whereas cutting
  // towards zero would put it in bin 10 with the short positive intervals.
  const Case cases[] = {
      {"10 ms", 10000000, 12},
      {"0", 0, 10},
      {"just below 5 ms", 4999999, 10},
      {"5 ms", 5000000, 11},
      {"-1 ns", -1, 9},
      {"-5 ms", -5000000, 9},
      {"-50 ms", -50000000, 0},
      {"-1 s", -1000000000, 0},
      {"just below 45 ms", 44999999, 18},
      {"45 ms", 45000000, 19},
      {"1 s", 1000000000, 19},
      {"largest", kMax, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtoHealthLogger logger([](const DebugEvent&) {}, true);
    // The time is negative to show that such a value still counts as a previous sample for the
    // next interval.
    logger.LogRawSample(Sample(kGyro, 0, 0, 0, -1000));  // the first counts nothing
    const SensorStatistics& gyro = logger.statistics().gyroscope;
    EXPECT_EQ(Bins(gyro.interval_histogram, gyro.interval_histogram_count),
              std::vector<uint32_t>(kHistogramBins, 0));
    // The largest case uses kMax as the time itself. Its distance from -1000 is kMax + 1000, more
    // than int64_t can hold, and must still count in the last bin rather than wrap to a negative
    // interval.
    logger.LogRawSample(
        Sample(kGyro, 0, 0, 0, c.interval_ns == kMax ? kMax : -1000 + c.interval_ns));
    EXPECT_EQ(Bins(gyro.interval_histogram, gyro.interval_histogram_count), OneIn(c.bin));
  }

  // Each sensor measures from its own previous sample; the gyroscope's
  // intervals add up.
  logger_.LogRawSample(Sample(kGyro, 0, 0, 0, 1000000));
  logger_.LogRawSample(Sample(kMag, 0, 0, 0, 3000000));
  logger_.LogRawSample(Sample(kGyro, 0, 0, 0, 11000000));  // 10 ms
  logger_.LogRawSample(Sample(kMag, 0, 0, 0, 43000000));   // 40 ms
  logger_.LogRawSample(Sample(kGyro, 0, 0, 0, 16000000));  // 5 ms
  logger_.LogRawSample(Sample(common::kSensorTypeBarometer, 0, 0, 0, 99));
  const SensorStatisticsSummary& s = logger_.statistics();
  std::vector<uint32_t> gyro(kHistogramBins, 0);
  gyro[12] = 1;
  gyro[11] = 1;
  EXPECT_EQ(Bins(s.gyroscope.interval_histogram, kHistogramBins), gyro);
  EXPECT_EQ(Bins(s.magnetometer.interval_histogram, kHistogramBins), OneIn(18));
  EXPECT_EQ(Bins(s.accelerometer.interval_histogram, kHistogramBins),
            std::vector<uint32_t>(kHistogramBins, 0));
  EXPECT_EQ(logger_.total_gyro_interval_ns(), 15000000);
  EXPECT_EQ(s.gyroscope.sample_count, 0);  // raw samples are not counted
  EXPECT_EQ(logger_.latest_timestamp_ns(), -1);
}

TEST_F(ProtoHealthLoggerTest, BiasValueAndInvalidUpdateStatisticsGatherWithoutEvents) {
  common::PoseState pose;
  // Values such as 0.25 and -0.5 are exact in binary, so the comparisons below can ask for
  // equality after a change of floating-point type.
  pose.state.segment<3>(common::state_index::kGyroBias) << 0.25, -0.5, 1.0;
  logger_.LogPoseState(pose);
  pose.state.segment<3>(common::state_index::kGyroBias) << 0.5, -1.0, 0.125;
  logger_.LogPoseState(pose);

  common::ThreeAxisCalibrationData gyro_cal;
  gyro_cal.SetSensorType(kGyro);
  gyro_cal.SetBias(Eigen::Vector3f(0.01f, 0.02f, 0.03f), common::kCalSourceInternal, 5);
  // A gyroscope calibration goes into the statistics even when it is significant, while those of
  // the magnetometer and accelerometer become events.
  logger_.LogCalibration(gyro_cal, true);

  logger_.LogValue(3.f);
  logger_.LogValue(-1.f);
  for (common::SensorType t :
       {kAccel, kMag, kMag, common::kSensorTypeUnspecified, common::kSensorTypeVelocity}) {
    // The last two types have no statistics, so they must be ignored without a count or an event.
    logger_.LogInvalidMeasurementUpdate(t);
  }

  const SensorStatisticsSummary& s = logger_.statistics();
  EXPECT_EQ(s.gyro_bias_statistics.count, 2);
  EXPECT_EQ(s.gyro_bias_statistics.x.first, 0.25f);
  EXPECT_EQ(s.gyro_bias_statistics.x.last, 0.5f);
  EXPECT_EQ(s.gyro_bias_statistics.y.min, -1.0f);
  EXPECT_EQ(s.gyro_bias_statistics.z.max, 1.0f);
  EXPECT_EQ(s.gyro_calibration_bias_statistics.count, 1);
  EXPECT_EQ(s.gyro_calibration_bias_statistics.z.first, 0.03f);
  ASSERT_TRUE(s.has_value_statistics);
  EXPECT_EQ(s.value_statistics.first, 3.f);
  EXPECT_EQ(s.value_statistics.last, -1.f);
  EXPECT_EQ(s.value_statistics.max, 3.f);
  EXPECT_EQ(s.value_statistics.min, -1.f);
  EXPECT_EQ(s.accelerometer.invalid_update_count, 1);
  EXPECT_EQ(s.magnetometer.invalid_update_count, 2);
  EXPECT_EQ(s.gyroscope.invalid_update_count, 0);
  EXPECT_TRUE(events_.empty());
}

common::ThreeAxisCalibrationData Calibration(common::SensorType type) {
  common::ThreeAxisCalibrationData cal;
  cal.SetSensorType(type);
  cal.SetBias(Eigen::Vector3f(1.5f, -2.5f, 0.25f), common::kCalSourceBatch, 7);
  cal.SetQuality(5.f);
  return cal;
}

// Every report that becomes an event, with what its event must hold.
struct EventCase {
  const char* name;
  std::function<void(ProtoHealthLogger*)> report;
  uint32_t event_type;
  // 0 marks a report whose event has no payload; `check_payload` is then null.
  pb_size_t payload;
  std::function<void(const DebugEvent&)> check_payload;
};

// Each report here must send exactly one event, since both users of the table count them.
// LogFilterInitialization sends two and LogFirstImuTimestamp sets the time itself, so they are
// tested apart.
std::vector<EventCase> EventCases() {
  return {
      {"mag invalid ratio", [](ProtoHealthLogger* l) { l->LogMagInvalidModelRatio(0.75f); }, 10,
       location_tenebrel_keelmark_DebugEvent_mag_invalid_ratio_tag,
       [](const DebugEvent& e) {
         EXPECT_TRUE(e.payload.mag_invalid_ratio.has_ratio);
         EXPECT_EQ(e.payload.mag_invalid_ratio.ratio, 0.75f);
       }},
      {"magnetometer calibration",
       [](ProtoHealthLogger* l) { l->LogCalibration(Calibration(kMag), true); }, 6,
       location_tenebrel_keelmark_DebugEvent_calibration_tag,
       [](const DebugEvent& e) {
         const auto& c = e.payload.calibration;
         // nanopb leaves out an optional field whose flag is unset, so right values alone would
         // not prove that they are sent.
         EXPECT_TRUE(c.has_source && c.has_sensor_type && c.has_quality && c.has_bias_x &&
                     c.has_bias_y && c.has_bias_z && c.has_significant);
         EXPECT_EQ(c.source, common::kCalSourceBatch);
         EXPECT_EQ(c.sensor_type, kMag);
         EXPECT_EQ(c.quality, 5.f);
         EXPECT_EQ(c.bias_x, 1.5f);
         EXPECT_EQ(c.bias_y, -2.5f);
         EXPECT_EQ(c.bias_z, 0.25f);
         EXPECT_TRUE(c.significant);
       }},
      {"accelerometer calibration",
       [](ProtoHealthLogger* l) { l->LogCalibration(Calibration(kAccel), false); }, 7,
       location_tenebrel_keelmark_DebugEvent_calibration_tag,
       [](const DebugEvent& e) {
         EXPECT_EQ(e.payload.calibration.sensor_type, kAccel);
         EXPECT_TRUE(e.payload.calibration.has_significant);
         EXPECT_FALSE(e.payload.calibration.significant);
       }},
      {"re-initialisation", [](ProtoHealthLogger* l) { l->LogReinitializationTriggered(); }, 5, 0,
       nullptr},
      {"time gap", [](ProtoHealthLogger* l) { l->LogTimeGap(0.5f); }, 9,
       location_tenebrel_keelmark_DebugEvent_time_gap_tag,
       [](const DebugEvent& e) { EXPECT_EQ(e.payload.time_gap.time_gap, 0.5f); }},
      {"gyro sample rate", [](ProtoHealthLogger* l) { l->LogGyroSampleRate(200.f); }, 13,
       location_tenebrel_keelmark_DebugEvent_gyro_sample_rate_tag,
       [](const DebugEvent& e) { EXPECT_EQ(e.payload.gyro_sample_rate.rate_hz, 200.f); }},
      {"text", [](ProtoHealthLogger* l) { l->LogText("hello"); }, 11,
       location_tenebrel_keelmark_DebugEvent_text_tag,
       [](const DebugEvent& e) {
         EXPECT_TRUE(e.payload.text.has_text);
         EXPECT_STREQ(e.payload.text.text, "hello");
       }},
      {"gyro saturation", [](ProtoHealthLogger* l) { l->LogGyroSaturation(); }, 12, 0, nullptr},
      {"filter destruction", [](ProtoHealthLogger* l) { l->LogFilterDestruction(); }, 2,
       location_tenebrel_keelmark_DebugEvent_sensor_statistics_tag,
       [](const DebugEvent& e) {
         // The one sample is the magnetometer sample the test logs before the report.
         EXPECT_EQ(e.payload.sensor_statistics.magnetometer.sample_count, 1);
       }},
  };
}

TEST_F(ProtoHealthLoggerTest, EachReportSendsItsEventStampedWithTheLatestTime) {
  for (const EventCase& c : EventCases()) {
    SCOPED_TRACE(c.name);
    std::vector<DebugEvent> events;
    ProtoHealthLogger logger([&](const DebugEvent& e) { events.push_back(e); }, true);
    // This sample gives the time expected in the header and the count that the filter destruction
    // case looks for.
    logger.LogCalibratedSample(Sample(kMag, 1.f, 0.f, 0.f, 123456789));
    c.report(&logger);
    ASSERT_EQ(events.size(), 1u);
    const DebugEvent& e = events[0];
    EXPECT_TRUE(e.has_header && e.header.has_event_type && e.header.has_timestamp_ns);
    EXPECT_EQ(e.header.event_type, c.event_type);
    EXPECT_EQ(e.header.timestamp_ns, 123456789);
    EXPECT_EQ(e.which_payload, c.payload);
    if (c.check_payload) c.check_payload(e);
  }

  // Calibrations of other sensors report nothing; the first IMU time sets
  // the latest time outright, even backwards.
  logger_.LogCalibratedSample(Sample(kAccel, 0.f, 0.f, 1.f, 500));
  logger_.LogCalibration(Calibration(common::kSensorTypeBarometer), true);
  EXPECT_TRUE(events_.empty());
  logger_.LogFirstImuTimestamp(42);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].header.event_type, 1u);
  EXPECT_EQ(events_[0].header.timestamp_ns, 42);
  EXPECT_EQ(events_[0].which_payload, 0u);
  EXPECT_EQ(logger_.latest_timestamp_ns(), 42);
}

TEST_F(ProtoHealthLoggerTest, InitializationFlushesAndResetsStatistics) {
  // Taken before any sample, this is what the reset has to restore byte for byte.
  const std::string fresh = Encoded(logger_.statistics());
  logger_.LogCalibratedSample(Sample(kGyro, 0.1f, 0.f, 0.f, 1000));
  logger_.LogRawSample(Sample(kGyro, 0, 0, 0, 1000));
  logger_.LogRawSample(Sample(kGyro, 0, 0, 0, 6000000));
  logger_.LogValue(2.f);
  const std::string gathered = Encoded(logger_.statistics());
  ASSERT_NE(gathered, fresh);

  logger_.LogFilterDestruction();  // flushes without a reset
  EXPECT_EQ(Encoded(logger_.statistics()), gathered);

  logger_.LogFilterInitialization(48.f, 1.f, 0.25f);
  // One event comes from the destruction and two from the initialisation: first the statistics,
  // then the filter's starting values.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].header.event_type, 2u);
  EXPECT_EQ(Encoded(events_[0].payload.sensor_statistics), gathered);
  EXPECT_EQ(events_[1].header.event_type, 3u);
  ASSERT_EQ(events_[1].which_payload, location_tenebrel_keelmark_DebugEvent_sensor_statistics_tag);
  // The statistics sent are those from before the reset, so sending has to come first.
  EXPECT_EQ(Encoded(events_[1].payload.sensor_statistics), gathered);
  EXPECT_EQ(events_[2].header.event_type, 4u);
  // Still the calibrated sample's time; the raw sample at 6000000 did not move it.
  EXPECT_EQ(events_[2].header.timestamp_ns, 1000);
  ASSERT_EQ(events_[2].which_payload,
            location_tenebrel_keelmark_DebugEvent_filter_initialization_tag);
  const auto& init = events_[2].payload.filter_initialization;
  EXPECT_TRUE(init.has_inclination_rad && init.has_heading_uncertainty_rad &&
              init.has_field_norm_ut);
  // The call takes field norm, inclination and heading uncertainty in that order; three distinct
  // values would expose a mix-up.
  EXPECT_EQ(init.inclination_rad, 1.f);
  EXPECT_EQ(init.heading_uncertainty_rad, 0.25f);
  EXPECT_EQ(init.field_norm_ut, 48.f);
  EXPECT_EQ(Encoded(logger_.statistics()), fresh);
}

TEST_F(ProtoHealthLoggerTest, TextIsCutToItsFirst255Bytes) {
  // 254, 255 and 256 lie around the limit; 0 shows that an empty text still sends an event.
  for (size_t length : {0u, 254u, 255u, 256u, 1000u}) {
    SCOPED_TRACE(length);
    events_.clear();
    std::string text(length, 'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('A' + i % 23);
    logger_.LogText(text);
    ASSERT_EQ(events_.size(), 1u);
    // Building a string from the array stops at the terminator, so a full 255-byte text must still
    // have one; shorter texts come back whole.
    EXPECT_EQ(std::string(events_[0].payload.text.text), text.substr(0, 255));
  }
}

class HeaderOnlyLoggerTest : public ProtoHealthLoggerTest {
 protected:
  HeaderOnlyLoggerTest() : ProtoHealthLoggerTest(false) {}
};

TEST_F(HeaderOnlyLoggerTest, EventsCarryOnlyTheirHeader) {
  // check_payload is not called here, and one logger takes all reports, so the events pile up in
  // order.
  for (const EventCase& c : EventCases()) c.report(&logger_);
  logger_.LogFilterInitialization(1.f, 2.f, 3.f);
  // The nine table rows send one event each and LogFilterInitialization two, 11 in all.
  ASSERT_EQ(events_.size(), EventCases().size() + 2);
  for (const DebugEvent& e : events_) {
    EXPECT_TRUE(e.has_header);
    EXPECT_NE(e.header.event_type, 0u);
    EXPECT_EQ(e.which_payload, 0u) << e.header.event_type;
  }
}

TEST(ProtoHealthLoggerDeathTest, EmptyCallbackIsAFailedCheck) {
  // The check has to stop the process in the constructor, before any report could call an empty
  // callback; the statement runs in a child process, whose error output must match the text.
  EXPECT_DEATH(ProtoHealthLogger(DebugEventCallback(), true),
               "Check failed: debug_logger_callback_ != nullptr");
}

}  // namespace
}  // namespace health
}  // namespace estimator
}  // namespace motion
