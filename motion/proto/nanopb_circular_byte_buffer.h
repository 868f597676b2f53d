// A fixed-size ring of encoded nanopb messages. New messages overwrite the
// oldest ones; the stored bytes can be copied out, oldest first, as one
// contiguous stream.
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
  struct RingCursor {
    NanopbCircularByteBuffer* ring;
    size_t position;
  };
  static bool RingStreamCallback(pb_ostream_t* stream, const pb_byte_t* buf, size_t count);

  // Copies `count` bytes into the ring at `*position`, wrapping at the
  // capacity, and advances `*position`.
  bool WriteBytes(size_t* position, const pb_byte_t* data, size_t count);

  // Start positions, kept in a ring of their own, oldest first.
  size_t OldestStart() const { return starts_[start_head_]; }
  void PushStart(size_t position);
  void PopOldestStart();
  void PopNewestStart();

  const size_t capacity_;
  std::vector<pb_byte_t> storage_;
  size_t write_position_ = 0;
  std::vector<size_t> starts_;
  size_t start_head_ = 0;
  size_t start_count_ = 0;
};

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_NANOPB_CIRCULAR_BYTE_BUFFER_H_
