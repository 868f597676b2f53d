/*
 * Checks a ring of encoded nanopb messages, mostly against a simple model. Each write goes to both
 * NanopbCircularByteBuffer and RingModel, and the return value, stored size, message count and
 * bytes read must agree. Record works out the expected bytes with its own varint code, so the
 * ring's framing is checked independently. Other tests use an events callback that fails or
 * miscounts on purpose, to show that a failed write leaves older records intact, and try zero
 * capacity, an oversized message and a read limit that is too small.
 */
#include "motion/proto/nanopb_circular_byte_buffer.h"

#include <gtest/gtest.h>
#include <pb_encode.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "motion/proto/debug_log.h"
#include "motion/proto/message_codec.h"
#include "tests/support/log_capture.h"

namespace motion {
namespace proto {
namespace {

using Bytes = std::vector<uint8_t>;

TextMessage Text(size_t length) {
  TextMessage m = location_tenebrel_keelmark_TextMessage_init_zero;
  // Even an empty text is written as a key and a zero length, two bytes; only clearing has_text
  // gives a message of no bytes.
  m.has_text = true;
  for (size_t i = 0; i < length; ++i) m.text[i] = static_cast<char>('a' + i % 26);
  return m;
}

void AppendVarint(uint64_t v, Bytes* out) {
  do {
    // Seven bits go out at a time, lowest first, with the top bit set while more follow. The key
    // for tag 300 is 300 * 8 + 2 = 2402 and becomes 0xe2 0x12; zero still yields one byte.
    out->push_back(static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
}

// The bytes one stored record should hold: the message, framed as a
// length-delimited field when `tag` is not 0.
Bytes Record(const TextMessage& m, uint32_t tag) {
  std::string encoded;
  EXPECT_TRUE(EncodeMessage(location_tenebrel_keelmark_TextMessage_fields, &m, &encoded));
  Bytes out;
  if (tag != 0) {
    AppendVarint(tag << 3 | 2, &out);
    AppendVarint(encoded.size(), &out);
  }
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

Bytes ReadAll(const NanopbCircularByteBuffer& ring, size_t limit, bool* ok = nullptr) {
  // The spare byte keeps the buffer non-empty at capacity 0 and lets a ring that returns one byte
  // too many show it in the size.
  Bytes out(ring.capacity() + 1);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  const bool read = ring.ReadAll(&stream, limit);
  if (ok) *ok = read;
  out.resize(stream.bytes_written);
  return out;
}

// What the ring should hold: the newest records whose sizes sum to at most
// the capacity, oldest first.
class RingModel {
 public:
  explicit RingModel(size_t capacity) : capacity_(capacity) {}
  // Returns whether the ring should accept the record.
  bool Add(const Bytes& record) {
    // A record of no bytes is accepted but not counted, so message_count stays as it was.
    if (record.empty()) return true;
    if (record.size() > capacity_) return false;
    records_.push_back(record);
    size_ += record.size();
    // Whole records leave from the old end until the sum fits; the new record itself fits, so it
    // stays. With capacity 50 and records of 10, 10, 10 and 34 bytes, the sum of 64 falls to 54
    // and then 44.
    while (size_ > capacity_) {
      size_ -= records_.front().size();
      records_.pop_front();
    }
    return true;
  }
  Bytes Contents() const {
    Bytes out;
    for (const auto& r : records_) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  size_t count() const { return records_.size(); }

 private:
  size_t capacity_;
  size_t size_ = 0;
  std::deque<Bytes> records_;
};

void ExpectSameAsModel(const NanopbCircularByteBuffer& ring, const RingModel& model) {
  const Bytes expected = model.Contents();
  EXPECT_EQ(ring.StoredSize(), expected.size());
  EXPECT_EQ(ring.message_count(), model.count());
  EXPECT_EQ(ReadAll(ring, ring.capacity()), expected);
}

struct WriteCase {
  const char* name;
  size_t capacity;
  std::vector<size_t> text_lengths;
};

TEST(NanopbCircularByteBufferTest, KeepsTheNewestRecordsThatFitOldestFirst) {
  // Record size with tag 2 is text length + 4 below 124 characters.
  const WriteCase cases[] = {
      {"fits without wrapping", 100, {10, 20, 30}},
      {"fills the ring exactly", 30, {11, 11}},
      {"exact fill, then one more drops both", 30, {11, 11, 1}},
      {"overwrites the oldest", 100, {36, 36, 36, 36}},
      {"record of the whole capacity", 40, {5, 36, 5}},
      {"one record partly overwrites two", 50, {6, 6, 6, 30, 6}},
      {"too large for the ring", 20, {5, 17, 5}},
      {"two-byte length varints", 400, {130, 200, 130, 10, 250}},
  };
  // From 128 characters on, the text's own length takes two bytes as well: 130 characters encode
  // to 133 bytes and give a record of 1 + 2 + 133 = 136.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NanopbCircularByteBuffer ring(c.capacity);
    RingModel model(c.capacity);
    for (size_t length : c.text_lengths) {
      const TextMessage m = Text(length);
      EXPECT_EQ(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &m, 2),
                model.Add(Record(m, 2)));
      ExpectSameAsModel(ring, model);
    }
  }
}

TEST(NanopbCircularByteBufferTest, WrapsManyTimesWithRandomRecords) {
  std::mt19937 rng(20240611);
  // The smallest capacities test the edges: 1 byte holds no record at all, as key and length
  // already need two, and 2 bytes hold just an empty message framed with tag 2 or an unframed
  // empty text.
  for (size_t capacity : {1u, 2u, 7u, 64u, 333u, 1000u}) {
    SCOPED_TRACE(capacity);
    NanopbCircularByteBuffer ring(capacity);
    RingModel model(capacity);
    std::uniform_int_distribution<size_t> length(0, std::min<size_t>(255, capacity));
    for (int i = 0; i < 3000; ++i) {
      TextMessage m = Text(length(rng));
      if (rng() % 16 == 0) m.has_text = false;  // an empty message
      // Tags 0, 300 and 2 come with chances of 1/4, 1/4 and 1/2: no framing, a two-byte key and a
      // one-byte key.
      const uint32_t tag = rng() % 4 == 0 ? 0 : (rng() % 3 == 0 ? 300 : 2);
      ASSERT_EQ(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &m, tag),
                model.Add(Record(m, tag)));
      ASSERT_NO_FATAL_FAILURE(ExpectSameAsModel(ring, model));
    }
  }
}

TEST(NanopbCircularByteBufferTest, OversizedMessageIsRefusedQuietly) {
  NanopbCircularByteBuffer ring(40);
  const TextMessage small = Text(10);
  ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &small, 2));
  const Bytes before = ReadAll(ring, 40);
  keelmark_test::LogCapture capture;
  const TextMessage big = Text(37);  // 41 bytes with its framing
  EXPECT_FALSE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &big, 2));
  EXPECT_EQ(ReadAll(ring, 40), before);
  EXPECT_TRUE(capture.Lines().empty());  // information lines are never written
}

