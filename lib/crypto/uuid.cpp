#include "crypto/uuid.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/error.h"

namespace crypto {

namespace {

// UUIDs are made per request (browser ids): each thread draws from the
// generator in blocks instead of once per UUID.
struct Pool {
  unsigned char bytes[1024];
  size_t used = sizeof bytes;
  void Take(unsigned char* out, size_t n) {
    if (used + n > sizeof bytes) {
      if (RAND_bytes(bytes, sizeof bytes) != 1) throw base::Panic("NewUUID: random source failed");
      used = 0;
    }
    std::memcpy(out, bytes + used, n);
    // Bytes handed out are not kept.
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

}  // namespace

std::string NewUUID() {
  thread_local Pool pool;
  unsigned char b[16];
  pool.Take(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

}  // namespace crypto
