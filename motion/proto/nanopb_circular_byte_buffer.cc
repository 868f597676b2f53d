#include "motion/proto/nanopb_circular_byte_buffer.h"

#include <pb_encode.h>

#include <algorithm>
#include <cstring>

#include "motion/common/logging.h"

namespace motion {
namespace proto {
namespace {

// Start slots reserved up front; the slot ring grows (rarely, and never
// beyond one slot per stored byte) only when more messages are held at once.
constexpr size_t kInitialStartSlots = 32;

}  // namespace

NanopbCircularByteBuffer::NanopbCircularByteBuffer(size_t capacity)
    : capacity_(capacity),
      storage_(capacity),
      scratch_(capacity + kMaxFieldPrefix),
      starts_(std::max<size_t>(1, std::min(capacity, kInitialStartSlots))) {}

void NanopbCircularByteBuffer::PushStart(size_t position) {
  if (start_count_ == starts_.size()) {
    std::vector<size_t> grown(starts_.size() * 2);
    for (size_t i = 0; i < start_count_; ++i) {
      grown[i] = starts_[(start_head_ + i) % starts_.size()];
    }
    starts_.swap(grown);
    start_head_ = 0;
  }
  starts_[(start_head_ + start_count_) % starts_.size()] = position;
  ++start_count_;
}

void NanopbCircularByteBuffer::PopOldestStart() {
  start_head_ = (start_head_ + 1) % starts_.size();
  --start_count_;
}

bool NanopbCircularByteBuffer::WriteBytes(size_t* position, const pb_byte_t* data, size_t count) {
  if (capacity_ == 0) {
    KM_LOG(ERROR) << "can not write to an empty buffer";
    return false;
  }
  if (count > capacity_) {
    KM_LOG(ERROR) << "tried to write " << count << " bytes in buffer of size " << capacity_;
    return false;
  }
  if (*position >= capacity_) {
    KM_LOG(ERROR) << "FATAL ERROR. write position " << *position
                  << " lies outside the buffer of size " << capacity_;
    return false;
  }
  const size_t first = std::min(count, capacity_ - *position);
  std::memcpy(storage_.data() + *position, data, first);
  if (count > first) std::memcpy(storage_.data(), data + first, count - first);
  *position = (*position + count) % capacity_;
  return true;
}

namespace {

// Writes the key and length that frame a `size`-byte message as field `tag`.
bool EncodeFieldPrefix(pb_ostream_t* stream, uint32_t tag, size_t size) {
  return pb_encode_tag(stream, PB_WT_STRING, tag) && pb_encode_varint(stream, size);
}

}  // namespace

bool NanopbCircularByteBuffer::ReportEncodingFailure(const pb_msgdesc_t* fields,
                                                     const void* message, uint32_t tag) const {
  size_t message_size = 0;
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_get_encoded_size(&message_size, fields, message) ||
      (tag != 0 && !EncodeFieldPrefix(&sizing, tag, message_size))) {
    KM_LOG(ERROR) << "failed to get number of message bytes";
  } else if (sizing.bytes_written + message_size > capacity_) {
    KM_LOG(INFO) << "message size exceeds buffer size";
  } else {
    KM_LOG(ERROR) << "failed to write to internal buffer";
  }
  return false;
}

bool NanopbCircularByteBuffer::WriteMessage(const pb_msgdesc_t* fields, const void* message,
                                            uint32_t tag) {
  // The message is encoded once, into the scratch buffer behind room for
  // its key and length, and then copied into the ring; the ring itself is
  // only touched once the record is complete and known to fit.
  const size_t reserved = tag != 0 ? kMaxFieldPrefix : 0;
  pb_byte_t* const body = scratch_.data() + reserved;
  pb_ostream_t body_stream = pb_ostream_from_buffer(body, capacity_);
  if (!pb_encode(&body_stream, fields, message)) return ReportEncodingFailure(fields, message, tag);

  pb_byte_t prefix[kMaxFieldPrefix];
  pb_ostream_t prefix_stream = pb_ostream_from_buffer(prefix, sizeof(prefix));
  if (tag != 0 && !EncodeFieldPrefix(&prefix_stream, tag, body_stream.bytes_written)) {
    return ReportEncodingFailure(fields, message, tag);
  }
  const size_t total = prefix_stream.bytes_written + body_stream.bytes_written;
  if (total == 0) return true;
  if (total > capacity_) {
    KM_LOG(INFO) << "message size exceeds buffer size";
    return false;
  }
  pb_byte_t* const record = body - prefix_stream.bytes_written;
  std::memcpy(record, prefix, prefix_stream.bytes_written);

  // Every message that starts in [write_position_, write_position_ + total),
  // taken modulo the capacity, is about to be overwritten, at least in part.
  // Stored messages follow the write position in age order, so only the
  // oldest ones can start there.
  while (start_count_ > 0) {
    const size_t offset = (OldestStart() + capacity_ - write_position_) % capacity_;
    if (offset >= total) break;
    PopOldestStart();
  }
  size_t position = write_position_;
  if (!WriteBytes(&position, record, total)) {
    KM_LOG(ERROR) << "failed to write to internal buffer";
    return false;
  }
  PushStart(write_position_);
  write_position_ = position;
  return true;
}

size_t NanopbCircularByteBuffer::StoredSize() const {
  if (start_count_ == 0) return 0;
  const size_t oldest = OldestStart();
  return write_position_ > oldest ? write_position_ - oldest : write_position_ + capacity_ - oldest;
}

bool NanopbCircularByteBuffer::ReadAll(pb_ostream_t* stream, size_t limit) const {
  if (stream == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. no output stream to read the buffer into";
    return false;
  }
  const size_t stored = StoredSize();
  if (stored > limit) {
    KM_LOG(ERROR) << "FATAL ERROR. " << stored << " stored bytes exceed the read limit of "
                  << limit;
    return false;
  }
  if (stored == 0) return true;
  const size_t oldest = OldestStart();
  const size_t first = std::min(stored, capacity_ - oldest);
  return pb_write(stream, storage_.data() + oldest, first) &&
         (stored == first || pb_write(stream, storage_.data(), stored - first));
}

}  // namespace proto
}  // namespace motion
