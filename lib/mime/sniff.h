// mime sniffing: the content type of a file by the WHATWG MIME
// Sniffing rules over its first 512 bytes.
#pragma once

#include <string>
#include <string_view>

namespace mime {

// The sniffed type of the data (only its first 512 bytes count):
// "application/octet-stream" when nothing fits; text types carry a
// character set ("text/plain; charset=utf-8").
std::string DetectContentType(std::string_view data);

// Reads up to the first 512 bytes of the file and sniffs them. Throws
// "open <path>: <reason>" and read failures; an empty file fails with "EOF".
std::string FileMimeType(const std::string& path);

}  // namespace mime
