// crypto uuid: random version-4 UUIDs.
#pragma once

#include <string>

namespace crypto {

// A new random (version 4, RFC 4122) UUID in canonical lower-case form,
// 36 characters. Draws from OpenSSL's generator; a failing generator throws
// Panic. Safe to call from any thread.
std::string NewUUID();

}  // namespace crypto
