/*
 * Logs users in through a SAML 2.0 identity provider, with this server as the service provider.
 * StartAuthFlow sends the browser away with a request and a signed request cookie; acs checks the
 * posted answer against that cookie and replaces it with a signed session cookie, which
 * SessionFromRequest reads later. Logins in progress and sessions live in these cookies alone,
 * under an HMAC key derived from the service provider's private key. Messages are handled by Lasso
 * under one process-wide lock, with a server object that is shared until the configuration
 * changes.
 */
#include "server/saml/saml.h"

// Lasso wraps its own includes in extern "C"; libxml2 (which may pull in
// ICU's C++ headers) and GLib come first.
#include <glib-object.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>
#include <xmlsec/xmlsec.h>
// clang-format off
#include <lasso/lasso.h>
// clang-format on
#include <lasso/xml/misc_text_node.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_attribute_value.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_request_abstract.h>
#include <openssl/bio.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include <boost/json.hpp>

#include "base/sprintf.h"
#include "base/text.h"
#include "core/global/run.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "db/event/event.h"
#include "http/cookie.h"
#include "http/form.h"
#include "json/json.h"

namespace vyro::saml {

namespace {

using base::Sprintf;
using Clock = std::chrono::system_clock;

// The relay state follows the prefix, so logins running side by side in several tabs each have
// their own cookie.
constexpr std::string_view kRequestCookiePrefix = "vyro-saml-request-";
// Counted from the login; reading the session does not extend it.
constexpr auto kSessionLifetime = std::chrono::hours(1);
// The time for the whole trip to the identity provider and back, including the user's typing
// there. After it acs no longer accepts the request cookie, and the login has to start again.
constexpr auto kRequestLifetime = std::chrono::seconds(90);
// Clock skew allowed between the identity provider and us.
constexpr unsigned kSkewSeconds = 180;

// Lasso and xmlsec keep global state; one call at a time.
std::mutex& lassoLock() {
  static std::mutex mu;
  return mu;
}

void initLasso() {
  static std::once_flag once;
  // If lasso_init fails, the exception leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    if (lasso_init() != 0) throw base::Panic("lasso_init failed");
  });
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The data is not null-terminated and belongs to the BIO, so it is copied by length before the
  // BIO goes.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

std::string keyPEM(const baseconfig::SamlSP& sp) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Without a cipher the key is written unencrypted. The text goes to Lasso and into the digests
  // of signingKey and sharedServer, so it must not reach a log.
  if (PEM_write_bio_PrivateKey(bio.get(), sp.Key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    throw base::Error("saml: unable to write the service provider's key");
  }
  return bioText(bio.get());
}

std::string certPEM(const baseconfig::SamlSP& sp) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_X509(bio.get(), sp.Certificate.get()) != 1) {
    throw base::Error("saml: unable to write the service provider's certificate");
  }
  return bioText(bio.get());
}

