// acme manager: obtains certificates from an ACME authority with the
// TLS-ALPN-01 challenge, keeps them in a Storage shared by all processes,
// hands them to TLS handshakes and renews them in the background.
//
// Contract: ManageSync runs on the start-up thread; GetCertificate runs on
// the engine's I/O threads at any time and never blocks on the network or
// the storage; the background task starts with the first ManageSync and
// ends with the manager. Storage keys: "acme/<issuer>/users/<email>/..."
// for the account, "certificates/<issuer>/<domain>/<domain>.crt|.key|.json"
// for certificates; locks are named "issue_cert_<domain>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client/httpclient.h"
#include "acme/log.h"
#include "acme/storage.h"
#include "http/engine/tls.h"

namespace acme {

inline constexpr const char* kAlpnProtocol = "acme-tls/1";

struct ManagerConfig {
  std::string DirectoryURL;
  std::string Email;
  bool Agreed = true;
  // Transport to the authority (time-outs, the authority's CA file).
  http::client::Options HTTP;
  std::shared_ptr<acme::Storage> Storage;
  std::shared_ptr<LogCore> Logger;
  // How often the background task looks at the certificates, and how much
  // of its lifetime a certificate has left when it is renewed.
  std::chrono::seconds CheckInterval{std::chrono::minutes(10)};
  double RenewWhenLeft = 1.0 / 3.0;
  // How long ManageSync waits for another holder of a certificate's lock.
  std::chrono::seconds LockWait{std::chrono::minutes(5)};
  // Where the authority's TLS-ALPN-01 check arrives. While a certificate
  // is obtained and nothing else listens there, the manager listens there
  // itself; otherwise the running listener answers through GetCertificate.
  std::string ChallengeAddr = ":443";
  // How long an authority may take to check a challenge or issue.
  std::chrono::seconds IssueTimeout{std::chrono::minutes(3)};
};

class Manager {
 public:
  explicit Manager(ManagerConfig config);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Loads each domain's certificate from storage, obtaining or renewing it
  // first when it is missing or due; throws base::Error on failure. Then
  // keeps renewing in the background.
  void ManageSync(const std::vector<std::string>& domains);

  // For the engine's TLS handshakes: the challenge certificate when the
  // client offers only "acme-tls/1", else the managed certificate of the
  // server name (the only one when no name is sent); null for others.
  std::shared_ptr<const http::engine::Certificate> GetCertificate(
      const http::engine::ClientHello& hello) const;

  const ManagerConfig& Config() const { return config_; }

 private:
  struct Managed {
    std::shared_ptr<const http::engine::Certificate> cert;
    std::string pem;
  };
  std::string IssuerKey() const;
  std::string CertPrefix(const std::string& domain) const;
  bool Due(const http::engine::Certificate& cert) const;
  // The stored certificate, or null.
  std::shared_ptr<Managed> LoadStored(const std::string& domain);
  // Makes sure a fresh certificate is in storage and in memory.
  void Ensure(const std::string& domain, bool wait);
  void Obtain(const std::string& domain);
  void Maintain(std::stop_token stop);
  void Log(LogLevel level, std::string msg, std::vector<LogField> fields = {}) const;

  const ManagerConfig config_;

  // guarded by mu_
  mutable std::mutex mu_;
  std::vector<std::string> domains_;
  std::map<std::string, std::shared_ptr<Managed>> certs_;
  std::map<std::string, std::shared_ptr<const http::engine::Certificate>> challenges_;

  std::mutex obtainMu_;  // one issuance at a time in this process
  std::condition_variable_any wake_;
  std::jthread maintenance_;
};

}  // namespace acme
