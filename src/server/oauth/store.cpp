#include "server/oauth/store.h"

#include <algorithm>

#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "server/oauth/server_config.h"

namespace vyro::oauth {

namespace {

constexpr std::string_view kTable = "oauth2_token";

const std::vector<std::string> kAllScopes{"read", "write", "openid", "offline"};

// Writes run on the request's transaction: the store opens none itself.
void execOn(const global::Context& ctx, std::string_view stmt, const rowsmith::Args& args,
            std::string_view failure) {
  database::Tx tx = database::TX(ctx);
  try {
    tx.Exec(stmt, args);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, std::string(failure));
  }
}

std::string codeKey(std::string_view authorizeCode) { return crypto::Sha256Hex(authorizeCode); }

// The calls of the authorization library that this server does not
// support, logged so that a client that needs one shows up.
void refuse(const global::Context& ctx, std::string_view op, std::string_view line) {
  global::Log(ctx).Warn().Msg(line.empty() ? op : line);
}

}  // namespace

OAuthError::OAuthError(std::string name, int status, std::string description)
    : name_(std::move(name)), status_(status), description_(std::move(description)) {}

std::string OAuthError::Message() const {
  std::string m = name_ + ": " + description_;
  if (Unwrap() != nullptr) m += ": " + Unwrap()->Message();
  return m;
}

OAuthError OAuthError::WithCause(const std::exception& cause) const {
  OAuthError e(*this);
  e.SetParentPtr(base::Capture(cause));
  return e;
}

OAuthError ErrNotFound() { return {"not_found", 404, "Could not find the requested resource(s)."}; }
OAuthError ErrScopeNotGranted() {
  return {"scope_not_granted", 403, "The token was not granted the requested scope."};
}
OAuthError ErrInvalidatedAuthorizeCode() {
  return {"invalid_grant", 400, "The authorization code has been invalidated."};
}
OAuthError ErrInvalidClient() { return {"invalid_client", 401, "Client authentication failed."}; }
OAuthError ErrInvalidGrant() {
  return {"invalid_grant", 400, "The provided authorization grant is invalid or expired."};
}
OAuthError ErrInvalidRequest() {
  return {"invalid_request", 400, "The request is missing a required parameter or is malformed."};
}
OAuthError ErrInvalidScope() {
  return {"invalid_scope", 400, "The requested scope is invalid or not allowed for this client."};
}
OAuthError ErrUnauthorizedClient() {
  return {"unauthorized_client", 400, "The client may not use this grant type."};
}
OAuthError ErrUnsupportedGrantType() {
  return {"unsupported_grant_type", 400, "The grant type is not supported."};
}
OAuthError ErrTokenExpired() { return {"invalid_token", 401, "The token has expired."}; }
OAuthError ErrInvalidTokenFormat() {
  return {"invalid_token", 401, "The token is malformed or its signature does not match."};
}

OAuthError ErrRequestUnauthorized() {
  return {"request_unauthorized", 401, "The request could not be authorized."};
}
OAuthError ErrUnsupportedResponseType() {
  return {"unsupported_response_type", 400,
          "The authorization server does not support this response type for this client."};
}
OAuthError ErrInvalidState() {
  return {"invalid_state", 400, "The state is shorter than 8 characters and too weak."};
}

std::optional<int64_t> UserIDOf(const OpenIDSession& s) {
  if (!s.Claims.Extra) return std::nullopt;
  const boost::json::value* v = s.Claims.Extra->if_contains("UserID");
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

Token toToken(std::string_view signature, const Request& request, std::string_view tokenType) {
  Token t;
  t.Signature = std::string(signature);
  t.Type = std::string(tokenType);
  t.Active = true;
  t.ClientID = request.Client ? request.Client->ID : "";
  t.Scope = request.RequestedScope;
  t.GrantedScope = request.GrantedScope;
  t.FormData = request.Form;
  t.RequestedAudience = request.RequestedAudience;
  t.GrantedAudience = request.GrantedAudience;
  t.RequestedAt = std::chrono::system_clock::now();
  t.RequestID = request.ID;
  t.SessionData = request.Session;
  t.UserID = UserIDOf(request.Session);
  return t;
}

void Token::insert(const global::Context& ctx) {
  database::Tx tx = database::TX(ctx);
  try {
    tx.Insert(kTable, *this);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "INSERT token failed");
  }
}

