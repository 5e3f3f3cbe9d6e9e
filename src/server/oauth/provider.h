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
#include <string>
#include <string_view>
#include <vector>

#include "core/config/sections.h"
#include "core/global/context.h"
#include "server/oauth/protocol.h"
#include "server/oauth/store.h"

namespace vyro::oauth {

// The form of a token request, as the token endpoint reads it.
struct TokenRequest {
  std::string GrantType;
  std::string ClientID;
  std::string ClientSecret;
  std::string Username;
  std::string Password;
  std::string Scope;  // space-separated
  oauth::Form Form;
};

// The token answer's fields.
struct TokenResponse {
  std::string AccessToken;
  std::string TokenType = "bearer";
  int64_t ExpiresIn = 0;
  std::string Scope;
  std::string RefreshToken;  // empty without "offline"
};

class Provider {
 public:
  static constexpr std::chrono::hours kDefaultAccessLifespan{24};
  static constexpr std::chrono::hours kDefaultRefreshLifespan{24 * 30};

  // An empty signing secret gives a random one for this process (tokens
  // then end with it).
  Provider(config::ConfigOAuth2Server cfg);

  const OauthStore& Store() const { return store_; }

  // The request of a stored, unexpired token of that use ("access_token"
  // or "refresh_token"); invalid_token for a malformed or foreign token or
  // an expired one, not_found for an unknown or revoked one.
  Request IntrospectToken(const global::Context& ctx, std::string_view token,
                          std::string_view tokenUse) const;

  // The password grant: checks the client (secret compared with its
  // bcrypt hash; a public client may not use this grant), the scopes and
  // the user (Authenticate), then stores an access token and, with
  // "offline" granted, a refresh token. Lifetimes come from the base
  // configuration of the context when set there.
  TokenResponse PasswordGrant(const global::Context& ctx, const TokenRequest& tr) const;

  // A fresh token and its signature.
  std::pair<std::string, std::string> generate() const;
  // The signature of a token whose HMAC checks out; invalid_token else.
  std::string signatureOf(std::string_view token) const;

 private:
  std::string sign(std::string_view part) const;
  std::shared_ptr<const Client> authenticateClient(const TokenRequest& tr) const;

  // Fixed after construction.
  OauthStore store_;
  std::string secret_;
};

// Whether the password matches the bcrypt hash (compared in constant time).
bool BcryptMatches(std::string_view hash, std::string_view password);

}  // namespace vyro::oauth
