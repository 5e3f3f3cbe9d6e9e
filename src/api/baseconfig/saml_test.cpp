// Identity-provider metadata served by a loopback HTTP server, the service
// provider's key pair, the last good state, and the saml group.
#include "api/baseconfig/saml.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/value_testing.h"
#include "base/error.h"
#include "core/config/url.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "http/engine/server.h"
#include "http/router.h"

namespace vyro::baseconfig {
namespace {

using namespace std::chrono_literals;
using namespace valuetest;

// The signing certificate's text is broken over two lines, and a second certificate is marked for
// encryption. The load test expects exactly one signing certificate, MIIBAAAA, so this document
// checks both that white space inside the text is removed and that the use attribute is respected.
constexpr const char* kIDPEntity = R"(<md:EntityDescriptor
    xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata"
    xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example/meta">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data>
      <ds:X509Certificate>MIIB
        AAAA</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:KeyDescriptor use="encryption"><ds:KeyInfo><ds:X509Data>
      <ds:X509Certificate>ENCR</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</md:NameIDFormat>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect"
        Location="https://idp.example/sso"/>
    <md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"
        Location="https://idp.example/slo"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)";

// An SP entity first, then the IdP inside a nested list.
constexpr const char* kEntities = R"(<EntitiesDescriptor
    xmlns="urn:oasis:names:tc:SAML:2.0:metadata">
  <EntityDescriptor entityID="https://sp.example"><SPSSODescriptor
      protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol"/></EntityDescriptor>
  <EntitiesDescriptor>
    <EntityDescriptor entityID="https://idp2.example"><IDPSSODescriptor
        protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
      <SingleSignOnService Binding="b" Location="https://idp2.example/sso"/>
    </IDPSSODescriptor></EntityDescriptor>
  </EntitiesDescriptor>
</EntitiesDescriptor>)";

constexpr const char* kOnlySP = R"(<EntitiesDescriptor
    xmlns="urn:oasis:names:tc:SAML:2.0:metadata"><EntityDescriptor entityID="sp"/>
</EntitiesDescriptor>)";

constexpr const char* kWithDTD = R"(<?xml version="1.0"?>
<!DOCTYPE md [<!ENTITY x SYSTEM "file:///etc/hostname">]>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="plain"/>)";

// Runs an OpenSSL PEM writer against a memory BIO and returns what it wrote. BIO_get_mem_data only
// lends a pointer into the BIO's buffer, so the bytes must be copied into the string before bio
// goes out of scope.
std::string Pem(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  write(bio.get(), object);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A key (RSA or EC) and a self-signed certificate for it, both as PEM.
struct TestKeyPair {
  std::string cert, key;

  // The certificate is filled in completely before X509_sign, because the signature covers the
  // serial number, validity, key and both names; a field changed afterwards would invalidate it. A
  // pair is valid for 3600 seconds from its construction.
  explicit TestKeyPair(bool rsa) {
    EVP_PKEY* k = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vyro sp"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, k, EVP_sha256());
    cert = Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
    key = Pem(
        [](BIO* b, void* o) {
          return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0,
                                          nullptr, nullptr);
        },
        k);
    // X509_set_pubkey took its own reference to the key, so certificate and key are each released
    // once here. The PEM texts are copies and stay valid.
    X509_free(x);
    EVP_PKEY_free(k);
  }
};

// The identity provider's side: metadata documents on loopback; "/toggle"
// answers as `mode` says.
class IDPPeer {
 public:
  std::atomic<int> mode{0};  // 0: the entity, 1: status 500, 2: slow
  // Counts requests to /toggle alone, at the start of the handler, so a request that ends in
  // status 500 or is still sleeping has been counted too.
  std::atomic<int> hits{0};

  IDPPeer() {
    auto serve = [](const char* doc) {
      return [doc](http::Request&, http::ResponseWriter& w) {
        w.Header().Set("Content-Type", "application/samlmetadata+xml");
        w.Write(doc);
      };
    };
    router_.Get("/entity", serve(kIDPEntity));
    router_.Get("/entities", serve(kEntities));
    router_.Get("/only-sp", serve(kOnlySP));
    router_.Get("/dtd", serve(kWithDTD));
    router_.Get("/not-xml", serve("<md:EntityDescriptor"));
    router_.Get("/toggle", [this](http::Request&, http::ResponseWriter& w) {
      ++hits;
      if (mode == 1) {
        w.WriteHeader(500);
        return;
      }
      if (mode == 2) std::this_thread::sleep_for(1500ms);
      w.Write(kIDPEntity);
    });
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 4;
    server_ = std::make_unique<http::engine::Server>(opts, router_.AsHandler());
    // Port 0 lets the system pick a free port. URL() asks the server for the number it got, so
    // addresses can be built only after this call.
    server_->Listen("127.0.0.1:0");
    server_->Start();
  }
  // The /toggle handler uses mode and hits, so the server is shut down while those members still
  // exist. The limit of three seconds is twice the handler's longest sleep.
  ~IDPPeer() { server_->Shutdown(std::chrono::seconds(3)); }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

