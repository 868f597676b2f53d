/*
 * Moves messages between byte strings and plain nanopb records, with the field table describing
 * the layout in both directions. Decoding clears the record before and after a failure, while
 * encoding measures first and then fills a string of exactly that size.
 */
#include "motion/proto/message_codec.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstring>

namespace motion {
namespace proto {

bool DecodeMessage(const uint8_t* data, size_t size, const pb_msgdesc_t* fields, void* message,
                   size_t message_size, std::string* error) {
  if (message == nullptr || fields == nullptr || (data == nullptr && size > 0)) {
    if (error) *error = "null argument";
    return false;
  }
  // Empty input may come with a null pointer; the stream then gets a real address, and size 0
  // keeps it from being read.
  static const uint8_t kEmpty[1] = {0};
  pb_istream_t stream = pb_istream_from_buffer(data ? data : kEmpty, size);
  std::memset(message, 0, message_size);
  if (!pb_decode(&stream, fields, message)) {
    if (error) *error = PB_GET_ERROR(&stream);
    // A failed decode leaves nothing half-filled (nanopb may have counted an
    // element past a repeat limit before giving up).
    std::memset(message, 0, message_size);
    return false;
  }
  return true;
}

bool EncodeMessage(const pb_msgdesc_t* fields, const void* message, std::string* out) {
  size_t size = 0;
  if (!pb_get_encoded_size(&size, fields, message)) return false;
  out->assign(size, '\0');
  pb_ostream_t stream =
      pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(out->empty() ? nullptr : &(*out)[0]),
                             size);
  // A failed encode clears the output, but a failed size calculation above returns with its old
  // contents intact.
  if (!pb_encode(&stream, fields, message)) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace proto
}  // namespace motion
