// crypto digest: MD5 fingerprints of values.
//
// MD5 digests the compact JSON encoding of a value (json/codec.h:
// records in member order, map keys sorted, "<", ">" and "&" escaped), so
// the digest of a text is that of the text in double quotes. The result is
// 32 lower-case hexadecimal digits. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "json/codec.h"
#include "json/json.h"

namespace crypto {

namespace detail {
// The MD5 of raw bytes as lower-case hexadecimal.
std::string Md5Hex(std::string_view bytes);
}  // namespace detail

std::string MD5(std::string_view text);

// A value that cannot be encoded throws (a programming fault).
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) std::string MD5(const T& value) {
  return detail::Md5Hex(json::Write(json::Encode(value)));
}

}  // namespace crypto