 private:
  // Declared before server_ so that it is destroyed after it: the server was built from this
  // router's handler.
  http::Router router_;
  std::unique_ptr<http::engine::Server> server_;
};

// Sets the global external URL for the length of a test and puts the old one back afterwards. The
// setting belongs to the whole process, so two of these tests must not run at the same time in one
// process. Each test gets its own peer, with mode and hits at zero.
class SamlIDP : public ::testing::Test {
 protected:
  SamlIDP() {
    auto& vyro = global::G().Config.Vyro;
    oldExternal_ = vyro.ExternalURLParsed;
    // The path matters: the load test expects it in front of api/ in the service provider's
    // addresses, for example /base/api/saml/acs.
    vyro.ExternalURLParsed = config::URL::Parse("https://vyro.example/base/");
  }
  ~SamlIDP() override { global::G().Config.Vyro.ExternalURLParsed = oldExternal_; }

  BaseConfigIDP IDP(const std::string& url, const TestKeyPair& kp) {
    BaseConfigIDP idp;
    idp.URL = url;
    idp.Cert = kp.cert;
    idp.Key = kp.key;
    return idp;
  }

  static inline const TestKeyPair kRSA{true};
  static inline const TestKeyPair kEC{false};
  IDPPeer peer;

 private:
  std::optional<config::URL> oldExternal_;
};

