// The middleware chain of the listeners (all but the request histogram and
// compression).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/system/system.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/uuid.h"
#include "db/systemconfig/systemconfig.h"
#include "http/util.h"
#include "loca/localization.h"
#include "server/answer/answer.h"
#include "server/apiserver/server.h"
#include "server/httpserver/httpserver.h"
#include "server/logwriter/logwriter.h"
#include "server/oauth/browser_client.h"

namespace vyro::apiserver {

namespace {

// Browser scripts of another origin can read only the basic response headers and those named here,
// so a new header meant for them has to be added to this list.
constexpr std::string_view kExposeHeaders =
    "X-Ambrel-Base-Schema-Version, X-Ambrel-Solution, X-Ambrel-User-Schema-Version, "
    "X-Vyro-Authorization, X-Vyro-Cache-Id, X-Vyro-Error-Code, X-Vyro-Error, "
    "X-Vyro-System-Object-Id";
constexpr std::string_view kBaseSchemaVersion = "73";

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Returns a view into the argument, which must outlive the result. Only spaces and tabs are
// removed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The 4- or 16-byte form of an address text; a v4-mapped v6 address gives
// its 4 bytes. Empty when it does not parse.
global::IPAddr ParseIP(std::string_view text) {
  std::string s(Trim(text));
  // Strips the brackets that may surround a v6 address, which inet_pton would reject.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return global::IPAddr(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Reducing the mapped form to 4 bytes lets a v4 client on a v6 socket match v4 ranges; InRange
    // refuses addresses of different length.
    if (std::memcmp(buf, kV4Mapped, 12) == 0) return global::IPAddr(buf + 12, buf + 16);
    return global::IPAddr(buf, buf + 16);
  }
  return {};
}

// Whether ip lies in "addr" or "addr/bits".
bool InRange(const global::IPAddr& ip, std::string_view range) {
  size_t slash = range.find('/');
  global::IPAddr net = ParseIP(range.substr(0, slash));
  // Refuses a range that does not parse, and one of the other address family.
  if (net.empty() || net.size() != ip.size()) return false;
  int bits = static_cast<int>(net.size()) * 8;
  if (slash != std::string_view::npos) {
    // The fallback -1 makes an unusable bit count fail the next check. A count of 0 is valid and
    // matches any address of that family.
    int64_t n = base::GetInt(range.substr(slash + 1), -1);
    if (n < 0 || n > bits) return false;
    bits = static_cast<int>(n);
  }
  // Compares bit by bit from the highest one. For a /12 range the last step is i = 11, which tests
  // mask 0x80 >> 3 = 0x10 in byte 1; the lower four bits of that byte are ignored.
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
  }
  return true;
}

// An address that did not parse is not trusted, and an empty proxy list trusts nobody.
bool Trusted(const global::IPAddr& ip, const std::vector<std::string>& proxies) {
  return !ip.empty() && std::any_of(proxies.begin(), proxies.end(),
                                    [&ip](const std::string& r) { return InRange(ip, r); });
}

// The frontend language for a requested tag: the same tag, else the first
// one of the same base language.
const loca::LanguageTag* Match(const std::vector<loca::LanguageTag>& supported,
                               std::string_view want) {
  loca::LanguageTag tag = loca::LanguageTag::Make(want);
  if (tag.IsUndetermined()) return nullptr;
  for (const auto& s : supported) {
    // The result points into the supported list and is valid only as long as that list is
    // unchanged.
    if (s == tag) return &s;
  }
  const std::string base = loca::LangShort(tag.String());
  // A second pass, so that an exact match later in the list beats an earlier one of the same base:
  // "de-AT" picks "de-DE" only when "de-AT" itself is not supported.
  for (const auto& s : supported) {
    if (loca::LangShort(s.String()) == base) return &s;
  }
  return nullptr;
}