std::string certBase64(const baseconfig::SamlSP& sp) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself; it has to be given back
  // with OPENSSL_free.
  const int n = i2d_X509(sp.Certificate.get(), &der);
  if (n <= 0) throw base::Error("saml: unable to encode the service provider's certificate");
  std::string out = crypto::Base64Std(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

std::string xmlEscaped(std::string_view s) {
  std::string out;
  // The result goes between double quotes in the attributes of the metadata.
  base::AppendHtmlEscaped(out, s);
  return out;
}

int64_t unix(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- signed values: Base64 of a JSON object, "." and its HMAC ----------------

std::string signingKey(const baseconfig::SamlSP& sp) {
  // Derived, not stored: servers with the same private key accept each other's cookies, and a new
  // private key ends all sessions and pending logins. The fixed prefix sets this digest apart from
  // others over the same key.
  return crypto::Sha256("vyro-saml-cookie\n" + keyPEM(sp));
}

std::string mac(const std::string& key, std::string_view payload) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out,
           &len) == nullptr) {
    throw base::Panic("HMAC failed");
  }
  // SHA-256 gives 32 bytes, which are 44 characters in Base64.
  return crypto::Base64Std(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string sign(const baseconfig::SamlSP& sp, boost::json::object claims,
                 Clock::time_point expires) {
  // Written last, so it replaces an "exp" that the caller may have put into the claims.
  claims["exp"] = unix(expires);
  const std::string payload = crypto::Base64Std(json::Write(claims));
  // The HMAC covers the Base64 text and not the JSON, so verify can check it without writing the
  // JSON again the same way.
  return payload + "." + mac(signingKey(sp), payload);
}

// The claims of a signed value that has not expired; none otherwise.
std::optional<boost::json::object> verify(const baseconfig::SamlSP& sp, std::string_view token) {
  // Standard Base64 has no dot, so the first one ends the payload.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = token.substr(0, dot);
  // Checked before the payload is decoded, so unsigned input never gets to the JSON parser. The
  // comparison takes the same time wherever the first difference lies.
  if (!crypto::EqualConstantTime(mac(signingKey(sp), payload), token.substr(dot + 1))) {
    return std::nullopt;
  }
  try {
    boost::json::value v = boost::json::parse(crypto::Base64StdDecode(payload));
    boost::json::object& o = v.as_object();
    // A value counts as expired in the very second of "exp": with exp 1000 it holds at 999 and no
    // longer at 1000. A missing "exp" throws and so gives no claims either.
    if (o.at("exp").to_number<int64_t>() <= unix(Clock::now())) return std::nullopt;
    return std::move(o);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// crossSite: the cookie must come along with the identity provider's
// post to the assertion consumer, a request from another site, which
// browsers allow only for "SameSite=None" cookies over HTTPS.
http::Cookie cookie(const baseconfig::SamlSP& sp, const http::Request& req, std::string name,
                    std::string value, Clock::time_point expires, bool crossSite = false) {
  http::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  c.Path = "/";
  c.Expires = expires;
  c.HttpOnly = true;
  // The address is looked at as well, because TLS may end at a proxy in front and the request then
  // arrives here as plain HTTP.
  c.Secure = req.Tls || sp.AcsURL.starts_with("https://");
  // Browsers drop a "SameSite=None" cookie that is not Secure, so plain HTTP falls back to "Lax".
  c.SameSite = crossSite && c.Secure ? "None" : "Lax";
  return c;
}

void clearCookie(const baseconfig::SamlSP& sp, const http::Request& req, http::ResponseWriter& w,
                 std::string name) {
  // An empty value with an expiry in 1970 makes the browser delete the cookie. It does so only if
  // name and path match the ones set, which is why both ways go through cookie().
  http::SetCookie(w.Header(), cookie(sp, req, std::move(name), "", Clock::time_point{}));
}

// ---- Lasso objects -----------------------------------------------------------

template <class T>
struct GUnref {
  void operator()(T* p) const {
    // A shared_ptr, unlike a unique_ptr, calls its deleter for a null pointer too.
    if (p != nullptr) g_object_unref(p);
  }
};
using ServerPtr = std::unique_ptr<LassoServer, GUnref<LassoServer>>;
using LoginPtr = std::unique_ptr<LassoLogin, GUnref<LassoLogin>>;
using LogoutPtr = std::unique_ptr<LassoLogout, GUnref<LassoLogout>>;

std::string lassoText(int rc) {
  const char* s = lasso_strerror(rc);
  return Sprintf("%s (%d)", std::string(s != nullptr ? s : "unknown"), int64_t(rc));
}

ServerPtr newServer(const baseconfig::SamlSP& sp) {
  if (sp.IDP == nullptr) throw base::Error("saml: no identity provider metadata");
  initLasso();
  // Lasso is set up with the same document that the metadata address hands out, so both sides work
  // from one description.
  const std::string metadata = Metadata(sp);
  const std::string key = keyPEM(sp);
  const std::string cert = certPEM(sp);
  // The null argument is the password of the key; keyPEM writes it without one.
  ServerPtr server(
      lasso_server_new_from_buffers(metadata.c_str(), key.c_str(), nullptr, cert.c_str()));
  if (!server) throw base::Error("saml: unable to set up the service provider");
  // The identity provider's metadata brings the keys that its signatures are checked with.
  const int rc = lasso_server_add_provider_from_buffer(server.get(), LASSO_PROVIDER_ROLE_IDP,
                                                       sp.IDP->XML.c_str(), nullptr, nullptr);
  if (rc != 0) throw base::Error("saml: unable to add the identity provider: " + lassoText(rc));
  return server;
}

// The service provider's Lasso server of the configuration, built once
// per configuration (metadata, key, certificate, identity provider) and
// shared: building it parses keys and metadata, which would otherwise hold
// every SAML request up under the Lasso lock; after set-up Lasso only reads
// it. Called with lassoLock() held.
std::shared_ptr<LassoServer> sharedServer(const baseconfig::SamlSP& sp) {
  static std::mutex mu;
  static std::string builtFor;  // the digest of the configuration, guarded by mu
  static std::shared_ptr<LassoServer> built;
  if (sp.IDP == nullptr) throw base::Error("saml: no identity provider metadata");
  // Any change to these inputs changes the digest and leads to a new server; the certificate is
  // contained in the metadata. The zero bytes mark the borders, so that "ab" + "c" and "a" + "bc"
  // do not give the same digest. ForceAuthn is not covered and need not be, as StartAuthFlow sets
  // it on each request.
  const std::string digest = crypto::Sha256(Metadata(sp) + '\0' + keyPEM(sp) + '\0' + sp.IDP->XML);
  {
    std::lock_guard lock(mu);
    if (built != nullptr && builtFor == digest) return built;
  }
  // Built before the old one is replaced: if this throws, the previous server and its digest stay.
  // A request still holding the old server keeps it alive through its own shared_ptr.
  std::shared_ptr<LassoServer> fresh(newServer(sp).release(), GUnref<LassoServer>());
  std::lock_guard lock(mu);
  builtFor = digest;
  built = fresh;
  return fresh;
}

// An xsd:dateTime in UTC ("2026-01-02T03:04:05Z", fractions allowed).
std::optional<time_t> parseTime(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::tm tm{};
  const char* rest = strptime(text, "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  // Fractions are read over, not rounded: 03:04:05.9Z counts as 03:04:05.
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  // Anything but a final "Z" is refused, so "+01:00" gives no time instead of a wrong one. timegm
  // then reads the fields as UTC, whatever the server's time zone.
  if (std::string_view(rest) != "Z") return std::nullopt;
  return timegm(&tm);
}

Session sessionOf(LassoSaml2Assertion* a) {
  Session s;
  // Without a name the session keeps an empty NameID.
  if (a->Subject != nullptr && a->Subject->NameID != nullptr && a->Subject->NameID->content) {
    s.NameID = a->Subject->NameID->content;
  }
  for (GList* st = a->AttributeStatement; st != nullptr; st = st->next) {
    auto* statement = static_cast<LassoSaml2AttributeStatement*>(st->data);
    for (GList* at = statement->Attribute; at != nullptr; at = at->next) {
      auto* attr = static_cast<LassoSaml2Attribute*>(at->data);
      if (attr->Name == nullptr) continue;
      // Creates the entry even if no value follows, and an attribute that occurs in several
      // statements collects its values in one list.
      std::vector<std::string>& values = s.Attributes[attr->Name];
      for (GList* v = attr->AttributeValue; v != nullptr; v = v->next) {
        if (!LASSO_IS_SAML2_ATTRIBUTE_VALUE(v->data)) continue;
        std::string text;
        // A value can consist of several text nodes, which are joined; nodes of other kinds are
        // passed over. A value without text is kept as an empty string.
        for (GList* n = LASSO_SAML2_ATTRIBUTE_VALUE(v->data)->any; n != nullptr; n = n->next) {
          if (LASSO_IS_MISC_TEXT_NODE(n->data) && LASSO_MISC_TEXT_NODE(n->data)->content) {
            text += LASSO_MISC_TEXT_NODE(n->data)->content;
          }
        }
        values.push_back(std::move(text));
      }
    }
  }
  return s;
}

// The checks of a bearer assertion beyond its signature; throws the reason.
void checkAssertion(const baseconfig::SamlSP& sp, LassoSaml2Assertion* a,
                    const std::string& requestID) {
  // The metadata address is also our entity id, as Metadata writes it, and so the audience that
  // the assertion must name.
  const std::string entityID = sp.MetadataURL;
  if (a->Issuer == nullptr || a->Issuer->content == nullptr ||
      sp.IDP->EntityID != a->Issuer->content) {
    throw base::Error("saml: assertion of another issuer");
  }
  if (lasso_saml2_assertion_validate_conditions(a, entityID.c_str()) !=
      LASSO_SAML2_ASSERTION_VALID) {
    throw base::Error("saml: assertion conditions not met (audience or validity time)");
  }
  // Taken once, so that the checks below all judge the same moment.
  const time_t now = std::time(nullptr);
  if (lasso_saml2_assertion_validate_time_checks(a, kSkewSeconds, now) !=
      LASSO_SAML2_ASSERTION_VALID) {
    throw base::Error("saml: assertion not valid at this time");
  }
  LassoSaml2SubjectConfirmation* sc =
      a->Subject != nullptr ? a->Subject->SubjectConfirmation : nullptr;
  LassoSaml2SubjectConfirmationData* data = sc != nullptr ? sc->SubjectConfirmationData : nullptr;
  if (data == nullptr) throw base::Error("saml: assertion without subject confirmation data");
  if (data->Recipient == nullptr || sp.AcsURL != data->Recipient) {
    throw base::Error("saml: assertion for another recipient");
  }
  // The id comes from the signed request cookie, which binds the assertion to the login that this
  // browser started.
  if (data->InResponseTo == nullptr || requestID != data->InResponseTo) {
    throw base::Error("saml: assertion answers another request");
  }
  // The end time is required: a missing or unreadable one refuses. With an end at 1000 and 180
  // seconds of skew, 1179 still passes and 1180 does not.
  const std::optional<time_t> until = parseTime(data->NotOnOrAfter);
  if (!until || now >= *until + time_t(kSkewSeconds)) {
    throw base::Error("saml: subject confirmation expired");
  }
  // A missing start sets no lower limit. With a start at 1000 the assertion passes from 820 on,
  // since 820 + 180 is no longer below 1000.
  if (const std::optional<time_t> from = parseTime(data->NotBefore);
      from && now + time_t(kSkewSeconds) < *from) {
    throw base::Error("saml: subject confirmation not yet valid");
  }
}

void recordRefusal(const global::Context& ctx, const std::string& reason) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = event::SAML_ERROR;
  ev->Info = event::Info{{"log", boost::json::array{boost::json::string(reason)}}};
  try {
    // A failed save must not change the answer to the browser, so its exception ends here.
    event::EventList{ev}.SaveWithTX(ctx);
  } catch (const std::exception&) {
    // logged by the save ("event save failed")
  }
}

void answerText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(text);
}

// Browsers follow a 302 with a GET, also after the post to acs, so the assertion is not sent on to
// the target.
void redirectTo(http::ResponseWriter& w, const std::string& target) {
  w.Header().Set("Location", target);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(302);
}

// Takes the identity provider's answer. Whatever is wrong with it ends up in reason, which leads
// to a single exit below: details go to the log and the event, while the browser sees a bare 403.
void acs(const global::Context& ctx, const baseconfig::SamlSP& sp, http::Request& req,
         http::ResponseWriter& w) {
  if (req.Method != "POST") {
    answerText(w, 405, "Method Not Allowed");
    return;
  }
  const http::Form form = http::ParseForm(req);
  const std::string response(form.Value("SAMLResponse"));
  const std::string relay(form.Value("RelayState"));
  const std::string cookieName = std::string(kRequestCookiePrefix) + relay;
  std::optional<boost::json::object> tracked;
  // The relay state comes from the form and becomes part of a cookie name, so an empty or overlong
  // one is not even looked up.
  if (!relay.empty() && relay.size() <= 64) {
    if (auto c = http::FindCookie(req.Headers, cookieName)) tracked = verify(sp, *c);
  }
  std::string reason;
  Session session;
  if (!tracked) {
    // No login started by this browser: an unsolicited or replayed answer.
    reason = "saml: response to no request of this browser";
  } else if (response.empty()) {
    reason = "saml: no SAMLResponse";
  } else {
    // Held for the Lasso work alone; writing the event and the answer happens after its release.
    // The Lasso objects are declared inside the block and so are freed under the lock, on an
    // exception too.
    std::lock_guard lock(lassoLock());
    try {
      const std::shared_ptr<LassoServer> server = sharedServer(sp);
      LoginPtr login(lasso_login_new(server.get()));
      LassoProfile* profile = LASSO_PROFILE(login.get());
      lasso_profile_set_signature_verify_hint(profile, LASSO_PROFILE_SIGNATURE_VERIFY_HINT_MAYBE);
      int rc =
          lasso_login_process_authn_response_msg(login.get(), const_cast<char*>(response.c_str()));
      if (rc != 0) throw base::Error("saml: response refused: " + lassoText(rc));
      LassoNode* node = lasso_login_get_assertion(login.get());
      if (node == nullptr || !LASSO_IS_SAML2_ASSERTION(node)) {
        // The call hands over a reference, so a node of another type has to be released before the
        // throw; a good one passes to owned below.
        if (node != nullptr) g_object_unref(node);
        throw base::Error("saml: response without assertion");
      }
      std::unique_ptr<LassoNode, GUnref<LassoNode>> owned(node);
      // Signed is the response as a whole or else the assertion itself,
      // by a key of the identity provider's metadata.
      if (lasso_profile_get_signature_status(profile) != 0) {
        // Looks the signer up by the configured entity id, not by a name from the message. "ID" is
        // the attribute by which the signature refers to the assertion.
        LassoProvider* idp = lasso_server_get_provider(server.get(), sp.IDP->EntityID.c_str());
        rc = idp == nullptr ? LASSO_SERVER_ERROR_PROVIDER_NOT_FOUND
                            : lasso_provider_verify_single_node_signature(idp, node, "ID");
        if (rc != 0) throw base::Error("saml: assertion signature not verified: " + lassoText(rc));
      }
      // A session cookie's value is signed with the same key but has no "id"; put in place of a
      // request cookie it throws here and is refused.
      checkAssertion(sp, LASSO_SAML2_ASSERTION(node), std::string(tracked->at("id").as_string()));
      // Filled only once all checks have passed.
      session = sessionOf(LASSO_SAML2_ASSERTION(node));
    } catch (const base::Panic&) {
      // Caught ahead of the general handler, so that a panic does not pass for a refused login.
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (!reason.empty()) {
    global::Log(ctx).Warn().Str("reason", reason).Msg("SAML assertion refused");
    recordRefusal(ctx, reason);
    answerText(w, 403, "Forbidden");
    return;
  }
  // Becomes an object of string lists, such as {"groups": ["a", "b"]}, the shape that
  // SessionFromRequest reads back.
  boost::json::object attrs;
  for (const auto& [name, values] : session.Attributes) {
    boost::json::array a;
    for (const std::string& v : values) a.emplace_back(v);
    attrs[name] = std::move(a);
  }
  // One moment for both the cookie's expiry and the signed "exp"; the browser goes by the first,
  // verify by the second.
  const Clock::time_point expires = Clock::now() + kSessionLifetime;
  http::SetCookie(
      w.Header(),
      cookie(sp, req, kSessionCookie,
             sign(sp, {{"sub", session.NameID}, {"attr", std::move(attrs)}}, expires), expires));
  // The request cookie has done its work. Once the browser has dropped it, the same answer posted
  // again finds no login to belong to.
  clearCookie(sp, req, w, cookieName);
  // The page where the login began, taken from the signed cookie and not from the posted form.
  redirectTo(w, std::string(tracked->at("uri").as_string()));
}

// The logout request as a document: base64 (HTTP-POST binding), deflated
// too with GET (HTTP-Redirect binding); empty when it is neither or
// inflates beyond 1 MiB.
std::string logoutDocument(std::string_view encoded, bool deflated) {
  std::string text(encoded);
  // Base64 in a form may be broken into lines, so white space is taken out before decoding.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; });
  std::string raw;
  try {
    raw = crypto::Base64StdDecode(text);
  } catch (const std::exception&) {
    return "";
  }
  if (!deflated) return raw;
  constexpr size_t kMaxDocument = 1 << 20;
  z_stream z{};
  // Negative window bits mean raw deflate data without a zlib header, as the HTTP-Redirect binding
  // sends it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "";
  // One byte more than allowed, to tell a full buffer from too much. A document of 1,048,576 bytes
  // passes; one of 1,048,577 just fits and fails the size test; a longer one never reaches the end
  // of the stream.
  std::string out(kMaxDocument + 1, '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // Read before inflateEnd, which runs ahead of both returns so that the stream is freed on
  // failure too.
  const size_t n = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || n > kMaxDocument) return "";
  out.resize(n);
  return out;
}

// Lasso ends the process (a fatal GLib error) on a logout request that
// names no subject: only a request with a BaseID, NameID or EncryptedID
// reaches it. A document type declaration is refused too, so that what
// this check reads is what Lasso reads.
bool logoutRequestNamesSubject(const std::string& doc) {
  constexpr std::string_view kProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
  constexpr std::string_view kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";
  // Compares the namespace address and not the prefix, since the sender may choose any prefix.
  auto is = [](const xmlNode* n, std::string_view ns) {
    return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
           ns == reinterpret_cast<const char*>(n->ns->href);
  };
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> parsed(
      xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  // libxml2 creates an internal subset for any DOCTYPE, even an empty one.
  if (!parsed || parsed->intSubset != nullptr || parsed->extSubset != nullptr) return false;
  const xmlNode* root = xmlDocGetRootElement(parsed.get());
  if (root == nullptr || !is(root, kProtocolNS) ||
      std::string_view(reinterpret_cast<const char*>(root->name)) != "LogoutRequest") {
    return false;
  }
  // Looks at direct children of the root alone; a NameID further down does not count as the
  // subject.
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (!is(c, kAssertionNS)) continue;
    const std::string_view name = reinterpret_cast<const char*>(c->name);
    if (name == "BaseID" || name == "NameID" || name == "EncryptedID") return true;
  }
  return false;
}

void slo(const baseconfig::SamlSP& sp, http::Request& req, http::ResponseWriter& w) {
  // Done first, so the local session ends whatever becomes of the request below.
  clearCookie(sp, req, w, kSessionCookie);
  const http::Form form = http::ParseForm(req);
  const std::string_view request = form.Value("SAMLRequest");
  if (request.empty()) {
    answerText(w, 200, "logged out");
    return;
  }
  // A logout request of the identity provider: answer it.
  std::string target;
  if (logoutRequestNamesSubject(logoutDocument(request, req.Method == "GET"))) {
    std::lock_guard lock(lassoLock());
    try {
      const std::shared_ptr<LassoServer> server = sharedServer(sp);
      LogoutPtr logout(lasso_logout_new(server.get()));
      // With GET the parameters, a signature among them, are spread over the query, so Lasso gets
      // the whole raw query; with POST it gets the form field.
      const std::string msg = req.Method == "GET" ? req.RawQuery : std::string(request);
      int rc = lasso_logout_process_request_msg(logout.get(), const_cast<char*>(msg.c_str()));
      if (rc == 0) {
        // No session of ours to end beyond the cookie.
        lasso_logout_validate_request(logout.get());
        rc = lasso_logout_build_response_msg(logout.get());
      }
      LassoProfile* profile = LASSO_PROFILE(logout.get());
      // Only an answer that fits into a redirect is passed on. One that comes with a body, for the
      // POST binding, leaves the target empty.
      if (rc == 0 && profile->msg_url != nullptr && profile->msg_body == nullptr) {
        target = profile->msg_url;
      }
    } catch (const std::exception&) {
    }
  }
  // Every failure above ends here as well: the cookie is cleared already, so the user is told the
  // same.
  if (target.empty()) {
    answerText(w, 200, "logged out");
  } else {
    redirectTo(w, target);
  }
}

}  // namespace

// The one description of this service provider: served to the identity provider, loaded into Lasso
// by newServer and part of the digest in sharedServer. What it promises has to agree with the
// code, such as the POST binding with acs and the transient name format with StartAuthFlow.
std::string Metadata(const baseconfig::SamlSP& sp) {
  const std::string cert = certBase64(sp);
  const std::string slo = xmlEscaped(sp.SloURL);
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n"
      R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" )"
      R"(xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID=")" +
      xmlEscaped(sp.MetadataURL) + R"(">)" + R"(<md:SPSSODescriptor AuthnRequestsSigned=")" +
      (sp.SignRequests ? "true" : "false") +
      R"(" WantAssertionsSigned="true" )"
      R"(protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">)"
      R"(<md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" +
      cert +
      R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>)"
      R"(<md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" )"
      R"(Location=")" +
      slo + R"("/>)" +
      R"(<md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" )"
      R"(Location=")" +
      slo + R"("/>)" +
      R"(<md:NameIDFormat>urn:oasis:names:tc:SAML:2.0:nameid-format:transient</md:NameIDFormat>)"
      R"(<md:AssertionConsumerService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" )"
      R"(Location=")" +
      xmlEscaped(sp.AcsURL) + R"(" index="1" isDefault="true"/>)" +
      "</md:SPSSODescriptor></md:EntityDescriptor>\n";
  return out;
}