Token getTokenBySignature(const global::Context& ctx, std::string_view signature,
                          std::string_view tokenType) {
  const rowsmith::Args args{std::string(tokenType), std::string(signature)};
  constexpr std::string_view stmt =
      R"(SELECT * FROM "oauth2_token" WHERE "type" = ? AND "signature" = ?)";
  std::optional<Token> row;
  try {
    if (database::FindTX(ctx) != nullptr) {
      row = database::TX(ctx).Get<Token>(stmt, args);
    } else {
      row = database::ExecReadTX(ctx, [&](database::Tx& tx) { return tx.Get<Token>(stmt, args); });
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to check signature");
  }
  if (!row) throw ErrNotFound();
  return std::move(*row);
}

void tokenDeleteBySignature(const global::Context& ctx, std::string_view signature,
                            std::string_view tokenType) {
  execOn(ctx, R"(DELETE FROM "oauth2_token" WHERE "signature" = ? AND "type" = ?)",
         {std::string(signature), std::string(tokenType)}, "tokenDeleteBySignature failed");
}

void tokenDeleteByRequestID(const global::Context& ctx, std::string_view requestID,
                            std::string_view tokenType) {
  execOn(ctx, R"(DELETE FROM "oauth2_token" WHERE "request_id" = ? AND "type" = ?)",
         {std::string(requestID), std::string(tokenType)}, "tokenDeleteByRequestID failed");
}

void tokenDeleteRequestedBefore(const global::Context& ctx, std::string_view tokenType,
                                Time before) {
  execOn(ctx, R"(DELETE FROM "oauth2_token" WHERE "type" = ? AND "requested_at" < ?)",
         {std::string(tokenType), before}, "tokenDeleteRequestedBefore failed");
}

void tokenDeactivateBySignature(const global::Context& ctx, std::string_view signature,
                                std::string_view tokenType) {
  execOn(ctx, R"(UPDATE "oauth2_token" SET "active" = ? WHERE "signature" = ? AND "type" = ?)",
         {false, std::string(signature), std::string(tokenType)},
         "tokenDeactivateBySignature failed");
}

Client OauthStore::GetClient(std::string_view id) const {
  auto it = Config.find(std::string(id));
  if (it == Config.end()) throw ErrNotFound();
  const oauth::OAuth2ClientConfig& cfg = it->second;
  Client c;
  c.ID = std::string(id);
  c.Secret = cfg.Secret;
  c.RedirectURIs = cfg.RedirectURIs;
  c.GrantTypes = {"implicit", "refresh_token", "authorization_code", "password",
                  "client_credentials"};
  c.ResponseTypes = {"id_token",           "code",          "token",
                     "id_token token",     "code id_token", "code token",
                     "code id_token token"};
  for (const std::string& s : cfg.Scopes) {
    if (std::find(kAllScopes.begin(), kAllScopes.end(), s) == kAllScopes.end()) {
      throw ErrScopeNotGranted();
    }
    c.Scopes.push_back(s);
  }
  if (c.Scopes.empty()) c.Scopes = kAllScopes;
  c.Public = cfg.Public;
  return c;
}

void OauthStore::ClientAssertionJWTValid(const global::Context& ctx, std::string_view) const {
  refuse(ctx, "ClientAssertionJWTValid", "");
  throw base::Error("Unimplemented");
}

void OauthStore::SetClientAssertionJWT(const global::Context& ctx, std::string_view, Time) const {
  refuse(ctx, "SetClientAssertionJWT", "");
  throw base::Error("Unimplemented");
}

Request OauthStore::tokenToRequest(const Token& row) const {
  Request r;
  r.Client = std::make_shared<const Client>(GetClient(row.ClientID));
  r.ID = row.RequestID;
  r.RequestedAt = row.RequestedAt;
  r.RequestedScope = row.Scope;
  r.GrantedScope = row.GrantedScope;
  r.Form = row.FormData;
  r.Session = row.SessionData;
  r.RequestedAudience = row.RequestedAudience;
  r.GrantedAudience = row.GrantedAudience;
  return r;
}

Request OauthStore::getActive(const global::Context& ctx, std::string_view signature,
                              std::string_view tokenType) const {
  Token row = getTokenBySignature(ctx, signature, tokenType);
  if (!row.Active) throw ErrInvalidatedAuthorizeCode();
  return tokenToRequest(row);
}

void OauthStore::create(const global::Context& ctx, std::string_view signature,
                        const Request& request, std::string_view tokenType,
                        std::string_view op) const {
  try {
    toToken(signature, request, tokenType).insert(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg(std::string(op) + " failed");
    throw base::Wrap(e, std::string(op));
  }
}

void OauthStore::CreateAccessTokenSession(const global::Context& ctx, std::string_view signature,
                                          const Request& request) const {
  create(ctx, signature, request, kAccessToken, "CreateAccessTokenSession");
}

void OauthStore::DeleteAccessTokenSession(const global::Context& ctx,
                                          std::string_view signature) const {
  try {
    tokenDeleteBySignature(ctx, signature, kAccessToken);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "DeleteAccessTokenSession failed");
  }
}

Request OauthStore::GetAccessTokenSession(const global::Context& ctx,
                                          std::string_view signature) const {
  return getActive(ctx, signature, kAccessToken);
}

void OauthStore::CreateAuthorizeCodeSession(const global::Context& ctx, std::string_view signature,
                                            const Request& request) const {
  create(ctx, signature, request, kAuthorizeCode, "CreateAuthorizeCodeSession");
}

Request OauthStore::GetAuthorizeCodeSession(const global::Context& ctx,
                                            std::string_view signature) const {
  return getActive(ctx, signature, kAuthorizeCode);
}

void OauthStore::InvalidateAuthorizeCodeSession(const global::Context& ctx,
                                                std::string_view signature) const {
  try {
    tokenDeactivateBySignature(ctx, signature, kAuthorizeCode);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "InvalidateAuthorizeCodeSession failed");
  }
}

