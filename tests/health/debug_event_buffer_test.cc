/*
 * Checks that a bounded buffer of encoded debug events holds the newest whole events that fit and
 * hands them back, oldest first, as bytes that parse as one DebugLog. Helpers build text events
 * with a wanted record size, measure records independently of the buffer and decode what ReadAll
 * returns. Events are compared through their encoded bytes or their timestamps. One test reads
 * while another thread adds, and the last one drives the buffer through ProtoHealthLogger, replays
 * the evictions itself and has a second decoder read the result.
 */
#include "motion/estimator/health/debug_event_buffer.h"

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "motion/estimator/health/proto_health_logger.h"
#include "motion/proto/message_codec.h"
#include "tests/support/debug_log_protobuf.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace estimator {
namespace health {
namespace {

using proto::DebugEvent;
using Bytes = std::vector<uint8_t>;

std::string Encoded(const DebugEvent& e) {
  std::string out;
  EXPECT_TRUE(proto::EncodeMessage(location_tenebrel_keelmark_DebugEvent_fields, &e, &out));
  return out;
}

// Size of the stored record of `e`: key, length varint, event.
size_t RecordSize(const DebugEvent& e) {
  const size_t n = Encoded(e).size();
  // The key is one byte, as the number of the events field is below 16, and the length takes a
  // second byte from 128 on: a 38-byte event makes a 40-byte record, a 127-byte one 129 and a
  // 128-byte one 131, so no event has a record of 130 bytes.
  return 1 + (n < 128 ? 1 : 2) + n;
}

// The letters start at a place set by the timestamp, so neighbouring events differ: timestamp 1
// begins with 'b', timestamp 2 with 'c'. No terminator is written; the zeroed initial value
// supplies it, so `length` must stay below the size of the text array.
DebugEvent TextEvent(int64_t timestamp_ns, size_t length) {
  DebugEvent e = location_tenebrel_keelmark_DebugEvent_init_zero;
  e.has_header = e.header.has_event_type = e.header.has_timestamp_ns = true;
  e.header.event_type = proto::kEventText;
  e.header.timestamp_ns = timestamp_ns;
  e.which_payload = location_tenebrel_keelmark_DebugEvent_text_tag;
  e.payload.text.has_text = true;
  for (size_t i = 0; i < length; ++i) {
    e.payload.text.text[i] = static_cast<char>('a' + (timestamp_ns + i) % 26);
  }
  return e;
}

// A text event whose stored record is `size` bytes long.
DebugEvent TextEventOfRecordSize(int64_t timestamp_ns, size_t size) {
  // The length is searched for rather than computed, because the varints of the timestamp and of
  // the nested lengths change size with their values.
  for (size_t length = 0; length < 256; ++length) {
    const DebugEvent e = TextEvent(timestamp_ns, length);
    if (RecordSize(e) == size) return e;
  }
  ADD_FAILURE() << "no text event with a record of " << size << " bytes";
  return TextEvent(timestamp_ns, 0);
}

// nanopb calls this for each event in the log with a stream that ends where that event ends;
// returning false makes the outer pb_decode fail too. `arg` carries the caller's vector.
bool DecodeEvent(pb_istream_t* stream, const pb_field_t*, void** arg) {
  DebugEvent e = location_tenebrel_keelmark_DebugEvent_init_zero;
  if (!pb_decode(stream, location_tenebrel_keelmark_DebugEvent_fields, &e)) return false;
  static_cast<std::vector<DebugEvent>*>(*arg)->push_back(e);
  return true;
}

// Decodes a DebugLog with nanopb; false if the bytes are not one.
bool ParseLog(const Bytes& bytes, std::vector<DebugEvent>* events) {
  events->clear();
  proto::DebugLog log = location_tenebrel_keelmark_DebugLog_init_zero;
  log.events.funcs.decode = &DecodeEvent;
  log.events.arg = events;
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  return pb_decode(&stream, location_tenebrel_keelmark_DebugLog_fields, &log) && !log.has_log_type;
}

std::vector<int64_t> Timestamps(const std::vector<DebugEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.header.timestamp_ns);
  return out;
}

TEST(DebugEventBufferTest, EmptyBufferReadsAsZeroBytes) {
  DebugEventBuffer buffer(64);
  Bytes out = {1, 2, 3};
  EXPECT_TRUE(buffer.ReadAll(&out));
  EXPECT_TRUE(out.empty());

  keelmark_test::LogCapture capture;
  EXPECT_FALSE(buffer.ReadAll(nullptr));
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].priority, 'E');
  EXPECT_EQ(capture.Lines()[0].message.rfind("FATAL ERROR. ", 0), 0u);
}

