// The access token of a request and the session middleware.
#include <chrono>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/query.h"
#include "core/global/run.h"
#include "http/cookie.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

namespace {

constexpr std::string_view kTokenCookiePrefix = "vyro-access-token-";

// The token of a "Bearer <token>" header value.
std::string_view Bearer(std::string_view value) {
  if (value.size() > 10 && value.starts_with("Bearer ")) return value.substr(7);
  return {};
}

// The cookie scope of a path, or empty.
std::string_view CookieScope(std::string_view path) {
  if (path.starts_with("/inspect")) return "inspect";
  if (path.starts_with("/docs")) return "docs";
  if (path.starts_with("/api/v1")) return "api";
  return {};
}

// The text with every occurrence of the token replaced, so that no error
// text of a rejected token carries it into the log.
std::string WithoutToken(std::string text, std::string_view token) {
  for (size_t pos = 0; (pos = text.find(token, pos)) != std::string::npos; pos += 3) {
    text.replace(pos, token.size(), "***");
  }
  return text;
}

}  // namespace

std::string tokenFromRequest(const http::Request& req) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  std::string_view fromQuery = base::FirstValue(q, "access_token");
  if (!fromQuery.empty()) return std::string(fromQuery);
  std::string token(Bearer(req.Headers.Get("Authorization")));
  if (token.empty()) token = std::string(Bearer(req.Headers.Get("X-Vyro-Authorization")));
  std::string_view scope = CookieScope(req.Path);
  if (!scope.empty()) {
    std::string name = std::string(kTokenCookiePrefix) + std::string(scope);
    if (auto cookie = http::FindCookie(req.Headers, name)) token = std::move(*cookie);
  }
  return token;
}

http::Handler Server::setSessionFromToken(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    std::string token = tokenFromRequest(req);
    if (token.empty()) {
      next(req, w);
      return;
    }
    const global::Context ctx = RequestContext(req);
    global::Context session;
    try {
      if (!SessionFromToken) throw base::Error("no session source is set up");
      session = SessionFromToken(ctx, OauthProvider.get(), "access_token", token);
    } catch (const std::exception& e) {
      global::Log(ctx)
          .Warn()
          .Str("error", WithoutToken(e.what(), token))
          .Str("Path", req.Path)
          .Msg("Accepting token failed");
      for (std::string_view scope : {"inspect", "docs"}) {
        std::string path = "/" + std::string(scope);
        if (!req.Path.starts_with(path)) continue;
        http::Cookie gone;
        gone.Name = std::string(kTokenCookiePrefix) + std::string(scope);
        gone.Path = path;
        gone.Expires = std::chrono::system_clock::time_point{};
        SecureCookie(gone, req);
        http::SetCookie(w.Header(), gone);
      }
      next(req, w);
      return;
    }
    if (req.Path.starts_with("/api/v1")) {
      std::chrono::nanoseconds lifetime{0};
      if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
        lifetime = bc->OAuth2.Expirations.AccessToken;
      }
      http::Cookie keep;
      keep.Name = std::string(kTokenCookiePrefix) + "api";
      keep.Value = token;
      keep.Path = "/api/v1";
      keep.Expires = std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
      SecureCookie(keep, req);
      http::SetCookie(w.Header(), keep);
    }
    answer::ScopedContext scoped(req, std::move(session));
    next(req, w);
  };
}

}  // namespace vyro::apiserver
