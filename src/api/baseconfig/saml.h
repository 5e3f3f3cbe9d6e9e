// SAML identity-provider metadata and the service provider built on it:
// what BaseConfigIDP::Load (base_config.h) fetches and makes for the SAML
// login.
//
// Contract: both records are immutable once made and shared read-only by
// the BaseConfig that holds them. The last metadata fetched well from each
// address is kept process-wide (its own lock), so that a failed fetch
// keeps the last good state and a load under the request cache's rebuild
// (kIDPMetadataFromStoreKey) uses it without waiting on the network.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/global/context_fwd.h"
#include "core/global/key.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace vyro::baseconfig {

// One endpoint of the identity provider.
struct IDPEndpoint {
  std::string Binding;
  std::string Location;
};

// The parsed entity descriptor of the identity provider.
struct IDPMetadata {
  std::string EntityID;
  std::string ValidUntil;  // as written, may be empty
  // Of its IDPSSODescriptor.
  std::vector<IDPEndpoint> SingleSignOnServices;
  std::vector<IDPEndpoint> SingleLogoutServices;
  std::vector<std::string> NameIDFormats;
  // Base64 DER of the certificates for signing (use "signing" or none).
  std::vector<std::string> SigningCertificates;
  bool HasIDPSSODescriptor = false;
  // The entity descriptor as its own XML document.
  std::string XML;
};

// The descriptor of a metadata document: an EntityDescriptor, or the first
// entity of an EntitiesDescriptor (nested ones included) that describes an
// identity provider. Documents with a DTD are refused. Throws base::Error
// ("no entity found with IDPSSODescriptor", the parser's text).
IDPMetadata ParseIDPMetadata(std::string_view document);

// The SAML service provider of this server: its endpoints below RootURL
// ("saml/metadata", "saml/acs", "saml/slo"), its RSA key pair and the
// identity provider it trusts. It has no entity id of its own, signs no
// requests, and allows neither logins started by the identity provider nor
// forced authentication.
struct SamlSP {
  std::string RootURL;  // the external URL with "/api/" appended to its path
  std::string MetadataURL;
  std::string AcsURL;
  std::string SloURL;
  std::string CookieName = "vyro-saml-token";
  bool SignRequests = false;
  bool AllowIDPInitiated = false;
  bool ForceAuthn = false;
  std::shared_ptr<EVP_PKEY> Key;
  std::shared_ptr<X509> Certificate;
  std::shared_ptr<const IDPMetadata> IDP;
};

// The time a metadata fetch may take as a whole.
inline constexpr std::chrono::milliseconds kIDPMetadataTimeout{std::chrono::seconds(10)};

// Set in the context of a load that runs while the request cache rebuilds:
// the metadata kept from an earlier fetch is used as it is and refreshed in
// the background; only an address never fetched before is fetched there.
inline const global::Key<bool> kIDPMetadataFromStoreKey{"IDPMetadataFromStore"};

}  // namespace vyro::baseconfig
