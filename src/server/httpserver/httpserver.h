// httpserver: starts the HTTP listeners of vyro (plain, HTTPS from files,
// HTTPS with automatic certificates) and stops them gracefully, with the
// optional listener that redirects plain HTTP to HTTPS and the check of
// basic-authentication credentials.
//
// Contract: StartServer and InitCertificates run on the start-up thread.
// A started listener serves on the engine's threads until the function
// StartServer registered on the shutdown handler runs; that stop gives
// requests in flight 3 s. Logs go to the process logger (global::G()).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/global/context.h"
#include "core/logging/log.h"
#include "http/engine/server.h"
#include "http/handler.h"

namespace rowsmith {
class DB;
}
namespace vyro::shutdown {
class Handler;
}
namespace acme {
class Manager;
class LogCore;
}  // namespace acme

namespace vyro::httpserver {


struct LetsEncrypt {
  std::string Email;
  std::string ForwardHttpAddr;
  bool UseStagingCA = false;
  // Settings of this implementation, not of the configuration file: the
  // authority's directory (empty: Let's Encrypt production or staging) and
  // a PEM file of authorities to trust for it (empty: the system's).
  std::string DirectoryURL;
  std::string CAFile;
  // Where the authority's TLS-ALPN-01 check arrives while the certificate
  // is first obtained (empty: ":443").
  std::string ChallengeAddr;
};

// The tls section of a listener.
struct TLS {
  std::string CertFile;
  std::string KeyFile;
  std::optional<httpserver::LetsEncrypt> LetsEncrypt;
  // The certificate manager; set by InitCertificates only.
  std::shared_ptr<acme::Manager> Manager;
};

inline constexpr const char* kLetsEncryptProduction =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kLetsEncryptStaging =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
// What a stop gives the requests in flight.
inline constexpr std::chrono::seconds kShutdownTimeout{3};

// A started listener.
class Server {
 public:
  Server(std::string name, std::string addr, http::engine::Options options,
         http::Handler handler);
  // "<name> <addr>".
  std::string String() const;
  // Stops gracefully within kShutdownTimeout; throws "Shutdown failed: ...".
  void Shutdown(global::Context& ctx);
  http::engine::Server& Engine() { return srv_; }

 private:
  std::string name_;
  std::string addr_;
  http::engine::Server srv_;
};

// Starts the listener; an empty address logs a warning and starts nothing.
// Throws "Unable to start server %q: ..." when it cannot listen; later
// serving failures (unreadable certificate files) are only logged. Returns
// the started listener (null when none), which the stop registered on
// shutdown also holds.
std::shared_ptr<Server> StartServer(const std::string& name, const std::string& addr,
                                    http::Handler handler, const TLS* tls,
                                    shutdown::Handler& shutdown);

// Sets up automatic certificates for the domain and obtains (or loads) its
// certificate, waiting for the outcome; returns a copy of the record that
// carries the certificate manager, or nothing without letsEncrypt. The
// manager keeps its data in the tables "tlsvault_data" and
// "tlsvault_locks" of db and logs on logger with the prefix "tlsvault: ".
std::optional<TLS> InitCertificates(global::Context& ctx, std::shared_ptr<rowsmith::DB> db,
                                    const TLS& tls, const std::string& domain,
                                    const logging::Logger& logger);

// Whether the "Authorization" header value carries the "Basic" scheme with
// a user and password of the list. The password is compared in constant
// time.
bool MatchBasicAuth(std::string_view header, const std::map<std::string, std::string>& users);

// The certificate manager's logging on a process logger, each message
// after msgPre.
std::shared_ptr<acme::LogCore> NewCertLogger(const logging::Logger& target, std::string msgPre);

// The handler of the redirect listener for the main listener's address:
// answers 301 to the https URL with "Connection: close". Throws when the
// address has no port separator.
http::Handler RedirectHandler(const std::string& mainAddr);

}  // namespace vyro::httpserver
