// webapp: the web application listener: the front end's files and its
// entry page, the browser login through the system's own OAuth2 server
// ("/login", "/oauth2/callback", "/oauth2/refresh", "/logout"), the
// configured redirects, the web-only page, and the reverse proxies to the
// API ("/api/") and to the backend's inspector and documentation pages.
//
// Contract: ServeWebapp builds the router once, from the configuration of
// that moment, and returns the handler wrapped by the server's request
// wrapper under the listener name "webapp"; the handler may serve from any
// number of threads. The listener keeps no login state: tokens live in the
// browser, and a login in flight only in its own HttpOnly cookie.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/client/httpclient.h"
#include "http/handler.h"

namespace vyro::apiserver {
class Server;
}
namespace vyro::global {
class Context;
}

namespace vyro::webapp {

// The listener's handler for the server.
http::Handler ServeWebapp(apiserver::Server& server);

// The entry page: every "<!-- START: vyro_inject -->...<!-- END:
// vyro_inject -->" (shortest text, across lines) replaced by block, and tail
// appended.
std::string InjectEntryPage(std::string_view page, std::string_view block, std::string_view tail);

// A single-host reverse proxy: the request goes to the target (scheme and
// host of the target, its path joined before the request's path, its query
// before the request's), hop-by-hop headers dropped both ways, the client's
// Host kept, "X-Forwarded-For" extended by the peer's address, and the
// header that names an inspecting user dropped unless `inspectUserID` sets
// it. The answer is streamed back; a target that cannot be reached answers
// 502.
class ReverseProxy {
 public:
  explicit ReverseProxy(std::string target);
  void Serve(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
             std::string_view inspectUserID = {}) const;
  // The URL the request goes to.
  std::string TargetURL(const http::Request& req) const;

 private:
  std::string origin_;  // scheme://authority
  std::string path_;
  std::string query_;
  http::client::Client client_;
};

inline constexpr std::string_view kInspectUserHeader = "x-vyro-inspect-user-id";

}  // namespace vyro::webapp
