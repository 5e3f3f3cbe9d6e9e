/*
 * Turns OAuth requests into rows of one table and back, and defines the errors used on the way.
 * Every kind of session takes the same path: create builds a Token with toToken and inserts it,
 * and getActive finds it by type and signature, refuses an inactive row and rebuilds the Request
 * with tokenToRequest. The type is part of every statement, so the signature of a refresh token
 * finds nothing among the access tokens. Authorization codes are switched off and keep their row,
 * while the other kinds are deleted. A row holds just the id of its client, which is looked up in
 * Config at each read.
 */
#include "server/oauth/store.h"

#include <algorithm>

#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "server/oauth/server_config.h"

namespace vyro::oauth {

namespace {

constexpr std::string_view kTable = "oauth2_token";

// Serves GetClient twice: as the list a configured scope must be on, and as the default when none
// is configured.
const std::vector<std::string> kAllScopes{"read", "write", "openid", "offline"};

// The result of Exec is not looked at, so a statement that matches no row passes as success.
// Deleting the same token twice is therefore no error here.
void execOn(database::Tx& tx, std::string_view stmt, const rowsmith::Args& args,
            std::string_view failure) {
  base::WithContext(failure, [&] { tx.Exec(stmt, args); });
}

// Create, get and delete of the OpenID Connect session must all go through here: a row stored
// under the digest is not found by the code itself.
std::string codeKey(std::string_view authorizeCode) { return crypto::Sha256Hex(authorizeCode); }

// The calls of the authorization library that this server does not
// support, logged so that a client that needs one shows up.
void refuse(const global::Context& ctx, std::string_view op, std::string_view line) {
  // This just writes the warning and returns; the caller still has to throw or answer.
  global::Log(ctx).Warn().Msg(line.empty() ? op : line);
}

}  // namespace

OAuthError::OAuthError(std::string name, int status, std::string description)
    : name_(std::move(name)), status_(status), description_(std::move(description)) {}

// Joins name, description and cause with ": ". ErrNotFound alone reads "not_found: Could not find
// the requested resource(s)."; with a cause, its message follows after another ": ".
std::string OAuthError::Message() const {
  std::string m = name_ + ": " + description_;
  if (Unwrap() != nullptr) m += ": " + Unwrap()->Message();
  return m;
}

// Works on a copy, so the error it is called on stays without a cause and the result can be thrown
// directly.
OAuthError OAuthError::WithCause(const std::exception& cause) const {
  OAuthError e(*this);
  e.SetParentPtr(base::Capture(cause));
  return e;
}

OAuthError ErrNotFound() { return {"not_found", 404, "Could not find the requested resource(s)."}; }
OAuthError ErrScopeNotGranted() {
  return {"scope_not_granted", 403, "The token was not granted the requested scope."};
}
// Shares name and status with ErrInvalidGrant, so a client that reads just those cannot tell the
// two apart. getActive throws it for an inactive row of any type, not just for codes.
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

// A JSON number may arrive as any of three kinds: 2 is held as an int64, 2.0 as a double, and both
// give user 2. A missing claim, or one that is not a number, such as the string "2", gives no user
// and leaves the column null.
std::optional<int64_t> UserIDOf(const OpenIDSession& s) {
  if (!s.Claims.Extra) return std::nullopt;
  const boost::json::value* v = s.Claims.Extra->if_contains("UserID");
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

// Subject and ChallengeID keep their empty defaults.
Token toToken(std::string_view signature, const Request& request, std::string_view tokenType) {
  Token t;
  t.Signature = std::string(signature);
  t.Type = std::string(tokenType);
  t.Active = true;
  // A request may come without a client; its row then gets an empty id instead of a null pointer
  // being followed.
  t.ClientID = request.Client ? request.Client->ID : "";
  t.Scope = request.RequestedScope;
  t.GrantedScope = request.GrantedScope;
  t.FormData = request.Form;
  t.RequestedAudience = request.RequestedAudience;
  t.GrantedAudience = request.GrantedAudience;
  // The request's own RequestedAt is not carried over. A Request read back later shows the time
  // its row was made, and tokenDeleteRequestedBefore goes by that time too.
  t.RequestedAt = std::chrono::system_clock::now();
  t.RequestID = request.ID;
  t.SessionData = request.Session;
  // The id is also inside the session JSON; the column of its own lets rows be selected by user.
  t.UserID = UserIDOf(request.Session);
  return t;
}

void Token::insert(database::Tx& tx) {
  base::WithContext("INSERT token failed", [&] { tx.Insert(kTable, *this); });
}

Token getTokenBySignature(database::Tx& tx, std::string_view signature,
                          std::string_view tokenType) {
  // The order follows the placeholders, type before signature, which is the reverse of the
  // parameters and of the statements below.
  const rowsmith::Args args{std::string(tokenType), std::string(signature)};
  constexpr std::string_view stmt =
      R"(SELECT * FROM "oauth2_token" WHERE "type" = ? AND "signature" = ?)";
  std::optional<Token> row =
      base::WithContext("Unable to check signature", [&] { return tx.Get<Token>(stmt, args); });
  // Thrown outside WithContext, so a missing row stays a plain not_found that callers can catch as
  // OAuthError, without the "Unable to check signature" prefix.
  if (!row) throw ErrNotFound();
  return std::move(*row);
}

void tokenDeleteBySignature(database::Tx& tx, std::string_view signature,
                            std::string_view tokenType) {
  execOn(tx, R"(DELETE FROM "oauth2_token" WHERE "signature" = ? AND "type" = ?)",
         {std::string(signature), std::string(tokenType)}, "tokenDeleteBySignature failed");
}

// Several rows may share a request id, so one call can remove more than one. The type sets the
// limit: removing access tokens leaves the refresh tokens of the same request in place.
void tokenDeleteByRequestID(database::Tx& tx, std::string_view requestID,
                            std::string_view tokenType) {
  execOn(tx, R"(DELETE FROM "oauth2_token" WHERE "request_id" = ? AND "type" = ?)",
         {std::string(requestID), std::string(tokenType)}, "tokenDeleteByRequestID failed");
}

// The comparison is strict, so a row made exactly at the given time stays. For a type that lives
// 24 hours, a time 24 hours back or earlier keeps every row that may still be valid.
void tokenDeleteRequestedBefore(database::Tx& tx, std::string_view tokenType, Time before) {
  execOn(tx, R"(DELETE FROM "oauth2_token" WHERE "type" = ? AND "requested_at" < ?)",
         {std::string(tokenType), before}, "tokenDeleteRequestedBefore failed");
}

// The row is kept on purpose of the read that follows: getActive can then answer "invalidated" for
// a used signature and not_found for an unknown one.
void tokenDeactivateBySignature(database::Tx& tx, std::string_view signature,
                                std::string_view tokenType) {
  execOn(tx, R"(UPDATE "oauth2_token" SET "active" = ? WHERE "signature" = ? AND "type" = ?)",
         {false, std::string(signature), std::string(tokenType)},
         "tokenDeactivateBySignature failed");
}

// Builds a new Client from the configuration at each call; the grant and response types are the
// same for every client.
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
    // One scope that is not on the list fails the whole client. As tokenToRequest calls this
    // method, reading the client's stored tokens fails as well, so scopes have to be checked when
    // the configuration changes.
    if (std::find(kAllScopes.begin(), kAllScopes.end(), s) == kAllScopes.end()) {
      throw ErrScopeNotGranted();
    }
    c.Scopes.push_back(s);
  }
  // A client configured with "read" keeps just that; one with no scopes gets all four.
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
  // The client reflects the configuration of today, not that of the day the token was issued:
  // changed scopes apply to old rows at once. If the client has been removed, GetClient throws
  // not_found, the same error as for a missing row.
  r.Client = std::make_shared<const Client>(GetClient(row.ClientID));
  r.ID = row.RequestID;
  r.RequestedAt = row.RequestedAt;
  r.RequestedScope = row.Scope;
  r.GrantedScope = row.GrantedScope;
  r.Form = row.FormData;
  // The user comes back as part of the session; the UserID column is not read here.
  r.Session = row.SessionData;
  r.RequestedAudience = row.RequestedAudience;
  r.GrantedAudience = row.GrantedAudience;
  return r;
}

