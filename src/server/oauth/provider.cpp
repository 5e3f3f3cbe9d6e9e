/*
 * Issues, checks and revokes OAuth2 tokens for the password, authorization code, refresh token and
 * client credentials grants. A token is a random part, a dot and a keyed MAC of that part; the
 * MAC, called the signature, is the key under which grants are stored and looked up. Prepare runs
 * the client and password checks ahead of Token, which picks the grant; the grants build or load a
 * Request and end in issue, which writes the rows and the answer. Grants live in the database,
 * except those from MintAccessToken, which stay in memory. Revocation also clears the shared
 * session cache.
 */
#include "server/oauth/provider.h"

#include <crypt.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "server/oauth/session.h"
#include "server/oauth/session_cache.h"
#include "server/oauth/throttle.h"

namespace vyro::oauth {

namespace {

// Marks the request id of a used refresh token: "<id>#used:<row id>".
constexpr std::string_view kUsedMark = "#used:";

// Recognised but not offered: Prepare skips it, and Token refuses it after checking the client.
constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

}  // namespace

// The view points into the form, so it must not outlive it. A missing key, a key with no values
// and an empty first value all read as empty to the caller.
std::string_view firstOf(const Form& form, std::string_view key) {
  auto it = form.find(std::string(key));
  if (it == form.end() || it->second.empty()) return {};
  return it->second.front();
}

// Accepts 43 to 128 characters of letters, digits and "-._~", so an empty or missing verifier
// already fails on length.
bool ValidPKCEText(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// Runs of spaces, and leading or trailing ones, yield no empty entries. For " read  write" the
// first pass skips to 1 and cuts 1 to 5, the second skips to 7 and cuts 7 to 12, giving "read" and
// "write". Duplicates are kept.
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

// The reverse of splitScope for the answer: {"read", "offline"} becomes "read offline", and an
// empty list an empty string.
std::string joinScope(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The stored hash doubles as the setting for crypt_r, since it carries the salt and cost; hashing
// the password under it must reproduce it whole. The copies are needed because crypt_r wants
// terminated strings, which a view does not promise.
bool BcryptMatches(std::string_view hash, std::string_view password) {
  // Without this, crypt_r would also accept hashes of its other schemes; an empty hash ends here
  // too.
  if (!hash.starts_with("$2")) return false;
  const std::string h(hash);
  const std::string p(password);
  crypt_data data{};
  const char* out = crypt_r(p.c_str(), h.c_str(), &data);
  // crypt_r reports failure by a null pointer or by a string that starts with "*", neither of
  // which may be compared as a hash.
  if (out == nullptr || out[0] == '*') return false;
  return crypto::EqualConstantTime(out, h);
}

// Access grants that have no database row, keyed by token signature. They vanish with the process.
struct Provider::Minted {
  std::mutex mu;
  std::map<std::string, Request, std::less<>> grants;  // guarded by mu
};

Provider::Provider(oauth::ConfigOAuth2Server cfg, std::string issuer)
    : issuer_(std::move(issuer)), minted_(std::make_shared<Minted>()) {
  // An empty issuer falls back to the one that a new session carries by default.
  if (issuer_.empty()) issuer_ = NewSession("").Claims.Issuer;
  store_.Config = std::move(cfg.Clients);
  std::string secret = std::move(cfg.SigningSecret);
  // With no configured secret the key is made up per provider, so tokens signed with it fail the
  // MAC check after a restart or in another process, even if their rows are still stored.
  if (secret.empty()) secret = crypto::RandStr(32);
  mac_ = std::make_shared<const crypto::HmacSha256Key>(std::move(secret));
  sessions_ = std::make_shared<SessionCache>();
  keys_ = makeKeys();
}

// The expiry recorded in the session wins. Without an entry for this kind of token, it is
// RequestedAt plus the default lifespan; kinds other than the refresh token take the access
// default.
Time Provider::ExpiryOf(const Request& r, std::string_view tokenUse) const {
  auto exp = r.Session.ExpiresAt.find(std::string(tokenUse));
  if (exp != r.Session.ExpiresAt.end()) return exp->second;
  const auto life = tokenUse == kRefreshToken ? std::chrono::nanoseconds(kDefaultRefreshLifespan)
                                              : std::chrono::nanoseconds(kDefaultAccessLifespan);
  return r.RequestedAt + std::chrono::duration_cast<Time::duration>(life);
}

std::string Provider::sign(std::string_view part) const {
  return crypto::Base64Url(mac_->Sum(part));
}

// Returns the full token for the client and its signature for the lookup. Callers store only the
// signature.
std::pair<std::string, std::string> Provider::generate() const {
  std::string part = crypto::RandStr(43);
  std::string sig = sign(part);
  return {part + "." + sig, sig};
}

// Checks a token's MAC and returns its signature, or throws ErrInvalidTokenFormat. This proves
// only that the token was signed with this key: whether it is still active or expired is for the
// caller to look up.
std::string Provider::signatureOf(std::string_view token) const {
  size_t dot = token.find('.');
  // Both sides of the dot must be non-empty: "abc", ".abc" and "abc." are all refused before any
  // MAC is computed.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= token.size()) {
    throw ErrInvalidTokenFormat();
  }
  // A client sends its token with every request: each thread keeps the
  // last few tokens that it found valid, so that a repeated one needs no
  // MAC. A hit is the whole token, compared in constant time, under the
  // same key (the entry holds the key, so no later key takes its address).
  struct Checked {
    std::shared_ptr<const crypto::HmacSha256Key> mac;
    std::string token;
    std::string signature;
  };
  // The slots are shared by all providers used on this thread, hence the key comparison below. An
  // unused slot has a null key, which never equals mac_, so it cannot match.
  thread_local Checked checked[4];
  thread_local size_t next = 0;
  for (const Checked& c : checked) {
    if (c.mac == mac_ && crypto::EqualConstantTime(c.token, token)) return c.signature;
  }
  std::string want = sign(token.substr(0, dot));
  std::string_view got = token.substr(dot + 1);
  if (!crypto::EqualConstantTime(want, got)) throw ErrInvalidTokenFormat();
  // Reached only after the MAC matched, so a forged token never enters a slot. The slots are
  // overwritten in turn: 0, 1, 2, 3, then 0 again.
  Checked& c = checked[next];
  next = (next + 1) % std::size(checked);
  c.mac = mac_;
  c.token.assign(token);
  c.signature = want;
  return want;
}

// The grant is a private copy whose request time and access expiry are replaced here. A life of
// zero or less gives a token that IntrospectToken already rejects as expired.
std::string Provider::MintAccessToken(Request grant, std::chrono::seconds life) const {
  const Time now = std::chrono::system_clock::now();
  grant.RequestedAt = now;
  grant.Session.ExpiresAt[std::string(kAccessToken)] = now + life;
  auto [token, sig] = generate();
  std::lock_guard lock(minted_->mu);
  // Expired ones go here, so that the table does not grow without end.
  std::erase_if(minted_->grants, [&](const auto& kv) { return ExpiryOf(kv.second, kAccessToken) <= now; });
  minted_->grants.emplace(std::move(sig), std::move(grant));
  return token;
}

// A malformed or wrongly signed token is ignored. For a token that was not minted the erase finds
// nothing, but its cached session is still dropped.
void Provider::RevokeMinted(std::string_view token) const {
  std::string sig;
  try {
    sig = signatureOf(token);
  } catch (const OAuthError&) {
    return;
  }
  {
    std::lock_guard lock(minted_->mu);
    minted_->grants.erase(sig);
  }
  // The table entry goes before the cached session; in the other order a request could read the
  // grant in between and cache it again.
  sessions_->Drop(sig);
}

// Returns the grant behind a valid token or throws an OAuthError. The signature is checked first,
// so garbage costs no database read; then come the minted grants, for access tokens only, and last
// the stored rows.
Request Provider::IntrospectToken(const global::Context& ctx, std::string_view token,
                                  std::string_view tokenUse) const {
  const std::string sig = signatureOf(token);
  if (tokenUse == kAccessToken) {
    std::unique_lock lock(minted_->mu);
    if (auto it = minted_->grants.find(sig); it != minted_->grants.end()) {
      // Copied so that the lock can be released before the expiry check; another thread may erase
      // the entry afterwards.
      Request r = it->second;
      lock.unlock();
      // A token whose expiry equals the current time already counts as expired.
      if (ExpiryOf(r, tokenUse) <= std::chrono::system_clock::now()) throw ErrTokenExpired();
      return r;
    }
  }
  auto read = [&](database::Tx& tx) {
    return tokenUse == kRefreshToken ? store_.GetRefreshTokenSession(tx, sig)
                                     : store_.GetAccessTokenSession(tx, sig);
  };
  Request r;
  // Inside a caller's transaction the read joins it and so sees that transaction's own changes;
  // otherwise it gets a short read transaction.
  if (database::FindTX(ctx) != nullptr) {
    database::Tx tx = database::TX(ctx);
    r = read(tx);
  } else {
    r = database::ExecReadTX(ctx, read);
  }
  if (ExpiryOf(r, tokenUse) <= std::chrono::system_clock::now()) throw ErrTokenExpired();
  return r;
}

std::shared_ptr<const Client> Provider::authenticateClient(const TokenRequest& tr) const {
  // Prepare's result is reused so that the secret is not hashed twice. The id comparison keeps it
  // from standing in for a different client.
  if (tr.VerifiedClient != nullptr && tr.VerifiedClient->ID == tr.ClientID) {
    return tr.VerifiedClient;
  }
  Client c;
  try {
    c = store_.GetClient(tr.ClientID);
  } catch (const OAuthError& e) {
    // An unknown client gets the same error name as a wrong secret, so the name does not reveal
    // which ids exist.
    if (e.Name() == "not_found") throw ErrInvalidClient().WithCause(e);
    throw;
  }
  // A public client is accepted on its id alone; grants that need a secret must check Public
  // themselves.
  if (!c.Public) {
    // Per client and address: guesses from one place must not lock the
    // client out for everyone.
    const bool matches = Throttled(
        "client:" + c.ID, tr.ClientAddress,
        [&] {
          // A confidential client with no stored secret is refused whatever it sends.
          if (c.Secret.empty() || !BcryptMatches(c.Secret, tr.ClientSecret)) {
            throw ErrInvalidClient();
          }
          return true;
        },
        [] { throw ErrInvalidClient(); });
    (void)matches;
  }
  return std::make_shared<const Client>(std::move(c));
}

// To be called before Token with the same request: it leaves its findings in tr, so that the slow
// hashing is over before Token's transaction. Token repeats the checks itself if they are absent.
// An empty grant type and the JWT bearer grant are left for Token to refuse.
void Provider::Prepare(const global::Context& ctx, TokenRequest& tr) const {
  LoadKeys();
  if (tr.GrantType.empty() || tr.GrantType == kJWTBearerGrant) return;
  if (tr.GrantType != "password") {
    tr.VerifiedClient = authenticateClient(tr);
    return;
  }
  tr.Authenticated =
      database::ExecReadTX(ctx, [&](database::Tx& tx) { return authenticatedRequest(tx, tr); });
  tr.VerifiedClient = tr.Authenticated->Client;
}

// Checks run from cheap to costly, with the user's password last. An OAuthError from the password
// check becomes invalid_grant; other exceptions pass through unchanged.
std::shared_ptr<Request> Provider::authenticatedRequest(database::Tx& tx,
                                                        const TokenRequest& tr) const {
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
    // One scope outside the client's list fails the whole request: "read admin" against {"read",
    // "write", "offline"} is refused, not trimmed to "read".
    if (!contains(client->Scopes, s)) throw ErrInvalidScope();
  }
  request->GrantedScope = request->RequestedScope;
  request->Form = tr.Form;
  // The form is part of the request that is handed to the store, so the password and client secret
  // must leave it first.
  request->Form.erase("password");
  request->Form.erase("client_secret");
  request->Session = NewSession("");
  // Needs RequestedAt and RequestedScope, so it must follow both assignments.
  setExpiries(tx.Ctx(), *request);

  try {
    // The context shares this very request object, so the user that the password check records in
    // the session is present when the request is returned.
    database::Tx withRequest = tx.For(tx.Ctx().With(kAccessRequestKey, request));
    store_.Authenticate(withRequest, tr.Username, tr.Password);
  } catch (const OAuthError& e) {
    throw ErrInvalidGrant().WithCause(e);
  }
  return request;
}

TokenResponse Provider::PasswordGrant(database::Tx& tx, const TokenRequest& tr) const {
  std::shared_ptr<Request> request =
      tr.Authenticated != nullptr ? tr.Authenticated : authenticatedRequest(tx, tr);
  return issue(tx, *request, contains(request->GrantedScope, "offline"), "");
}

// Configured lifespans count only when positive; zero or negative ones leave the defaults. With
// RequestedAt at 12:00 and a configured access life of ten minutes, the access expiry becomes
// 12:10. The refresh expiry is written only if "offline" was requested.
void Provider::setExpiries(const global::Context& ctx, Request& request) const {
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
  const Time now = request.RequestedAt;
  request.Session.ExpiresAt[std::string(kAccessToken)] =
      now + std::chrono::duration_cast<Time::duration>(accessLife);
  if (contains(request.RequestedScope, "offline")) {
    request.Session.ExpiresAt[std::string(kRefreshToken)] =
        now + std::chrono::duration_cast<Time::duration>(refreshLife);
  }
}

// Common end of the grants: the request must already have its ID, time, scopes and expiries. Both
// tokens are stored with the same request, whose ID later lets them be revoked together.
TokenResponse Provider::issue(database::Tx& tx, Request& request, bool refresh,
                              std::string_view code) const {
  const Time now = request.RequestedAt;
  // Expired grants are dropped here so that the table does not grow
  // without end.
  auto before = [&](std::string_view use) { return ExpiryOf(request, use) - now; };
  tokenDeleteRequestedBefore(tx, kAccessToken, now - before(kAccessToken));
  tokenDeleteRequestedBefore(tx, kRefreshToken,
                             now - std::chrono::duration_cast<Time::duration>(
                                       std::chrono::nanoseconds(kDefaultRefreshLifespan)));
  // authorizationCodeGrant refuses codes older than kCodeLifespan, so these rows can no longer be
  // exchanged.
  for (std::string_view use : {kAuthorizeCode, kAuthorizeCodePKCE, kIDToken}) {
    tokenDeleteRequestedBefore(tx, use, now - kCodeLifespan);
  }

  TokenResponse out;
  auto [access, accessSig] = generate();
  store_.CreateAccessTokenSession(tx, accessSig, request);
  out.AccessToken = std::move(access);
  if (refresh) {
    auto [token, refreshSig] = generate();
    store_.CreateRefreshTokenSession(tx, refreshSig, request);
    out.RefreshToken = std::move(token);
  }
  // The access token was moved into the answer above, so the ID token has to be built from
  // out.AccessToken.
  if (contains(request.GrantedScope, "openid"))
    out.IDToken = idToken(request, out.AccessToken, code);
  out.ExpiresIn =
      std::chrono::duration_cast<std::chrono::seconds>(ExpiryOf(request, kAccessToken) - now)
          .count();
  out.Scope = joinScope(request.GrantedScope);
  return out;
}

TokenResponse Provider::Token(database::Tx& tx, const TokenRequest& tr) const {
  if (tr.GrantType.empty()) throw ErrInvalidRequest();
  if (tr.GrantType == "password") return PasswordGrant(tx, tr);
  if (tr.GrantType == "authorization_code") return authorizationCodeGrant(tx, tr);
  if (tr.GrantType == "refresh_token") return refreshTokenGrant(tx, tr);
  if (tr.GrantType == "client_credentials") return clientCredentialsGrant(tx, tr);
  if (tr.GrantType == kJWTBearerGrant) {
    // Wrong credentials still get invalid_client; only a client that passes learns that the grant
    // is not open to it.
    authenticateClient(tr);
    throw ErrUnauthorizedClient();
  }
  throw ErrUnsupportedGrantType();
}

TokenResponse Provider::authorizationCodeGrant(database::Tx& tx, const TokenRequest& tr) const {
  std::shared_ptr<const Client> client = authenticateClient(tr);
  if (tr.Code.empty()) throw ErrInvalidRequest();
  std::string sig;
  try {
    sig = signatureOf(tr.Code);
  } catch (const OAuthError& e) {
    throw ErrInvalidGrant().WithCause(e);
  }
  // Using the code and invalidating it is one statement, so of two
  // concurrent uses only one finds it active.
  std::optional<oauth::Token> row = base::WithContext("Unable to use the authorization code", [&] {
    return tx.Get<oauth::Token>(
        R"(UPDATE "oauth2_token" SET "active" = ? WHERE "type" = ? AND "signature" = ?
           AND "active" = ? RETURNING *)",
        {false, std::string(kAuthorizeCode), sig, true});
  });
  // An unknown code and one already used look the same here and get the same answer.
  if (!row) throw ErrInvalidGrant();
  Request r = store_.tokenToRequest(*row);
  const Time now = std::chrono::system_clock::now();
  // A code is bound to the client it was issued to; another client cannot redeem it even with
  // valid credentials of its own.
  if (r.Client->ID != client->ID) throw ErrInvalidGrant();
  if (r.RequestedAt + kCodeLifespan <= now) throw ErrTokenExpired();
  const std::string_view redirect = firstOf(r.Form, "redirect_uri");
  // Compared only if the authorization request named a redirect URI, and then it must match
  // exactly.
  if (!redirect.empty() && !crypto::EqualConstantTime(redirect, tr.RedirectURI)) {
    throw ErrInvalidGrant();
  }

