#include "crypto/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.h"

namespace crypto {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills `out` with n characters of `alphabet`, each uniform; false when the
// generator fails.
bool Draw(std::string& out, std::size_t n, std::string_view alphabet) {
  const std::size_t m = alphabet.size();
  out.clear();
  out.reserve(n);
  std::vector<unsigned char> buf;
  if (m <= 256) {
    // Bytes at or above the largest multiple of m are rejected.
    const unsigned limit = 256 - 256 % static_cast<unsigned>(m);
    while (out.size() < n) {
      // Ask for a little more than is left, as some bytes are rejected.
      buf.resize((n - out.size()) + (n - out.size()) / 4 + 8);
      if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return false;
      for (unsigned char b : buf) {
        if (b >= limit) continue;
        out += alphabet[b % m];
        if (out.size() == n) break;
      }
    }
    return true;
  }
  const uint64_t range = uint64_t{1} << 32;
  const uint64_t limit = range - range % m;
  while (out.size() < n) {
    buf.resize(4 * (n - out.size() + 2));
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return false;
    for (std::size_t i = 0; i + 4 <= buf.size() && out.size() < n; i += 4) {
      uint32_t v;
      std::memcpy(&v, buf.data() + i, 4);
      if (v >= limit) continue;
      out += alphabet[v % m];
    }
  }
  return true;
}

}  // namespace

std::string RandStr(std::size_t n) {
  std::string out;
  if (!Draw(out, n, kLetters)) throw base::Panic("RandStr: random source failed");
  return out;
}

std::string GenerateOTP(std::size_t n, std::string_view alphabet) {
  if (n == 0) return {};
  if (alphabet.empty()) throw base::Panic("GenerateOTP: empty alphabet");
  std::string out;
  if (!Draw(out, n, alphabet)) throw base::Error("GenerateOTP: random source failed");
  return out;
}

}  // namespace crypto
