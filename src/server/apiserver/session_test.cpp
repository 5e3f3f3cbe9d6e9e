/*
 * Checks where a request's token is taken from and what the session middleware does with it. A
 * table of requests is put straight to tokenFromRequest; the other tests run setSessionFromToken
 * around a small handler that reports whether a session reached it. Their session source accepts
 * tokens by prefix and throws for the others, so one Serve call covers acceptance, rejection,
 * cookies and log lines. Two things outlive a single request: the global external URL, which the
 * table test puts back, and the cookie line that the middleware keeps per thread.
 */
#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "server/answer/errors.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using testing::RecordingWriter;

// The external URL has a path on purpose: originOf cuts "/base" off, so an Origin header without a
// path still matches it. The path of a Referer is cut the same way.
TEST(TokenFromRequest, Sources) {
  const std::string oldExternal = global::G().Config.Vyro.ExternalURL;
  global::G().Config.Vyro.ExternalURL = "https://vyro.example.org/base";
  // An empty field means that the header is not sent at all; an empty token means that none may be
  // found.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string query;
    std::string authorization;
    std::string vyroAuthorization;
    std::string cookie;
    std::string origin;  // "Origin: ..." or "Referer: ..."
    std::string token;
  };
  // The length cases sit on the limit in Bearer, which wants more than 10 characters: "Bearer abc"
  // has exactly 10 and is refused, "Bearer abcd" has 11 and is taken. Scopes go by prefix, so
  // "/inspection" reads the inspect cookie. The cookie cases with POST, PUT and DELETE depend on
  // the origin column, since only GET and HEAD take the cookie without asking sameSite.
  const Case cases[] = {
      {"header wins over query and cookie", "GET", "/api/v1/x", "access_token=q1", "Bearer header1",
       "", "vyro-access-token-api=c1", "", "header1"},
      {"query when no header", "GET", "/api/v1/x", "access_token=q1", "", "",
       "vyro-access-token-api=c1", "", "q1"},
      {"query on HEAD", "HEAD", "/api/v1/x", "access_token=q1", "", "", "", "", "q1"},
      {"no query token on POST", "POST", "/api/v1/x", "access_token=q1", "", "", "", "", ""},
      {"empty query value is none", "GET", "/api/oauth2/x", "access_token=", "Bearer header1", "",
       "", "", "header1"},
      {"three-character token is too short", "GET", "/api/oauth2/x", "", "Bearer abc", "", "", "",
       ""},
      {"four characters are taken", "GET", "/api/oauth2/x", "", "Bearer abcd", "", "", "", "abcd"},
      {"lower-case scheme is ignored", "GET", "/api/oauth2/x", "", "bearer abcdefgh", "", "", "",
       ""},
      {"second header", "GET", "/api/oauth2/x", "", "Basic abcdefgh", "Bearer vyro1234", "", "",
       "vyro1234"},
      {"header beats the cookie", "GET", "/api/v1/x", "", "Bearer header1", "",
       "vyro-access-token-api=c1", "", "header1"},
      {"cookie on GET", "GET", "/api/v1/x", "", "", "", "vyro-access-token-api=c1", "", "c1"},
      {"empty cookie yields no token", "GET", "/api/v1/x", "", "", "", "vyro-access-token-api=", "",
       ""},
      {"cookie on POST without origin", "POST", "/api/v1/x", "", "", "", "vyro-access-token-api=c1",
       "", ""},
      {"cookie on POST from another origin", "POST", "/api/v1/x", "", "", "",
       "vyro-access-token-api=c1", "Origin: http://127.0.0.1:8081", ""},
      {"cookie on POST from the external URL", "POST", "/api/v1/x", "", "", "",
       "vyro-access-token-api=c1", "Origin: https://vyro.example.org", "c1"},
      {"cookie on DELETE with a referer of the external URL", "DELETE", "/api/v1/x", "", "", "",
       "vyro-access-token-api=c1", "Referer: https://vyro.example.org/app/page?x=1", "c1"},
      {"referer of another host", "PUT", "/api/v1/x", "", "", "", "vyro-access-token-api=c1",
       "Referer: https://vyro.example.org.evil.test/", ""},
      {"no cookie on the OAuth2 paths", "GET", "/api/oauth2/token", "", "", "",
       "vyro-access-token-api=c1", "", ""},
      {"cookie of another scope", "GET", "/docs/x", "", "", "", "vyro-access-token-api=c1", "", ""},
      {"inspect continues the word", "GET", "/inspection", "", "", "",
       "vyro-access-token-inspect=i1", "", "i1"},
      {"docs cookie", "GET", "/docs/api", "", "", "", "a=1; vyro-access-token-docs=d1", "", "d1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.Method = c.method;
    req.Path = c.path;
    req.RawQuery = c.query;
    if (!c.authorization.empty()) req.Headers.Set("Authorization", c.authorization);
    if (!c.vyroAuthorization.empty()) req.Headers.Set("X-Vyro-Authorization", c.vyroAuthorization);
    if (!c.cookie.empty()) req.Headers.Set("Cookie", c.cookie);
    // Without this check an empty field would throw: find gives npos, npos + 2 wraps to 1, and
    // substr(1) lies beyond an empty string.
    if (!c.origin.empty()) {
      const size_t colon = c.origin.find(": ");
      req.Headers.Set(c.origin.substr(0, colon), c.origin.substr(colon + 2));
    }
    // EXPECT rather than ASSERT: a failed case must not leave the function before the external URL
    // is restored below.
    EXPECT_EQ(tokenFromRequest(req), c.token);
  }
  global::G().Config.Vyro.ExternalURL = oldExternal;
}

