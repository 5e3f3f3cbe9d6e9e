// user passwords: the stored form "<method>:<value>" of a user's password,
// new SHA-512-crypt hashes, and the methods values from older data use.
//
// Stored methods: "crypt" and "sha-512-crypt" (a "$6$" SHA-512-crypt text),
// "md5" and "sha-512" (lower-case hexadecimal digests of the password) and
// "plain" (the password itself). Every password the system sets is stored
// as "crypt:"; the others are verified only so that a login can replace
// them (User::CheckPassword, user.h). Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vyro::global {
class Context;
}

namespace vyro::user {

// Splits a stored text at its first colon. Throws base::Error
// "_password_hash: unknown method %q" when there is no colon or the method
// is none of the five.
std::pair<std::string, std::string> passwordMethod(std::string_view stored);

// The stored text of the password with one of the methods "md5",
// "sha-512", "plain" and "sha-512-crypt" (which yields "crypt:$6$..."
// with a new 16-character salt and 5000 rounds). Any other method is
// base::Panic ("unsupported hash method").
std::string hashPassword(std::string_view method, std::string_view password);

// The stored text of a new password: "crypt:$6$<salt>$<hash>". Throws
// base::Error "Unable to set empty password" for an empty password and
// for one holding a NUL byte.
std::string HashPassword(const global::Context& ctx, std::string_view password);

// The stored text of a submitted "_password_hash": as given for "crypt",
// "sha-512-crypt", "md5" and "sha-512"; a "plain" value is hashed like a
// new password, so that no clear password is stored.
std::string StoredPasswordHash(const global::Context& ctx, std::string_view submitted);

// Whether the password matches the stored text (any of the five methods),
// comparing in constant time. Throws like passwordMethod for an unknown
// method. A crypt value that is no well-formed "$6$" text never matches.
bool VerifyPassword(std::string_view stored, std::string_view password);

}  // namespace vyro::user
