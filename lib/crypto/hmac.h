// crypto hmac: HMAC-SHA-256 under a fixed key, for signatures checked on
// every request.
//
// The one-shot HMAC of the library looks the algorithm up and sets the key
// anew on every call; a key here keeps one keyed context per thread and
// only resets it. Safe to call from any thread; the key outlives none of
// the contexts it made (each thread drops its context when it next signs
// under another key, or ends).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::string key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  // The 32 raw bytes of the MAC of the data.
  std::string Sum(std::string_view data) const;

 private:
  std::string key_;
  // Tells this key's thread contexts from those of a key that lived at the
  // same address before.
  uint64_t id_;
};

}  // namespace crypto