// Expiry is not checked here: an expired row that is still active is returned like any other, and
// the caller has to compare the times in its session.
Request OauthStore::getActive(database::Tx& tx, std::string_view signature,
                              std::string_view tokenType) const {
  Token row = getTokenBySignature(tx, signature, tokenType);
  // Tested before the request is rebuilt, so an inactive row gives invalid_grant even when its
  // client is no longer configured.
  if (!row.Active) throw ErrInvalidatedAuthorizeCode();
  return tokenToRequest(row);
}

void OauthStore::create(database::Tx& tx, std::string_view signature, const Request& request,
                        std::string_view tokenType, std::string_view op) const {
  try {
    toToken(signature, request, tokenType).insert(tx);
  } catch (const base::Panic&) {
    // A Panic passes on unlogged and unwrapped. Handlers are tried in order, so this one has to
    // stand before the one for std::exception.
    throw;
  } catch (const std::exception& e) {
    global::Log(tx.Ctx()).Error().Err(e).Msg(std::string(op) + " failed");
    // The texts nest: op stands around "INSERT token failed", which stands around the database
    // error.
    throw base::Wrap(e, std::string(op));
  }
}

void OauthStore::CreateAccessTokenSession(database::Tx& tx, std::string_view signature,
                                          const Request& request) const {
  create(tx, signature, request, kAccessToken, "CreateAccessTokenSession");
}

void OauthStore::DeleteAccessTokenSession(database::Tx& tx, std::string_view signature) const {
  base::WithContext("DeleteAccessTokenSession failed",
                    [&] { tokenDeleteBySignature(tx, signature, kAccessToken); });
}

