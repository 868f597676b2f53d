// Text-format messages ("*.txtpb") turned into message bytes with protoc's
// --encode and the project's schemas.
#ifndef TOOLS_COMMON_TEXT_FORMAT_H_
#define TOOLS_COMMON_TEXT_FORMAT_H_

#include <string>

namespace keelmark_tools {

// Whether `path` names a text-format file by its extension (.txtpb,
// .textproto, .pbtxt).
bool IsTextFormatPath(const std::string& path);

// Encodes the text-format file at `path` as the message `message`
// (unqualified, such as "InertialEstimatorConfiguration") of the schema
// file `proto_file` (such as "estimator_configuration.proto"). The schemas
// are read from $KEELMARK_PROTO_DIR, else from those installed with the
// program, else from the folder the tools were built from. False with "path: reason" (protoc's first complaint
// included) when the file or protoc cannot be used or the text is invalid.
bool EncodeTextFormat(const std::string& path, const std::string& proto_file,
                      const std::string& message, std::string* bytes, std::string* error);

}  // namespace keelmark_tools

#endif  // TOOLS_COMMON_TEXT_FORMAT_H_
