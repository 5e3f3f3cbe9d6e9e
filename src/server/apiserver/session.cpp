// The access token of a request and the session middleware.
#include <algorithm>
#include <chrono>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "base/query.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "http/cookie.h"
#include "server/answer/errors.h"
#include "server/apiserver/server.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/session.h"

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

namespace {

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

// "scheme://host[:port]" of a URL, or empty.
std::string_view originOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

// Whether the browser says the request comes from a page of the external
// URL or of an allowed origin.
bool sameSite(const http::Request& req) {
  std::string_view origin;
  if (req.Headers.Has("Origin")) {
    origin = req.Headers.Get("Origin");
  } else {
    origin = originOf(req.Headers.Get("Referer"));
  }
  if (origin.empty() || origin == "null") return false;
  const global::Global& g = global::G();
  const std::string_view external = originOf(g.Config.Vyro.ExternalURL);
  if (!external.empty() && origin == external) return true;
  const auto& allowed = g.Config.Section(httpserver::kAPISection).AllowedOrigins;
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

}  // namespace

RequestToken requestToken(const http::Request& req) {
  RequestToken out;
  std::string_view scope = CookieScope(req.Path);
  if (!scope.empty()) {
    out.Cookie =
        http::FindCookie(req.Headers, std::string(kTokenCookiePrefix) + std::string(scope));
  }
  std::string header(Bearer(req.Headers.Get("Authorization")));
  if (header.empty()) header = std::string(Bearer(req.Headers.Get("X-Vyro-Authorization")));
  if (!header.empty()) {
    out.Token = std::move(header);
    out.Source = TokenSource::kHeader;
    return out;
  }
  if (safeMethod(req.Method)) {
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    std::string_view fromQuery = base::FirstValue(q, "access_token");
    if (!fromQuery.empty()) {
      out.Token = std::string(fromQuery);
      out.Source = TokenSource::kQuery;
      return out;
    }
  }
  if (out.Cookie && !out.Cookie->empty() && (safeMethod(req.Method) || sameSite(req))) {
    out.Token = *out.Cookie;
    out.Source = TokenSource::kCookie;
  }
  return out;
}

std::string tokenFromRequest(const http::Request& req) { return requestToken(req).Token; }

http::Handler Server::setSessionFromToken(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const RequestToken found = requestToken(req);
    const std::string& token = found.Token;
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
    // The cookie follows the browser's own header, written when it
    // changes; a token from a link never becomes the browser's cookie.
    if (req.Path.starts_with("/api/v1") && found.Source == TokenSource::kHeader &&
        found.Cookie != token) {
      std::chrono::nanoseconds lifetime{0};
      if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
        lifetime = bc->OAuth2.Expirations.AccessToken;
      }
      const auto expires =
          std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
          std::chrono::duration_cast<std::chrono::seconds>(lifetime);
      // A client that keeps sending its header gets the same line, whose
      // expiry moves once a second: each thread keeps the last one made.
      struct Made {
        std::string token;
        std::chrono::system_clock::time_point expires;
        bool tls = false;
        std::string line;
      };
      thread_local Made made;
      if (made.token != token || made.expires != expires || made.tls != req.Tls) {
        http::Cookie keep;
        keep.Name = std::string(kTokenCookiePrefix) + "api";
        keep.Value = token;
        keep.Path = "/api/v1";
        keep.Expires = expires;
        SecureCookie(keep, req);
        made.line = keep.String();
        made.token = token;
        made.expires = expires;
        made.tls = req.Tls;
      }
      w.Header().Add("Set-Cookie", made.line);
    }
    // A token granted without "write" only reads.
    if (const auto* scopes = session.Find(oauth::kGrantedScopesKey)) {
      if (!safeMethod(req.Method) && req.Method != "OPTIONS" &&
          std::find(scopes->begin(), scopes->end(), "write") == scopes->end()) {
        w.Header().Set("WWW-Authenticate", R"(Bearer error="insufficient_scope", scope="write")");
        answer::ScopedContext scoped(req, std::move(session));
        writeError(w, req,
                   answer::ErrInsufficientRights().Resource(
                       req.Path + " (insufficient_scope: the token was not granted \"write\")"));
        return;
      }
    }
    answer::ScopedContext scoped(req, std::move(session));
    next(req, w);
  };
}

}  // namespace vyro::apiserver