Request OauthStore::GetAccessTokenSession(database::Tx& tx, std::string_view signature) const {
  return getActive(tx, signature, kAccessToken);
}

void OauthStore::CreateAuthorizeCodeSession(database::Tx& tx, std::string_view signature,
                                            const Request& request) const {
  create(tx, signature, request, kAuthorizeCode, "CreateAuthorizeCodeSession");
}

Request OauthStore::GetAuthorizeCodeSession(database::Tx& tx, std::string_view signature) const {
  return getActive(tx, signature, kAuthorizeCode);
}

// From here on GetAuthorizeCodeSession answers the code with invalid_grant and status 400, not
// with not_found and 404.
void OauthStore::InvalidateAuthorizeCodeSession(database::Tx& tx,
                                                std::string_view signature) const {
  base::WithContext("InvalidateAuthorizeCodeSession failed",
                    [&] { tokenDeactivateBySignature(tx, signature, kAuthorizeCode); });
}

void OauthStore::CreateRefreshTokenSession(database::Tx& tx, std::string_view signature,
                                           const Request& request) const {
  create(tx, signature, request, kRefreshToken, "CreateRefreshTokenSession");
}

void OauthStore::DeleteRefreshTokenSession(database::Tx& tx, std::string_view signature) const {
  base::WithContext("RevokeRefreshToken failed",
                    [&] { tokenDeleteBySignature(tx, signature, kRefreshToken); });
}

Request OauthStore::GetRefreshTokenSession(database::Tx& tx, std::string_view signature) const {
  return getActive(tx, signature, kRefreshToken);
}

// Takes the request id, not a signature, and leaves refresh tokens alone. Ending a grant
// completely takes RevokeRefreshToken as well.
void OauthStore::RevokeAccessToken(database::Tx& tx, std::string_view requestID) const {
  base::WithContext("RevokeAccessToken failed",
                    [&] { tokenDeleteByRequestID(tx, requestID, kAccessToken); });
}

void OauthStore::RevokeRefreshToken(database::Tx& tx, std::string_view requestID) const {
  base::WithContext("RevokeRefreshToken failed",
                    [&] { tokenDeleteByRequestID(tx, requestID, kRefreshToken); });
}

void OauthStore::RevokeRefreshTokenMaybeGracePeriod(database::Tx& tx, std::string_view requestID,
                                                    std::string_view) const {
  // The signature goes unused, so every refresh token of the request is removed, not just the one
  // presented.
  RevokeRefreshToken(tx, requestID);
}

void OauthStore::CreateOpenIDConnectSession(database::Tx& tx, std::string_view authorizeCode,
                                            const Request& request) const {
  // The digest is a temporary that lives until the call returns, which is long enough because
  // toToken copies it into the row.
  create(tx, codeKey(authorizeCode), request, kIDToken, "CreateAccessTokenSession");
}

void OauthStore::DeleteOpenIDConnectSession(database::Tx& tx,
                                            std::string_view authorizeCode) const {
  base::WithContext("DeleteOpenIDConnectSession failed",
                    [&] { tokenDeleteBySignature(tx, codeKey(authorizeCode), kIDToken); });
}

Request OauthStore::GetOpenIDConnectSession(database::Tx& tx,
                                            std::string_view authorizeCode) const {
  return getActive(tx, codeKey(authorizeCode), kIDToken);
}

// The type keeps these rows apart: a PKCE row may carry the same signature as a code row, and
// neither is found or deleted in place of the other.
void OauthStore::CreatePKCERequestSession(database::Tx& tx, std::string_view signature,
                                          const Request& request) const {
  create(tx, signature, request, kAuthorizeCodePKCE, "CreatePKCERequestSession");
}

// Logs the failure and wraps it as create does, whereas the other deletes add context and leave
// logging to the caller. Here too Panic has to be caught first.
void OauthStore::DeletePKCERequestSession(database::Tx& tx, std::string_view signature) const {
  try {
    tokenDeleteBySignature(tx, signature, kAuthorizeCodePKCE);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(tx.Ctx()).Error().Err(e).Msg("DeletePKCERequestSession failed");
    throw base::Wrap(e, "DeletePKCERequestSession");
  }
}

Request OauthStore::GetPKCERequestSession(database::Tx& tx, std::string_view signature) const {
  return getActive(tx, signature, kAuthorizeCodePKCE);
}

// There is no value to return, so the exception is the whole answer, whatever key is asked for.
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
  // The one call that passes a text of its own, so the log shows the answer given and not just the
  // operation name.
  refuse(ctx, "IsJWTUsed", "IsJWTUsed -> NO");
  return false;
}

void OauthStore::MarkJWTUsedForTime(const global::Context& ctx, std::string_view, Time) const {
  refuse(ctx, "MarkJWTUsedForTime", "");
  throw base::Error("Unimplemented");
}

}  // namespace vyro::oauth
