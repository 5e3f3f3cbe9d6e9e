// acme crypto: the keys, signatures and certificates the ACME protocol
// needs, over OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/base64.h"

namespace acme {

using crypto::Base64Std;
using crypto::Base64StdDecode;
// URL-safe alphabet, no padding (RFC 7515).
using crypto::Base64Url;
std::string Sha256(std::string_view bytes);

// An ECDSA P-256 key pair.
class EcKey {
 public:
  static EcKey Generate();
  // Throws base::Error when the PEM holds no P-256 key.
  static EcKey FromPem(std::string_view pem);
  EcKey(EcKey&&) noexcept;
  EcKey& operator=(EcKey&&) noexcept;
  ~EcKey();

  std::string PrivatePem() const;
  // The public key as a JWK with its members in lexicographic order, the
  // form its thumbprint hashes (RFC 7638).
  std::string Jwk() const;
  std::string Thumbprint() const;  // Base64Url(SHA-256(Jwk()))
  // ES256: the raw r || s of the SHA-256 signature, 64 bytes.
  std::string SignEs256(std::string_view data) const;
  // A DER certificate signing request for the names (the first is also the
  // subject's common name).
  std::string CsrDer(const std::vector<std::string>& names) const;
  // A PEM certificate for the TLS-ALPN-01 challenge (RFC 8737): self-signed,
  // the name as its only subject alternative name and the critical
  // acmeIdentifier extension holding SHA-256 of the key authorization.
  std::string AlpnChallengeCertPem(const std::string& name,
                                   std::string_view keyAuthorization) const;

  void* native() const { return key_; }

 private:
  explicit EcKey(void* key) : key_(key) {}
  void* key_ = nullptr;  // EVP_PKEY*
};

}  // namespace acme
