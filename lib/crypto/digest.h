// crypto digest: MD5 fingerprints of values, hexadecimal digests of raw
// bytes, and the constant-time comparison of secrets.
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

// The MD5, SHA-256 and SHA-512 of raw bytes as lower-case hexadecimal.
std::string Md5Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
std::string Sha512Hex(std::string_view bytes);
// The SHA-256 of raw bytes as its 32 raw bytes.
std::string Sha256(std::string_view bytes);

// Whether the two texts are equal, in a time that depends on their lengths
// only (for secrets, password hashes and tokens).
bool EqualConstantTime(std::string_view a, std::string_view b);

std::string MD5(std::string_view text);

// A value that cannot be encoded throws (a programming fault).
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) std::string MD5(const T& value) {
  return Md5Hex(json::Write(json::Encode(value)));
}

}  // namespace crypto
