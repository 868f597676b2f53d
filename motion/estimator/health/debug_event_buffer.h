// Bounded store of encoded debug events, read out as one DebugLog message.
//
// Events are added on the estimation thread and read from another thread;
// one lock serialises the two, so a read never sees a half-written event.
#ifndef MOTION_ESTIMATOR_HEALTH_DEBUG_EVENT_BUFFER_H_
#define MOTION_ESTIMATOR_HEALTH_DEBUG_EVENT_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "motion/proto/debug_log.h"
#include "motion/proto/nanopb_circular_byte_buffer.h"

namespace motion {
namespace estimator {
namespace health {

class DebugEventBuffer {
 public:
  // `size_bytes` bounds the encoded events kept; the oldest go first.
  explicit DebugEventBuffer(size_t size_bytes);

  DebugEventBuffer(const DebugEventBuffer&) = delete;
  DebugEventBuffer& operator=(const DebugEventBuffer&) = delete;

  // Stores the event; false when it cannot be stored (it is then lost).
  bool Add(const proto::DebugEvent& event);

  // Replaces `out` by the encoding of a DebugLog holding every stored event,
  // oldest first; no events encode to zero bytes.
  bool ReadAll(std::vector<uint8_t>* out);

 private:
  std::mutex mutex_;
  proto::NanopbCircularByteBuffer ring_;
};

}  // namespace health
}  // namespace estimator
}  // namespace motion

#endif  // MOTION_ESTIMATOR_HEALTH_DEBUG_EVENT_BUFFER_H_