// Tries the explicit lang first, then the Accept-Language entries by weight, then the first
// supported language. With nothing supported the result is a default-constructed tag.
loca::LanguageTag ChooseLanguage(const std::vector<loca::LanguageTag>& supported,
                                 std::string_view lang, std::string_view acceptLanguage) {
  if (!lang.empty()) {
    if (const auto* m = Match(supported, lang)) return *m;
  }
  struct Weighted {
    std::string tag;
    double q;
  };
  std::vector<Weighted> wanted;
  std::string_view rest = acceptLanguage;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t semi = part.find(';');
    // An entry without a q parameter has the full weight of 1, as HTTP defines it.
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(part.substr(semi + 1));
      // strtod gives 0 for text that is no number, and the q > 0 test below then drops the entry.
      if (param.starts_with("q=")) q = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
      part = Trim(part.substr(0, semi));
    }
    // "*" can be skipped because the fallback at the end already picks a supported language.
    if (!part.empty() && part != "*" && q > 0) wanted.push_back({std::string(part), q});
  }
  // The stable sort keeps the header's order among equal weights: "fr;q=0.5, en, de" becomes en,
  // de, fr, so "en" is tried first.
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  for (const Weighted& w : wanted) {
    if (const auto* m = Match(supported, w.tag)) return *m;
  }
  return supported.empty() ? loca::LanguageTag() : supported.front();
}

// A panic is also a base::Error, so a handler that catches the base type needs this test to tell
// them apart.
bool IsPanic(const base::Error& e) { return base::As<base::Panic>(e) != nullptr; }

}  // namespace

// The header is read only when the direct peer is a trusted proxy; otherwise anyone could claim an
// address through it. The result is empty when the peer's own address does not parse.
global::IPAddr ClientAddress(const http::Request& req,
                             const std::vector<std::string>& trustedProxies) {
  std::string host;
  std::string port;
  global::IPAddr peer;
  if (http::SplitHostPort(req.RemoteAddr, host, port)) peer = ParseIP(host);
  if (!Trusted(peer, trustedProxies)) return peer;
  // Walk the chain from the nearest hop; the first hop that is not one of
  // our proxies is the client as far as we can trust it.
  std::vector<std::string_view> hops;
  // The header may occur on several lines; joined in order they form one chain with the nearest
  // hop last.
  for (std::string_view line : req.Headers.Values("X-Forwarded-For")) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      hops.push_back(Trim(line.substr(0, comma)));
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
    }
  }
  // For the hops "A, B, P" with only P trusted, the walk takes P, goes on to B and stops there. A
  // is merely what B claimed and is not used. If all hops are trusted, the farthest one is the
  // result.
  global::IPAddr client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    global::IPAddr hop = ParseIP(*it);
    // Whatever lies beyond an unreadable entry cannot be attributed, so the last readable address
    // stands.
    if (hop.empty()) break;
    client = hop;
    if (!Trusted(hop, trustedProxies)) break;
  }
  return client;
}

http::Handler Server::logResponse(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    logwriter::LogResponseWriter lw(w, req);
    const global::Context* ctx = answer::FindContext(req);
    lw.LogStart(ctx != nullptr ? global::Log(*ctx) : global::G().Logger);
    next(req, lw);
    // Looked up again because the inner handlers may have attached another context, with another
    // logger, since the first lookup.
    ctx = answer::FindContext(req);
    // A context that is done by now is logged as -1 in place of the status.
    if (ctx != nullptr && ctx->Done()) lw.StatusCode = -1;
    lw.LogDone(ctx != nullptr ? global::Log(*ctx) : global::G().Logger);
  };
}

// A listed origin is echoed by name together with the credentials header, because browsers reject
// "*" for requests with credentials. Other origins get "*" and thus only access without
// credentials.
http::Handler Server::allowAllOrigin(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    http::Headers& h = w.Header();
    std::string_view origin = req.Headers.Get("Origin");
    if (req.Headers.Has("Origin")) {
      const auto& allowed = g.Config.Section(httpserver::kAPISection).AllowedOrigins;
      // The headers below differ by origin, so a cache must not hand one origin's answer to
      // another.
      h.Add("Vary", "Origin");
      // An exact text comparison: scheme, host and port must be written in the configuration as
      // the browser sends them.
      if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) {
        h.Set("Access-Control-Allow-Origin", std::string(origin));
        h.Set("Access-Control-Allow-Credentials", "true");
      } else {
        h.Set("Access-Control-Allow-Origin", "*");
      }
      h.Set("Access-Control-Expose-Headers", std::string(kExposeHeaders));
      h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS, PUT, DELETE");
    } else {
      h.Set("Access-Control-Allow-Origin", "*");
    }
    // OPTIONS is answered here without reaching the inner handlers. WebDAV is left out because its
    // clients use OPTIONS to ask the server for its abilities.
    if (req.Method == "OPTIONS" && !HasPrefix(req.Path, "/api/v1/WebDAV")) {
      if (req.Headers.Has("Access-Control-Request-Headers")) {
        h.Set("Access-Control-Allow-Headers",
              std::string(req.Headers.Get("Access-Control-Request-Headers")));
      }
      w.WriteHeader(200);
      return;
    }
    next(req, w);
  };
}