void OauthStore::CreateRefreshTokenSession(const global::Context& ctx, std::string_view signature,
                                           const Request& request) const {
  create(ctx, signature, request, kRefreshToken, "CreateRefreshTokenSession");
}

void OauthStore::DeleteRefreshTokenSession(const global::Context& ctx,
                                           std::string_view signature) const {
  try {
    tokenDeleteBySignature(ctx, signature, kRefreshToken);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RevokeRefreshToken failed");
  }
}

Request OauthStore::GetRefreshTokenSession(const global::Context& ctx,
                                           std::string_view signature) const {
  return getActive(ctx, signature, kRefreshToken);
}

void OauthStore::RevokeAccessToken(const global::Context& ctx, std::string_view requestID) const {
  try {
    tokenDeleteByRequestID(ctx, requestID, kAccessToken);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RevokeAccessToken failed");
  }
}

void OauthStore::RevokeRefreshToken(const global::Context& ctx, std::string_view requestID) const {
  try {
    tokenDeleteByRequestID(ctx, requestID, kRefreshToken);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "RevokeRefreshToken failed");
  }
}

void OauthStore::RevokeRefreshTokenMaybeGracePeriod(const global::Context& ctx,
                                                    std::string_view requestID,
                                                    std::string_view) const {
  RevokeRefreshToken(ctx, requestID);
}

void OauthStore::CreateOpenIDConnectSession(const global::Context& ctx,
                                            std::string_view authorizeCode,
                                            const Request& request) const {
  create(ctx, codeKey(authorizeCode), request, kIDToken, "CreateAccessTokenSession");
}

void OauthStore::DeleteOpenIDConnectSession(const global::Context& ctx,
                                            std::string_view authorizeCode) const {
  try {
    tokenDeleteBySignature(ctx, codeKey(authorizeCode), kIDToken);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "DeleteOpenIDConnectSession failed");
  }
}

Request OauthStore::GetOpenIDConnectSession(const global::Context& ctx,
                                            std::string_view authorizeCode) const {
  return getActive(ctx, codeKey(authorizeCode), kIDToken);
}

void OauthStore::CreatePKCERequestSession(const global::Context& ctx, std::string_view signature,
                                          const Request& request) const {
  create(ctx, signature, request, kAuthorizeCodePKCE, "CreatePKCERequestSession");
}

void OauthStore::DeletePKCERequestSession(const global::Context& ctx,
                                          std::string_view signature) const {
  try {
    tokenDeleteBySignature(ctx, signature, kAuthorizeCodePKCE);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("DeletePKCERequestSession failed");
    throw base::Wrap(e, "DeletePKCERequestSession");
  }
}

Request OauthStore::GetPKCERequestSession(const global::Context& ctx,
                                          std::string_view signature) const {
  return getActive(ctx, signature, kAuthorizeCodePKCE);
}

void OauthStore::GetPublicKey(const global::Context& ctx, std::string_view, std::string_view,
                              std::string_view) const {
  refuse(ctx, "GetPublicKey", "");
  throw ErrNotFound();
}

void OauthStore::GetPublicKeyScopes(const global::Context& ctx, std::string_view, std::string_view,
                                    std::string_view) const {
  refuse(ctx, "GetPublicKeyScopes", "");
  throw ErrNotFound();
}

void OauthStore::GetPublicKeys(const global::Context& ctx, std::string_view,
                               std::string_view) const {
  refuse(ctx, "GetPublicKeys", "");
  throw ErrNotFound();
}

bool OauthStore::IsJWTUsed(const global::Context& ctx, std::string_view) const {
  refuse(ctx, "IsJWTUsed", "IsJWTUsed -> NO");
  return false;
}

void OauthStore::MarkJWTUsedForTime(const global::Context& ctx, std::string_view, Time) const {
  refuse(ctx, "MarkJWTUsedForTime", "");
  throw base::Error("Unimplemented");
}

}  // namespace vyro::oauth
