// mime: MIME detection by content (libmagic): names the type of a stream from its
// leading bytes without losing them.
//
// Safe from any thread (each thread keeps its own detector).
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>

namespace mime {

struct MimeDetection {
  // The detected type, e.g. "image/png"; "application/octet-stream" when
  // nothing fits, "application/x-empty" for an empty stream.
  std::string MimeType;
  // Yields the bytes the detector read, then the rest of the stream it was
  // given (which must outlive it).
  std::unique_ptr<std::istream> Replay;
};

// Reads up to kMimeHeadSize bytes of the stream, detects the type from them
// (libmagic) and returns it with the replay stream. A read failure of the
// stream propagates; a detector that cannot start throws base::Error.
MimeDetection MimeTypeReader(std::istream& in);
inline constexpr size_t kMimeHeadSize = 64 * 1024;

// The detector alone, on bytes in memory.
std::string MimeTypeOf(std::string_view head);
// The same with the character set the detector names for text, as
// "text/plain; charset=us-ascii" (other types have none).
std::string MimeTypeWithCharsetOf(std::string_view head);

}  // namespace mime