// Only the fake session source sets this key, so finding it in the handler proves that the
// middleware passed the session's context on.
inline const global::Key<std::string> kWhoKey{"TestWho"};

class SessionMiddleware : public testing::RoadTest {
 protected:
  SessionMiddleware() {
    // Stands in for the real session source. It counts its calls, and throws for a token without
    // the "good-token" prefix, which sends the middleware down its rejection path.
    srv->SessionFromToken = [this](const global::Context& ctx, oauth::Provider*,
                                   std::string_view use, std::string_view token) {
      ++asked;
      EXPECT_EQ(use, "access_token");
      if (!token.starts_with("good-token")) {
        auto e = answer::ErrInvalidToken();
        // The error is given the token, so that the log check in CookieRules would notice if its
        // text reached the log uncut.
        e.Token(std::string(token));
        throw e;
      }
      return ctx.WithValue(kWhoKey, std::string("user-7"));
    };
    // The middleware reads this as the lifetime of the cookie it writes.
    bc->OAuth2.Expirations.AccessToken = std::chrono::hours(2);
  }

  struct Outcome {
    std::string who;  // "-" without session
    std::vector<std::string> cookies;
  };
  // Sends one GET through the middleware and returns what came out. The method matters: on GET a
  // query token is read and the cookie needs no origin. A rejected token still reaches the
  // handler, only without a session, so who stays "-".
  Outcome Serve(const std::string& path, const std::string& authorization, bool tls = false,
                const std::string& cookie = "", const std::string& query = "") {
    http::Request req = Request("GET", path, query);
    req.Tls = tls;
    if (!cookie.empty()) req.Headers.Set("Cookie", cookie);
    // Must happen before the handler runs, because the middleware takes the lifetime from the
    // request's context.
    answer::SetContext(req, answer::FindContext(req)->With(baseconfig::kBaseConfigKey, bc));
    if (!authorization.empty()) req.Headers.Set("Authorization", authorization);
    Outcome out{"-", {}};
    auto h = srv->setSessionFromToken(
        answer::Bind([&out](const global::Context& ctx, http::Request&, http::ResponseWriter&) {
          if (const auto* who = ctx.Find(kWhoKey)) out.who = *who;
        }));
    RecordingWriter w;
    h(req, w);
    for (auto v : w.Header().Values("Set-Cookie")) out.cookies.emplace_back(v);
    return out;
  }

  int asked = 0;
  std::shared_ptr<baseconfig::BaseConfig> bc = std::make_shared<baseconfig::BaseConfig>();
};

