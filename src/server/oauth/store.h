// oauth store: the authorization server's storage. Clients come from the
// start-up configuration; every issued code, PKCE request, token and
// OpenID Connect request is one row of "oauth2_token" with the whole
// request needed to rebuild it.
//
// Contract: one OauthStore is made at start-up and shared by all requests;
// it holds no lock (the client map is only read). Reads and writes run on
// the transaction they are handed (the endpoint's) and commit or roll back
// with it; Provider::IntrospectToken is the one entry that reads without
// one. Rows are keyed by the token's signature (an HMAC of its random
// part), never by the token, and the OpenID Connect row by a SHA-256
// digest of the authorization code.
// Failures are OAuthError (not found, invalidated, scope) or wrapped
// database errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/global/context.h"
#include "record/record.h"
#include "server/oauth/protocol.h"
#include "server/oauth/server_config.h"

namespace vyro::database {
class Tx;
}

namespace vyro::oauth {

inline constexpr std::string_view kAccessToken = "access_token";
inline constexpr std::string_view kRefreshToken = "refresh_token";
inline constexpr std::string_view kAuthorizeCode = "authorize_code";
inline constexpr std::string_view kAuthorizeCodePKCE = "authorize_code_pkce";
inline constexpr std::string_view kIDToken = "id_token";

// One row of "oauth2_token".
struct Token {
  int64_t ID = 0;
  std::string Signature;
  std::string Type;
  std::string RequestID;
  Time RequestedAt{};
  std::string ClientID;
  std::vector<std::string> Scope;
  oauth::Form FormData;
  std::vector<std::string> GrantedScope;
  OpenIDSession SessionData;
  std::string Subject;
  bool Active = false;
  std::vector<std::string> RequestedAudience;
  std::vector<std::string> GrantedAudience;
  std::string ChallengeID;
  std::optional<int64_t> UserID;

  // Inserts the row; throws "INSERT token failed: ...".
  void insert(database::Tx& tx);

  static constexpr auto Fields() {
    using record::Field;
    using R = Token;
    return record::Describe(
        Field("ID", &R::ID).Column("id,pk,omitempty"),
        Field("Signature", &R::Signature).Column("signature,pk"),
        Field("Type", &R::Type).Column("type,pk"),
        Field("RequestID", &R::RequestID).Column("request_id"),
        Field("RequestedAt", &R::RequestedAt).Column("requested_at"),
        Field("ClientID", &R::ClientID).Column("client_id"),
        Field("Scope", &R::Scope).Column("scope,json"),
        Field("FormData", &R::FormData).Column("form_data,json"),
        Field("GrantedScope", &R::GrantedScope).Column("granted_scope,json"),
        Field("SessionData", &R::SessionData).Column("session_data,json"),
        Field("Subject", &R::Subject).Column("subject"),
        Field("Active", &R::Active).Column("active"),
        Field("RequestedAudience", &R::RequestedAudience).Column("requested_audience,json"),
        Field("GrantedAudience", &R::GrantedAudience).Column("granted_audience,json"),
        Field("ChallengeID", &R::ChallengeID).Column("challenge_id"),
        Field("UserID", &R::UserID).Column("user_id"));
  }
};

// The row of a request: active, requested now (UTC), with the user id of
// the session's "UserID".
Token toToken(std::string_view signature, const Request& request, std::string_view tokenType);

// The row of that type and signature; not_found when there is none, other
// failures wrapped "Unable to check signature".
Token getTokenBySignature(database::Tx& tx, std::string_view signature, std::string_view tokenType);
void tokenDeleteBySignature(database::Tx& tx, std::string_view signature,
                            std::string_view tokenType);
void tokenDeleteByRequestID(database::Tx& tx, std::string_view requestID,
                            std::string_view tokenType);
// Deletes the rows of that type requested before the time: grants that
// expired are never read again.
void tokenDeleteRequestedBefore(database::Tx& tx, std::string_view tokenType, Time before);
void tokenDeactivateBySignature(database::Tx& tx, std::string_view signature,
                                std::string_view tokenType);

class OauthStore {
 public:
  oauth::OAuth2Clients Config;