TEST_F(SamlIDP, LoadsEntityAndBuildsTheServiceProvider) {
  BaseConfigIDP idp = IDP(peer.URL("/entity"), kRSA);
  idp.Load(global::Context());
  ASSERT_NE(idp.IDPmetadata, nullptr);
  const IDPMetadata& md = *idp.IDPmetadata;
  EXPECT_EQ(md.EntityID, "https://idp.example/meta");
  ASSERT_EQ(md.SingleSignOnServices.size(), 1u);
  EXPECT_EQ(md.SingleSignOnServices[0].Location, "https://idp.example/sso");
  EXPECT_EQ(md.SingleLogoutServices.at(0).Binding,
            "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  EXPECT_EQ(md.SigningCertificates, std::vector<std::string>{"MIIBAAAA"});
  EXPECT_EQ(md.NameIDFormats.size(), 1u);

  ASSERT_NE(idp.SamlSP, nullptr);
  const SamlSP& sp = *idp.SamlSP;
  EXPECT_EQ(sp.RootURL, "https://vyro.example/base/api/");
  EXPECT_EQ(sp.MetadataURL, "https://vyro.example/base/api/saml/metadata");
  EXPECT_EQ(sp.AcsURL, "https://vyro.example/base/api/saml/acs");
  EXPECT_EQ(sp.SloURL, "https://vyro.example/base/api/saml/slo");
  EXPECT_EQ(sp.CookieName, "vyro-saml-token");
  EXPECT_FALSE(sp.SignRequests || sp.AllowIDPInitiated || sp.ForceAuthn);
  EXPECT_EQ(sp.IDP, idp.IDPmetadata);
  EXPECT_NE(sp.Key, nullptr);

  // An entities descriptor: the first entity that is an identity provider,
  // as a document of its own.
  BaseConfigIDP list = IDP(peer.URL("/entities"), kRSA);
  list.Load(global::Context());
  EXPECT_EQ(list.IDPmetadata->EntityID, "https://idp2.example");
  // In kEntities the default namespace is declared on the outermost element alone. Finding it in
  // the extracted text shows that the declaration was carried over, without which the document
  // would not stand on its own.
  EXPECT_NE(list.IDPmetadata->XML.find("urn:oasis:names:tc:SAML:2.0:metadata"), std::string::npos);
  EXPECT_EQ(list.IDPmetadata->XML.find("sp.example"), std::string::npos);
}

// Each row makes one Load fail. metadataSet tells on which side of the fetch the failure falls: a
// rejected key leaves IDPmetadata set, a failed fetch or parse leaves it null, and SamlSP stays
// null in both cases.
TEST_F(SamlIDP, Refusals) {
  struct Case {
    const char* name;
    std::string url;
    const TestKeyPair* kp;
    std::string key;   // replaces the key's PEM when set
    std::string want;  // the start of the error text
    bool metadataSet;
  } cases[] = {
      {"bad url", "http://[::1", &kRSA, "", "Unable to parse IDP url", false},
      {"status 500", peer.URL("/nothing-here"), &kRSA, "", "Unable to reach IDP url: GET", false},
      {"no identity provider in the list", peer.URL("/only-sp"), &kRSA, "",
       "Unable to reach IDP url: no entity found with IDPSSODescriptor", false},
      {"a DTD", peer.URL("/dtd"), &kRSA, "",
       "Unable to reach IDP url: Unable to parse metadata: a document type declaration", false},
      {"not XML", peer.URL("/not-xml"), &kRSA, "",
       "Unable to reach IDP url: Unable to parse metadata", false},
      {"a local file", "file:///etc/hostname", &kRSA, "",
       "Unable to reach IDP url: unsupported address", false},
      {"nobody listening", "http://127.0.0.1:1/meta", &kRSA, "", "Unable to reach IDP url", false},
      {"empty key", peer.URL("/entity"), &kRSA, "-", "Unable to read X509 key pair", true},
      {"another key", peer.URL("/entity"), &kRSA, kEC.key,
       "Unable to read X509 key pair: tls: private key does not match public key", true},
      {"an EC key", peer.URL("/entity"), &kEC, "",
       "Unable to initialize SAML middleware: the service provider's key must be an RSA key", true},
  };
  for (const Case& c : cases) {
    BaseConfigIDP idp = IDP(c.url, *c.kp);
    // An empty string in the table means that the pair's own key is kept, so the dash stands for a
    // key that is really empty.
    if (c.key == "-") {
      idp.Key.clear();
    } else if (!c.key.empty()) {
      idp.Key = c.key;
    }
    // Stays empty when Load does not throw. As none of the expected texts is empty, the prefix
    // check then fails, so a missing refusal is caught without a separate assertion.
    std::string got;
    try {
      idp.Load(global::Context(), 2s);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_EQ(idp.IDPmetadata != nullptr, c.metadataSet) << c.name;
    EXPECT_EQ(idp.SamlSP, nullptr) << c.name;
  }
}

// Lasso dereferences the protocol list of every role descriptor of the
// entity it is given: an entity with a role that has none never reaches it.
TEST(ParseIDPMetadata, RefusesRolesWithoutProtocols) {
  const std::string open =
      R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" )"
      R"(entityID="https://idp.example/meta">)";
  const std::string idp =
      R"(<md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">)"
      R"(<md:SingleSignOnService Binding="b" Location="https://idp.example/sso"/>)"
      R"(</md:IDPSSODescriptor>)";
  // The rows mark the limits of the rule. A misspelt attribute, or one with the md: prefix, counts
  // as missing, while an empty one counts as present. Organization and AffiliationDescriptor need
  // no attribute, and neither does a PDPDescriptor from the foreign namespace urn:x. A complete
  // IdP role does not make up for another role that lacks the attribute.
  struct Case {
    std::string roles;
    const char* refused;  // the role named in the error; null: taken
  } cases[] = {
      {idp, nullptr},
      {R"(<md:IDPSSODescriptor protocolSupporZEnumeration="x"/>)", "IDPSSODescriptor"},
      {idp + "<md:SPSSODescriptor/>", "SPSSODescriptor"},
      {idp + "<md:AttributeAuthorityDescriptor/>", "AttributeAuthorityDescriptor"},
      {idp + "<md:PDPDescriptor/>", "PDPDescriptor"},
      {idp + "<md:AuthnAuthorityDescriptor/>", "AuthnAuthorityDescriptor"},
      {idp + R"(<md:RoleDescriptor md:protocolSupportEnumeration="x"/>)", "RoleDescriptor"},
      {idp + R"(<md:SPSSODescriptor protocolSupportEnumeration=""/>)", nullptr},
      {idp + "<md:AffiliationDescriptor/><md:Organization/><x:PDPDescriptor xmlns:x=\"urn:x\"/>",
       nullptr},
  };
  for (const Case& c : cases) {
    const std::string doc = open + c.roles + "</md:EntityDescriptor>";
    std::string got;
    try {
      EXPECT_EQ(ParseIDPMetadata(doc).EntityID, "https://idp.example/meta");
    } catch (const base::Error& e) {
      got = e.what();
    }
    if (c.refused == nullptr) {
      EXPECT_EQ(got, "") << c.roles;
    } else {
      EXPECT_EQ(got, std::string("Unable to parse metadata: ") + c.refused +
                         " without protocolSupportEnumeration")
          << c.roles;
    }
  }
}

// The first Load runs with mode 0 and provides the state that the later ones fall back on.
// Refusals shows what happens without it: a failed fetch surfaces as an error.
TEST_F(SamlIDP, AFailedFetchKeepsTheLastGoodState) {
  const std::string url = peer.URL("/toggle");
  BaseConfigIDP first = IDP(url, kRSA);
  first.Load(global::Context());

  for (int mode : {1, 2}) {
    peer.mode = mode;
    BaseConfigIDP again = IDP(url, kRSA);
    const auto start = std::chrono::steady_clock::now();
    again.Load(global::Context(), 300ms);
    // In mode 2 the answer takes at least 1500 ms, so staying under 1200 ms shows that Load gave
    // up at its 300 ms limit instead of waiting for the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms) << mode;
    ASSERT_NE(again.IDPmetadata, nullptr) << mode;
    EXPECT_EQ(again.IDPmetadata->EntityID, "https://idp.example/meta") << mode;
    EXPECT_NE(again.SamlSP, nullptr) << mode;
  }

  // While the request cache rebuilds, the kept metadata is used without
  // waiting for the slow peer.
  const int before = peer.hits;
  const global::Context rebuild = global::Context().WithValue(kIDPMetadataFromStoreKey, true);
  BaseConfigIDP cached = IDP(url, kRSA);
  const auto start = std::chrono::steady_clock::now();
  cached.Load(rebuild);
  // The peer is still in mode 2, so a result within 500 ms cannot have come from its answer, which
  // takes three times as long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(cached.IDPmetadata->EntityID, "https://idp.example/meta");
  // The background refresh asks the peer once.
  for (int i = 0; i < 40 && peer.hits == before; ++i) std::this_thread::sleep_for(50ms);
  // The loop above polls for up to 40 times 50 ms, two seconds in all, and ends as soon as the
  // count moves. Because the handler counts before it sleeps, the refresh shows up without waiting
  // for its answer.
  EXPECT_EQ(peer.hits, before + 1);
}

TEST_F(SamlIDP, SamlGroup) {
  const Mapper saml = mapToBaseFuncs(global::Context()).at("saml");

  BaseConfig off;
  // Without a url the group counts as switched off, and even the debug flag given here is not
  // taken over.
  saml(global::Context(), off, {{"debug", B(true)}});
  EXPECT_FALSE(off.HasSAML());
  EXPECT_FALSE(off.LoginSAML.Debug);

  BaseConfig on;
  saml(global::Context(), on,
       {{"url", T(peer.URL("/entity"))},
        {"cert", T(kRSA.cert)},
        {"key", T(kRSA.key)},
        {"debug", B(true)},
        {"ldap", F({{"debug", B(false)}, {"userbasedn", T("ou=people")}})},
        {"usermapping", Tab({{{"key", T("login")}, {"value", T("uid")}}})},
        {"groupmapping", Tab({{{"group", T("staff")}}})}});
  EXPECT_TRUE(on.HasSAML());
  EXPECT_TRUE(on.LoginSAML.Debug);
  // The nested ldap group says false, yet the saml group's own debug flag, true here, is the one
  // expected.
  EXPECT_TRUE(on.LoginSAML.IDP.LDAP.Debug);
  EXPECT_EQ(on.LoginSAML.IDP.LDAP.ModuleType, "saml");
  EXPECT_EQ(on.LoginSAML.IDP.LDAP.Config.UserBaseDN, "ou=people");
  EXPECT_EQ(on.LoginSAML.IDP.LDAP.Config.UserMapping.at("login"), "uid");
  EXPECT_EQ(on.LoginSAML.IDP.LDAP.Config.GroupMapping, std::vector<std::string>{"staff"});

  BaseConfig failed;
  std::string got;
  try {
    saml(global::Context(), failed,
         {{"url", T(peer.URL("/entity"))}, {"cert", T(kRSA.cert)}, {"key", T("")}});
  } catch (const std::exception& e) {
    got = e.what();
  }
  // The mapper puts its own prefix before the error from Load, and a group that failed to load
  // leaves HasSAML() false.
  EXPECT_TRUE(got.starts_with("Error loading SAML config: Unable to read X509 key pair")) << got;
  EXPECT_FALSE(failed.HasSAML());
}

}  // namespace
}  // namespace vyro::baseconfig
