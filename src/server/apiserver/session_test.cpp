#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "base/error.h"
#include "server/answer/errors.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using testing::RecordingWriter;

TEST(TokenFromRequest, Sources) {
  struct Case {
    std::string name;
    std::string path;
    std::string query;
    std::string authorization;
    std::string vyroAuthorization;
    std::string cookie;
    std::string token;
  };
  const Case cases[] = {
      {"query wins and reads no cookie", "/api/v1/x", "access_token=q1", "Bearer header1", "",
       "vyro-access-token-api=c1", "q1"},
      {"empty query value is none", "/api/oauth2/x", "access_token=", "Bearer header1", "", "",
       "header1"},
      {"three-character token is too short", "/api/oauth2/x", "", "Bearer abc", "", "", ""},
      {"four characters are taken", "/api/oauth2/x", "", "Bearer abcd", "", "", "abcd"},
      {"lower-case scheme is ignored", "/api/oauth2/x", "", "bearer abcdefgh", "", "", ""},
      {"second header", "/api/oauth2/x", "", "Basic abcdefgh", "Bearer vyro1234", "", "vyro1234"},
      {"cookie beats the header", "/api/v1/x", "", "Bearer header1", "", "vyro-access-token-api=c1",
       "c1"},
      {"empty cookie yields no token", "/api/v1/x", "", "Bearer header1", "",
       "vyro-access-token-api=", ""},
      {"no cookie on the OAuth2 paths", "/api/oauth2/token", "", "", "", "vyro-access-token-api=c1",
       ""},
      {"cookie of another scope", "/docs/x", "", "", "", "vyro-access-token-api=c1", ""},
      {"inspect continues the word", "/inspection", "", "", "", "vyro-access-token-inspect=i1",
       "i1"},
      {"docs cookie", "/docs/api", "", "", "", "a=1; vyro-access-token-docs=d1", "d1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.Path = c.path;
    req.RawQuery = c.query;
    if (!c.authorization.empty()) req.Headers.Set("Authorization", c.authorization);
    if (!c.vyroAuthorization.empty()) req.Headers.Set("X-Vyro-Authorization", c.vyroAuthorization);
    if (!c.cookie.empty()) req.Headers.Set("Cookie", c.cookie);
    EXPECT_EQ(tokenFromRequest(req), c.token);
  }
}

inline const global::Key<std::string> kWhoKey{"TestWho"};

class SessionMiddleware : public testing::RoadTest {
 protected:
  SessionMiddleware() {
    srv->SessionFromToken = [this](const global::Context& ctx, oauth::Provider*,
                                   std::string_view use, std::string_view token) {
      ++asked;
      EXPECT_EQ(use, "access_token");
      if (token != "good-token") {
        auto e = answer::ErrInvalidToken();
        e.Token(std::string(token));
        throw e;
      }
      return ctx.WithValue(kWhoKey, std::string("user-7"));
    };
    bc->OAuth2.Expirations.AccessToken = std::chrono::hours(2);
  }

  struct Outcome {
    std::string who;  // "-" without session
    std::vector<std::string> cookies;
  };
  Outcome Serve(const std::string& path, const std::string& authorization, bool tls = false) {
    http::Request req = Request("GET", path);
    req.Tls = tls;
    answer::SetContext(req, answer::ContextOf(req).With(baseconfig::kBaseConfigKey, bc));
    if (!authorization.empty()) req.Headers.Set("Authorization", authorization);
    Outcome out{"-", {}};
    auto h = srv->setSessionFromToken([&out](http::Request& r, http::ResponseWriter&) {
      if (const auto* who = answer::ContextOf(r).Find(kWhoKey)) out.who = *who;
    });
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
  ASSERT_EQ(ok.cookies.size(), 1u);
  EXPECT_TRUE(
      ok.cookies[0].starts_with("vyro-access-token-api=good-token; Path=/api/v1; Expires="));
  EXPECT_TRUE(ok.cookies[0].ends_with("; HttpOnly; SameSite=Lax")) << ok.cookies[0];
  EXPECT_NE(Serve("/api/v1/x", "Bearer good-token", true).cookies[0].find("; Secure;"),
            std::string::npos);

  auto oauth = Serve("/api/oauth2/userinfo", "Bearer good-token");
  EXPECT_EQ(oauth.who, "user-7");
  EXPECT_TRUE(oauth.cookies.empty());

  auto rejectedApi = Serve("/api/v1/x", "Bearer bad-token-1");
  EXPECT_EQ(rejectedApi.who, "-");
  EXPECT_TRUE(rejectedApi.cookies.empty());

  for (std::string scope : {"inspect", "docs"}) {
    SCOPED_TRACE(scope);
    auto rejected = Serve("/" + scope + "/x", "Bearer bad-token-2");
    EXPECT_EQ(rejected.who, "-");
    ASSERT_EQ(rejected.cookies.size(), 1u);
    EXPECT_TRUE(rejected.cookies[0].starts_with("vyro-access-token-" + scope + "=; Path=/" + scope +
                                                "; Expires=Thu, 01 Jan 1970 00:00:00 GMT"))
        << rejected.cookies[0];
  }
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

TEST_F(SessionMiddleware, WithoutSessionSourceEveryTokenIsRejected) {
  srv->SessionFromToken = nullptr;
  auto out = Serve("/inspect/x", "Bearer good-token");
  EXPECT_EQ(out.who, "-");
  ASSERT_EQ(out.cookies.size(), 1u);
  EXPECT_EQ(lines->Find("Accepting token failed").level, logging::Level::kWarn);
}

}  // namespace
}  // namespace vyro::apiserver