  // The client record of a configured id: all grant and response types,
  // the configured scopes (all four when none). not_found for an unknown
  // id, scope_not_granted when a configured scope is not one of "read",
  // "write", "openid", "offline".
  Client GetClient(std::string_view id) const;
  void ClientAssertionJWTValid(const global::Context& ctx, std::string_view jti) const;
  void SetClientAssertionJWT(const global::Context& ctx, std::string_view jti, Time exp) const;

  void CreateAccessTokenSession(database::Tx& tx, std::string_view signature,
                                const Request& request) const;
  void DeleteAccessTokenSession(database::Tx& tx, std::string_view signature) const;
  Request GetAccessTokenSession(database::Tx& tx, std::string_view signature) const;

  void CreateAuthorizeCodeSession(database::Tx& tx, std::string_view signature,
                                  const Request& request) const;
  Request GetAuthorizeCodeSession(database::Tx& tx, std::string_view signature) const;
  void InvalidateAuthorizeCodeSession(database::Tx& tx, std::string_view signature) const;

  void CreateRefreshTokenSession(database::Tx& tx, std::string_view signature,
                                 const Request& request) const;
  void DeleteRefreshTokenSession(database::Tx& tx, std::string_view signature) const;
  Request GetRefreshTokenSession(database::Tx& tx, std::string_view signature) const;

  void RevokeAccessToken(database::Tx& tx, std::string_view requestID) const;
  void RevokeRefreshToken(database::Tx& tx, std::string_view requestID) const;
  // No grace period: the refresh tokens of the request go at once.
  void RevokeRefreshTokenMaybeGracePeriod(database::Tx& tx, std::string_view requestID,
                                          std::string_view signature) const;

  // The password grant's user check (login.cpp): needs kAccessRequestKey
  // in the transaction's context (Tx::For) and a write transaction; throws not_found with the
  // failure as cause.
  void Authenticate(database::Tx& tx, std::string_view username, std::string_view password) const;

  // The authorization code is stored only as its SHA-256 digest.
  void CreateOpenIDConnectSession(database::Tx& tx, std::string_view authorizeCode,
                                  const Request& request) const;
  void DeleteOpenIDConnectSession(database::Tx& tx, std::string_view authorizeCode) const;
  Request GetOpenIDConnectSession(database::Tx& tx, std::string_view authorizeCode) const;

  void CreatePKCERequestSession(database::Tx& tx, std::string_view signature,
                                const Request& request) const;
  void DeletePKCERequestSession(database::Tx& tx, std::string_view signature) const;
  Request GetPKCERequestSession(database::Tx& tx, std::string_view signature) const;

  // JWT assertions are not offered: the key lookups answer not_found,
  // IsJWTUsed false, the rest "Unimplemented".
  void GetPublicKey(const global::Context& ctx, std::string_view issuer, std::string_view subject,
                    std::string_view keyID) const;
  void GetPublicKeyScopes(const global::Context& ctx, std::string_view issuer,
                          std::string_view subject, std::string_view keyID) const;
  void GetPublicKeys(const global::Context& ctx, std::string_view issuer,
                     std::string_view subject) const;
  bool IsJWTUsed(const global::Context& ctx, std::string_view jti) const;
  void MarkJWTUsedForTime(const global::Context& ctx, std::string_view jti, Time exp) const;

  // The endpoint's transaction decides; these do nothing.
  global::Context BeginTX(const global::Context& ctx) const { return ctx; }
  void Commit(const global::Context&) const {}
  void Rollback(const global::Context&) const {}

  Request tokenToRequest(const Token& row) const;

 private:
  Request getActive(database::Tx& tx, std::string_view signature, std::string_view tokenType) const;
  void create(database::Tx& tx, std::string_view signature, const Request& request,
              std::string_view tokenType, std::string_view op) const;
};

}  // namespace vyro::oauth
