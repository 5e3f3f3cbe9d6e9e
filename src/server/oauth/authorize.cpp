// The authorization requests of the provider and its ID tokens.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "base/error.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "crypto/base64.h"
#include "crypto/crypto.h"
#include "crypto/digest.h"
#include "crypto/uuid.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/oauth/provider.h"
#include "server/oauth/session_cache.h"

namespace vyro::oauth {

namespace {

// Sorting lets response types be compared whatever their order: "id_token code" and "code
// id_token" give the same list.
std::vector<std::string> sortedWords(std::string_view text) {
  std::vector<std::string> words = splitScope(text);
  std::sort(words.begin(), words.end());
  return words;
}

// Fractions of a second are cut off, as the token's time claims are written as whole seconds.
int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The left half of the SHA-256 of a token, for "at_hash" and "c_hash".
std::string halfHash(std::string_view token) {
  const std::string md = crypto::Sha256(token);
  return crypto::Base64Url(std::string_view(md).substr(0, md.size() / 2));
}

// Start with an empty string: the separator goes in only between pairs, so two calls give
// "error=x&state=y". Name and value are both escaped.
void appendParam(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  base::AppendQueryEscaped(out, name);
  out += '=';
  base::AppendQueryEscaped(out, value);
}

// A registered address may already have a query: "/cb?x=1" with "code=y" becomes "/cb?x=1&code=y".
// Params must already be escaped.
std::string withParams(const std::string& redirectURI, bool fragment, const std::string& params) {
  if (fragment) return redirectURI + "#" + params;
  return redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&") + params;
}

}  // namespace

namespace {

// Holds a plain pointer and frees nothing itself; copying the struct copies only the pointer.
// Whoever holds the vector of keys must free each pkey exactly once.
struct SigningKey {
  EVP_PKEY* pkey = nullptr;
  std::string kid;
  int64_t created = 0;  // unix seconds
};

}  // namespace

// Filled once through the flag and only read afterwards, so references to its keys stay valid as
// long as the object does.
struct Provider::Keys {
  std::once_flag once;
  std::vector<SigningKey> all;  // newest first: the first signs, all verify
  ~Keys() {
    for (SigningKey& k : all) EVP_PKEY_free(k.pkey);
  }
  // Needs a non-empty list; loadKeys either puts in at least one key or throws.
  const SigningKey& signing() const { return all.front(); }
};

// Keys is complete only in this source file, and the shared pointer made here remembers how to
// destroy it.
std::shared_ptr<Provider::Keys> Provider::makeKeys() { return std::make_shared<Keys>(); }

namespace {

// The signing key is replaced after kRotateAfter; a replaced key stays in
// the published set for kKeepReplaced, longer than any ID token lives.
constexpr std::chrono::seconds kRotateAfter{std::chrono::hours(24 * 90)};
// Counted from the creation of the key that took over, since no replacement time is stored. A key
// made on day 0 and replaced on day 90 is dropped from day 97 on.
constexpr std::chrono::seconds kKeepReplaced{std::chrono::hours(24 * 7)};

// Wall-clock time, because the results are stored and compared later by other processes.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The caller owns the new pkey. The random kid is what lets a verifier pick the right key from the
// published set, and created starts the rotation period.
SigningKey newKey() {
  SigningKey k;
  k.pkey = EVP_RSA_gen(2048);
  if (k.pkey == nullptr) throw base::Panic("RSA key generation failed");
  k.kid = crypto::NewUUID();
  k.created = nowUnix();
  return k;
}

// The PEM text of the key: its private form, else its public one.
std::string pemOf(EVP_PKEY* key, bool privateForm) {
  // The private form is written without a passphrase, so the text is secret; encodeKeys encrypts
  // it before it is stored.
  BIO* bio = BIO_new(BIO_s_mem());
  const bool written =
      bio != nullptr &&
      (privateForm ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                   : PEM_write_bio_PUBKEY(bio, key)) == 1;
  if (!written) {
    // Also reached when bio is null, which BIO_free accepts.
    BIO_free(bio);
    throw base::Panic("writing the key failed");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text must be copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Returns null for text that is no private key; otherwise the caller must free the key. The BIO
// reads pem in place without copying it.
EVP_PKEY* fromPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// The stored key set: [{"kid", "created", "key": the PEM encrypted with
// the instance's encryption key}], newest first. Keys that no longer
// decrypt (another encryption key) are left out.
std::vector<SigningKey> decodeKeys(const std::string& text, const std::string& secret) {
  std::vector<SigningKey> out;
  boost::json::value doc;
  try {
    doc = json::ParseStrict(text);
  } catch (const std::exception&) {
    // An unreadable set counts as an empty one, and loadKeys then makes a new key and replaces the
    // stored text.
    return out;
  }
  if (!doc.is_array()) return out;
  for (const boost::json::value& v : doc.as_array()) {
    const boost::json::object* o = v.if_object();
    if (o == nullptr || !o->contains("kid") || !o->contains("key") || !o->contains("created")) {
      continue;
    }
    // The try is per entry: a value of the wrong type or a failed decryption loses that key alone,
    // and the others keep their order.
    try {
      SigningKey k;
      k.kid = std::string(o->at("kid").as_string());
      k.created = o->at("created").to_number<int64_t>();
      k.pkey = fromPEM(crypto::DecryptAES(std::string(o->at("key").as_string()), secret));
      if (k.pkey != nullptr) out.push_back(std::move(k));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::string encodeKeys(const std::vector<SigningKey>& keys, const std::string& secret) {
  boost::json::array a;
  for (const auto& k : keys) {
    a.push_back(boost::json::object{{"kid", k.kid},
                                    {"created", k.created},
                                    {"key", crypto::EncryptAES(pemOf(k.pkey, true), secret)}});
  }
  return json::Write(a);
}

// The stored set, replaced keys past their time dropped; a new signing key
// first when there is none or the newest is due. Server processes sharing
// the database agree through a compare-and-set on the stored text.
void loadKeys(std::vector<SigningKey>& set) {
  const global::Global& g = global::G();
  const std::string& secret = g.Config.Vyro.EncryptionKey;
  // Without an encryption key the private key is not written to the database; it lives in memory
  // and tokens signed with it cannot be verified after a restart. The warning is limited to the
  // case where there is a database to store it in.
  if (g.DB == nullptr || secret.empty()) {
    if (g.DB != nullptr) {
      g.Logger.Warn().Msg(
          "No encryption key (vyro.encryptionKey): the ID-token signing key is not stored and "
          "changes at every start");
    }
    set.push_back(newKey());
    return;
  }
  const global::Context ctx;
  const std::string name(systemconfig::kOAuth2SigningKeys);
  // Losing the race to another process means reading again; the next round normally finds the
  // winner's fresh key and returns it without writing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<std::string> stored = database::ExecReadTX(ctx, [&](database::Tx& tx) {
      return tx.Get<std::string>(R"(SELECT "value" FROM "systemconfig" WHERE "key" = ?)", {name});
    });
    std::vector<SigningKey> keys = stored ? decodeKeys(*stored, secret) : std::vector<SigningKey>{};
    const int64_t now = nowUnix();
    // The newest key alone decides: while it is under 90 days old (7,776,000 seconds) no new one
    // is made.
    if (!keys.empty() && keys.front().created + kRotateAfter.count() > now) {
      // Keep the signing key and every key replaced less than kKeepReplaced ago.
      for (size_t i = 1; i < keys.size(); ++i) {
        // Key i was replaced when key i-1 was created. With keys from day 90 and day 0, on day 98
        // the sum is 97 and the older key goes.
        if (keys[i - 1].created + kKeepReplaced.count() <= now) {
          // The keys behind it were replaced earlier still, so they go as well. They are freed by
          // hand since resize would only discard the pointers.
          for (size_t j = i; j < keys.size(); ++j) EVP_PKEY_free(keys[j].pkey);
          keys.resize(i);
          break;
        }
      }
      set = std::move(keys);
      return;
    }
    // The new key must go to the front: signing() takes the first, and the age check above reads
    // it as the newest.
    keys.insert(keys.begin(), newKey());
    const std::string text = encodeKeys(keys, secret);
    const rowsmith::Time at =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const bool written = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      // No row was there when read. If another process has inserted one since, the conflict clause
      // returns no id and the attempt counts as lost.
      if (!stored) {
        return tx
            .Get<int64_t>(
                R"(INSERT INTO "systemconfig" ("key", "value", "created_at", "updated_at")
                        VALUES (?, ?, ?, ?) ON CONFLICT ("key") DO NOTHING RETURNING "id")",
                {name, text, at, at})
            .has_value();
      }
      // The old text in the condition is the compare step: if another process changed the value
      // after the read, no row matches, no id comes back and its keys are not overwritten.
      return tx
          .Get<int64_t>(R"(UPDATE "systemconfig" SET "value" = ?, "updated_at" = ?
                                 WHERE "key" = ? AND "value" = ? RETURNING "id")",
                        {text, at, name, *stored})
          .has_value();
    });
    if (written) {
      // The set is taken over only after the write has succeeded, so this process does not sign
      // with a key the others cannot find.
      set = std::move(keys);
      return;
    }
    // The whole decoded set is freed, the unused new key included; the next attempt decodes the
    // stored text afresh.
    for (auto& k : keys) EVP_PKEY_free(k.pkey);
  }
  throw base::Error("Unable to store the ID-token signing key");
}

}  // namespace

