/*
 * Puts the server's middleware around small handlers and calls the result directly with a built
 * request and a recording writer, so no listener is involved. The probe handler passes what
 * reached it back to the test through two fixture fields, a counter and the last context, which
 * the checks read next to the recorded headers and body. Most tests wrap once and run a table of
 * cases through the same handler. Allowed origins, trusted proxies, the cache epoch and the
 * recover log are global state, so the tests that change them put them back at the end. Checks on
 * logging read the lines collected in the fixture.
 */
#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/system/system.h"
#include "base/error.h"
#include "base/recover.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "server/answer/answer.h"
#include "server/answer/errors.h"
#include "server/apiserver/test_support.h"
#include "server/httpserver/httpserver.h"
#include "server/logwriter/logwriter.h"
#include "server/oauth/browser_client.h"

namespace vyro::apiserver {
namespace {

using testing::RecordingWriter;

class Middleware : public testing::RoadTest {
 protected:
  // A handler that records that it ran and what context it saw.
  http::Handler Probe() {
    // Bind turns a function that takes a context into a plain handler. The lambda holds this, so
    // the handler must not outlive the fixture.
    return answer::Bind(
        [this](const global::Context& ctx, http::Request&, http::ResponseWriter& w) {
          // A count instead of a flag, so that a middleware calling its inner handler twice would
          // show up as 2.
          ++reached;
          // Kept as a copy because the tests look at it after the request has returned. It holds
          // the last call that reached the probe, so a call stopped earlier leaves the previous
          // value in place.
          seen = ctx;
          w.Write("ok");
        });
  }
  // Returns a reference into the global config: an assignment through it changes the section
  // itself and outlasts the test unless it is undone.
  httpserver::ConfigAPI& api() { return global::G().Config.Section(httpserver::kAPISection); }

  int reached = 0;
  global::Context seen;
};

// A listed origin is echoed and may send credentials, while any other gets "*" without them,
// because browsers refuse a wildcard together with credentials. The remaining CORS headers are
// expected exactly when the request named an origin.
TEST_F(Middleware, Cors) {
  api().AllowedOrigins = {"https://app.example.org"};
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    // A dash is used because an absent header and an empty one are different inputs.
    std::string origin;  // "-" for none
    std::string requestHeaders;
    bool reaches;
    std::string allowOrigin;
    bool credentials;
    std::string allowHeaders;  // "-" for none
  };
  // A pre-flight is answered by the middleware itself, so the probe stays at 0 and the body is
  // empty. OPTIONS below the WebDAV path has to get through, since WebDAV clients use that method
  // to ask what a resource supports.
  const Case cases[] = {
      {"no origin", "GET", "/api/v1/objects", "-", "", true, "*", false, "-"},
      {"listed origin", "GET", "/api/v1/objects", "https://app.example.org", "", true,
       "https://app.example.org", true, "-"},
      {"other origin", "GET", "/api/v1/objects", "https://evil.example.com", "", true, "*", false,
       "-"},
      {"pre-flight", "OPTIONS", "/api/v1/objects", "https://app.example.org",
       "X-Vyro-Authorization", false, "https://app.example.org", true, "X-Vyro-Authorization"},
      {"pre-flight without request headers", "OPTIONS", "/api/v1/objects", "-", "", false, "*",
       false, "-"},
      {"WebDAV options", "OPTIONS", "/api/v1/WebDAV/1/x", "-", "", true, "*", false, "-"},
  };
  auto h = srv->allowAllOrigin(Probe());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe only adds to the counter, so it has to start at 0 for each case.
    reached = 0;
    http::Request req = Request(c.method, c.path);
    if (c.origin != "-") req.Headers.Set("Origin", c.origin);
    if (!c.requestHeaders.empty())
      req.Headers.Set("Access-Control-Request-Headers", c.requestHeaders);
    RecordingWriter w;
    h(req, w);
    EXPECT_EQ(reached, c.reaches ? 1 : 0);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, c.reaches ? "ok" : "");
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(w.Header().Has("Access-Control-Allow-Credentials"), c.credentials);
    // The answer differs by origin, and Vary tells caches not to reuse it for another one.
    EXPECT_EQ(w.Header().Has("Vary"), c.origin != "-");
    EXPECT_EQ(w.Header().Has("Access-Control-Expose-Headers"), c.origin != "-");
    EXPECT_EQ(w.Header().Has("Access-Control-Allow-Methods"), c.origin != "-");
    // For a "-" case both sides are "-" and this check says nothing; the absence of the header is
    // then checked by the block that follows.
    EXPECT_EQ(c.allowHeaders == "-" ? std::string("-")
                                    : std::string(w.Header().Get("Access-Control-Allow-Headers")),
              c.allowHeaders);
    if (c.allowHeaders == "-") {
      EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Headers"));
    }
  }
  // Failed EXPECT checks do not leave the function, so this line runs after them too and later
  // tests find the list empty.
  api().AllowedOrigins.clear();
}

