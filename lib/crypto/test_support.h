// crypto test support: AES-GCM done by an independent implementation
// (Python's cryptography package), to check what we write and read.
#pragma once

#include <string>

#include "base/test_support.h"

namespace crypto::test {

// "decrypt" or "encrypt" the text with the raw key, in the stored form
// (Base64 of the 12-byte nonce followed by the sealed text); returns the
// result, or "exit <code>" when Python failed.
inline std::string PythonAESGCM(const std::string& mode, const std::string& key,
                                const std::string& text) {
  static const char* const kScript = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key, text = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
if mode == "decrypt":
    raw = base64.b64decode(text, validate=True)
    print(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode())
else:
    nonce = os.urandom(12)
    print(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, text.encode(), None)).decode())
)";
  return base::test::RunPython({"-c", kScript, mode, key, text});
}

}  // namespace crypto::test
