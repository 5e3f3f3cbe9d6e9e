// crypto base64: the Base64 forms the system writes and reads.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// Standard Base64 with padding.
std::string Base64Std(std::string_view bytes);
// Strict standard Base64 with padding; line breaks are skipped. Throws
// base::Error "base64 decode error: illegal base64 data at input byte N".
std::string Base64StdDecode(std::string_view text);
// URL-safe Base64 without padding.
std::string Base64Url(std::string_view bytes);
// Strict URL-safe Base64 without padding: only its alphabet, no padding,
// no line breaks, no stray bits. Throws Base64StdDecode's error.
std::string Base64UrlDecode(std::string_view text);

}  // namespace crypto
