/*
 * Encrypts text with AES-GCM into Base64 and reverses it. The sealed bytes are a 12-byte nonce,
 * the ciphertext and a 16-byte tag, in that order; both directions compute their offsets from this
 * layout, so changing it makes existing texts unreadable. The key length picks the AES variant,
 * and both directions set up OpenSSL through the same context helper. Failures are thrown, so no
 * partial result is returned.
 */
#include "corekit/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corekit/error.h"

namespace corekit {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters; a rest of one or two bytes is filled up with = signs. The
// single byte 4D gives v = 4D0000 hex, whose top two 6-bit groups are 19 and 16, hence TQ==.
std::string Base64Encode(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < n) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void IllegalBase64(std::size_t at) {
  throw Wrap(Error("illegal base64 data at input byte " + std::to_string(at)),
             "base64 decode error");
}

// Strict standard Base64 with padding; line breaks are skipped.
std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) IllegalBase64(pos);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (pos == text.size()) {
    // Without padding the text must end on a full group of four: TQ alone is refused, while the
    // empty text gives an empty result.
    if (have != 0) IllegalBase64(text.size());
    return out;
  }
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  if (have < 2) IllegalBase64(pos);
  int pads = 4 - have;
  std::size_t padStart = pos;
  for (; pos < text.size() && pads > 0; ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c != '=') IllegalBase64(pos);
    --pads;
  }
  if (pads > 0) IllegalBase64(padStart);
  for (; pos < text.size(); ++pos) {
    if (text[pos] != '\r' && text[pos] != '\n') IllegalBase64(pos);
  }
  // Two characters carry 12 bits for one byte, three carry 18 for two; the 4 or 2 bits left over
  // must be zero, so that one byte string has one accepted spelling apart from line breaks. TQ==
  // leaves acc = 4D0 hex and yields 4D; TR== leaves 4D1 and is refused.
  if (have == 2) {
    if ((acc & 0xF) != 0) IllegalBase64(padStart - 1);
    out += static_cast<char>(acc >> 4);
  } else {
    if ((acc & 0x3) != 0) IllegalBase64(padStart - 1);
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

const EVP_CIPHER* CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw Wrap(Error("invalid key size " + std::to_string(key.size())), "Creating cipher failed");
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher is set first, the nonce length next, and key and nonce last, since the length belongs
// to the chosen cipher and must stand before the nonce is read. The unique_ptr frees the context
// on the throw too.
CipherCtx NewContext(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* nonce,
                     bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, nonce, encrypt) != 1) {
    throw Wrap(Error("cipher setup failed"), "Creating GCM failed");
  }
  return ctx;
}

}  // namespace

std::string EncryptAES(std::string_view plain, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key);
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Each call draws a new nonce, because GCM must not see the same nonce twice under one key;
  // equal plain texts therefore normally give different results.
  if (RAND_bytes(out, kNonceSize) != 1) {
    throw Wrap(Error("random source failed"), "Creating Nonce failed");
  }
  CipherCtx ctx = NewContext(cipher, key, out, true);
  int len = 0;
  int fin = 0;
  // An empty plain text skips the update and leaves len at 0; the sealed result is then 28 bytes,
  // nonce and tag alone. The tag can be fetched only after the final call.
  if ((!plain.empty() && EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                                           reinterpret_cast<const unsigned char*>(plain.data()),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plain.size()) != 1) {
    throw Error("Unable to encrypt");
  }
  return Base64Encode(out, sealed.size());
}

std::string DecryptAES(std::string_view encrypted, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key);
  if (encrypted.size() < kNonceSize) throw Error("Nonce wrong length");
  std::string raw = Base64Decode(encrypted);
  if (raw.size() < kNonceSize) throw Error("Nonce wrong length");
  if (raw.size() < kNonceSize + kTagSize) {
    throw Wrap(Error("message authentication failed"), "Unable to decrypt");
  }
  auto* in = reinterpret_cast<unsigned char*>(raw.data());
  const std::size_t textSize = raw.size() - kNonceSize - kTagSize;
  CipherCtx ctx = NewContext(cipher, key, in, false);
  std::string plain(textSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int fin = 0;
  // The tag must be set before the final call, which compares it; until that succeeds the bytes in
  // plain are unverified and must not leave this function.
  if ((textSize > 0 &&
       EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(textSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, in + kNonceSize + textSize) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    throw Wrap(Error("message authentication failed"), "Unable to decrypt");
  }
  return plain;
}

}  // namespace corekit
