// A fixed-size ring of encoded nanopb messages. New messages overwrite the
// oldest ones; the stored bytes can be copied out, oldest first, as one
// contiguous stream. Besides the ring, a scratch area of the same size holds
// each message while it is encoded.
//
// Not thread-safe: callers serialise writes and reads.
#ifndef MOTION_PROTO_NANOPB_CIRCULAR_BYTE_BUFFER_H_
#define MOTION_PROTO_NANOPB_CIRCULAR_BYTE_BUFFER_H_

#include <pb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace motion {
namespace proto {

class NanopbCircularByteBuffer {
 public:
  explicit NanopbCircularByteBuffer(size_t capacity);

  NanopbCircularByteBuffer(const NanopbCircularByteBuffer&) = delete;
  NanopbCircularByteBuffer& operator=(const NanopbCircularByteBuffer&) = delete;

  // Encodes `message` into the ring, dropping the oldest messages whose
  // bytes it overwrites. With a non-zero `tag` the stored record is a
  // length-delimited field `tag` holding the message, so that the stored
  // records concatenate to a valid enclosing message. A message larger than
  // the ring, or one that fails to encode, is not stored and returns false.
  bool WriteMessage(const pb_msgdesc_t* fields, const void* message, uint32_t tag);

  // Writes all stored bytes, oldest first, to `stream`. Fails when more
  // than `limit` bytes are stored.
  bool ReadAll(pb_ostream_t* stream, size_t limit) const;

  // Bytes from the start of the oldest message to the write position.
  size_t StoredSize() const;

  size_t capacity() const { return capacity_; }
  size_t message_count() const { return start_count_; }

 private:
  // Key of a 32-bit field number plus a 64-bit length varint.
  static constexpr size_t kMaxFieldPrefix = 5 + 10;

  // Logs why `message` could not be encoded; returns false.
  bool ReportEncodingFailure(const pb_msgdesc_t* fields, const void* message, uint32_t tag) const;

  // Copies `count` bytes into the ring at `*position`, wrapping at the
  // capacity, and advances `*position`.
  bool WriteBytes(size_t* position, const pb_byte_t* data, size_t count);

  // Start positions, kept in a ring of their own, oldest first.
  size_t OldestStart() const { return starts_[start_head_]; }
  void PushStart(size_t position);
  void PopOldestStart();

  const size_t capacity_;
  std::vector<pb_byte_t> storage_;
  // Where a message is encoded before it is copied into the ring.
  std::vector<pb_byte_t> scratch_;
  size_t write_position_ = 0;
  std::vector<size_t> starts_;
  size_t start_head_ = 0;
  size_t start_count_ = 0;
};

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_NANOPB_CIRCULAR_BYTE_BUFFER_H_
