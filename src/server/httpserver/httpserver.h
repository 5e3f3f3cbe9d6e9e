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
#include <vector>

#include "core/config/section.h"
#include "core/config/url.h"
#include "core/global/context_fwd.h"
#include "core/logging/log.h"
#include "fields/fields.h"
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
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Email", &LetsEncrypt::Email).Conf("email"),
        Field("ForwardHttpAddr", &LetsEncrypt::ForwardHttpAddr).Conf("forwardHttpAddr"),
        Field("UseStagingCA", &LetsEncrypt::UseStagingCA).Conf("useStagingCA"));
  }
};

// The tls section of a listener.
struct TLS {
  std::string CertFile;
  std::string KeyFile;
  std::optional<httpserver::LetsEncrypt> LetsEncrypt;
  // The certificate manager; set by InitCertificates only, and no setting
  // (left out of the field table).
  std::shared_ptr<acme::Manager> Manager;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("CertFile", &TLS::CertFile).Conf("certFile"),
                            Field("KeyFile", &TLS::KeyFile).Conf("keyFile"),
                            Field("LetsEncrypt", &TLS::LetsEncrypt).Conf("letsEncrypt"));
  }
};

// ---- the listeners' sections of the start-up configuration ------------------
//
// services.webapp, services.api and services.backend; a listener is
// configured when its addr is not empty. Registered with the loader by this
// header.

// The web application's OAuth2 client.
struct OAuth2Client {
  std::string ClientID;
  std::string ClientSecret;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ClientID", &OAuth2Client::ClientID).Conf("clientID"),
        Field("ClientSecret", &OAuth2Client::ClientSecret).Conf("clientSecret"));
  }
};

// User name to password.
using BasicAuth = std::map<std::string, std::string>;

struct ConfigReverseProxy {
  std::string API;
  std::optional<config::URL> APIParsed;  // derived
  std::string Backend;
  std::optional<config::URL> BackendParsed;  // derived

  // Parses the non-empty targets into the derived members; throws
  // "vyro.services.webapp.reverseProxy.api invalid URL %q: <cause>" (or
  // .backend).
  void Check();

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("API", &ConfigReverseProxy::API).Conf("api"),
                            Field("Backend", &ConfigReverseProxy::Backend).Conf("backend"));
  }
};

struct MatchResult {
  std::string target;
  bool matched = false;
};

// A redirect rule of the web application listener.
struct Redirect {
  std::string From;
  std::string To;
  int StatusCode = 0;

  // Matches the request URL text (path, query, fragment) against From, in
  // which "{name}" (ASCII letters) matches any text and everything else is
  // literal; on a match returns To with each placeholder replaced by its
  // captured text. Without a match returns the URL unchanged and false.
  // Throws "From %q doesn't compile: <cause>".
  MatchResult Match(std::string_view url) const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("From", &Redirect::From).Conf("from"),
                            Field("To", &Redirect::To).Conf("to"),
                            Field("StatusCode", &Redirect::StatusCode).Conf("statuscode"));
  }
};

struct ConfigWebapp {
  std::string Addr;
  std::optional<httpserver::TLS> TLS;
  std::string Path;
  OAuth2Client OAuth2;
  httpserver::BasicAuth BasicAuth;
  ConfigReverseProxy ReverseProxy;
  std::vector<Redirect> Redirects;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Addr", &ConfigWebapp::Addr).Conf("addr"),
                            Field("TLS", &ConfigWebapp::TLS).Conf("tls"),
                            Field("Path", &ConfigWebapp::Path).Conf("path"),
                            Field("OAuth2", &ConfigWebapp::OAuth2).Conf("oauth2"),
                            Field("BasicAuth", &ConfigWebapp::BasicAuth).Conf("basicAuth"),
                            Field("ReverseProxy", &ConfigWebapp::ReverseProxy).Conf("reverseProxy"),
                            Field("Redirects", &ConfigWebapp::Redirects).Conf("redirects"));
  }
};

struct ConfigAPI {
  std::string Addr;
  std::optional<httpserver::TLS> TLS;
  // Origins ("https://app.example.org") whose cross-origin requests may
  // carry credentials; any other origin gets "*" without them.
  std::vector<std::string> AllowedOrigins;
  // Peer addresses or CIDR ranges of reverse proxies whose
  // "X-Forwarded-For" names the client; from any other peer the header is
  // ignored.
  std::vector<std::string> TrustedProxies;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Addr", &ConfigAPI::Addr).Conf("addr"), Field("TLS", &ConfigAPI::TLS).Conf("tls"),
        Field("AllowedOrigins", &ConfigAPI::AllowedOrigins).Conf("allowedOrigins"),
        Field("TrustedProxies", &ConfigAPI::TrustedProxies).Conf("trustedProxies"));
  }
};

