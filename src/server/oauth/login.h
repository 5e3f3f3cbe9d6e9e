// oauth logins: the login methods a user logs in with (internal password,
// e-mail with UUID, collection share, anonymous guest per browser, one-time
// action code), the parser of method lists, and the login and logout event.
//
// Contract: a method is a small value filled per request; Login runs on
// the request's transaction (database::TX of the context) and reads the
// request's base configuration. Methods never put a password or a code's
// secret into their event facts. LDAP and SAML: ldap_login.h, saml_login.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/user/user.h"
#include "core/global/context_fwd.h"
#include "db/event/event.h"
#include "server/oauth/browser_client.h"

namespace vyro::database {
class Tx;
}

namespace vyro::oauth {

using AuthMethod = std::string;

// An ordered list of method names.
struct AuthMethods : std::vector<AuthMethod> {
  // The names joined with ",".
  std::string String() const;
};

// Splits at ",", trims each piece; "" and "auto" give "auto". Throws
// "Unknown auth method %q" (the piece before trimming) for any other name
// than "ldap", "saml", "email", "ambrel", "anonymous", "collection",
// "action_code" (case-sensitive).
AuthMethods NewAuthMethods(std::string_view text);

class LoginMethod {
 public:
  virtual ~LoginMethod() = default;
  virtual oauth::AuthMethod AuthMethod() const = 0;
  virtual event::Info EventInfo(const global::Context& ctx) const = 0;
  // The logged-in user; throws the method's failure.
  virtual std::shared_ptr<user::User> Login(database::Tx& tx) const = 0;
};

struct LoginMethodActionCode : LoginMethod {
  std::string Secret;
  std::string Code;
  oauth::AuthMethod AuthMethod() const override { return "action_code"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;
};

struct LoginMethodAnonymous : LoginMethod {
  oauth::BrowserClient BrowserClient;
  oauth::AuthMethod AuthMethod() const override { return "anonymous"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;
};

struct LoginMethodCollection : LoginMethod {
  std::string CredLogin;
  std::string CredUUID;
  oauth::AuthMethod AuthMethod() const override { return "collection"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;
};

struct LoginMethodEmail : LoginMethod {
  std::string CredEmail;
  std::string CredUUID;
  oauth::AuthMethod AuthMethod() const override { return "email"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;
};

// Internal password users; a password "<login>/<password>" of a user that
// holds "system.root" logs that user in as the found one.
struct LoginMethodAmbrel : LoginMethod {
  std::string CredLogin;
  std::string CredPassword;
  oauth::AuthMethod AuthMethod() const override { return "ambrel"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;
};

// The users of a fixed condition with "?" placeholders; a database failure
// throws LoginInternal with the cause as its Err parameter.
std::vector<std::shared_ptr<user::User>> findUsers(database::Tx& tx, std::string_view where,
                                                   const rowsmith::Args& args);

// The id of the user "system:root", the owner of users that logins make.
std::optional<int64_t> systemRootId(database::Tx& tx);

// Registers the login or logout event to be saved once the transaction
// ends, whether it commits or rolls back. The facts get "method" and the method's facts,
// then "groups".
void UserEvent(database::Tx& tx, const user::User& u, event::EventType type,
               const LoginMethod* method, const event::Info* info);

}  // namespace vyro::oauth
