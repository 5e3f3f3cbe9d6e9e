// The service provider of the SAML fuzz targets: a fresh RSA key pair for
// itself and one for its identity provider, whose metadata it trusts.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "api/baseconfig/saml.h"
#include "crypto/base64.h"

namespace fuzz {

struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

inline KeyPair SelfSigned(const char* cn) {
  KeyPair kp;
  // Small keys: the service provider reads its key on every request.
  kp.key.reset(EVP_RSA_gen(1024), EVP_PKEY_free);
  kp.cert.reset(X509_new(), X509_free);
  X509* c = kp.cert.get();
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, kp.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_sign(c, kp.key.get(), EVP_sha256());
  return kp;
}

inline std::string CertBase64(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  std::string out = crypto::Base64Std(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

// The identity provider's metadata as the metadata seeds write it, with
// its signing certificate.
inline std::string IDPMetadataXML(X509* cert) {
  return R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" )"
         R"(xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="https://idp.example/meta">)"
         R"(<md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">)"
         R"(<md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)" +
         CertBase64(cert) +
         R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>)"
         R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" )"
         R"(Location="https://idp.example/sso"/>)"
         R"(<md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" )"
         R"(Location="https://idp.example/slo"/></md:IDPSSODescriptor></md:EntityDescriptor>)";
}

// A service provider below https://vyro.example/api/ that trusts idp.
inline vyro::baseconfig::SamlSP MakeSP(const KeyPair& own,
                                       std::shared_ptr<const vyro::baseconfig::IDPMetadata> idp) {
  vyro::baseconfig::SamlSP sp;
  sp.RootURL = "https://vyro.example/api/";
  sp.MetadataURL = sp.RootURL + "saml/metadata";
  sp.AcsURL = sp.RootURL + "saml/acs";
  sp.SloURL = sp.RootURL + "saml/slo";
  sp.Key = own.key;
  sp.Certificate = own.cert;
  sp.IDP = std::move(idp);
  return sp;
}

}  // namespace fuzz