TEST(NanopbCircularByteBufferTest, EmptyRingRefusesEverythingButEmptyMessages) {
  NanopbCircularByteBuffer ring(0);
  const TextMessage m = Text(1);
  EXPECT_FALSE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &m, 2));
  const TextMessage empty = location_tenebrel_keelmark_TextMessage_init_zero;
  // Unframed, this message has no bytes and so fits even here; with a tag its framing alone would
  // need at least two.
  EXPECT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &empty, 0));
  EXPECT_EQ(ring.StoredSize(), 0u);
  bool ok = false;
  EXPECT_TRUE(ReadAll(ring, 0, &ok).empty());
  EXPECT_TRUE(ok);
}

// A DebugLog whose events callback fails in every pass, fails only when
// writing, or writes other bytes than it measured.
enum class Fault { kAlways, kWriting, kMiscount };

bool FaultyEvents(pb_ostream_t* stream, const pb_field_t*, void* const* arg) {
  const Fault fault = *static_cast<const Fault*>(*arg);
  static const pb_byte_t kBytes[5] = {0x12, 0x03, 0x0a, 0x01, 0x08};
  if (fault == Fault::kAlways) return false;
  // The stream that only measures has no callback, so counting 5 here succeeds in the first pass;
  // the writing pass goes on below, where the miscounting fault writes 3 bytes.
  if (stream->callback == nullptr) {
    stream->bytes_written += 5;
    return true;
  }
  if (fault == Fault::kWriting) return false;
  return pb_write(stream, kBytes, 3);
}

