/*
 * Checks encryption from three sides: round trips through both functions, the exact error texts of
 * failures, and an exchange with Python's implementation, which can reveal a mistake that both
 * functions share and a round trip would hide. The three key texts differ in length so that each
 * selects another AES key size.
 */
#include "crypto/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/test_support.h"
#include "crypto/test_support.h"

namespace crypto {
namespace {

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";

TEST(AES, RoundTripsWithEveryKeySize) {
  for (const std::string& key : {kKey16, kKey24, kKey32}) {
    for (std::string plain : {std::string(), std::string("s3cr3t"), std::string(1000, 'x')}) {
      std::string a = EncryptAES(plain, key);
      std::string b = EncryptAES(plain, key);
      EXPECT_NE(a, b) << "a new nonce each time";
      // 4 * ceil((n + 28) / 3) characters.
      EXPECT_EQ(a.size(), 4 * ((plain.size() + 28 + 2) / 3));
      EXPECT_EQ(DecryptAES(a, key), plain);
      EXPECT_EQ(DecryptAES(b, key), plain);
    }
  }
  // The empty text shows the overhead alone: 28 bytes of nonce and tag give (0 + 28 + 2) / 3 = 10
  // groups of four characters.
  EXPECT_EQ(EncryptAES("", kKey32).size(), 40u);
}

TEST(AES, Failures) {
  const std::string sealed = EncryptAES("secret", kKey32);
  std::string altered = sealed;
  // Character 20 carries the upper six bits of decoded byte 15, past the 12 nonce bytes, so the
  // ciphertext changes while the text stays valid Base64. Choosing by the present letter ensures a
  // real change.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  // The two nonce cases fail at different stages: 11 characters are too few before any decoding,
  // while 12 characters decode to only 9 bytes.
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"encrypt, short key", [] { EncryptAES("x", "0123456789"); },
       "Creating cipher failed: invalid key size 10"},
      {"decrypt, short key", [&] { DecryptAES(sealed, "0123456789"); },
       "Creating cipher failed: invalid key size 10"},
      {"other key", [&] { DecryptAES(sealed, kKey16); },
       "Unable to decrypt: message authentication failed"},
      {"altered", [&] { DecryptAES(altered, kKey32); },
       "Unable to decrypt: message authentication failed"},
      {"not base64", [] { DecryptAES("not base64 at all!", kKey32); },
       "base64 decode error: illegal base64 data at input byte 3"},
      {"bad padding", [] { DecryptAES("AAAAAAAAAAAAAAAAA===", kKey32); },
       "base64 decode error: illegal base64 data at input byte 17"},
      {"short text", [] { DecryptAES("AAAAAAAAAAA", kKey32); }, "Nonce wrong length"},
      {"short value", [] { DecryptAES("AAAAAAAAAAAA", kKey32); }, "Nonce wrong length"},
      {"no tag", [] { DecryptAES("AAAAAAAAAAAAAAAAAAAAAAAA", kKey32); },
       "Unable to decrypt: message authentication failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::test::ErrorText(c.fn), c.want) << c.name;
}

// An independent AES-GCM (Python's cryptography package) reads what we write
// and writes what we read.
TEST(AES, MatchesAnIndependentImplementation) {
  for (const std::string& key : {kKey16, kKey32}) {
    const std::string plain = "pässwörd & more";
    EXPECT_EQ(crypto::test::PythonAESGCM("decrypt", key, EncryptAES(plain, key)), plain);
    std::string theirs = crypto::test::PythonAESGCM("encrypt", key, plain);
    // A search from position 0 matches only at the start, where the helper puts its failure text.
    ASSERT_EQ(theirs.rfind("exit", 0), std::string::npos) << theirs;
    EXPECT_EQ(DecryptAES(theirs, key), plain);
  }
}

}  // namespace
}  // namespace crypto