  std::string challenge;
  try {
    // The challenge is stored under the code's signature, while the OpenID session below is
    // removed by the whole code. A missing challenge row just means that none was sent.
    Request pkce = store_.GetPKCERequestSession(tx, sig);
    challenge = std::string(firstOf(pkce.Form, "code_challenge"));
    store_.DeletePKCERequestSession(tx, sig);
  } catch (const OAuthError& e) {
    if (e.Name() != "not_found") throw;
  }
  // With a challenge, the verifier must be well formed and Base64Url(Sha256(verifier)) must equal
  // it.
  if (challenge.empty()) {
    // A verifier for a code issued without a challenge is a downgrade.
    if (!tr.CodeVerifier.empty()) throw ErrInvalidGrant();
  } else if (!ValidPKCEText(tr.CodeVerifier) ||
             !crypto::EqualConstantTime(crypto::Base64Url(crypto::Sha256(tr.CodeVerifier)),
                                        challenge)) {
    throw ErrInvalidGrant();
  }
  if (contains(r.GrantedScope, "openid")) store_.DeleteOpenIDConnectSession(tx, tr.Code);

  // Lifespans count from RequestedAt, so it moves to now before setExpiries; otherwise they would
  // run from the time of the authorization request.
  r.RequestedAt = now;
  setExpiries(tx.Ctx(), r);
  return issue(tx, r, contains(r.GrantedScope, "offline"), "");
}

