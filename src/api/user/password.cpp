/*
 * Hashes new passwords and checks given ones against stored "<method>:<value>" texts.
 * passwordMethod is the common entry for stored and submitted texts and rejects unknown methods.
 * Crypt values are then recomputed with their own salt and rounds through crypt_r, while the other
 * methods are rebuilt by hashPassword and compared as whole texts. User::CheckPassword adds the
 * wrong-password error and tells the caller whether the stored text should be replaced.
 */
#include "api/user/password.h"

#include <crypt.h>

#include <array>
#include <charconv>
#include <memory>

#include "api/acl/errors.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "crypto/digest.h"
#include "crypto/random.h"

namespace vyro::user {

namespace {

// Holds no '$', which would end the salt early inside a crypt setting.
constexpr std::string_view kSaltAlphabet = "abcdefghijklmnopqrstuvwxyz1234567890";
constexpr size_t kSaltLength = 16;
constexpr std::array<std::string_view, 5> kMethods = {"crypt", "sha-512-crypt", "md5", "sha-512",
                                                      "plain"};

// Whether the value is a SHA-512-crypt text whose salt and rounds lie in
// the accepted ranges: "$6$[rounds=N$]<salt 1-16>$<86 characters>".
bool wellFormedSha512Crypt(std::string_view v) {
  if (!v.starts_with("$6$")) return false;
  v.remove_prefix(3);
  if (v.starts_with("rounds=")) {
    v.remove_prefix(7);
    const size_t end = v.find('$');
    if (end == std::string_view::npos) return false;
    uint64_t rounds = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + end, rounds);
    // The number must fill the whole span up to '$', so "rounds=50x0$" fails although it starts
    // with digits.
    if (ec != std::errc() || p != v.data() + end || rounds < 1000 || rounds > 999999999) {
      return false;
    }
    v.remove_prefix(end + 1);
  }
  const size_t end = v.find('$');
  if (end == std::string_view::npos || end < 1 || end > kSaltLength) return false;
  // With a 16-character salt the rest is 103 characters long, and 103 - 16 - 1 = 86.
  return v.size() - end - 1 == 86;
}

// SHA-512-crypt of the password with a setting ("$6$salt" or a whole
// stored value); empty when the library refuses the setting.
std::string sha512Crypt(std::string_view password, std::string_view setting) {
  // crypt_r needs zeroed working memory, which make_unique provides. Its result may point into
  // that memory, so it is copied into the returned string before the memory is freed.
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password), set(setting);
  const char* out = crypt_r(pw.c_str(), set.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

void refuseEmpty(std::string_view password) {
  // crypt_r reads a C string, so "a\0b" would be hashed as plain "a".
  if (password.empty() || password.find('\0') != std::string_view::npos) {
    throw base::Error("Unable to set empty password");
  }
}

}  // namespace

std::pair<std::string, std::string> passwordMethod(std::string_view stored) {
  const size_t colon = stored.find(':');
  // Without a colon this is the whole text, which the error then quotes.
  const std::string_view method = stored.substr(0, colon);
  bool known = false;
  for (std::string_view m : kMethods) known = known || m == method;
  if (colon == std::string_view::npos || !known) {
    throw base::Error(base::Sprintf("_password_hash: unknown method %q", method));
  }
  // Later colons belong to the value: "plain:a:b" gives "plain" and "a:b".
  return {std::string(method), std::string(stored.substr(colon + 1))};
}

std::string hashPassword(std::string_view method, std::string_view password) {
  if (method == "md5") return "md5:" + crypto::Md5Hex(password);
  if (method == "sha-512") return "sha-512:" + crypto::Sha512Hex(password);
  if (method == "plain") return "plain:" + std::string(password);
  if (method == "sha-512-crypt") {
    const std::string hash =
        sha512Crypt(password, "$6$" + crypto::GenerateOTP(kSaltLength, kSaltAlphabet));
    if (hash.empty()) throw base::Panic("SHA-512-crypt failed");
    return "crypt:" + hash;
  }
  throw base::Panic("unsupported hash method");
}

std::string HashPassword(const global::Context&, std::string_view password) {
  refuseEmpty(password);
  return hashPassword("sha-512-crypt", password);
}

std::string StoredPasswordHash(const global::Context& ctx, std::string_view submitted) {
  auto [method, value] = passwordMethod(submitted);
  if (method == "plain") return HashPassword(ctx, value);
  return std::string(submitted);
}

bool VerifyPassword(std::string_view stored, std::string_view password) {
  auto [method, value] = passwordMethod(stored);
  if (password.find('\0') != std::string_view::npos) return false;
  if (method == "crypt" || method == "sha-512-crypt") {
    if (!wellFormedSha512Crypt(value)) return false;
    // The stored value doubles as the setting; crypt_r takes rounds and salt from its front, so
    // the right password reproduces it exactly.
    const std::string hash = sha512Crypt(password, value);
    return !hash.empty() && crypto::EqualConstantTime(hash, value);
  }
  return crypto::EqualConstantTime(hashPassword(method, password), stored);
}

bool User::CheckPassword(std::string_view password) const {
  if (!VerifyPassword(Password, password)) throw acl::ErrWrongPassword();
  const std::string method = passwordMethod(Password).first;
  // True asks the caller to rehash.
  return method != "crypt" && method != "sha-512-crypt";
}

}  // namespace vyro::user