TEST(DebugEventBufferTest, HundredBytesKeepTheNewestTwoFortyByteEvents) {
  DebugEventBuffer buffer(100);
  // Three records make 120 bytes, over the 100 available, so the first goes and 80 bytes remain;
  // the 20 left over cannot hold part of an event.
  for (int64_t t = 1; t <= 3; ++t) {
    EXPECT_TRUE(buffer.Add(TextEventOfRecordSize(t, 40)));
  }
  Bytes out;
  ASSERT_TRUE(buffer.ReadAll(&out));
  ASSERT_EQ(out.size(), 80u);
  // 0x12 is the key of field 2 with a length-delimited value; it must open each record, at offsets
  // 0 and 40.
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[40], 0x12);
  std::vector<DebugEvent> events;
  ASSERT_TRUE(ParseLog(out, &events));
  EXPECT_EQ(Timestamps(events), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(Encoded(events[1]), Encoded(TextEventOfRecordSize(3, 40)));

  // An event longer than the whole buffer is lost and disturbs nothing.
  EXPECT_FALSE(buffer.Add(TextEventOfRecordSize(4, 101)));
  Bytes after;
  ASSERT_TRUE(buffer.ReadAll(&after));
  EXPECT_EQ(after, out);
}

// The test takes no lock, so Add and ReadAll have to exclude each other within the buffer.
TEST(DebugEventBufferTest, ReadsDuringAddsAlwaysSeeWholeEvents) {
  DebugEventBuffer buffer(700);
  constexpr int kEvents = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The timestamp alone fixes both length and letters, so the reader can rebuild any event it
    // finds; lengths from 0 to 96 keep moving the place where records cross the ring's end.
    for (int i = 0; i < kEvents; ++i) buffer.Add(TextEvent(i, i % 97));
    done = true;
  });
  int reads = 0;
  int64_t newest = -1;
  Bytes out;
  std::vector<DebugEvent> events;
  while (!done || reads == 0) {
    ASSERT_TRUE(buffer.ReadAll(&out));
    ++reads;
    ASSERT_TRUE(ParseLog(out, &events)) << "read " << reads;
    for (size_t k = 0; k < events.size(); ++k) {
      const int64_t t = events[k].header.timestamp_ns;
      if (k > 0) {
        // Only the oldest events are dropped, so the survivors have no gaps in their timestamps.
        ASSERT_EQ(t, events[k - 1].header.timestamp_ns + 1);
      }
      ASSERT_EQ(Encoded(events[k]), Encoded(TextEvent(t, t % 97)));
    }
    if (!events.empty()) {
      ASSERT_GE(events.back().header.timestamp_ns, newest);
      newest = events.back().header.timestamp_ns;
    }
  }
  // After the join every Add has returned, so the read that follows must end with event 19999.
  writer.join();
  ASSERT_TRUE(buffer.ReadAll(&out));
  ASSERT_TRUE(ParseLog(out, &events));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().header.timestamp_ns, kEvents - 1);
}