// Only a GET with a positive whole number of seconds gets a max-age. Zero, negative, non-numeric
// and empty values leave the header out, and of two values the first counts, 30 and not 90.
TEST_F(Middleware, CacheHeaders) {
  const auto oldEpoch = system::CacheEpoch();
  // A fixed epoch makes the cache id predictable: its seconds, a dash and the given number, so 5
  // becomes "1700000000-5".
  system::SetCacheEpoch(std::chrono::system_clock::from_time_t(1700000000));
  EXPECT_EQ(answer::CacheIdText(5), "1700000000-5");

  struct Case {
    std::string method;
    std::string query;
    std::string cacheControl;  // "-" for none
  };
  const Case cases[] = {
      {"GET", "cache_seconds=60", "max-age=60, public"},
      {"GET", "cache_seconds=0", "-"},
      {"GET", "cache_seconds=-5", "-"},
      {"GET", "cache_seconds=abc", "-"},
      {"GET", "cache_seconds=", "-"},
      {"POST", "cache_seconds=60", "-"},
      {"GET", "cache_seconds=30&cache_seconds=90", "max-age=30, public"},
      // An answer to a request with credentials is private.
      {"GET", "cache_seconds=60&access_token=abcdefghijk", "max-age=60, private"},
      {"GET", "access_token=abcdefghijk", "private, no-cache"},
      {"POST", "access_token=abcdefghijk", "-"},  // a query token only counts for GET
  };
  auto h = srv->cacheControl(Probe());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    http::Request req = Request(c.method, "/api/v1/objects", c.query);
    RecordingWriter w;
    h(req, w);
    // The expected version is a literal, so a new base schema version means changing this line as
    // well.
    EXPECT_EQ(w.Header().Get("X-Ambrel-Base-Schema-Version"), "73");
    // These requests carry no datamodel in their context. The request after the loop adds one with
    // version 12, and the header appears.
    EXPECT_FALSE(w.Header().Has("X-Ambrel-User-Schema-Version"));
    // Just the epoch part is compared; the number behind the dash is left open.
    EXPECT_TRUE(w.Header().Get("X-Vyro-Cache-Id").starts_with("1700000000-"));
    EXPECT_EQ(w.Header().Has("Cache-Control") ? std::string(w.Header().Get("Cache-Control")) : "-",
              c.cacheControl);
  }
  http::Request req = Request("GET", "/api/v1/objects");
  auto dm = std::make_shared<datamodel::Datamodel>();
  dm->Version = 12;
  // With yields a new context, so it must be set on the request again before the middleware can
  // see the datamodel.
  answer::SetContext(req, answer::FindContext(req)->With(datamodel::kCurrentKey, dm));
  RecordingWriter w;
  h(req, w);
  EXPECT_EQ(w.Header().Get("X-Ambrel-User-Schema-Version"), "12");
  system::SetCacheEpoch(oldEpoch);
}

