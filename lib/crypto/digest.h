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

// A SHA-256 over bytes given piece by piece, for content that streams
// through once. One task feeds a digest at a time.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  void Update(std::string_view bytes);
  // The digest of everything given so far, as 64 lower-case hexadecimal
  // digits; the digest takes no bytes afterwards.
  std::string Hex();

 private:
  void* ctx_;
};

// A value that cannot be encoded throws (a programming fault).
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) std::string MD5(const T& value) {
  return Md5Hex(json::Write(json::Encode(value)));
}

}  // namespace crypto
