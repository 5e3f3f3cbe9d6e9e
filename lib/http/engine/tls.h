// engine tls: certificates and TLS settings of a listener.
//
// A Certificate is parsed once and then shared read-only by any number of
// handshakes on any thread. No OpenSSL type shows here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http::engine {

// A certificate chain (leaf first) with its private key.
class Certificate {
 public:
  struct Impl;
  // Parses PEM text: the chain, leaf first, and the key (any PEM key form).
  // Throws base::Error when either does not parse or they do not match.
  static std::shared_ptr<const Certificate> FromPem(std::string_view chainPem,
                                                    std::string_view keyPem);
  // Reads both files, then as FromPem.
  static std::shared_ptr<const Certificate> FromFiles(const std::string& certFile,
                                                      const std::string& keyFile);
  explicit Certificate(std::unique_ptr<Impl> impl);
  ~Certificate();

  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  // The DNS names of the leaf's subject alternative names.
  std::vector<std::string> DnsNames() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// What a client asked for in its TLS hello.
struct ClientHello {
  std::string ServerName;              // SNI, empty when not sent
  std::vector<std::string> Protocols;  // ALPN offers in the client's order
};

struct TlsOptions {
  // Exactly one source of certificates: the two files (read by
  // Server::Start), or a function that picks one per handshake (null
  // refuses the handshake). It runs on an I/O thread and must not block.
  std::string CertFile;
  std::string KeyFile;
  std::function<std::shared_ptr<const Certificate>(const ClientHello&)> GetCertificate;
  // Strict profile: TLS 1.2 at least, curves X25519 then P-256, the six
  // ECDHE AEAD suites of TLS 1.2 (AES-GCM first when the processor has AES
  // instructions, ChaCha20-Poly1305 first otherwise), the server's order
  // preferred. Without it: the library's defaults with TLS 1.2 at least.
  bool Strict = false;
  // Application protocols offered by ALPN, in the server's preference. A
  // connection that negotiates one other than "http/1.1" (such as
  // "acme-tls/1") is closed right after its handshake.
  std::vector<std::string> Protocols{"http/1.1"};
};

// The cipher list of the strict profile, in OpenSSL's names, for a
// processor with (or without) AES instructions.
std::string StrictCipherList(bool aesHardware);
// Whether this processor has AES instructions.
bool HasAesHardware();

}  // namespace http::engine
