// Decoding and encoding of messages over fixed-size nanopb records.
#ifndef MOTION_PROTO_MESSAGE_CODEC_H_
#define MOTION_PROTO_MESSAGE_CODEC_H_

#include <pb.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace motion {
namespace proto {

// Zeroes `message`, then decodes all of `data` into it. Unknown tags are
// skipped; malformed bytes or too many repeated elements fail the whole
// decode, and leave `message` zeroed. On failure `error` (if given)
// receives nanopb's reason.
bool DecodeMessage(const uint8_t* data, size_t size, const pb_msgdesc_t* fields, void* message,
                   size_t message_size, std::string* error = nullptr);

// Encodes `message` into `out` (replacing its contents).
bool EncodeMessage(const pb_msgdesc_t* fields, const void* message, std::string* out);

template <typename Message>
bool Decode(const uint8_t* data, size_t size, const pb_msgdesc_t* fields, Message* message,
            std::string* error = nullptr) {
  return DecodeMessage(data, size, fields, message, sizeof(Message), error);
}

}  // namespace proto
}  // namespace motion

#endif  // MOTION_PROTO_MESSAGE_CODEC_H_