Session SessionFromRequest(const baseconfig::SamlSP& sp, const http::Request& req) {
  const std::optional<std::string> c = http::FindCookie(req.Headers, kSessionCookie);
  // A missing, cleared, altered, expired or misshapen cookie gives the same error, so the caller
  // has one case to handle.
  if (!c || c->empty()) throw ErrNoSession();
  const std::optional<boost::json::object> claims = verify(sp, *c);
  if (!claims) throw ErrNoSession();
  Session s;
  try {
    // A request cookie's value passes verify too, but it has no "sub" and so ends as no session.
    s.NameID = std::string(claims->at("sub").as_string());
    for (const auto& [name, values] : claims->at("attr").as_object()) {
      std::vector<std::string>& out = s.Attributes[std::string(name)];
      for (const boost::json::value& v : values.as_array()) out.emplace_back(v.as_string());
    }
  } catch (const std::exception&) {
    throw ErrNoSession();
  }
  return s;
}

void StartAuthFlow(const baseconfig::SamlSP& sp, const http::Request& req,
                   http::ResponseWriter& w) {
  // Names the request cookie and travels as RelayState, by which acs finds that cookie again.
  const std::string relay = crypto::RandStr(32);
  std::string url;
  std::string requestID;
  {
    // Covers just the Lasso work. The address and the request id are copied out, because the login
    // object is freed at the end of the block.
    std::lock_guard lock(lassoLock());
    const std::shared_ptr<LassoServer> server = sharedServer(sp);
    LoginPtr login(lasso_login_new(server.get()));
    LassoProfile* profile = LASSO_PROFILE(login.get());
    int rc = lasso_login_init_authn_request(login.get(), sp.IDP->EntityID.c_str(),
                                            LASSO_HTTP_METHOD_REDIRECT);
    if (rc != 0)
      throw base::Error("saml: unable to make an authentication request: " + lassoText(rc));
    LassoSamlp2AuthnRequest* request = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
    request->ForceAuthn = sp.ForceAuthn ? TRUE : FALSE;
    request->IsPassive = FALSE;
    if (request->NameIDPolicy != nullptr) {
      request->NameIDPolicy->AllowCreate = TRUE;
      // The request owns its strings and frees them with GLib, so the old one is released and the
      // new one must come from g_strdup.
      g_free(request->NameIDPolicy->Format);
      request->NameIDPolicy->Format = g_strdup(LASSO_SAML2_NAME_IDENTIFIER_FORMAT_TRANSIENT);
    }
    g_free(request->ProtocolBinding);
    // Asks for the answer by POST, the one method that acs takes.
    request->ProtocolBinding = g_strdup(LASSO_SAML2_METADATA_BINDING_POST);
    // Follows the same setting as AuthnRequestsSigned in the metadata, so that the identity
    // provider gets what it was told to expect.
    lasso_profile_set_signature_hint(profile, sp.SignRequests
                                                  ? LASSO_PROFILE_SIGNATURE_HINT_FORCE
                                                  : LASSO_PROFILE_SIGNATURE_HINT_FORBID);
    g_free(profile->msg_relayState);
    // Set before the message is built, since the build writes it into the address.
    profile->msg_relayState = g_strdup(relay.c_str());
    rc = lasso_login_build_authn_request_msg(login.get());
    if (rc != 0 || profile->msg_url == nullptr) {
      throw base::Error("saml: unable to build the authentication request: " + lassoText(rc));
    }
    url = profile->msg_url;
    // checkAssertion later compares this id with InResponseTo.
    requestID = LASSO_SAMLP2_REQUEST_ABSTRACT(request)->ID;
  }
  // The page asked for, with its query: "/a" and "x=1" give "/a?x=1". acs sends the browser back
  // there.
  const std::string back = req.RawQuery.empty() ? req.Path : req.Path + "?" + req.RawQuery;
  const Clock::time_point expires = Clock::now() + kRequestLifetime;
  // Marked as cross-site because the identity provider's page posts to acs; a "Lax" cookie would
  // stay behind on that post.
  http::SetCookie(w.Header(),
                  cookie(sp, req, std::string(kRequestCookiePrefix) + relay,
                         sign(sp, {{"id", requestID}, {"uri", back}}, expires), expires, true));
  redirectTo(w, url);
}

void ServeHTTP(const global::Context& ctx, const baseconfig::SamlSP& sp, http::Request& req,
               http::ResponseWriter& w) {
  constexpr std::string_view kPrefix = "/api/saml/";
  const std::string_view path = req.Path;
  // "/api/saml/acs" leaves "acs". A path outside the prefix leaves nothing and "/api/saml/acs/"
  // leaves "acs/"; both end in the 404, as does metadata with a method other than GET.
  const std::string_view last =
      path.starts_with(kPrefix) ? path.substr(kPrefix.size()) : std::string_view{};
  if (last == "metadata" && req.Method == "GET") {
    w.Header().Set("Content-Type", "application/samlmetadata+xml");
    w.WriteHeader(200);
    w.Write(Metadata(sp));
  } else if (last == "acs") {
    acs(ctx, sp, req, w);
  } else if (last == "slo") {
    slo(sp, req, w);
  } else {
    answerText(w, 404, "404 page not found");
  }
}

}  // namespace vyro::saml