// The order of choice is the lang parameter, the language in the cookie, Accept-Language and then
// the first configured language. A lang value that matches nothing also sets the cookie's language
// aside: with a de-DE cookie, lang=fr and a header of en, the result is en-US.
TEST_F(Middleware, BrowserClientCookie) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  // The order matters: de-DE comes first and is therefore the fallback when nothing matches, as
  // for "fr". A near match is enough otherwise, so en-GB leads to en-US.
  bc->FrontendLanguages = {loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
  // Builds a cookie with a recognisable id. A null language gives a cookie that holds the id but
  // no language.
  auto cookieOf = [](const char* lang) {
    oauth::BrowserClient c{"kept-uuid",
                           lang ? loca::LanguageTag::Parse(lang) : loca::LanguageTag()};
    return "vyro-browser-id=" + c.Serialize();
  };
  struct Case {
    std::string name;
    std::string cookie;  // empty: none
    std::string query;
    std::string acceptLanguage;
    std::string language;
    bool keepsUUID;
  };
  const Case cases[] = {
      {"new, Accept-Language", "", "", "en-GB,en;q=0.8", "en-US", false},
      {"new, nothing matches", "", "", "fr", "de-DE", false},
      {"cookie language stays", cookieOf("de-DE"), "", "en-US", "de-DE", true},
      {"lang parameter wins", cookieOf("de-DE"), "lang=en", "de", "en-US", true},
      {"empty lang is none", cookieOf("de-DE"), "lang=", "en", "de-DE", true},
      {"lang without match, header decides", cookieOf("de-DE"), "lang=fr", "en", "en-US", true},
      {"cookie without language", cookieOf(nullptr), "", "en", "en-US", true},
      {"broken cookie", "vyro-browser-id=%%%", "", "", "de-DE", false},
      {"first cookie counts", cookieOf("en-US") + "; " + cookieOf("de-DE"), "", "", "en-US", true},
  };
  auto h = srv->setBrowserClientCookie(Probe());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = Request("GET", "/api/v1/user/session", c.query);
    answer::SetContext(req, answer::FindContext(req)->With(baseconfig::kBaseConfigKey, bc));
    if (!c.cookie.empty()) req.Headers.Set("Cookie", c.cookie);
    if (!c.acceptLanguage.empty()) req.Headers.Set("Accept-Language", c.acceptLanguage);
    RecordingWriter w;
    h(req, w);
    // Points into the context kept by the fixture, so it is good until the next call replaces that
    // context.
    const auto* client = seen.Find(oauth::kBrowserClientKey);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Language.String(), c.language);
    EXPECT_EQ(client->UUID == "kept-uuid", c.keepsUUID);
    // 9 is the length of "kept-uuid"; 36 is the length of a newly made UUID in text form, hyphens
    // included.
    EXPECT_EQ(client->UUID.size(), c.keepsUUID ? 9u : 36u);
    // The context outside the middleware is the request's own again.
    EXPECT_EQ(answer::FindContext(req)->Find(oauth::kBrowserClientKey), nullptr);
    auto set = w.Header().Values("Set-Cookie");
    ASSERT_EQ(set.size(), 1u);
    std::string_view v = set[0];
    // "vyro-browser-id=" has 16 characters, so the value starts at 16 and ends before the first
    // semicolon. Parsing it back shows that the cookie sent out agrees with the context the
    // handler saw.
    EXPECT_EQ(oauth::NewBrowserClientFromValue(v.substr(16, v.find(';') - 16)).Language.String(),
              c.language);
    EXPECT_NE(v.find("; Path=/; Expires="), std::string_view::npos) << v;
    EXPECT_TRUE(v.ends_with("; HttpOnly; SameSite=Lax")) << v;
  }
  // Without configured languages the request chooses among the default
  // ones that the pages then use.
  for (const char* wanted : {"en-US", "de-DE"}) {
    http::Request req = Request("GET", "/api/v1/user/session");
    answer::SetContext(req,
                       answer::FindContext(req)->With(baseconfig::kBaseConfigKey,
                                                      std::make_shared<baseconfig::BaseConfig>()));
    req.Headers.Set("Accept-Language", wanted);
    RecordingWriter w;
    h(req, w);
    ASSERT_NE(seen.Find(oauth::kBrowserClientKey), nullptr);
    EXPECT_EQ(seen.Find(oauth::kBrowserClientKey)->Language.String(), wanted);
  }
  {
    http::Request req = Request("GET", "/api/v1/x");
    // Browsers return a Secure cookie over HTTPS only, so the attribute is expected on a request
    // that came in over TLS.
    req.Tls = true;
    RecordingWriter w;
    h(req, w);
    EXPECT_NE(w.Header().Get("Set-Cookie").find("; Secure; HttpOnly"), std::string_view::npos);
  }
  {
    reached = 0;
    // Static page files pass straight through: the handler runs, but no cookie is set and the
    // context holds no browser client.
    http::Request req = Request("GET", "/api/page/static/css/page.css");
    RecordingWriter w;
    h(req, w);
    EXPECT_EQ(reached, 1);
    EXPECT_FALSE(w.Header().Has("Set-Cookie"));
    EXPECT_EQ(seen.Find(oauth::kBrowserClientKey), nullptr);
  }
}

