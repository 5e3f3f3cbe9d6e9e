/*
 * Turns a listener's configuration into a running engine server and ties its end to the process's
 * shutdown. StartServer picks the mode (certificate manager, certificate files or plain), binds
 * the address, starts serving and then registers the stop, in that order. With a manager and a
 * forward address it first starts a second server whose handler, from RedirectHandler, sends
 * clients to the main one. Limits, thread counts and the logger come from global::G(), which must
 * be set up before.
 */
#include <thread>

#include "acme/manager.h"
#include "base/error.h"
#include "base/text.h"
#include "core/config/sections.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "http/util.h"
#include "server/httpserver/httpserver.h"

namespace vyro::httpserver {
namespace {

// The host of a Host header without its port.
std::string StripPort(std::string_view hostport) {
  // A host without a port does not split, so it is handled below: "[::1]" becomes "::1" and "h"
  // stays. Brackets are removed in either case because HostForUrl puts them back.
  std::string host, port;
  if (http::SplitHostPort(hostport, host, port)) return host;
  if (!hostport.empty() && hostport.front() == '[' && hostport.back() == ']') {
    return std::string(hostport.substr(1, hostport.size() - 2));
  }
  return std::string(hostport);
}

std::string HostForUrl(const std::string& host) {
  // Only an IPv6 address has a colon once the port is gone, and in a URL it needs brackets to keep
  // its colons apart from the port's.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

http::engine::Options ListenerOptions() {
  http::engine::Options o = LimitOptions(global::G().Config.Section(kLimitsSection));
  // Looks the logger up at each message, so a logger that is replaced later gets the messages of
  // servers already running.
  o.LogError = [](std::string_view msg) { global::G().Logger.Error().Msg(msg); };
  const config::ConfigThreads& threads = global::G().Config.Section(config::kThreadsSection);
  o.IoThreads = threads.IO;
  o.Workers = threads.Workers;
  return o;
}

}  // namespace

Server::Server(std::string name, std::string addr, http::engine::Options options,
               http::Handler handler)
    : name_(std::move(name)),
      addr_(std::move(addr)),
      srv_(std::move(options), std::move(handler)) {}

std::string Server::String() const { return name_ + " " + addr_; }

// The context is not used: the bound is kShutdownTimeout, whatever deadline the caller has. When
// the engine throws, the "shut down" line is not logged.
void Server::Shutdown(global::Context&) {
  try {
    srv_.Shutdown(kShutdownTimeout);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Shutdown failed");
  }
  global::G().Logger.Info().Msgf("Server %q shut down", String());
}

http::Handler RedirectHandler(const std::string& mainAddr) {
  std::string host, port;
  if (!http::SplitHostPort(mainAddr, host, port)) {
    throw base::Error("address " + mainAddr + ": missing port in address");
  }
  return [host, port](http::Request& req, http::ResponseWriter& w) {
    std::string target = "https://";
    target += HostForUrl(host.empty() ? StripPort(req.Host) : host);
    if (!port.empty()) target += ":" + port;
    // A target need not be a path, such as "*" in an OPTIONS request; appended as it is, it would
    // run into the host or port.
    target += req.Target.empty() || req.Target.front() != '/' ? "/" : req.Target;
    w.Header().Set("Connection", "close");
    w.Header().Set("Location", target);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (req.Method == "GET" || req.Method == "HEAD") {
      w.Write("<a href=\"" + base::HtmlEscape(target) + "\">Moved Permanently</a>.\n\n");
    }
  };
}

std::shared_ptr<Server> StartServer(const std::string& name, const std::string& addr,
                                    http::Handler handler, const TLS* tls,
                                    shutdown::Handler& shutdown) {
  auto& log = global::G().Logger;
  if (addr.empty()) {
    log.Warn().Msgf("Server %q NOT started, Addr not set", name);
    return nullptr;
  }
  http::engine::Options options = ListenerOptions();
  std::string suffix;
  bool fileMode = false;
  // The manager comes before the files: with both set, CertFile and KeyFile are not used.
  if (tls != nullptr && tls->Manager) {
    auto manager = tls->Manager;
    http::engine::TlsOptions t;
    t.Strict = true;
    // The second protocol lets this listener answer the authority's TLS-ALPN-01 checks, which
    // arrive as TLS handshakes on the same port.
    t.Protocols = {"http/1.1", acme::kAlpnProtocol};
    // The callback holds its own reference to the manager, as it is called long after the caller's
    // TLS record may be gone.
    t.GetCertificate = [manager](const http::engine::ClientHello& hello) {
      return manager->GetCertificate(hello);
    };
    options.Tls = std::move(t);
    suffix = " [TLS + Cert]";

    if (!tls->LetsEncrypt.has_value())
      throw base::Panic("httpserver: certificate manager without letsEncrypt");
    const std::string& forward = tls->LetsEncrypt->ForwardHttpAddr;
    if (!forward.empty()) {
      http::Handler redirect = RedirectHandler(addr);
      http::engine::Options ro = ListenerOptions();
      // Replaces the configured times only; the other limits and the thread counts are those of
      // the main listener.
      ro.ReadHeaderTimeout = ro.ReadTimeout = ro.WriteTimeout = ro.IdleTimeout =
          std::chrono::seconds(5);
      // Lives as long as the process: the redirect listener is not stopped.
      static std::vector<std::unique_ptr<http::engine::Server>> redirectors;
      auto r = std::make_unique<http::engine::Server>(ro, redirect);
      r->Listen(forward);
      try {
        r->Start();
      } catch (const std::exception&) {
      }
      redirectors.push_back(std::move(r));
      log.Info().Msgf("Started redirecting http server %q -> %q", forward, addr);
    }
  } else if (tls != nullptr && !tls->CertFile.empty() && !tls->KeyFile.empty()) {
    http::engine::TlsOptions t;
    t.CertFile = tls->CertFile;
    t.KeyFile = tls->KeyFile;
    options.Tls = std::move(t);
    fileMode = true;
    suffix = " [TLS]";
  }

  auto srv = std::make_shared<Server>(name, addr, std::move(options), std::move(handler));
  try {
    // Listening is separate from serving so that a taken address reaches the caller as an
    // exception, before any stop is registered for this server.
    srv->Engine().Listen(addr);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Unable to start server %q", name));
  }
  try {
    srv->Engine().Start();
  } catch (const std::exception& e) {
    // Serving ended at once (unreadable certificate files and the like).
    log.Error().Err(e).Msgf("Unable to server %q on listener, using tls: %t", name, fileMode);
  }
  // The captured pointer keeps the server alive until the stop, so callers may drop the returned
  // one.
  shutdown.OnShutdown([srv](global::Context& ctx) { srv->Shutdown(ctx); });
  log.Info().Msgf("Server %q started%s", srv->String(), suffix);
  return srv;
}

}  // namespace vyro::httpserver