TEST_F(SessionMiddleware, CookieRules) {
  auto ok = Serve("/api/v1/user/session", "Bearer good-token");
  EXPECT_EQ(ok.who, "user-7");
  // ASSERT, since the next lines index the first cookie.
  ASSERT_EQ(ok.cookies.size(), 1u);
  EXPECT_TRUE(
      ok.cookies[0].starts_with("vyro-access-token-api=good-token; Path=/api/v1; Expires="));
  EXPECT_TRUE(ok.cookies[0].ends_with("; HttpOnly; SameSite=Lax")) << ok.cookies[0];
  EXPECT_NE(Serve("/api/v1/x", "Bearer good-token", true).cookies[0].find("; Secure;"),
            std::string::npos);

  EXPECT_TRUE(Serve("/api/v1/x", "Bearer good-token", false, "vyro-access-token-api=good-token")
                  .cookies.empty())
      << "an unchanged cookie is not written again";
  EXPECT_EQ(
      Serve("/api/v1/x", "Bearer good-token", false, "vyro-access-token-api=old").cookies.size(),
      1u);
  auto linked = Serve("/api/v1/x", "", false, "", "access_token=good-token");
  EXPECT_EQ(linked.who, "user-7");
  EXPECT_TRUE(linked.cookies.empty()) << "a token of a link is never planted as the cookie";

  // Outside "/api/v1" a header token opens a session but writes no cookie.
  auto oauth = Serve("/api/oauth2/userinfo", "Bearer good-token");
  EXPECT_EQ(oauth.who, "user-7");
  EXPECT_TRUE(oauth.cookies.empty());

  // A rejected token clears cookies only under "/inspect" and "/docs", so the API path gets none.
  auto rejectedApi = Serve("/api/v1/x", "Bearer bad-token-1");
  EXPECT_EQ(rejectedApi.who, "-");
  EXPECT_TRUE(rejectedApi.cookies.empty());

  // Clearing means the same name and path with an empty value and an expiry at the epoch, which
  // makes the browser drop the cookie.
  for (std::string scope : {"inspect", "docs"}) {
    SCOPED_TRACE(scope);
    auto rejected = Serve("/" + scope + "/x", "Bearer bad-token-2");
    EXPECT_EQ(rejected.who, "-");
    ASSERT_EQ(rejected.cookies.size(), 1u);
    EXPECT_TRUE(rejected.cookies[0].starts_with("vyro-access-token-" + scope + "=; Path=/" + scope +
                                                "; Expires=Thu, 01 Jan 1970 00:00:00 GMT"))
        << rejected.cookies[0];
    // The inspector's pages start actions: their cookie goes with no
    // request that another site started.
    EXPECT_TRUE(rejected.cookies[0].ends_with(scope == "inspect" ? "; SameSite=Strict"
                                                                 : "; SameSite=Lax"))
        << rejected.cookies[0];
  }
  // Three rejections are logged by now; the expected path is that of the last one.
  auto line = lines->Find("Accepting token failed");
  EXPECT_EQ(line.level, logging::Level::kWarn);
  EXPECT_EQ(line.Field("Path"), "/docs/x");
  EXPECT_NE(line.Field("error").find("Invalid token"), std::string::npos);
  for (const auto& l : lines->All()) {
    for (const auto& [k, v] : l.fields) EXPECT_EQ(v.find("bad-token"), std::string::npos) << k;
  }

  int before = asked;
  EXPECT_EQ(Serve("/api/v1/x", "").who, "-");
  EXPECT_EQ(asked, before) << "no token, no question";
}

// The line of the last token is kept per thread: the next client's token
// must never get it.
TEST_F(SessionMiddleware, EveryTokenGetsItsOwnCookieLine) {
  // "good-token" comes back after another token, so its line has to be made again. It is also a
  // prefix of the others, which is why the check below includes the "; " after the value.
  // Switching tls with the token unchanged shows that the flag counts too: within one second
  // nothing else differs.
  for (std::string token : {"good-token", "good-token-2", "good-token", "good-token-3"}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(token + (tls ? " tls" : ""));
      auto out = Serve("/api/v1/x", "Bearer " + token, tls);
      ASSERT_EQ(out.cookies.size(), 1u);
      EXPECT_TRUE(out.cookies[0].starts_with("vyro-access-token-api=" + token + "; "));
      EXPECT_EQ(out.cookies[0].find("; Secure;") != std::string::npos, tls);
    }
  }
}

// With no source set the middleware throws its own error inside the same try block, so the request
// ends like one with a bad token: cookie cleared, warning logged, handler run without a session.
TEST_F(SessionMiddleware, WithoutSessionSourceEveryTokenIsRejected) {
  srv->SessionFromToken = nullptr;
  auto out = Serve("/inspect/x", "Bearer good-token");
  EXPECT_EQ(out.who, "-");
  ASSERT_EQ(out.cookies.size(), 1u);
  EXPECT_EQ(lines->Find("Accepting token failed").level, logging::Level::kWarn);
}

}  // namespace
}  // namespace vyro::apiserver