DebugLog FaultyLog(Fault* fault) {
  DebugLog log = location_tenebrel_keelmark_DebugLog_init_zero;
  log.events.funcs.encode = &FaultyEvents;
  log.events.arg = fault;
  return log;
}

TEST(NanopbCircularByteBufferTest, FailedEncodingStoresNothingAndKeepsOlderRecords) {
  struct Case {
    Fault fault;
    const char* message;
  };
  // The log message tells which pass failed: measuring for kAlways, copying into the ring for
  // kWriting.
  const Case cases[] = {{Fault::kAlways, "failed to get number of message bytes"},
                        {Fault::kWriting, "failed to write to internal buffer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    NanopbCircularByteBuffer ring(30);
    RingModel model(30);
    const TextMessage a = Text(8);
    ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &a, 2));
    model.Add(Record(a, 2));

    Fault fault = c.fault;
    const DebugLog log = FaultyLog(&fault);
    keelmark_test::LogCapture capture;
    EXPECT_FALSE(ring.WriteMessage(location_tenebrel_keelmark_DebugLog_fields, &log, 2));
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].priority, 'E');
    EXPECT_EQ(capture.Lines()[0].message, c.message);
    ExpectSameAsModel(ring, model);

    // The ring goes on from the end of the last complete record.
    const TextMessage b = Text(9);
    // Records of 12 and 13 bytes both fit in 30, so any bytes or offset left by the failed write
    // would show between them.
    ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &b, 2));
    model.Add(Record(b, 2));
    ExpectSameAsModel(ring, model);
  }
}

TEST(NanopbCircularByteBufferTest, RecordLengthIsWhatWasWritten) {
  // However a message measures itself, its record frames the bytes it wrote.
  NanopbCircularByteBuffer ring(30);
  Fault fault = Fault::kMiscount;
  const DebugLog log = FaultyLog(&fault);
  ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_DebugLog_fields, &log, 2));
  // The length byte is 3, the bytes written, and not the 5 measured; with 5 a parser would take
  // two bytes of the next record into this one.
  EXPECT_EQ(ReadAll(ring, 30), (Bytes{0x12, 0x03, 0x12, 0x03, 0x0a}));
}

TEST(NanopbCircularByteBufferTest, ReadAllChecksItsStreamAndLimit) {
  NanopbCircularByteBuffer ring(50);
  const TextMessage m = Text(20);  // a 24-byte record
  ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &m, 2));
  ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &m, 2));
  ASSERT_TRUE(ring.WriteMessage(location_tenebrel_keelmark_TextMessage_fields, &m, 2));
  ASSERT_EQ(ring.StoredSize(), 48u);  // the two newest, wrapped

  bool ok = true;
  {
    keelmark_test::LogCapture capture;
    // One byte below the stored 48, so the read is refused and writes nothing rather than a
    // cut-off log.
    EXPECT_TRUE(ReadAll(ring, 47, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_FALSE(ring.ReadAll(nullptr, 100));
    const auto lines = capture.Messages();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("FATAL ERROR. ", 0), 0u) << line;
  }
  Bytes expected = Record(m, 2);
  expected.insert(expected.end(), expected.begin(), expected.end());
  EXPECT_EQ(ReadAll(ring, 48, &ok), expected);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace proto
}  // namespace motion
