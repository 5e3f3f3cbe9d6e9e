// oauth provider: the authorization server's token logic over the store:
// opaque tokens signed with HMAC-SHA256 under the signing secret, their
// introspection, and the resource-owner password grant.
//
// A token is "<random part>.<signature>"; the signature is the HMAC of the
// random part and is all the store keeps, so the table never holds a token
// and a stored signature alone is no usable token. Checks of signatures
// and client secrets run in constant time.
//
// Contract: one Provider per process, made when the API router is built
// and only read afterwards (safe from any thread). Grants write on the
// context's write transaction, which the caller opens and commits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/global/context_fwd.h"
#include "server/oauth/protocol.h"
#include "server/oauth/server_config.h"
#include "server/oauth/store.h"

namespace crypto {
class HmacSha256Key;
}

namespace vyro::oauth {

class SessionCache;

// The form of a token request, as the token endpoint reads it.
struct TokenRequest {
  std::string GrantType;
  std::string ClientID;
  std::string ClientSecret;
  std::string Username;
  std::string Password;
  std::string Scope;  // space-separated
  std::string Code;
  std::string RedirectURI;
  std::string CodeVerifier;
  std::string RefreshToken;
  oauth::Form Form;
  std::string ClientAddress;  // of the request, for the throttle of failed secrets
  // Set by Provider::Prepare: the client whose secret matched, and the
  // password grant's request with its user authenticated.
  std::shared_ptr<const Client> VerifiedClient;
  std::shared_ptr<Request> Authenticated;
};

// The token answer's fields.
struct TokenResponse {
  std::string AccessToken;
  std::string TokenType = "bearer";
  int64_t ExpiresIn = 0;
  std::string Scope;
  std::string RefreshToken;  // empty without "offline"
  std::string IDToken;       // empty without "openid"
};

// A checked authorization request. Error is set when it was refused;
// RedirectURI is then empty when the refusal may not go back to the client
// (unknown client, redirect URI not registered).
struct AuthorizeRequest {
  std::shared_ptr<const oauth::Client> Client;
  std::string RedirectURI;
  std::vector<std::string> ResponseTypes;  // the words of "response_type"
  std::vector<std::string> Scope;
  std::string State;  // as given, never changed
  std::string Nonce;
  oauth::Form Form;
  std::optional<OAuthError> Error;

  bool Has(std::string_view responseType) const;
  // Whether the answer goes in the fragment (any response type but "code").
  bool Fragment() const;
};

// The answer of an introspection: "active" false for every token that does
// not check out.
struct Introspection {
  bool Active = false;
  std::shared_ptr<const Request> Grant;
  std::string TokenUse;
  Time ExpiresAt{};
};

class Provider {
 public:
  static constexpr std::chrono::hours kDefaultAccessLifespan{24};
  static constexpr std::chrono::hours kDefaultRefreshLifespan{24 * 30};
  static constexpr std::chrono::minutes kCodeLifespan{15};

  // An empty signing secret gives a random one for this process (tokens
  // then end with it).
  // The issuer is the configured external URL (a placeholder without one).
  Provider(oauth::ConfigOAuth2Server cfg, std::string issuer = {});

  const OauthStore& Store() const { return store_; }
  // The sessions checked lately (own lock; see session_cache.h).
  SessionCache& Sessions() const { return *sessions_; }

  // When the token of that use of the grant expires: the session's expiry
  // for it, else the provider's lifespan from the request time.
  Time ExpiryOf(const Request& r, std::string_view tokenUse) const;

  // The request of a stored, unexpired token of that use ("access_token"
  // or "refresh_token"); invalid_token for a malformed or foreign token or
  // an expired one, not_found for an unknown or revoked one. Reads on the
  // context's transaction when it carries one (a request's), else in a read
  // transaction of its own (the session check of a bearer token).
  Request IntrospectToken(const global::Context& ctx, std::string_view token,
                          std::string_view tokenUse) const;

  // The password grant: checks the client (secret compared with its
  // bcrypt hash; a public client may not use this grant), the scopes and
  // the user (Authenticate), then stores an access token and, with
  // "offline" granted, a refresh token. Lifetimes come from the base
  // configuration of the context when set there.
  TokenResponse PasswordGrant(database::Tx& tx, const TokenRequest& tr) const;

  // What the token endpoint does before its write transaction, so that no
  // hash comparison holds the database's write lock: checks the client's
  // secret and, for the password grant, the scopes and the user's password
  // in a read transaction of its own (Authenticate). Throws what Token
  // would; Token then uses the outcome.
  void Prepare(const global::Context& ctx, TokenRequest& tr) const;
  // Loads the ID-token keys (or makes and stores them) when that has not
  // happened yet; for callers about to open a write transaction.
  void LoadKeys() const;

  // The token endpoint: the grant named by tr.GrantType ("password",
  // "authorization_code", "refresh_token", "client_credentials"); the
  // JWT-bearer grant is allowed to no client. Writes on the given write
  // transaction; throws OAuthError for every refusal.
  TokenResponse Token(database::Tx& tx, const TokenRequest& tr) const;