// Sets its headers before the inner handler runs, since they could not be added once the answer
// has begun; the handler can still replace them.
http::Handler Server::cacheControl(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    http::Headers& h = w.Header();
    h.Set("X-Ambrel-Base-Schema-Version", std::string(kBaseSchemaVersion));
    // The request's cache generation carries its committed data model.
    if (const global::Context* ctx = answer::FindContext(req)) {
      if (const auto* dm = ctx->Find(datamodel::kCurrentKey)) {
        h.Set("X-Ambrel-User-Schema-Version", std::to_string(dm->Version));
      }
    }
    answer::SetCacheIdHeader(h);
    // An answer to a request with credentials is the caller's own: no
    // shared cache keeps it, whatever the client asks for.
    const bool credentialed = req.Headers.Has("Authorization") ||
                              req.Headers.Has("X-Vyro-Authorization") ||
                              !requestToken(req).Token.empty();
    // Added and not set, so that an earlier "Vary: Origin" stays in place.
    if (credentialed) h.Add("Vary", "Authorization, Cookie");
    if (req.Method == "GET") {
      const base::UrlValues q = base::ParseQuery(req.RawQuery);
      // A missing or non-numeric value counts as 0, which means no lifetime was asked for.
      int64_t seconds = base::GetInt(base::FirstValue(q, "cache_seconds"), 0);
      // "cache_seconds=60" gives "max-age=60, private" with credentials and "max-age=60, public"
      // without. A request without credentials or a positive value gets no Cache-Control from this
      // handler.
      if (seconds > 0) {
        h.Set("Cache-Control",
              base::Sprintf(credentialed ? "max-age=%d, private" : "max-age=%d, public", seconds));
      } else if (credentialed) {
        h.Set("Cache-Control", "private, no-cache");
      }
    } else if (credentialed) {
      h.Set("Cache-Control", "private, no-cache");
    }
    next(req, w);
  };
}

http::Handler Server::setBrowserClientCookie(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    // Answers under this prefix go out without a client cookie, and their handlers find no browser
    // client set by this step.
    if (HasPrefix(req.Path, "/api/page/static")) {
      next(req, w);
      return;
    }
    const global::Context ctx = RequestContext(req);
    oauth::BrowserClient client;
    bool decoded = false;
    if (auto value = http::FindCookie(req.Headers, oauth::kBrowserClientCookie)) {
      try {
        client = oauth::NewBrowserClientFromValue(*value);
        // Set only after decoding succeeded, so a throw leaves it false and a new client is made
        // below.
        decoded = true;
      } catch (const base::Error&) {
        // A cookie that does not decode is replaced.
      }
    }
    // The new client starts without a language, which makes the next condition choose one.
    if (!decoded) client = oauth::BrowserClient{crypto::NewUUID(), {}};
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    std::string_view lang = base::FirstValue(q, "lang");
    // A language stored in the cookie is kept until a request names one with lang. If that lang
    // matches nothing, the choice moves on to Accept-Language and still replaces the stored
    // language.
    if (!lang.empty() || client.Language.IsUndetermined()) {
      // Without configured languages the pages use the default ones
      // (prefLang), so the request chooses among those.
      static const std::vector<loca::LanguageTag> kDefaults = [] {
        std::vector<loca::LanguageTag> tags;
        for (const auto& lc : baseconfig::DefaultLanguageConfigs()) tags.push_back(lc.Language);
        return tags;
      }();
      const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
      const std::vector<loca::LanguageTag>& supported =
          bc != nullptr && !bc->FrontendLanguages.empty() ? bc->FrontendLanguages.Items()
                                                          : kDefaults;
      client.Language = ChooseLanguage(supported, lang, req.Headers.Get("Accept-Language"));
    }
    // The cookie is written before the inner handler runs, while headers can still be sent, and
    // again on each request that gets here.
    http::Cookie cookie = client.Cookie();
    SecureCookie(cookie, req);
    http::SetCookie(w.Header(), cookie);
    if (global::Log(ctx).Enabled(logging::Level::kTrace)) {
      global::Log(ctx)
          .Trace()
          .Str("ClientID-uuid", client.UUID)
          .Str("ClientID-language", client.Language.String())
          .Msg("Set Cookie");
    }
    // Moves client away, so the cookie and the trace entry have to be made before. The inner
    // handler sees the extended context through the request.
    answer::ScopedContext scoped(req, ctx.WithValue(oauth::kBrowserClientKey, std::move(client)));
    next(req, w);
  };
}