TEST_F(Middleware, ClientAddress) {
  // The list takes both network ranges and single addresses, and the cases use one of each.
  api().TrustedProxies = {"10.0.0.0/8", "::1"};
  struct Case {
    std::string name;
    std::string remote;
    std::string forwarded;  // empty: no header
    std::string ip;
  };
  const Case cases[] = {
      {"peer only", "192.0.2.7:5100", "", "192.0.2.7"},
      {"header from an untrusted peer is ignored", "192.0.2.7:5100", "198.51.100.9", "192.0.2.7"},
      {"trusted proxy", "10.1.2.3:80", "198.51.100.9", "198.51.100.9"},
      {"chain through our proxies", "10.1.2.3:80", "198.51.100.9, 10.0.0.2", "198.51.100.9"},
      {"forged hops before the client are not believed", "10.1.2.3:80", "1.1.1.1, 203.0.113.5",
       "203.0.113.5"},
      {"garbage hop stops the walk", "10.1.2.3:80", "198.51.100.9, junk", "10.1.2.3"},
      {"trusted v6 proxy", "[::1]:8080", "2001:db8::5", "2001:db8::5"},
      {"v6 peer", "[2001:db8::1]:443", "", "2001:db8::1"},
      {"unparsable remote", "nonsense", "198.51.100.9", ""},
      {"proxy without header", "10.9.9.9:1", "", "10.9.9.9"},
  };
  auto h = srv->setIP(Probe());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = Request("GET", "/api/v1/x");
    req.RemoteAddr = c.remote;
    if (!c.forwarded.empty()) req.Headers.Set("X-Forwarded-For", c.forwarded);
    RecordingWriter w;
    h(req, w);
    EXPECT_EQ(global::IPAddrStr(seen), c.ip);
  }
  // An unparsable peer address does not fail the request; it gives an empty IP and this trace
  // line, which quotes the raw value.
  EXPECT_EQ(lines->Find("Request from remoteAddr \"nonsense\", parsed IP \"\"").level,
            logging::Level::kTrace);
  api().TrustedProxies.clear();
}