  // Reads and checks an authorization request from its form values: the
  // client, its redirect URI (matched exactly against the registered ones;
  // may be left out only by a client with exactly one), the response type,
  // the scopes, "state" and "nonce" (8 characters at least when given),
  // and the PKCE challenge (S256 only; required of public clients and for
  // the code flow of a public client).
  AuthorizeRequest ReadAuthorizeRequest(const oauth::Form& form) const;
  // Grants every requested scope to the session, stores the code (with its
  // PKCE and OpenID Connect rows) and/or the tokens, and returns the
  // redirect to the client. Writes on the given write transaction.
  std::string AuthorizeResponse(database::Tx& tx, const AuthorizeRequest& ar,
                                OpenIDSession session) const;
  // The redirect that carries a refusal (ar.Error) to the client.
  static std::string AuthorizeErrorRedirect(const AuthorizeRequest& ar);

  // Revokes the token (an access or a refresh token of the authenticated
  // client) with every token of its grant; an unknown token is no error.
  // Returns the revoked grant's request id, empty when none.
  std::string Revoke(database::Tx& tx, const TokenRequest& client, std::string_view token,
                     std::string_view hint) const;

  // Checks the caller (client credentials, or an access token given as
  // bearerToken) and looks the token up.
  Introspection Introspect(const global::Context& ctx, const TokenRequest& client,
                           std::string_view bearerToken, std::string_view token,
                           std::string_view hint) const;

  // The issuer of ID tokens and of the discovery document.
  const std::string& Issuer() const { return issuer_; }
  // The RSA public key of the ID tokens (PEM).
  std::string PublicKeyPEM() const;
  // The same key as a JSON Web Key Set ({"keys": [one RS256 signing key
  // with its "kid"]}), for clients that check ID tokens.
  boost::json::object PublicJWKS() const;

  // The HMAC of the text under the signing secret: a form token that only
  // this server can make.
  std::string FormToken(std::string_view text) const { return sign(text); }

  // An access token of the grant valid for life, held by this process
  // only (never stored): IntrospectToken accepts it until it expires or
  // RevokeMinted ends it. For the tokens of callback runs.
  std::string MintAccessToken(Request grant, std::chrono::seconds life) const;
  // Ends a minted token and drops its cached session; an unknown token is
  // no error.
  void RevokeMinted(std::string_view token) const;

  // A fresh token and its signature.
  std::pair<std::string, std::string> generate() const;
  // The signature of a token whose HMAC checks out; invalid_token else.
  std::string signatureOf(std::string_view token) const;

 private:
  std::string sign(std::string_view part) const;
  // The password grant's request up to its authenticated user.
  std::shared_ptr<Request> authenticatedRequest(database::Tx& tx, const TokenRequest& tr) const;
  std::shared_ptr<const Client> authenticateClient(const TokenRequest& tr) const;
  // Stores an access token (and a refresh token with "offline", an ID
  // token with "openid") for the grant.
  TokenResponse issue(database::Tx& tx, Request& request, bool refresh,
                      std::string_view codeForHash) const;
  void setExpiries(const global::Context& ctx, Request& request) const;
  std::string idToken(const Request& request, std::string_view accessToken,
                      std::string_view code) const;
  TokenResponse authorizationCodeGrant(database::Tx& tx, const TokenRequest& tr) const;
  TokenResponse refreshTokenGrant(database::Tx& tx, const TokenRequest& tr) const;
  TokenResponse clientCredentialsGrant(database::Tx& tx, const TokenRequest& tr) const;
  // After a second use of the refresh token of that signature: every token
  // of its grant goes, in a transaction of its own once the request's has
  // ended.
  void revokeReusedGrant(database::Tx& tx, const std::string& signature) const;
  // Drops the cached sessions of the grant now and once the transaction
  // commits.
  void dropCachedGrant(database::Tx& tx, const std::string& requestID) const;
  struct Keys;
  static std::shared_ptr<Keys> makeKeys();
  const Keys& keys() const;

  // Fixed after construction.
  OauthStore store_;
  // The signing secret's MAC, with its per-thread contexts.
  std::shared_ptr<const crypto::HmacSha256Key> mac_;
  std::string issuer_;
  std::shared_ptr<SessionCache> sessions_;
  // The minted access tokens by signature (own lock).
  struct Minted;
  std::shared_ptr<Minted> minted_;
  // The ID-token keys, loaded (or made and stored) on first use, which
  // must come before a write transaction of the request (Prepare, the
  // authorization endpoint), never inside one (own once flag).
  std::shared_ptr<Keys> keys_;
};

// Whether the password matches the bcrypt hash (compared in constant time).
bool BcryptMatches(std::string_view hash, std::string_view password);

// Text helpers of the grants: the first value of a form key (empty when
// none); whether a PKCE verifier or challenge has 43 to 128 unreserved
// characters; scopes split at and joined with blanks.
std::string_view firstOf(const Form& form, std::string_view key);
bool ValidPKCEText(std::string_view text);
std::vector<std::string> splitScope(std::string_view s);
bool contains(const std::vector<std::string>& list, std::string_view v);
std::string joinScope(const std::vector<std::string>& list);

}  // namespace vyro::oauth