http::Handler Server::setIP(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = RequestContext(req);
    // The proxy list comes from the API section, whichever listener this handler wraps.
    global::IPAddr ip =
        ClientAddress(req, g.Config.Section(httpserver::kAPISection).TrustedProxies);
    global::Context withIP = global::WithIPAddr(ctx, std::move(ip));
    if (global::Log(ctx).Enabled(logging::Level::kTrace)) {
      global::Log(ctx).Trace().Msgf("Request from remoteAddr %q, parsed IP %q", req.RemoteAddr,
                                    global::IPAddrStr(withIP));
    }
    // Moves withIP away, so the trace above has to read it first.
    answer::ScopedContext scoped(req, std::move(withIP));
    next(req, w);
  };
}

// Turns failures of the inner handlers into answers. A reported base::Error is answered with its
// own record; a panic goes on to base::Recover, is noted in the logger and answered with a fixed
// text.
http::Handler Server::recover(http::Handler next) {
  return [this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = RequestContext(req);
    // Only noted inside the callbacks and thrown at the end. Thrown inside the guarded function,
    // the new error would itself land in base::Recover and be treated as a panic.
    bool cutOff = false;
    auto answer = [&](const std::exception& err) {
      // Comes first, so that open transactions are rolled back before the client hears of the
      // failure, and also when no answer can be written any more.
      database::RollbackAllTX(ctx);
      // Once the header is out the status cannot change, and an error record would be appended to
      // a partial body.
      if (!w.HeadersSent()) {
        writeError(w, req, err);
      } else {
        cutOff = true;
      }
    };
    base::Recover(
        [&] {
          try {
            next(req, w);
          } catch (const base::Error& e) {
            // Passed on so that its text reaches the log and not the client.
            if (IsPanic(e)) throw;
            // A failure the handler reports: answered with its record.
            answer(e);
          }
        },
        [&](const base::Error& err) {
          // The logger is replaced through the shared pointer, so later entries from others who
          // hold the same pointer also carry the "panic" field.
          if (auto log = ctx.FindShared(global::kLoggerKey)) {
            *log = log->With({{"panic", std::string(err.what())}});
          }
          answer(base::Error("Request caused a panic"));
        });
    // The answer began before the failure: the engine drops the connection
    // instead of ending the body, so the client can tell the answer is
    // incomplete.
    if (cutOff) throw base::Error("answer cut off by a failure after its header");
  };
}

// Users are copied when the middleware is made, so later changes to the caller's map have no
// effect. staticPrefix is the page base of the 401 page.
http::Middleware Server::basicAuth(std::map<std::string, std::string> users,
                                   std::string staticPrefix) {
  return [this, users = std::move(users),
          staticPrefix = std::move(staticPrefix)](http::Handler next) -> http::Handler {
    // Without configured users the handler is returned unwrapped, so requests pass with no check
    // at all.
    if (users.empty()) return next;
    return [this, users, staticPrefix, next = std::move(next)](http::Request& req,
                                                               http::ResponseWriter& w) {
      if (httpserver::MatchBasicAuth(req.Headers.Get("Authorization"), users)) {
        next(req, w);
        return;
      }
      const global::Context ctx = RequestContext(req);
      std::string url = req.Path;
      if (!req.RawQuery.empty()) url += "?" + global::LogQuery(req.RawQuery);
      global::Log(ctx).Warn().Str("URL", url).Msg("Basic authentication failed");
      // Browsers ask for a name and password only when the 401 carries this challenge, so it is
      // set before the page is written.
      w.Header().Set("WWW-Authenticate", "Basic realm=\"VYRO\"");
      // The localization key itself is shown when no localization is loaded.
      std::string text = "service.access_denied.basic_auth";
      if (g.Loca) text = g.Loca->GetWithParams(text, prefLang(ctx).Frontend, {});
      renderPageStatus(w, req, staticPrefix, 401, text);
    };
  };
}

}  // namespace vyro::apiserver