// Exchanges a refresh token for a new pair under the same request ID. The new scope may be
// narrower than the granted one but not wider.
TokenResponse Provider::refreshTokenGrant(database::Tx& tx, const TokenRequest& tr) const {
  std::shared_ptr<const Client> client = authenticateClient(tr);
  if (tr.RefreshToken.empty()) throw ErrInvalidRequest();
  std::string sig;
  try {
    sig = signatureOf(tr.RefreshToken);
  } catch (const OAuthError& e) {
    throw ErrInvalidGrant().WithCause(e);
  }
  // The refresh token is used up by the statement that reads it. Its row
  // stays, inactive and out of its grant's way, so that a second use is
  // known for what it is: the token was stolen, or the client leaks it.
  std::optional<oauth::Token> row = base::WithContext("Unable to use the refresh token", [&] {
    return tx.Get<oauth::Token>(
        R"(UPDATE "oauth2_token" SET "active" = ?,
             "request_id" = "request_id" || ? || CAST("id" AS TEXT)
           WHERE "type" = ? AND "signature" = ? AND "active" = ? RETURNING *)",
        {false, std::string(kUsedMark), std::string(kRefreshToken), sig, true});
  });
  if (!row) {
    // No active row means an unknown token or a spent one; revokeReusedGrant tells them apart, and
    // the client gets the same error for both.
    revokeReusedGrant(tx, sig);
    throw ErrInvalidGrant();
  }
  // RETURNING gives the row after the update. For request "abc" and row 17 it reads "abc#used:17"
  // and is cut back to "abc", the ID that the revocations and new tokens below must use.
  row->RequestID = row->RequestID.substr(0, row->RequestID.find(kUsedMark));
  Request r = store_.tokenToRequest(*row);
  const Time now = std::chrono::system_clock::now();
  if (r.Client->ID != client->ID) throw ErrInvalidGrant();
  if (ExpiryOf(r, kRefreshToken) <= now) throw ErrInvalidGrant().WithCause(ErrTokenExpired());

  std::vector<std::string> scope = splitScope(tr.Scope);
  // No scope in the request keeps the whole grant. With "read offline" granted, asking for "read"
  // gives an access token but no further refresh token, and asking for "write" is refused.
  if (scope.empty()) scope = r.GrantedScope;
  for (const std::string& s : scope) {
    if (!contains(r.GrantedScope, s)) throw ErrInvalidScope();
  }
  // The grant's older tokens go: only the newest pair stays usable.
  store_.RevokeAccessToken(tx, r.ID);
  store_.RevokeRefreshToken(tx, r.ID);
  dropCachedGrant(tx, r.ID);
  r.RequestedScope = scope;
  r.GrantedScope = scope;
  r.RequestedAt = now;
  // Old expiries must go, as setExpiries writes the refresh entry only for "offline". This has to
  // come after the expiry check above, which reads them.
  r.Session.ExpiresAt.clear();
  setExpiries(tx.Ctx(), r);
  return issue(tx, r, contains(r.GrantedScope, "offline"), "");
}