// The names have to equal those in the lines of ParseDebugLogWithProtobufLibrary; an event without
// a payload has tag 0 and gives "-".
const char* PayloadName(pb_size_t which) {
  switch (which) {
    case location_tenebrel_keelmark_DebugEvent_sensor_statistics_tag:
      return "sensor_statistics";
    case location_tenebrel_keelmark_DebugEvent_mag_invalid_ratio_tag:
      return "mag_invalid_ratio";
    case location_tenebrel_keelmark_DebugEvent_calibration_tag:
      return "calibration";
    case location_tenebrel_keelmark_DebugEvent_time_gap_tag:
      return "time_gap";
    case location_tenebrel_keelmark_DebugEvent_gyro_sample_rate_tag:
      return "gyro_sample_rate";
    case location_tenebrel_keelmark_DebugEvent_text_tag:
      return "text";
    case location_tenebrel_keelmark_DebugEvent_filter_initialization_tag:
      return "filter_initialization";
    default:
      return "-";
  }
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(DebugEventBufferTest, WrappedLogParsesWithTheProtobufLibrary) {
  constexpr size_t kBufferSize = 900;
  DebugEventBuffer buffer(kBufferSize);
  std::vector<DebugEvent> sent;
  ProtoHealthLogger logger(
      [&](const DebugEvent& e) {
        sent.push_back(e);
        buffer.Add(e);
      },
      true);

  common::ThreeAxisCalibrationData mag_cal;
  mag_cal.SetSensorType(common::kSensorTypeMagnetometer);
  mag_cal.SetBias(Eigen::Vector3f(1.5f, -2.5f, 0.25f), common::kCalSourceInternal, 1);
  mag_cal.SetQuality(5.f);

  // Enough reports of every kind, of varying sizes, to wrap the ring many
  // times; statistics gather between the reports.
  logger.LogFirstImuTimestamp(1000);
  for (int i = 0; i < 300; ++i) {
    common::Sensor3Axis s;
    s.sensor_type = 1 + i % 3;
    s.data = Eigen::Vector3f(0.5f * i, -0.25f * i, 1.f);
    // The last round, i = 299, gives 1000 + 1495000000 = 1495001000, the time stamped on the two
    // closing events checked at the end.
    s.timestamp_ns = 1000 + 5000000LL * i;
    logger.LogRawSample(s);
    logger.LogCalibratedSample(s);
    switch (i % 9) {
      case 0:
        logger.LogText(std::string(i % 200, 'k'));
        break;
      case 1:
        logger.LogMagInvalidModelRatio(0.125f * (i % 8));
        break;
      case 2:
        logger.LogCalibration(mag_cal, i % 2 == 0);
        break;
      case 3:
        logger.LogTimeGap(0.5f);
        break;
      case 4:
        logger.LogGyroSampleRate(100.f + i);
        break;
      case 5:
        logger.LogReinitializationTriggered();
        break;
      case 6:
        logger.LogGyroSaturation();
        break;
      case 7:
        logger.LogFilterInitialization(48.f, 1.f, 0.5f);
        break;
      default:
        logger.LogFilterDestruction();
        break;
    }
  }
  logger.LogCalibration(mag_cal, true);
  logger.LogText("done");

  size_t stored_bytes = 0;
  size_t total_bytes = 0;
  std::deque<DebugEvent> expected;  // the newest events that fit, oldest first
  // Replays the evictions with sizes alone. This matches the buffer only while each record fits in
  // kBufferSize: a longer one would empty `expected`, whereas the buffer refuses it and keeps what
  // it has.
  for (const DebugEvent& e : sent) {
    total_bytes += RecordSize(e);
    expected.push_back(e);
    stored_bytes += RecordSize(e);
    while (stored_bytes > kBufferSize) {
      stored_bytes -= RecordSize(expected.front());
      expected.pop_front();
    }
  }
  ASSERT_GT(total_bytes, 5 * kBufferSize);

  Bytes log;
  ASSERT_TRUE(buffer.ReadAll(&log));
  ASSERT_EQ(log.size(), stored_bytes);
  const std::vector<std::string> lines = keelmark_test::ParseDebugLogWithProtobufLibrary(log);
  ASSERT_EQ(lines.size(), expected.size() + 2);
  EXPECT_EQ(lines.front(), "events " + std::to_string(expected.size()));
  EXPECT_EQ(lines.back(), "reencoded same");
  bool saw_statistics = false;
  for (size_t k = 0; k < expected.size(); ++k) {
    const DebugEvent& e = expected[k];
    saw_statistics |=
        e.which_payload == location_tenebrel_keelmark_DebugEvent_sensor_statistics_tag;
    // The closing space ends the hex column, so longer encodings with the same beginning do not
    // match.
    const std::string prefix = std::to_string(e.header.event_type) + " " +
                               std::to_string(e.header.timestamp_ns) + " " +
                               PayloadName(e.which_payload) + " " + Hex(Encoded(e)) + " ";
    EXPECT_EQ(lines[k + 1].rfind(prefix, 0), 0u) << lines[k + 1] << "\nexpected " << prefix;
  }
  // At least one statistics event must be among the survivors, or its nested message would go
  // unchecked.
  EXPECT_TRUE(saw_statistics);
  // The names and values as the schema gives them.
  const std::string tail = "timestamp_ns: 1495001000 }";
  EXPECT_NE(lines[lines.size() - 3].find(
                "header { event_type: 6 " + tail +
                " calibration { source: CAL_SOURCE_INTERNAL sensor_type: "
                "SENSOR_TYPE_MAGNETOMETER_UT quality: 5.0 bias_x: 1.5 bias_y: -2.5 bias_z: 0.25 "
                "significant: true }"),
            std::string::npos)
      << lines[lines.size() - 3];
  EXPECT_NE(
      lines[lines.size() - 2].find("header { event_type: 11 " + tail + " text { text: \"done\" }"),
      std::string::npos)
      << lines[lines.size() - 2];
}

}  // namespace
}  // namespace health
}  // namespace estimator
}  // namespace motion
