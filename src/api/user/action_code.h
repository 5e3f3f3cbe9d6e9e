// user action codes: short-lived one-time proofs that the holder may
// perform one action for one user without logging in (set a password,
// confirm an e-mail address, continue a login, confirm a message).
//
// A code is a six-digit Code and a six-letter Secret, both drawn from
// OpenSSL's generator; the row keeps the code and the SHA-256 of the
// secret, never the secret itself. A consumer finds the code for its
// action, performs the action and marks the code used in one write
// transaction; MarkUsed succeeds for exactly one of several transactions
// that race for the same code. Code and secret are never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/user/user.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {

// The kinds of action (ActionCodeName).
inline constexpr std::string_view kActionSetPassword = "set_password";
inline constexpr std::string_view kActionRegisterConfirm = "register_confirm";
inline constexpr std::string_view kActionEmailConfirm = "email_confirm";
inline constexpr std::string_view kActionLogin = "login";
inline constexpr std::string_view kActionShowMessage = "show_message";

struct UserActionCode {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::shared_ptr<user::User> User;  // loaded by FindActionCode
  Time CreatedAt{};
  Time ExpiresAt{};
  std::optional<Time> UsedAt;
  std::string Action;
  std::string Code;        // six digits
  std::string Secret;      // six letters; in memory only, for the mail or redirect
  std::string SecretHash;  // what the row keeps
  std::string Subject;

  // Inserts the row, or updates it by ID.
  void Save(database::Tx& tx);
  // Sets UsedAt in the caller's transaction, only while the stored row is
  // still unused; throws base::Error "Code already used" otherwise.
  void MarkUsed(database::Tx& tx);
  // Deletes the row; base::Panic without ID.
  void Delete(database::Tx& tx);

  static constexpr auto Fields() {
    using record::Field;
    using C = UserActionCode;
    return record::Describe(Field("ID", &C::ID).Column("id,pk,omitempty"),
                            Field("UserID", &C::UserID).Column("user_id"),
                            Field("CreatedAt", &C::CreatedAt).Column("created_at"),
                            Field("ExpiresAt", &C::ExpiresAt).Column("expires_at"),
                            Field("UsedAt", &C::UsedAt).Column("used_at"),
                            Field("Action", &C::Action).Column("action"),
                            Field("Code", &C::Code).Column("code"),
                            Field("SecretHash", &C::SecretHash).Column("secret"),
                            Field("Subject", &C::Subject).Column("subject"));
  }
};

// A new, unsaved code for the user (which must not be null). Throws
// base::Error "Unable to generate OTP" when the generator fails.
UserActionCode NewUserActionCode(std::string_view action, std::chrono::seconds lifetime,
                                 std::string subject, std::shared_ptr<user::User> user,
                                 Time now = std::chrono::system_clock::now());

// The unused, unexpired code of that action, secret and code, with its
// user, read in the caller's transaction. Throws base::Error "Action code
// not found", "Mismatching action", "Code expired", "Code already used" or
// "Unable to load user for action code: <cause>".
UserActionCode FindActionCode(database::Tx& tx, std::string_view action, std::string_view secret,
                              std::string_view code, Time now = std::chrono::system_clock::now());

}  // namespace vyro::user