TokenResponse Provider::clientCredentialsGrant(database::Tx& tx, const TokenRequest& tr) const {
  std::shared_ptr<const Client> client = authenticateClient(tr);
  if (client->Public) throw ErrUnauthorizedClient();
  Request r;
  r.ID = crypto::NewUUID();
  r.Client = client;
  r.RequestedAt = std::chrono::system_clock::now();
  r.RequestedScope = splitScope(tr.Scope);
  for (const std::string& s : r.RequestedScope) {
    if (!contains(client->Scopes, s)) throw ErrInvalidScope();
  }
  r.GrantedScope = r.RequestedScope;
  r.Form = tr.Form;
  r.Form.erase("client_secret");
  // The session is made for the client's own ID, as no user takes part.
  r.Session = NewSession(client->ID);
  setExpiries(tx.Ctx(), r);
  // A client acting for itself gets neither a refresh token nor an ID
  // token: there is no user to name.
  std::erase(r.GrantedScope, "openid");
  return issue(tx, r, false, "");
}

// Acts only on a row that carries the used mark. An unknown signature, or a row made inactive in
// another way, revokes nothing.
void Provider::revokeReusedGrant(database::Tx& tx, const std::string& signature) const {
  std::optional<std::string> used = base::WithContext("Unable to use the refresh token", [&] {
    return tx.Get<std::string>(
        R"(SELECT "request_id" FROM "oauth2_token" WHERE "type" = ? AND "signature" = ?
             AND "active" = ?)",
        {std::string(kRefreshToken), signature, false});
  });
  if (!used || used->find(kUsedMark) == std::string::npos) return;
  const std::string requestID = used->substr(0, used->find(kUsedMark));
  global::Log(tx.Ctx())
      .Warn()
      .Str("request", requestID)
      .Msg("Refresh token used again: revoking every token of its grant");
  // The grant's request fails and rolls back; the revocation must stand.
  tx.AfterTransaction([sessions = sessions_, ctx = tx.Ctx(), requestID] {
    // Takes the finished transaction out of the context, so that the write below runs in a new
    // one.
    const global::Context plain = database::WithTX(ctx, nullptr);
    try {
      database::ExecWriteTX(plain, [&](database::Tx& own) {
        for (std::string_view type : {kAccessToken, kRefreshToken, kIDToken}) {
          tokenDeleteByRequestID(own, requestID, type);
        }
      });
    } catch (const std::exception& e) {
      // The failure is only logged, and the cached sessions are dropped even if the delete failed.
      global::Log(plain).Error().Err(e).Msg("Revoking a reused grant failed");
    }
    sessions->DropRequest(requestID);
  });
}

