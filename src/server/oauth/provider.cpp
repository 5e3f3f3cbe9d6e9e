#include "server/oauth/provider.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "server/oauth/session.h"

namespace vyro::oauth {

namespace {

std::vector<std::string> splitScope(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string joinScope(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

bool BcryptMatches(std::string_view hash, std::string_view password) {
  if (!hash.starts_with("$2")) return false;
  const std::string h(hash);
  const std::string p(password);
  crypt_data data{};
  const char* out = crypt_r(p.c_str(), h.c_str(), &data);
  if (out == nullptr || out[0] == '*') return false;
  return crypto::EqualConstantTime(out, h);
}

Provider::Provider(config::ConfigOAuth2Server cfg) : secret_(std::move(cfg.SigningSecret)) {
  store_.Config = std::move(cfg.Clients);
  if (secret_.empty()) secret_ = crypto::RandStr(32);
}

std::string Provider::sign(std::string_view part) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(part.data()), part.size(), mac,
           &len) == nullptr) {
    throw base::Panic("HMAC failed");
  }
  return crypto::Base64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::pair<std::string, std::string> Provider::generate() const {
  std::string part = crypto::RandStr(43);
  std::string sig = sign(part);
  return {part + "." + sig, sig};
}

std::string Provider::signatureOf(std::string_view token) const {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= token.size()) {
    throw ErrInvalidTokenFormat();
  }
  std::string want = sign(token.substr(0, dot));
  std::string_view got = token.substr(dot + 1);
  if (!crypto::EqualConstantTime(want, got)) throw ErrInvalidTokenFormat();
  return want;
}

Request Provider::IntrospectToken(const global::Context& ctx, std::string_view token,
                                  std::string_view tokenUse) const {
  const std::string sig = signatureOf(token);
  Request r = tokenUse == kRefreshToken ? store_.GetRefreshTokenSession(ctx, sig)
                                        : store_.GetAccessTokenSession(ctx, sig);
  const auto now = std::chrono::system_clock::now();
  auto exp = r.Session.ExpiresAt.find(std::string(tokenUse));
  const Time expiresAt =
      exp != r.Session.ExpiresAt.end()
          ? exp->second
          : r.RequestedAt + std::chrono::duration_cast<Time::duration>(kDefaultAccessLifespan);
  if (expiresAt <= now) throw ErrTokenExpired();
  return r;
}

std::shared_ptr<const Client> Provider::authenticateClient(const TokenRequest& tr) const {
  Client c;
  try {
    c = store_.GetClient(tr.ClientID);
  } catch (const OAuthError& e) {
    if (e.Name() == "not_found") throw ErrInvalidClient().WithCause(e);
    throw;
  }
  if (!c.Public) {
    if (c.Secret.empty() || !BcryptMatches(c.Secret, tr.ClientSecret)) throw ErrInvalidClient();
  }
  return std::make_shared<const Client>(std::move(c));
}

TokenResponse Provider::PasswordGrant(const global::Context& ctx, const TokenRequest& tr) const {
  if (tr.GrantType != "password") throw ErrUnsupportedGrantType();
  if (tr.Username.empty() || tr.Password.empty()) throw ErrInvalidRequest();
  std::shared_ptr<const Client> client = authenticateClient(tr);
  // A public client cannot keep a secret; the password grant would let any
  // page that knows its id collect user passwords.
  if (client->Public || !contains(client->GrantTypes, "password")) {
    throw ErrUnauthorizedClient();
  }
  auto request = std::make_shared<Request>();
  request->ID = crypto::NewUUID();
  request->Client = client;
  request->RequestedAt = std::chrono::system_clock::now();
  request->RequestedScope = splitScope(tr.Scope);
  for (const std::string& s : request->RequestedScope) {
    if (!contains(client->Scopes, s)) throw ErrInvalidScope();
  }
  request->GrantedScope = request->RequestedScope;
  request->Form = tr.Form;
  request->Form.erase("password");
  request->Form.erase("client_secret");
  request->Session = NewSession("");

  std::chrono::nanoseconds accessLife = kDefaultAccessLifespan;
  std::chrono::nanoseconds refreshLife = kDefaultRefreshLifespan;
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    if (bc->OAuth2.Expirations.AccessToken.count() > 0) {
      accessLife = bc->OAuth2.Expirations.AccessToken;
    }
    if (bc->OAuth2.Expirations.RefreshToken.count() > 0) {
      refreshLife = bc->OAuth2.Expirations.RefreshToken;
    }
  }
  const Time now = request->RequestedAt;
  request->Session.ExpiresAt[std::string(kAccessToken)] =
      now + std::chrono::duration_cast<Time::duration>(accessLife);

  try {
    store_.Authenticate(ctx.With(kAccessRequestKey, request), tr.Username, tr.Password);
  } catch (const OAuthError& e) {
    throw ErrInvalidGrant().WithCause(e);
  }

  const bool offline = contains(request->GrantedScope, "offline");
  if (offline) {
    request->Session.ExpiresAt[std::string(kRefreshToken)] =
        now + std::chrono::duration_cast<Time::duration>(refreshLife);
  }
  // Expired grants are dropped here so that the table does not grow
  // without end.
  tokenDeleteRequestedBefore(ctx, kAccessToken,
                             now - std::chrono::duration_cast<Time::duration>(accessLife));
  tokenDeleteRequestedBefore(ctx, kRefreshToken,
                             now - std::chrono::duration_cast<Time::duration>(refreshLife));
  TokenResponse out;
  auto [access, accessSig] = generate();
  store_.CreateAccessTokenSession(ctx, accessSig, *request);
  out.AccessToken = std::move(access);
  if (offline) {
    auto [refresh, refreshSig] = generate();
    store_.CreateRefreshTokenSession(ctx, refreshSig, *request);
    out.RefreshToken = std::move(refresh);
  }
  out.ExpiresIn = std::chrono::duration_cast<std::chrono::seconds>(accessLife).count();
  out.Scope = joinScope(request->GrantedScope);
  return out;
}

}  // namespace vyro::oauth
