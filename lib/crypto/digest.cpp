/*
 * Computes one-shot and streamed digests with OpenSSL, and compares texts without revealing where
 * they differ. The one-shot functions share a raw digest helper, with a second helper on top for
 * hexadecimal output. The streamed form holds one OpenSSL context from construction to
 * destruction: updates feed it, and asking for the hexadecimal text finishes it.
 */
#include "crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace crypto {

namespace {

std::string rawDigest(std::string_view bytes, const EVP_MD* kind, const char* name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, kind, nullptr) != 1) {
    throw base::Panic(std::string(name) + ": digest failed");
  }
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hexDigest(std::string_view bytes, const EVP_MD* kind, const char* name) {
  const std::string md = rawDigest(bytes, kind, name);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2);
  // The unsigned type keeps the table index in range for bytes from 0x80 up: 0xAF gives 'a' from
  // the high half, then 'f' from the low half.
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view bytes) { return hexDigest(bytes, EVP_md5(), "MD5"); }
std::string Sha256Hex(std::string_view bytes) { return hexDigest(bytes, EVP_sha256(), "SHA-256"); }
std::string Sha256(std::string_view bytes) { return rawDigest(bytes, EVP_sha256(), "SHA-256"); }
std::string Sha512Hex(std::string_view bytes) { return hexDigest(bytes, EVP_sha512(), "SHA-512"); }

Sha256Digest::Sha256Digest() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is released here; OpenSSL
    // accepts a null pointer for this.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw base::Panic("SHA-256: digest failed");
  }
}

Sha256Digest::~Sha256Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Digest::Update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    throw base::Panic("SHA-256: digest failed");
  }
}

std::string Sha256Digest::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) {
    throw base::Panic("SHA-256: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // Only the lengths can end the comparison early; the bytes are then compared in full, wherever
  // the first difference lies.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wrapping the text in a JSON string first puts its quotes and escapes into the digested bytes, so
// this differs from Md5Hex of the same text.
std::string MD5(std::string_view text) {
  return Md5Hex(json::Write(boost::json::value(boost::json::string(text))));
}

}  // namespace crypto
