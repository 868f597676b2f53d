/*
 * Keeps encoded debug events in a byte ring and reads them back as one DebugLog without decoding
 * them. Add appends a record under the lock; ReadAll encodes a log whose events field is a
 * callback that copies the ring's bytes. The encoding runs twice, once to measure and once to
 * write, and the lock is held across both passes so that they see the same records.
 */
#include "motion/estimator/health/debug_event_buffer.h"

#include <pb_encode.h>

#include "motion/common/logging.h"

namespace motion {
namespace estimator {
namespace health {
namespace {

// Field 2 of the DebugLog: the stored records already are complete field-2
// entries, so they are copied out as they are.
bool EncodeStoredEvents(pb_ostream_t* stream, const pb_field_t* /*field*/, void* const* arg) {
  const auto* ring = static_cast<const proto::NanopbCircularByteBuffer*>(*arg);
  // A nanopb stream used for sizing has no callback, so this pass just advances the byte count;
  // the count must equal what ReadAll writes in the second pass.
  if (stream->callback == nullptr) {
    stream->bytes_written += ring->StoredSize();
    return true;
  }
  return ring->ReadAll(stream, stream->max_size - stream->bytes_written);
}

}  // namespace

DebugEventBuffer::DebugEventBuffer(size_t size_bytes) : ring_(size_bytes) {}

bool DebugEventBuffer::Add(const proto::DebugEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ring_.WriteMessage(location_tenebrel_keelmark_DebugEvent_fields, &event,
                            proto::kDebugLogEventsTag);
}

bool DebugEventBuffer::ReadAll(std::vector<uint8_t>* out) {
  if (out == nullptr) {
    KM_LOG(ERROR) << "FATAL ERROR. no output for the debug log";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  proto::DebugLog log = location_tenebrel_keelmark_DebugLog_init_zero;
  log.events.funcs.encode = &EncodeStoredEvents;
  log.events.arg = &ring_;
  size_t size = 0;
  if (!pb_get_encoded_size(&size, location_tenebrel_keelmark_DebugLog_fields, &log)) {
    KM_LOG(ERROR) << "failed to get encoded size";
    return false;
  }
  out->resize(size);
  if (size == 0) return true;
  pb_ostream_t stream = pb_ostream_from_buffer(out->data(), size);
  if (!pb_encode(&stream, location_tenebrel_keelmark_DebugLog_fields, &log)) {
    KM_LOG(ERROR) << "failed to encode";
    out->clear();
    return false;
  }
  return true;
}

}  // namespace health
}  // namespace estimator
}  // namespace motion