// The level follows the status: trace for 200, debug for 404 and warn for 503. A request whose
// context was cancelled is logged with -1, although the handler had written 200.
TEST_F(Middleware, ResponseLogLevels) {
  struct Case {
    int status;
    bool cancel;
    logging::Level level;
    std::string shown;
  };
  const Case cases[] = {{200, false, logging::Level::kTrace, "200"},
                        {404, false, logging::Level::kDebug, "404"},
                        {503, false, logging::Level::kWarn, "503"},
                        {200, true, logging::Level::kTrace, "-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    http::Request req = Request("GET", "/api/v1/x");
    auto [ctx, cancel] = answer::FindContext(req)->WithCancel();
    answer::SetContext(req, ctx);
    bool wasLogWriter = false;
    auto h = srv->logResponse([&](http::Request&, http::ResponseWriter& w) {
      // The middleware has to pass its own writer to the handler, since that is how it learns the
      // status and the byte count. Casting a pointer gives null on a mismatch and does not throw.
      wasLogWriter = dynamic_cast<logwriter::LogResponseWriter*>(&w) != nullptr;
      w.WriteHeader(c.status);
      w.Write("12345");
      if (c.cancel) cancel();
    });
    RecordingWriter w;
    h(req, w);
    EXPECT_TRUE(wasLogWriter);
    auto done = lines->All().back();
    // The elapsed time differs on each run, so it is taken from the line's own field. The 5 B are
    // the five characters written above.
    EXPECT_EQ(done.message, "Response done in " + done.Field("Elapsed") + " with 5 B");
    EXPECT_EQ(done.level, c.level);
    EXPECT_EQ(done.Field("Status"), c.shown);
    EXPECT_EQ(done.Field("Bytes"), "5");
    EXPECT_EQ(lines->Find("Response start").Field("Path"), "/api/v1/x");
  }
}

TEST_F(Middleware, RecoverRollsBackAndAnswers) {
  database::testing::TestDB db("sqlite3");
  database::Tx(global::Context(), global::G().DB).Exec("CREATE TABLE t (id INTEGER)");
  int calls = 0;
  auto inner =
      answer::Bind([&](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        ++calls;
        if (req.Path == "/panic") {
          // The throw below leaves this transaction open with a row in it, so the row can vanish
          // only if the failed request is rolled back.
          global::Context tx = database::WriteTX(ctx);
          database::TX(tx).Exec("INSERT INTO t (id) VALUES (1)");
          throw base::Panic("nil map");
        }
        if (req.Path == "/std") throw std::out_of_range("vector");
        if (req.Path == "/typed") {
          auto e = answer::ErrResourceNotFound();
          e.Resource("Pool 3");
          // The typed error is wrapped, so its status and code reach the answer only if the
          // wrapping is looked through.
          throw base::Wrap(e, "Unable to load pool");
        }
        w.Write("fine");
      });
  // Logging goes outside recovery: the exception is already turned into an answer when logResponse
  // writes its line, which therefore shows the final status, size and panic text.
  auto h = srv->logResponse(srv->recover(inner));
  auto serve = [&](const std::string& path) {
    http::Request req = Request("GET", path);
    // The tracker must be on the request before the handler runs, because the handler opens its
    // transaction from this context.
    answer::SetContext(req, database::WithTxTracker(*answer::FindContext(req)));
    auto w = std::make_unique<RecordingWriter>();
    h(req, *w);
    return w;
  };
  global::InstallRecoverLog();
  auto w = serve("/panic");
  EXPECT_EQ(w->Status(), 400);
  EXPECT_EQ(w->Header().Get("X-Vyro-Error-Code"), "ServerGeneric");
  EXPECT_EQ(w->Header().Get("X-Vyro-Error"), "Request caused a panic");
  auto done = lines->Find("Response done in " + lines->All().back().Field("Elapsed") + " with " +
                          std::to_string(w->body.size()) + " B");
  EXPECT_NE(done.Field("panic").find("nil map"), std::string::npos) << done.Field("panic");
  // Read through a separate transaction with a fresh context, so it sees what the request really
  // left in the table.
  EXPECT_EQ(database::Tx(global::Context(), global::G().DB).Get<int64_t>("SELECT COUNT(*) FROM t"),
            std::optional<int64_t>(0));

  EXPECT_EQ(serve("/std")->Header().Get("X-Vyro-Error"), "Request caused a panic");
  auto typed = serve("/typed");
  EXPECT_EQ(typed->Status(), 404);
  EXPECT_EQ(typed->Header().Get("X-Vyro-Error-Code"), "ResourceNotFound");
  // A typed error is an ordinary answer, and its log line must not look like a panic.
  EXPECT_EQ(lines->All().back().Field("panic"), "<none>");
  EXPECT_EQ(serve("/next")->body, "fine");
  // One call for each path served, which shows that nothing was retried after a failure.
  EXPECT_EQ(calls, 4);
  base::SetRecoverLog({});
}

TEST_F(Middleware, BasicAuth) {
  // With no users configured, requests pass without credentials. basicAuth returns a wrapper,
  // which is then applied to the probe.
  auto open = srv->basicAuth({}, "/page/static/")(Probe());
  http::Request anyone = Request("GET", "/");
  RecordingWriter w0;
  open(anyone, w0);
  EXPECT_EQ(reached, 1);

  auto guarded = srv->basicAuth({{"ada", "lovelace"}}, "/page/static/")(Probe());
  struct Case {
    std::string authorization;
    bool passes;
  };
  const Case cases[] = {{"", false},
                        {"Basic YWRhOmxvdmVsYWNl", true},   // ada:lovelace
                        {"Basic YWRhOmxvdmVsYWNm", false},  // ada:lovelacf
                        {"Bearer YWRhOmxvdmVsYWNl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    reached = 0;
    // The token in the query is there for the log check below, which expects it to be missing from
    // the logged URL.
    http::Request req = Request("GET", "/app", "access_token=sekrit");
    if (!c.authorization.empty()) req.Headers.Set("Authorization", c.authorization);
    RecordingWriter w;
    guarded(req, w);
    EXPECT_EQ(reached, c.passes ? 1 : 0);
    if (c.passes) continue;
    EXPECT_EQ(w.Status(), 401);
    EXPECT_EQ(w.Header().Get("WWW-Authenticate"), "Basic realm=\"VYRO\"");
    EXPECT_NE(w.body.find("<base href=\"/page/static/\">"), std::string::npos);
    auto line = lines->Find("Basic authentication failed");
    EXPECT_EQ(line.level, logging::Level::kWarn);
    EXPECT_EQ(line.Field("URL").find("sekrit"), std::string::npos);
    // "YWRh" is Base64 for "ada", the start of the encoded credentials, so finding it in a field
    // would mean that the header had been logged.
    for (const auto& [k, v] : line.fields) EXPECT_EQ(v.find("YWRh"), std::string::npos) << k;
  }
}

}  // namespace
}  // namespace vyro::apiserver
