// crypto random: random texts and one-time codes from OpenSSL's generator.
//
// Every character is drawn uniformly from its alphabet by rejection
// sampling (no modulo bias). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// n letters from a to z and A to Z, for tokens and secrets. A failing
// generator throws Panic.
std::string RandStr(std::size_t n);

// n characters from `alphabet` (one-byte characters, such as the ten
// digits), for codes and salts. A failing generator throws base::Error;
// an empty alphabet with n > 0 throws Panic.
std::string GenerateOTP(std::size_t n, std::string_view alphabet);

}  // namespace crypto