// Forces the one-time load now, so that a failure reaches this caller and not the first request
// that needs a key.
void Provider::LoadKeys() const { (void)keys(); }

const Provider::Keys& Provider::keys() const {
  // Concurrent first callers wait for one load. If loadKeys throws, the flag stays unset and the
  // next call tries again. After a success the set is not read again, so a key's age is checked
  // only at this load.
  std::call_once(keys_->once, [k = keys_.get()] { loadKeys(k->all); });
  return *keys_;
}

std::string Provider::PublicKeyPEM() const { return pemOf(keys().signing().pkey, false); }

// Publishes the replaced keys along with the signing one, so tokens signed before a rotation can
// still be verified by their kid.
boost::json::object Provider::PublicJWKS() const {
  boost::json::array out;
  for (const SigningKey& k : keys().all) {
    // A JWK number: the unsigned big-endian bytes without leading zeros,
    // base64url without padding.
    auto number = [&k](const char* name) {
      // Must start as null: OpenSSL then allocates the number, which is freed below.
      BIGNUM* bn = nullptr;
      if (EVP_PKEY_get_bn_param(k.pkey, name, &bn) != 1) {
        throw base::Panic("reading the public key failed");
      }
      // BN_num_bytes gives the shortest length, so no leading zeros appear. The usual exponent
      // 65537 takes three bytes, 01 00 01, and is written "AQAB".
      std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
      BN_free(bn);
      return crypto::Base64Url(bytes);
    };
    out.push_back(boost::json::object{{"kty", "RSA"},
                                      {"use", "sig"},
                                      {"alg", "RS256"},
                                      {"kid", k.kid},
                                      {"n", number(OSSL_PKEY_PARAM_RSA_N)},
                                      {"e", number(OSSL_PKEY_PARAM_RSA_E)}});
  }
  return {{"keys", std::move(out)}};
}