// Drops the grant at once and again after the commit. If the transaction rolls back, the first
// drop costs no more than a reload.
void Provider::dropCachedGrant(database::Tx& tx, const std::string& requestID) const {
  sessions_->DropRequest(requestID);
  // A request that loads the grant before the commit could put it back.
  tx.AfterCommit([sessions = sessions_, requestID] { sessions->DropRequest(requestID); });
}

// Returns the request ID of the revoked grant, or an empty string if the token is malformed or has
// no row. Only stored tokens are searched; RevokeMinted handles the in-memory ones.
std::string Provider::Revoke(database::Tx& tx, const TokenRequest& tr, std::string_view token,
                             std::string_view hint) const {
  std::shared_ptr<const Client> client = authenticateClient(tr);
  std::string sig;
  try {
    sig = signatureOf(token);
  } catch (const OAuthError&) {
    return {};  // not one of ours: nothing to revoke
  }
  std::vector<std::string_view> uses{kAccessToken, kRefreshToken};
  // The hint only sets which kind is tried first; a wrong or unknown hint still finds the token.
  if (hint == kRefreshToken) std::swap(uses[0], uses[1]);
  for (std::string_view use : uses) {
    std::optional<oauth::Token> row;
    try {
      row = getTokenBySignature(tx, sig, use);
    } catch (const OAuthError& e) {
      if (e.Name() == "not_found") continue;
      throw;
    }
    // A client may revoke only its own tokens; the check comes before anything is deleted.
    if (row->ClientID != client->ID) throw ErrUnauthorizedClient();
    // Every token of the grant goes, so that a logout also ends the
    // refresh token.
    store_.RevokeAccessToken(tx, row->RequestID);
    store_.RevokeRefreshToken(tx, row->RequestID);
    dropCachedGrant(tx, row->RequestID);
    return row->RequestID;
  }
  return {};
}