struct ConfigBackend {
  std::string Addr;
  std::optional<httpserver::TLS> TLS;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Addr", &ConfigBackend::Addr).Conf("addr"),
                            Field("TLS", &ConfigBackend::TLS).Conf("tls"));
  }
};

struct ConfigInspectBackup {
  std::string Path;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Path", &ConfigInspectBackup::Path).Conf("path"));
  }
};

// The inspection pages, below the backend listener.
struct ConfigInspect {
  ConfigInspectBackup Backup;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Backup", &ConfigInspect::Backup).Conf("backup"));
  }
};

// What every listener lets a client hold: header and body sizes, the
// times for header, body and idle connections, the connections per
// listener and per client address, and the handlers that wait for large
// bodies. Zero (or absent) is the default.
struct ConfigLimits {
  int64_t MaxHeaderBytes = 0;
  int64_t MaxBodyBytes = 0;
  int64_t ReadHeaderTimeoutSec = 0;
  int64_t MinBodyRate = 0;
  int64_t BodyRateGraceSec = 0;
  int64_t IdleTimeoutSec = 0;
  int64_t WriteTimeoutSec = 0;
  int64_t MaxConnections = 0;
  int64_t MaxConnectionsPerAddress = 0;
  int64_t MaxBodyHandlers = 0;
  int64_t BodyQueueTimeoutSec = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("MaxHeaderBytes", &ConfigLimits::MaxHeaderBytes).Conf("maxHeaderBytes"),
        Field("MaxBodyBytes", &ConfigLimits::MaxBodyBytes).Conf("maxBodyBytes"),
        Field("ReadHeaderTimeoutSec", &ConfigLimits::ReadHeaderTimeoutSec)
            .Conf("readHeaderTimeoutSec"),
        Field("MinBodyRate", &ConfigLimits::MinBodyRate).Conf("minBodyRate"),
        Field("BodyRateGraceSec", &ConfigLimits::BodyRateGraceSec).Conf("bodyRateGraceSec"),
        Field("IdleTimeoutSec", &ConfigLimits::IdleTimeoutSec).Conf("idleTimeoutSec"),
        Field("WriteTimeoutSec", &ConfigLimits::WriteTimeoutSec).Conf("writeTimeoutSec"),
        Field("MaxConnections", &ConfigLimits::MaxConnections).Conf("maxConnections"),
        Field("MaxConnectionsPerAddress", &ConfigLimits::MaxConnectionsPerAddress)
            .Conf("maxConnectionsPerAddress"),
        Field("MaxBodyHandlers", &ConfigLimits::MaxBodyHandlers).Conf("maxBodyHandlers"),
        Field("BodyQueueTimeoutSec", &ConfigLimits::BodyQueueTimeoutSec)
            .Conf("bodyQueueTimeoutSec"));
  }
};
// Negative values fail by name.
void LimitsDefaults(ConfigLimits& limits, config::Loading& loading);
// The engine's options with the configured limits.
http::engine::Options LimitOptions(const ConfigLimits& limits);

// The front end's path (default and resolved) and the proxy targets.
void WebappDefaults(ConfigWebapp& web, config::Loading& loading);
void MaskWebapp(ConfigWebapp& web);
// Before any default: at least one listener, the instance name of a
// backend, the front end's OAuth2 client beside a backend.
void ListenersEarly(const config::Config& config);
// The listeners against each other and against what they need (external
// URL, front end files, search index, callback URLs).
void ListenersCheck(const config::Config& config);

extern const config::Section<ConfigAPI> kAPISection;
extern const config::Section<ConfigBackend> kBackendSection;
void InspectDefaults(ConfigInspect& i, config::Loading& loading);
extern const config::Section<ConfigInspect> kInspectSection;
extern const config::Section<ConfigLimits> kLimitsSection;
extern const config::Section<ConfigWebapp> kWebappSection;

bool HasAPI(const config::Config& config);
bool HasBackend(const config::Config& config);
bool HasWebapp(const config::Config& config);
// The web application listener without the backend: the process serves
// only the front end and its proxy.
bool IsWebOnly(const config::Config& config);

inline constexpr const char* kLetsEncryptProduction =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kLetsEncryptStaging =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
// What a stop gives the requests in flight.
inline constexpr std::chrono::seconds kShutdownTimeout{3};

// A started listener.
class Server {
 public:
  Server(std::string name, std::string addr, http::engine::Options options, http::Handler handler);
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