std::string Provider::idToken(const Request& request, std::string_view accessToken,
                              std::string_view code) const {
  const SigningKey& k = keys().signing();
  const Time now = std::chrono::system_clock::now();
  const IDTokenClaims& c = request.Session.Claims;
  boost::json::object claims;
  // The extra claims go in first, so the claims set below overwrite extras of the same name, such
  // as "iss" or "sub".
  if (c.Extra) claims = *c.Extra;
  claims["iss"] = issuer_;
  claims["sub"] = c.Subject;
  claims["aud"] = boost::json::array{boost::json::string(request.Client->ID)};
  // A session expiry that is not in the future is replaced by one hour from now.
  claims["exp"] = unixSeconds(c.ExpiresAt > now ? c.ExpiresAt : now + std::chrono::hours(1));
  claims["iat"] = unixSeconds(now);
  claims["auth_time"] = unixSeconds(c.AuthTime);
  claims["rat"] = unixSeconds(c.RequestedAt);
  claims["jti"] = crypto::NewUUID();
  if (!c.Nonce.empty()) claims["nonce"] = c.Nonce;
  // Both hashes tie the ID token to what is handed out with it; an empty argument means there is
  // no such token, and the claim is left out.
  if (!accessToken.empty()) claims["at_hash"] = halfHash(accessToken);
  if (!code.empty()) claims["c_hash"] = halfHash(code);
  const boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", k.kid}};
  // The signature covers exactly these bytes, and the same string is returned in front of it;
  // writing the JSON a second time could differ.
  const std::string input =
      crypto::Base64Url(json::Write(header)) + "." + crypto::Base64Url(json::Write(claims));

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign call has no output buffer and only reports the room needed in len.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k.pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The second call sets len to the bytes really written. For a 2048-bit key that is 256.
    sig.resize(len);
  }
  // Freed before the check so that the failing path releases it too; null is accepted.
  EVP_MD_CTX_free(md);
  if (!ok) throw base::Panic("signing the ID token failed");
  return input + "." + crypto::Base64Url(sig);
}