Introspection Provider::Introspect(const global::Context& ctx, const TokenRequest& caller,
                                   std::string_view bearerToken, std::string_view token,
                                   std::string_view hint) const {
  // The caller proves itself by a valid access token or by client credentials. A bearer token, if
  // present, decides alone: when it fails, the credentials are not tried.
  if (!bearerToken.empty()) {
    try {
      IntrospectToken(ctx, bearerToken, kAccessToken);
    } catch (const OAuthError& e) {
      throw ErrRequestUnauthorized().WithCause(e);
    }
  } else {
    std::shared_ptr<const Client> client = authenticateClient(caller);
    // A public client has shown no secret, so its id alone does not entitle it to look into
    // tokens.
    if (client->Public) throw ErrUnauthorizedClient();
  }
  if (token.empty()) throw ErrInvalidRequest();
  std::vector<std::string_view> uses{kAccessToken, kRefreshToken};
  if (hint == kRefreshToken) std::swap(uses[0], uses[1]);
  Introspection out;
  for (std::string_view use : uses) {
    // Unknown, expired and malformed tokens all end in the same answer with no grant. Exceptions
    // other than OAuthError pass through, so such a failure is not reported as an inactive token.
    try {
      auto grant = std::make_shared<Request>(IntrospectToken(ctx, token, use));
      out.Active = true;
      out.TokenUse = std::string(use);
      out.ExpiresAt = ExpiryOf(*grant, use);
      out.Grant = std::move(grant);
      return out;
    } catch (const OAuthError&) {
      // not this kind, or not valid
    }
  }
  return out;
}

}  // namespace vyro::oauth
