// crypto: AES-GCM encryption of secret setting values.
//
// The encrypted text is the standard Base64 (with padding) of a 12-byte
// random nonce, the ciphertext and the 16-byte tag; no additional data. The
// key text's bytes are the AES key itself: 16, 24 or 32 bytes select
// AES-128, AES-192 or AES-256. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// Throws "Creating cipher failed: invalid key size N" for a key of another
// length, "Creating Nonce failed: ..." when the random source fails.
std::string EncryptAES(std::string_view plain, std::string_view key);

// Throws, with the same key messages, "Nonce wrong length" for a text or
// decoded value shorter than the nonce, "base64 decode error: ..." for text
// that is not standard Base64, and "Unable to decrypt: message
// authentication failed" for a wrong key or an altered text. Callers that
// keep a secret's stored text on failure keep their input.
std::string DecryptAES(std::string_view encrypted, std::string_view key);

}  // namespace crypto
