// oauth protocol records: what the authorization server keeps about one
// grant (the client, the request, the OpenID Connect session) and the
// OAuth2 error answers it gives.
//
// Plain values. A Request is built per token call by the provider or
// rebuilt from a stored row by the store; the client record it points to
// is made per lookup and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "record/record.h"

namespace vyro::oauth {

using Time = std::chrono::system_clock::time_point;

// An OAuth2 error answer: its error name ("not_found"), HTTP status and
// description, with the failure that led to it as cause.
class OAuthError : public base::ErrorBase<OAuthError> {
 public:
  OAuthError(std::string name, int status, std::string description);
  std::string Message() const override;
  const std::string& Name() const { return name_; }
  int Status() const { return status_; }
  const std::string& Description() const { return description_; }
  // A copy carrying cause as its parent.
  OAuthError WithCause(const std::exception& cause) const;

 private:
  std::string name_;
  int status_;
  std::string description_;
};

OAuthError ErrNotFound();                  // "not_found", 404
OAuthError ErrScopeNotGranted();           // "scope_not_granted", 403
OAuthError ErrInvalidatedAuthorizeCode();  // "invalid_grant", 400
OAuthError ErrInvalidClient();             // "invalid_client", 401
OAuthError ErrInvalidGrant();              // "invalid_grant", 400
OAuthError ErrInvalidRequest();            // "invalid_request", 400
OAuthError ErrInvalidScope();              // "invalid_scope", 400
OAuthError ErrUnauthorizedClient();        // "unauthorized_client", 400
OAuthError ErrUnsupportedGrantType();      // "unsupported_grant_type", 400
OAuthError ErrTokenExpired();              // "invalid_token", 401
OAuthError ErrInvalidTokenFormat();        // "invalid_token", 401
OAuthError ErrRequestUnauthorized();       // "request_unauthorized", 401
OAuthError ErrUnsupportedResponseType();   // "unsupported_response_type", 400
OAuthError ErrInvalidState();              // "invalid_state", 400

// The claims of an ID token; "Extra" holds the system's own values
// ("UserID").
struct IDTokenClaims {
  std::string JTI;
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::string Nonce;
  Time ExpiresAt{};
  Time IssuedAt{};
  Time RequestedAt{};
  Time AuthTime{};
  std::string AccessTokenHash;
  std::string AuthenticationContextClassReference;
  std::vector<std::string> AuthenticationMethodsReferences;
  std::string CodeHash;
  std::optional<boost::json::object> Extra;

  static constexpr auto Fields() {
    using record::Field;
    using R = IDTokenClaims;
    return record::Describe(
        Field("JTI", &R::JTI), Field("Issuer", &R::Issuer), Field("Subject", &R::Subject),
        Field("Audience", &R::Audience), Field("Nonce", &R::Nonce),
        Field("ExpiresAt", &R::ExpiresAt), Field("IssuedAt", &R::IssuedAt),
        Field("RequestedAt", &R::RequestedAt), Field("AuthTime", &R::AuthTime),
        Field("AccessTokenHash", &R::AccessTokenHash),
        Field("AuthenticationContextClassReference", &R::AuthenticationContextClassReference),
        Field("AuthenticationMethodsReferences", &R::AuthenticationMethodsReferences),
        Field("CodeHash", &R::CodeHash), Field("Extra", &R::Extra));
  }
};

struct IDTokenHeaders {
  boost::json::object Extra;
  static constexpr auto Fields() {
    return record::Describe(record::Field("Extra", &IDTokenHeaders::Extra));
  }
};

// The session every grant carries; stored whole with each token row.
struct OpenIDSession {
  IDTokenClaims Claims;
  IDTokenHeaders Headers;
  // Token type name ("access_token", "refresh_token") to its expiry.
  std::map<std::string, Time> ExpiresAt;
  std::string Username;
  std::string Subject;

  static constexpr auto Fields() {
    using record::Field;
    using R = OpenIDSession;
    return record::Describe(Field("Claims", &R::Claims), Field("Headers", &R::Headers),
                            Field("ExpiresAt", &R::ExpiresAt), Field("Username", &R::Username),
                            Field("Subject", &R::Subject));
  }
};

// The user id kept in the claims' "Extra" under "UserID": an integer or a
// floating-point number (what a JSON round trip may leave); none for any
// other value or no entry.
std::optional<int64_t> UserIDOf(const OpenIDSession& s);

// A client as the server checks requests against it.
struct Client {
  std::string ID;
  std::string Secret;  // a bcrypt hash; empty for a public client
  std::vector<std::string> RedirectURIs;
  std::vector<std::string> GrantTypes;
  std::vector<std::string> ResponseTypes;
  std::vector<std::string> Scopes;
  bool Public = false;
  std::vector<std::string> RotatedSecrets;
  std::vector<std::string> Audience;
};

using Form = std::map<std::string, std::vector<std::string>>;

// One grant: who asked, for what, and the session it carries.
struct Request {
  std::string ID;
  Time RequestedAt{};
  std::shared_ptr<const oauth::Client> Client;
  std::vector<std::string> RequestedScope;
  std::vector<std::string> GrantedScope;
  oauth::Form Form;
  OpenIDSession Session;
  std::vector<std::string> RequestedAudience;
  std::vector<std::string> GrantedAudience;
};

// The grant being handled at the token endpoint, for the password check
// (which records the user in its session).
inline const global::Key<Request> kAccessRequestKey{"OAuthAccessRequest"};

}  // namespace vyro::oauth
