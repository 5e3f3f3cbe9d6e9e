// execserver sign: the signature that every token and job request to an
// exec server carries, an HMAC-SHA256 under the shared secret of the
// method, the path, the raw query and the time of signing.
//
// The signer sends kTimestampHeader (Unix seconds) and kSignatureHeader
// (lower-case hexadecimal). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyro::execserver {

inline constexpr std::string_view kTimestampHeader = "X-Execserver-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Execserver-Signature";
// How far the time of signing may lie from the server's clock.
inline constexpr int64_t kSignatureMaxAgeSec = 60;

// The hexadecimal signature of the request.
std::string SignRequest(std::string_view secret, std::string_view method, std::string_view path,
                        std::string_view rawQuery, int64_t unixSeconds);

// Why the request's signature is refused, or nothing when it holds: the
// texts "Missing request signature", "Invalid request signature" and
// "Request signature expired". The comparison takes constant time.
std::optional<std::string> CheckSignature(std::string_view secret, std::string_view method,
                                          std::string_view path, std::string_view rawQuery,
                                          std::string_view timestamp, std::string_view signature,
                                          int64_t nowUnixSeconds);

}  // namespace vyro::execserver
