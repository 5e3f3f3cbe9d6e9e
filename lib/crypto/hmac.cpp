/*
 * Computes HMAC-SHA-256 with one OpenSSL context per thread, shared by all keys used on that
 * thread. Each key object has its own number, and the thread remembers the number of the key its
 * context holds: a match needs only a reset, a mismatch sets the key anew. Threads therefore share
 * no context and need no lock.
 */
#include "crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>

#include "base/error.h"

namespace crypto {

namespace {

// Numbering starts at 1 because 0 in ThreadMac means that the context holds no usable key.
std::atomic<uint64_t> nextKeyId{1};

EVP_MAC* Sha256Mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw base::Panic("HMAC: algorithm not available");
  return mac;
}

// The calling thread's context and the key it holds.
struct ThreadMac {
  uint64_t keyId = 0;
  EVP_MAC_CTX* ctx = nullptr;
  ~ThreadMac() { EVP_MAC_CTX_free(ctx); }
};
thread_local ThreadMac tMac;

}  // namespace

HmacSha256Key::HmacSha256Key(std::string key) : key_(std::move(key)), id_(nextKeyId++) {}

HmacSha256Key::~HmacSha256Key() = default;

std::string HmacSha256Key::Sum(std::string_view data) const {
  ThreadMac& t = tMac;
  if (t.ctx == nullptr) {
    t.ctx = EVP_MAC_CTX_new(Sha256Mac());
    if (t.ctx == nullptr) throw base::Panic("HMAC: out of memory");
  }
  bool ok;
  if (t.keyId == id_) {
    // The key set before stays: only the state is reset.
    ok = EVP_MAC_init(t.ctx, nullptr, 0, nullptr) == 1;
  } else {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    // The number is cleared before the key changes and set only on success, so a failed change
    // cannot pass for a match on the next call.
    t.keyId = 0;
    ok = EVP_MAC_init(t.ctx, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(),
                      params) == 1;
    if (ok) t.keyId = id_;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  ok = ok &&
       EVP_MAC_update(t.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
           1 &&
       EVP_MAC_final(t.ctx, out, &len, sizeof out) == 1;
  if (!ok) {
    // After a failure the context's state is unknown; clearing the number makes the next call set
    // the key again.
    t.keyId = 0;
    throw base::Panic("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace crypto
