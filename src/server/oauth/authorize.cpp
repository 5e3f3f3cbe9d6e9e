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
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/uuid.h"
#include "json/json.h"
#include "server/oauth/provider.h"
#include "server/oauth/session_cache.h"

namespace vyro::oauth {

namespace {

std::vector<std::string> sortedWords(std::string_view text) {
  std::vector<std::string> words = splitScope(text);
  std::sort(words.begin(), words.end());
  return words;
}

int64_t unixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The left half of the SHA-256 of a token, for "at_hash" and "c_hash".
std::string halfHash(std::string_view token) {
  const std::string md = crypto::Sha256(token);
  return crypto::Base64Url(std::string_view(md).substr(0, md.size() / 2));
}

void appendParam(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  base::AppendQueryEscaped(out, name);
  out += '=';
  base::AppendQueryEscaped(out, value);
}

std::string withParams(const std::string& redirectURI, bool fragment, const std::string& params) {
  if (fragment) return redirectURI + "#" + params;
  return redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&") + params;
}

}  // namespace

struct Provider::Keys {
  std::once_flag once;
  EVP_PKEY* key = nullptr;
  std::string kid;
  ~Keys() { EVP_PKEY_free(key); }
};

std::shared_ptr<Provider::Keys> Provider::makeKeys() { return std::make_shared<Keys>(); }

const Provider::Keys& Provider::keys() const {
  std::call_once(keys_->once, [k = keys_.get()] {
    k->key = EVP_RSA_gen(2048);
    if (k->key == nullptr) throw base::Panic("RSA key generation failed");
    k->kid = crypto::NewUUID();
  });
  return *keys_;
}

std::string Provider::PublicKeyPEM() const {
  const Keys& k = keys();
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, k.key) != 1) {
    BIO_free(bio);
    throw base::Panic("writing the public key failed");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

boost::json::object Provider::PublicJWKS() const {
  const Keys& k = keys();
  // A JWK number: the unsigned big-endian bytes without leading zeros,
  // base64url without padding.
  auto number = [&k](const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(k.key, name, &bn) != 1) {
      throw base::Panic("reading the public key failed");
    }
    std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return crypto::Base64Url(bytes);
  };
  boost::json::object key{{"kty", "RSA"},
                          {"use", "sig"},
                          {"alg", "RS256"},
                          {"kid", k.kid},
                          {"n", number(OSSL_PKEY_PARAM_RSA_N)},
                          {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
  return {{"keys", boost::json::array{std::move(key)}}};
}

std::string Provider::idToken(const Request& request, std::string_view accessToken,
                              std::string_view code) const {
  const Keys& k = keys();
  const Time now = std::chrono::system_clock::now();
  const IDTokenClaims& c = request.Session.Claims;
  boost::json::object claims;
  if (c.Extra) claims = *c.Extra;
  claims["iss"] = issuer_;
  claims["sub"] = c.Subject;
  claims["aud"] = boost::json::array{boost::json::string(request.Client->ID)};
  claims["exp"] = unixSeconds(c.ExpiresAt > now ? c.ExpiresAt : now + std::chrono::hours(1));
  claims["iat"] = unixSeconds(now);
  claims["auth_time"] = unixSeconds(c.AuthTime);
  claims["rat"] = unixSeconds(c.RequestedAt);
  claims["jti"] = crypto::NewUUID();
  if (!c.Nonce.empty()) claims["nonce"] = c.Nonce;
  if (!accessToken.empty()) claims["at_hash"] = halfHash(accessToken);
  if (!code.empty()) claims["c_hash"] = halfHash(code);
  const boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", k.kid}};
  const std::string input =
      crypto::Base64Url(json::Write(header)) + "." + crypto::Base64Url(json::Write(claims));

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k.key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) throw base::Panic("signing the ID token failed");
  return input + "." + crypto::Base64Url(sig);
}

bool AuthorizeRequest::Has(std::string_view responseType) const {
  return contains(ResponseTypes, responseType);
}

bool AuthorizeRequest::Fragment() const {
  return !(ResponseTypes.size() == 1 && ResponseTypes.front() == "code");
}

AuthorizeRequest Provider::ReadAuthorizeRequest(const oauth::Form& form) const {
  AuthorizeRequest ar;
  ar.Form = form;
  try {
    ar.Client = std::make_shared<const Client>(store_.GetClient(firstOf(form, "client_id")));
  } catch (const OAuthError& e) {
    ar.Error = e.Name() == "not_found" ? ErrInvalidClient().WithCause(e) : e;
    return ar;
  }
  const std::string_view redirect = firstOf(form, "redirect_uri");
  const std::vector<std::string>& registered = ar.Client->RedirectURIs;
  if (redirect.empty() && registered.size() == 1) {
    ar.RedirectURI = registered.front();
  } else if (!redirect.empty() && contains(registered, redirect)) {
    ar.RedirectURI = std::string(redirect);
  } else {
    // Never redirect a refusal to an address the client did not register.
    ar.Error = ErrInvalidRequest();
    return ar;
  }
  ar.State = std::string(firstOf(form, "state"));
  ar.ResponseTypes = splitScope(firstOf(form, "response_type"));
  auto fail = [&ar](OAuthError e) {
    ar.Error = std::move(e);
    return ar;
  };
  const std::vector<std::string> wanted = sortedWords(firstOf(form, "response_type"));
  bool known = false;
  for (const std::string& t : ar.Client->ResponseTypes) known = known || sortedWords(t) == wanted;
  if (wanted.empty() || !known) return fail(ErrUnsupportedResponseType());
  // Tokens in a redirect are for clients that can keep them; a public
  // client uses the code flow with PKCE.
  if (ar.Client->Public && (ar.Has("token") || ar.Has("id_token"))) {
    return fail(ErrUnauthorizedClient());
  }
  if (!ar.State.empty() && ar.State.size() < 8) return fail(ErrInvalidState());
  ar.Scope = splitScope(firstOf(form, "scope"));
  for (const std::string& s : ar.Scope) {
    if (!contains(ar.Client->Scopes, s)) return fail(ErrInvalidScope());
  }
  ar.Nonce = std::string(firstOf(form, "nonce"));
  if (!ar.Nonce.empty() && ar.Nonce.size() < 8) return fail(ErrInvalidRequest());
  if (ar.Has("id_token") && (ar.Nonce.empty() || !contains(ar.Scope, "openid"))) {
    return fail(ErrInvalidRequest());
  }
  const std::string_view challenge = firstOf(form, "code_challenge");
  const std::string_view method = firstOf(form, "code_challenge_method");
  if (!challenge.empty()) {
    if (method != "S256" || !ValidPKCEText(challenge)) return fail(ErrInvalidRequest());
  } else if (!method.empty() || (ar.Client->Public && ar.Has("code"))) {
    return fail(ErrInvalidRequest());
  }
  return ar;
}

std::string Provider::AuthorizeErrorRedirect(const AuthorizeRequest& ar) {
  std::string params;
  appendParam(params, "error", ar.Error->Name());
  appendParam(params, "error_description", ar.Error->Description());
  if (!ar.State.empty()) appendParam(params, "state", ar.State);
  return withParams(ar.RedirectURI, ar.Fragment(), params);
}

std::string Provider::AuthorizeResponse(const global::Context& ctx, const AuthorizeRequest& ar,
                                        OpenIDSession session) const {
  Request r;
  r.ID = crypto::NewUUID();
  r.Client = ar.Client;
  r.RequestedAt = std::chrono::system_clock::now();
  r.RequestedScope = ar.Scope;
  r.GrantedScope = ar.Scope;
  r.Form = ar.Form;
  session.Claims.Nonce = ar.Nonce;
  session.Claims.Audience = {ar.Client->ID};
  session.Claims.RequestedAt = r.RequestedAt;
  session.Claims.AuthTime = r.RequestedAt;
  r.Session = std::move(session);
  setExpiries(ctx, r);

  std::string params;
  std::string code;
  if (ar.Has("code")) {
    auto [token, sig] = generate();
    code = std::move(token);
    store_.CreateAuthorizeCodeSession(ctx, sig, r);
    if (!firstOf(ar.Form, "code_challenge").empty()) store_.CreatePKCERequestSession(ctx, sig, r);
    if (contains(r.GrantedScope, "openid")) store_.CreateOpenIDConnectSession(ctx, code, r);
    appendParam(params, "code", code);
  }
  std::string access;
  if (ar.Has("token")) {
    // A row kind holds one row per grant: the code's later token is the
    // grant's, this one gets a grant id of its own.
    Request implicit = r;
    implicit.ID = crypto::NewUUID();
    TokenResponse t = issue(ctx, implicit, false, "");
    access = t.AccessToken;
    appendParam(params, "access_token", t.AccessToken);
    appendParam(params, "token_type", t.TokenType);
    appendParam(params, "expires_in", std::to_string(t.ExpiresIn));
  }
  if (ar.Has("id_token")) appendParam(params, "id_token", idToken(r, access, code));
  if (!ar.Scope.empty()) appendParam(params, "scope", joinScope(ar.Scope));
  if (!ar.State.empty()) appendParam(params, "state", ar.State);
  return withParams(ar.RedirectURI, ar.Fragment(), params);
}

}  // namespace vyro::oauth