bool AuthorizeRequest::Has(std::string_view responseType) const {
  return contains(ResponseTypes, responseType);
}

// Only a lone "code" travels in the query. Any combination that can carry a token, such as "code
// id_token", goes into the fragment, which browsers do not send to the server.
bool AuthorizeRequest::Fragment() const {
  return !(ResponseTypes.size() == 1 && ResponseTypes.front() == "code");
}

// Refusals come back in ar.Error and are not thrown for a bad request. The order matters: client
// and redirect address are settled first, and RedirectURI stays empty until they are, so a caller
// can redirect an error only when it is set. State and response types follow, because
// AuthorizeErrorRedirect needs both.
AuthorizeRequest Provider::ReadAuthorizeRequest(const oauth::Form& form) const {
  AuthorizeRequest ar;
  ar.Form = form;
  try {
    ar.Client = std::make_shared<const Client>(store_.GetClient(firstOf(form, "client_id")));
  } catch (const OAuthError& e) {
    // An unknown client is reported as an invalid one, with the store's error as its cause; other
    // store errors pass through unchanged.
    ar.Error = e.Name() == "not_found" ? ErrInvalidClient().WithCause(e) : e;
    return ar;
  }
  const std::string_view redirect = firstOf(form, "redirect_uri");
  const std::vector<std::string>& registered = ar.Client->RedirectURIs;
  // The address may be left out only when the client has exactly one registered, as there is then
  // nothing to choose.
  if (redirect.empty() && registered.size() == 1) {
    ar.RedirectURI = registered.front();
  } else if (!redirect.empty() && contains(registered, redirect)) {
    // Matched against the registered addresses as given, without any normalising.
    ar.RedirectURI = std::string(redirect);
  } else {
    // Never redirect a refusal to an address the client did not register.
    ar.Error = ErrInvalidRequest();
    return ar;
  }
  ar.State = std::string(firstOf(form, "state"));
  ar.ResponseTypes = splitScope(firstOf(form, "response_type"));
  // Sets the error on the partly filled request and returns a copy, so what was read so far is
  // still there for the redirect.
  auto fail = [&ar](OAuthError e) {
    ar.Error = std::move(e);
    return ar;
  };
  const std::vector<std::string> wanted = sortedWords(firstOf(form, "response_type"));
  bool known = false;
  // Compares the whole combination: a client registered for "code" and for "id_token" separately
  // may not ask for "code id_token".
  for (const std::string& t : ar.Client->ResponseTypes) known = known || sortedWords(t) == wanted;
  if (wanted.empty() || !known) return fail(ErrUnsupportedResponseType());
  // Tokens in a redirect are for clients that can keep them; a public
  // client uses the code flow with PKCE.
  if (ar.Client->Public && (ar.Has("token") || ar.Has("id_token"))) {
    return fail(ErrUnauthorizedClient());
  }
  // State is optional, but one that is sent needs at least 8 bytes: "abc" is refused.
  if (!ar.State.empty() && ar.State.size() < 8) return fail(ErrInvalidState());
  ar.Scope = splitScope(firstOf(form, "scope"));
  for (const std::string& s : ar.Scope) {
    // One scope outside the client's list refuses the request; the scope is not narrowed.
    if (!contains(ar.Client->Scopes, s)) return fail(ErrInvalidScope());
  }
  ar.Nonce = std::string(firstOf(form, "nonce"));
  if (!ar.Nonce.empty() && ar.Nonce.size() < 8) return fail(ErrInvalidRequest());
  // An ID token straight from this endpoint needs both the nonce, which is copied into it, and the
  // "openid" scope.
  if (ar.Has("id_token") && (ar.Nonce.empty() || !contains(ar.Scope, "openid"))) {
    return fail(ErrInvalidRequest());
  }
  const std::string_view challenge = firstOf(form, "code_challenge");
  const std::string_view method = firstOf(form, "code_challenge_method");
  if (!challenge.empty()) {
    // S256 must be named: a missing method fails here just as "plain" does.
    if (method != "S256" || !ValidPKCEText(challenge)) return fail(ErrInvalidRequest());
  } else if (!method.empty() || (ar.Client->Public && ar.Has("code"))) {
    // Refuses a method without a challenge, and a public client that asks for a code without one.
    // A confidential client may leave out both.
    return fail(ErrInvalidRequest());
  }
  return ar;
}

