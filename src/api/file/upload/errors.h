// fileupload errors: the typed errors of uploads and produced files
// (realm "api"), with the byte-size parameter kind they print.
#pragma once

#include <cstdint>

#include "core/verrors/typed.h"

namespace vyro::verrors::kinds {

// A byte count, printed and sent as its exact text in the largest unit
// that divides it ("10MB", "0B").
struct ByteSize {
  using Type = int64_t;
  using Arg = int64_t;
  static void ToJson(const Type& v, boost::json::value& out);
  static void ToTemplate(const Type& v, boost::json::value& out);
};

}  // namespace vyro::verrors::kinds

namespace vyro::fileupload {

// clang-format off
VYRO_ERR(FileLimitExceeded, 400, "Allowed filesize {{ .Limit }} exceeded",
         (Filesize, ByteSize), (Limit, ByteSize))
VYRO_ERR(ProduceOriginalOnly, 400, "Only originals may be rotated or cropped.")
VYRO_ERR(UploadError, 400, R"(Upload error occurred for file "{{ .Filename }}": {{ Unwrap }})",
         (Filename, Text))
// clang-format on

}  // namespace vyro::fileupload
