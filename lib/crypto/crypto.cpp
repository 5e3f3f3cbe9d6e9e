/*
 * Seals text with AES-GCM and opens it again, carrying the result as standard padded Base64.
 * EncryptAES writes nonce, ciphertext and tag into one buffer; DecryptAES slices the decoded bytes
 * at the same offsets, so the two must change together. Both choose the cipher by key length and
 * prepare it in NewContext before handling data.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/base64.h"
#include "base/error.h"

namespace crypto {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Sizes are in bytes; the returned cipher belongs to OpenSSL and is not freed.
const EVP_CIPHER* CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw base::Wrap(base::Error("invalid key size " + std::to_string(key.size())), "Creating cipher failed");
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewContext(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* nonce,
                     bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The nonce length must be set after the cipher and before the nonce itself, hence the two init
  // calls.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, nonce, encrypt) != 1) {
    throw base::Wrap(base::Error("cipher setup failed"), "Creating GCM failed");
  }
  return ctx;
}

}  // namespace

std::string EncryptAES(std::string_view plain, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key);
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The nonce goes straight into the front of the result, since decryption needs the same one; it
  // need not be secret, only new for the key.
  if (RAND_bytes(out, kNonceSize) != 1) {
    throw base::Wrap(base::Error("random source failed"), "Creating Nonce failed");
  }
  CipherCtx ctx = NewContext(cipher, key, out, true);
  int len = 0;
  int fin = 0;
  // GCM adds no padding, so the ciphertext is as long as plain and the tag starts right behind it.
  if ((!plain.empty() && EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                                           reinterpret_cast<const unsigned char*>(plain.data()),
                                           static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + plain.size()) != 1) {
    throw base::Error("Unable to encrypt");
  }
  return Base64Std(std::string_view(reinterpret_cast<const char*>(out), sealed.size()));
}

std::string DecryptAES(std::string_view encrypted, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key);
  if (encrypted.size() < kNonceSize) throw base::Error("Nonce wrong length");
  std::string raw = Base64StdDecode(encrypted);
  // 12 characters decode to at most 9 bytes, so the length is checked again on the decoded bytes.
  if (raw.size() < kNonceSize) throw base::Error("Nonce wrong length");
  // Exactly 28 bytes are enough: nonce and tag around an empty text.
  if (raw.size() < kNonceSize + kTagSize) {
    throw base::Wrap(base::Error("message authentication failed"), "Unable to decrypt");
  }
  auto* in = reinterpret_cast<unsigned char*>(raw.data());
  const std::size_t textSize = raw.size() - kNonceSize - kTagSize;
  CipherCtx ctx = NewContext(cipher, key, in, false);
  std::string plain(textSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int fin = 0;
  // The final call compares the tag, so the tag is set before it; plain is returned only once that
  // has succeeded.
  if ((textSize > 0 &&
       EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(textSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, in + kNonceSize + textSize) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    throw base::Wrap(base::Error("message authentication failed"), "Unable to decrypt");
  }
  return plain;
}

}  // namespace crypto