// Call it only with Error set and a RedirectURI that ReadAuthorizeRequest accepted.
std::string Provider::AuthorizeErrorRedirect(const AuthorizeRequest& ar) {
  std::string params;
  appendParam(params, "error", ar.Error->Name());
  appendParam(params, "error_description", ar.Error->Description());
  if (!ar.State.empty()) appendParam(params, "state", ar.State);
  return withParams(ar.RedirectURI, ar.Fragment(), params);
}

// For a request that was read without an error. The grant's rows are written through the caller's
// transaction, so the returned address is good only once that commits.
std::string Provider::AuthorizeResponse(database::Tx& tx, const AuthorizeRequest& ar,
                                        OpenIDSession session) const {
  Request r;
  r.ID = crypto::NewUUID();
  r.Client = ar.Client;
  r.RequestedAt = std::chrono::system_clock::now();
  r.RequestedScope = ar.Scope;
  // The full requested scope is granted; ReadAuthorizeRequest has already refused scopes the
  // client may not have.
  r.GrantedScope = ar.Scope;
  r.Form = ar.Form;
  // These claims are set here whatever the caller's session held; the sign-in time is taken to be
  // the time of this request.
  session.Claims.Nonce = ar.Nonce;
  session.Claims.Audience = {ar.Client->ID};
  session.Claims.RequestedAt = r.RequestedAt;
  session.Claims.AuthTime = r.RequestedAt;
  r.Session = std::move(session);
  setExpiries(tx.Ctx(), r);

  std::string params;
  std::string code;
  if (ar.Has("code")) {
    auto [token, sig] = generate();
    code = std::move(token);
    // The code and PKCE rows are stored under the signature, the OpenID session under the code
    // itself, so the later lookups must use the matching one.
    store_.CreateAuthorizeCodeSession(tx, sig, r);
    // The challenge is not passed separately: it travels in r.Form, which was copied from the
    // request.
    if (!firstOf(ar.Form, "code_challenge").empty()) store_.CreatePKCERequestSession(tx, sig, r);
    if (contains(r.GrantedScope, "openid")) store_.CreateOpenIDConnectSession(tx, code, r);
    appendParam(params, "code", code);
  }
  std::string access;
  if (ar.Has("token")) {
    // A row kind holds one row per grant: the code's later token is the
    // grant's, this one gets a grant id of its own.
    Request implicit = r;
    implicit.ID = crypto::NewUUID();
    TokenResponse t = issue(tx, implicit, false, "");
    access = t.AccessToken;
    appendParam(params, "access_token", t.AccessToken);
    appendParam(params, "token_type", t.TokenType);
    appendParam(params, "expires_in", std::to_string(t.ExpiresIn));
  }
  // Must come after the code and the access token exist, since idToken hashes both; whichever was
  // not asked for is still empty and gets no hash.
  if (ar.Has("id_token")) appendParam(params, "id_token", idToken(r, access, code));
  if (!ar.Scope.empty()) appendParam(params, "scope", joinScope(ar.Scope));
  if (!ar.State.empty()) appendParam(params, "state", ar.State);
  return withParams(ar.RedirectURI, ar.Fragment(), params);
}

}  // namespace vyro::oauth
