// The web application listener from outside: a real engine listener serving
// it, the API listener behind its "/api/" proxy, a small backend that
// echoes what reaches it, and curl as the browser.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <unistd.h>

#include "api/acl/system_rights.h"
#include "base/query.h"
#include "base/test_process.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/oauth_testing.h"
#include "server/inspectapi/inspect.h"
#include "server/webapp/webapp.h"
#include "server/webapp/webapp_testing.h"

namespace vyro::webapp {
namespace {

using apiserver::testing::CurlAnswer;
using apiserver::testing::RunCurl;

// Reads one parameter from the part behind the first "?" or "#", and gives an empty text when the
// address has neither. The value comes back unescaped, so tests compare plain text.
std::string ParamOf(const std::string& url, const std::string& name) {
  const size_t start = url.find_first_of("?#");
  if (start == std::string::npos) return "";
  const base::UrlValues v = base::ParseQuery(url.substr(start + 1));
  return std::string(base::FirstValue(v, name));
}

// The text of a JSON value, or a marker that it is none.
std::string Str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : "<not a text: " + json::Write(v) + ">";
}

// Uses the escaping of the server's own code, so a target built by a test reads back unchanged on
// the other side.
std::string Escaped(std::string_view s) {
  std::string out;
  base::AppendQueryEscaped(out, s);
  return out;
}

// Each test gets its own database, backend and listener and talks to them over real sockets. User
// 1, ada, holds system.root and user 2, bob, holds no system right, which covers both outcomes of
// the inspector's check.
class WebappTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to exist before the users are added and before the listener serves its first request.
    db_ = std::make_unique<database::testing::TestDB>("sqlite3", setup::testing::DriverSchema("sqlite3"));
    acl::SystemRights root;
    root["system.root"] = acl::SystemRight{};
    apiserver::testing::AddLoginUser(1, "ada", "ada pw", root);
    apiserver::testing::AddLoginUser(2, "bob", "bob pw");
    systemconfig::IncCacheID();

    // The backend: answers what reached it.
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 2;
    // Status 201 and the X-Backend header mark an answer as coming from the backend, so a test can
    // tell a proxied request from one that the listener answered itself. The body shows the
    // request as it looked after the proxy had changed it.
    backend_ = std::make_unique<http::engine::Server>(
        opts, [](http::Request& req, http::ResponseWriter& w) {
          // The "connection" entry is filled from X-Hop, a header that the inspector test names in
          // Connection; the proxy has to drop it, so an empty text is the good result.
          boost::json::object o{{"method", req.Method},
                                {"target", req.Target},
                                {"host", req.Host},
                                {"inspect", req.Headers.Get(kInspectUserHeader)},
                                {"forwarded", req.Headers.Get("X-Forwarded-For")},
                                {"connection", req.Headers.Get("X-Hop")},
                                {"body", req.Body ? req.ReadBody(1 << 20) : ""}};
          w.Header().Set("Content-Type", "application/json");
          w.Header().Set("X-Backend", "yes");
          w.WriteHeader(201);
          w.Write(json::Write(o));
        });
    // Port 0 lets the system pick a free port; the rig below reads the real one with Port().
    backend_->Listen("127.0.0.1:0");
    backend_->Start();

    rig_ = std::make_unique<testing::WebappRig>(
        "http://127.0.0.1:" + std::to_string(backend_->Port()), [](httpserver::ConfigWebapp& web) {
          // The second rule for "/old/{id}" must lose against the first, and the rule with status
          // 0 must answer 302. The last rule has a 307 to show that a configured status is passed
          // on.
          web.Redirects = {{"/old/{id}", "/new/{id}", 301},
                           {"/old/{id}", "/never", 301},
                           {"/exact", "/moved", 308},
                           {"/nostatus", "/x", 0},
                           {"/bad/{a}", "/b/{a}", 307}};
        });
    external_ = rig_->external;
    port_ = rig_->port;
    // The process id keeps test processes that run side by side apart; the removal below drops
    // cookies that an earlier test of this process left.
    jar_ = ::testing::TempDir() + "/webapp_jar_" + std::to_string(getpid()) + ".txt";
    std::remove(jar_.c_str());
  }
  void TearDown() override {
    // The listener goes first because it uses both others: it proxies to the backend and reads the
    // database.
    rig_.reset();
    if (backend_) backend_->Shutdown(std::chrono::seconds(2));
    db_.reset();
  }

  // curl against the web application listener; the browser's cookies
  // live in the jar.
  CurlAnswer Curl(const std::string& args, const std::string& path, bool jar = true) {
    // The jar is read and written back on each call, as a browser would do. Without it the call
    // stands for another browser that knows no cookie.
    const std::string cookies = jar ? "-b " + jar_ + " -c " + jar_ + " " : "";
    return RunCurl(cookies + args, external_ + path);
  }

  // The browser's login: /login with the redirect, the login form of the
  // authorization server, the password posted; returns the callback's
  // address (empty after a failed assertion).
  std::string LoginToCallback(const std::string& login, const std::string& password,
                              const std::string& redirect) {
    // The helper stops before the callback is called, so a test can alter the address or leave out
    // the cookies, and the login cookie is still unused in the jar.
    CurlAnswer start = Curl("", "/login?redirect=" + Escaped(redirect));
    EXPECT_EQ(start.status, 303) << start.body;
    const std::string auth = start.Header("Location");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(auth.rfind(external_ + "/api/oauth2/auth?", 0), 0u) << auth;
    if (auth.empty()) return "";
    CurlAnswer form = RunCurl("-b " + jar_ + " -c " + jar_, auth);
    std::smatch m;
    static const std::regex re(R"re(name="csrf_token" value="([^"]+)")re");
    EXPECT_TRUE(std::regex_search(form.body, m, re)) << form.body;
    // A match has two entries, the whole text and the group with the token. EXPECT_TRUE does not
    // end the function, so without this return the post would go out with an empty token.
    if (m.size() < 2) return "";
    CurlAnswer posted = RunCurl("-b " + jar_ + " -c " + jar_ + " --data-urlencode login=" + login +
                                    " --data-urlencode 'password=" + password +
                                    "' --data-urlencode csrf_token=" + m[1].str(),
                                auth);
    EXPECT_EQ(posted.status, 303) << posted.body;
    const std::string cb = posted.Header("Location");
    EXPECT_EQ(
        cb.rfind("/oauth2/callback?", 0) == 0 || cb.rfind(external_ + "/oauth2/callback?", 0) == 0,
        true)
        << cb;
    // The Location may be absolute or a bare path. The external address is cut off because Curl
    // puts it in front again.
    return cb.rfind(external_, 0) == 0 ? cb.substr(external_.size()) : cb;
  }

  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<http::engine::Server> backend_;
  std::unique_ptr<testing::WebappRig> rig_;
  uint16_t port_ = 0;
  std::string external_;
  std::string jar_;
};

// Follows one login from the first redirect to a call with the new token, with a redirect that
// needs escaping on its way into the page's script.
TEST_F(WebappTest, LoginHandsTheTokensToTheFrontEndPage) {
  // A redirect that would end the script element were it written as a
  // plain string.
  const std::string hostile = "/view?q=</script><script>alert(1)</script>&x=\xe2\x80\xa8";
  const std::string cb = LoginToCallback("ada", "ada pw", hostile);
  ASSERT_FALSE(cb.empty());
  const std::string state = ParamOf(cb, "state");
  EXPECT_NE(state.find("\"Nonce\""), std::string::npos) << state;

  CurlAnswer page = Curl("", cb);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string access = page.Header("Vyro-Access-Token");
  const std::string refresh = page.Header("Vyro-Refresh-Token");
  EXPECT_FALSE(access.empty());
  EXPECT_FALSE(refresh.empty());
  EXPECT_TRUE(page.Has("Cache-Control: no-store")) << page.headers;
  EXPECT_TRUE(page.BodyHas("src=\"/page/static/js/webApp/redirect.js\"")) << page.body;
  EXPECT_TRUE(page.BodyHas("window.loginRedirect(\"" + access + "\", \"" + refresh +
                           "\", \"/view?q=\\u003c/script\\u003e\\u003cscript\\u003ealert(1)"
                           "\\u003c/script\\u003e\\u0026x=\\u2028\");"))
      << page.body;
  EXPECT_FALSE(page.BodyHas("<script>alert")) << page.body;

  // The token is the user's, through the API proxy.
  CurlAnswer info = Curl("-H 'Authorization: Bearer " + access + "'", "/api/oauth2/userinfo");
  // The user info is fetched through the "/api/" proxy, so this also shows that the Authorization
  // header passes it.
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(Str(info.Json().at("sub")), "uuid-ada");

  // The login's cookie was used up: the same callback again is refused.
  CurlAnswer again = Curl("", cb);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_TRUE(again.BodyHas("Invalid token")) << again.body;
}

// Two refused attempts come before the real one, which must still succeed: Callback refuses a
// state without its cookie before it clears anything or spends the code.
TEST_F(WebappTest, CallbackWithoutTheLoginsCookieIsRefused) {
  const std::string cb = LoginToCallback("ada", "ada pw", "/");
  ASSERT_FALSE(cb.empty());
  // Another browser (no cookie), and this browser with a state of another
  // login.
  CurlAnswer other = Curl("", cb, false);
  EXPECT_EQ(other.status, 400) << other.body;
  std::string forged = cb;
  const std::string state = ParamOf(cb, "state");
  // The state is changed in its decoded form and escaped again, while the code stays the real one,
  // so only the nonce can cause the refusal. The pattern counts on a nonce made of letters; if it
  // did not match, the state would stay genuine and the test would fail.
  forged = "/oauth2/callback?code=" + Escaped(ParamOf(cb, "code")) + "&state=" +
           Escaped(std::regex_replace(state, std::regex("\"Nonce\":\"[A-Za-z]+\""),
                                      "\"Nonce\":\"forged\""));
  CurlAnswer forgedAnswer = Curl("", forged);
  EXPECT_EQ(forgedAnswer.status, 400) << forgedAnswer.body;
  EXPECT_TRUE(forgedAnswer.Header("Vyro-Access-Token").empty());
  // The real one still works once.
  EXPECT_EQ(Curl("", cb).status, 200);
}

TEST_F(WebappTest, LoginRedirectTargets) {
  struct Case {
    std::string query;
    int status;
  };
  // The refused targets include some that look local. Browsers read "//host" and "/\host" as
  // another host, and they drop a tab inside an address, which turns the tab case into "//host" as
  // well.
  const Case cases[] = {
      {"", 303},
      {"redirect=%2Fapp%2Fview%3Fa%3D1", 303},
      {"redirect=" + Escaped(external_ + "/api/oauth2/auth?x=1"), 400},
      {"redirect=" + Escaped("https://evil.example/"), 400},
      {"redirect=" + Escaped("//evil.example/"), 400},
      {"redirect=" + Escaped("/\\evil.example/"), 400},
      {"redirect=" + Escaped("/\t/evil.example/"), 400},
      {"redirect=" + Escaped("javascript:alert(1)"), 400},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl("", "/login?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    if (c.status == 400) {
      EXPECT_TRUE(a.BodyHas("Unable to redirect login endpoint.")) << c.query;
      continue;
    }
    const std::string loc = a.Header("Location");
    EXPECT_EQ(ParamOf(loc, "access_type"), "offline");
    EXPECT_EQ(ParamOf(loc, "client_id"), "webapp");
    EXPECT_EQ(ParamOf(loc, "response_type"), "code");
    EXPECT_EQ(ParamOf(loc, "scope"), "offline read write");
    EXPECT_EQ(ParamOf(loc, "code_challenge_method"), "S256");
    // A SHA-256 hash has 256 bits; at 6 bits per character and without padding that takes 43
    // characters.
    EXPECT_EQ(ParamOf(loc, "code_challenge").size(), 43u);
    const boost::json::object st = json::ParseStrict(ParamOf(loc, "state")).as_object();
    // A login without a redirect must carry "/" in its state, because Callback sends the browser
    // to whatever stands there.
    EXPECT_EQ(st.at("Redirect"), c.query.empty() ? "/" : "/app/view?a=1");
    const std::string nonce(st.at("Nonce").as_string());
    EXPECT_GE(nonce.size(), 32u);
    // The nonce in the state and the one in the cookie name must be the same, or Callback could
    // not find the verifier.
    EXPECT_TRUE(a.Has("Set-Cookie: vyro-oauth2-login-" + nonce + "=")) << a.headers;
    EXPECT_TRUE(a.Has("; HttpOnly")) << a.headers;
  }
  // Two logins get two nonces.
  const std::string s1 = ParamOf(Curl("", "/login").Header("Location"), "state");
  const std::string s2 = ParamOf(Curl("", "/login").Header("Location"), "state");
  EXPECT_NE(s1, s2);
}

// The second address has an empty password and must be refused all the same. The missing Location
// and the missing login cookie show that Login stopped before it began anything.
TEST_F(WebappTest, PasswordInTheUrlIsRefusedForTheLoginPage) {
  for (const char* query :
       {"/login?login=ada&password=top%20secret&auth_method=ambrel", "/login?password="}) {
    SCOPED_TRACE(query);
    CurlAnswer a = Curl("", query);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(a.Header("Location").empty()) << a.headers;
    EXPECT_TRUE(a.BodyHas("Log in on the login page")) << a.body;
    // The error page must not repeat the password that the address carried.
    EXPECT_FALSE(a.BodyHas("top secret")) << a.body;
    EXPECT_FALSE(a.Has("vyro-oauth2-login-")) << a.headers;
  }
  // A login name alone still goes on to the authorization endpoint.
  CurlAnswer named = Curl("", "/login?login=ada");
  EXPECT_EQ(named.status, 303) << named.body;
  EXPECT_EQ(ParamOf(named.Header("Location"), "login"), "ada");
}

TEST_F(WebappTest, CallbackErrorsArePages) {
  struct Case {
    std::string query;
    std::string text;
  };
  // The first case shows that a reported error is handled before state and code are looked at. The
  // other two fail while the state is read: one is no JSON, the other is an object without a
  // nonce.
  const Case cases[] = {
      {"error=access_denied&error_description=no%20way",
       "An error occurred during login access_denied: no way"},
      {"state=not-json&code=abc", "Invalid token"},
      {"state=" + Escaped(R"({"Redirect":"/"})"), "Invalid token"},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl("", "/oauth2/callback?" + c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_TRUE(a.BodyHas(c.text)) << c.query << ": " << a.body;
    EXPECT_TRUE(a.Header("Vyro-Access-Token").empty());
  }
}

// Goes through the stages a visitor of the inspector meets: sent to the login, back with a cookie
// bound to "/inspect", then proxied under the signed user id.
TEST_F(WebappTest, InspectorLoginSetsThePagesCookieAndProxiesWithTheUser) {
  // Without a session: to the login, which comes back here.
  CurlAnswer anon = Curl("", "/inspect/objects/1?x=1");
  EXPECT_EQ(anon.status, 307);
  EXPECT_EQ(anon.Header("Location"),
            "/login?auth_method=ambrel&redirect=%2Finspect%2Fobjects%2F1%3Fx%3D1");

  const std::string cb = LoginToCallback("ada", "ada pw", "/inspect/objects/1");
  ASSERT_FALSE(cb.empty());
  CurlAnswer a = Curl("", cb);
  EXPECT_EQ(a.status, 307) << a.body;
  EXPECT_EQ(a.Header("Location"), "/inspect/objects/1");
  EXPECT_TRUE(a.Has("Set-Cookie: vyro-access-token-inspect=")) << a.headers;
  EXPECT_TRUE(a.Has("Path=/inspect")) << a.headers;

  // The cookie alone does not carry a post from elsewhere.
  EXPECT_EQ(Curl("-X POST -d 'a=b'", "/inspect/objects/1?x=1").status, 307);
  // The same host with another port is still a foreign origin, so the post counts as one without a
  // session and leads to the login.
  EXPECT_EQ(
      Curl("-X POST -H 'Origin: http://127.0.0.1:1' -d 'a=b'", "/inspect/objects/1?x=1").status,
      307);

  // The client's own inspect header is replaced by the user's id, signed.
  CurlAnswer p = Curl("-X POST -H 'Origin: " + external_ +
                          "' -H 'x-vyro-inspect-user-id: 2' -H 'Connection: X-Hop' "
                          "-H 'X-Hop: drop me' -H 'X-Forwarded-For: 198.51.100.1' -d 'a=b'",
                      "/inspect/objects/1?x=1");
  ASSERT_EQ(p.status, 201) << p.body;
  EXPECT_TRUE(p.Has("X-Backend: yes")) << p.headers;
  const boost::json::object seen = p.Json().as_object();
  EXPECT_EQ(Str(seen.at("method")), "POST");
  EXPECT_EQ(Str(seen.at("target")), "/inspect/objects/1?x=1");
  // The result must be 1, the id of ada, and not the 2 that the client wrote into the header
  // itself.
  EXPECT_EQ(inspectapi::VerifyInspectUser(Str(seen.at("inspect")), std::chrono::system_clock::now()),
            1)
      << Str(seen.at("inspect"));
  // The port is the listener's and not the backend's, which shows that the client's Host is kept.
  EXPECT_EQ(Str(seen.at("host")), "127.0.0.1:" + std::to_string(port_));
  // curl connects over the loopback address, which the proxy adds behind the value that the client
  // sent.
  EXPECT_EQ(Str(seen.at("forwarded")), "198.51.100.1, 127.0.0.1");
  EXPECT_EQ(Str(seen.at("connection")), "");
  EXPECT_EQ(Str(seen.at("body")), "a=b");

  // Static files of the pages pass without a session, and never with a
  // client's inspect header.
  CurlAnswer st = Curl("-H 'x-vyro-inspect-user-id: 1'", "/inspect/page/static/x.css", false);
  ASSERT_EQ(st.status, 201) << st.body;
  EXPECT_EQ(Str(st.Json().at("inspect")), "");

  // "/inspect" itself is a front end route.
  CurlAnswer bare = Curl("", "/inspect", false);
  // The inspector's route is registered as "/inspect/" with the slash, so this path reaches Root
  // and gets the entry page.
  EXPECT_EQ(bare.status, 200);
  EXPECT_TRUE(bare.BodyHas("<!-- vyro injected -->"));
}

// A file name with a NUL, a control character or a hidden separator names
// no file; HTML answers may not be framed by other sites.
TEST_F(WebappTest, StaticFilePathsAreCheckedAndPagesNotFramed) {
  // Shows that the plain file exists, so the answers below are due to the names; a file that is
  // merely missing would give 404.
  EXPECT_EQ(Curl("", "/app.js", false).status, 200);
  // The names hold an encoded NUL, a line feed or an encoded slash or backslash. The last one lies
  // below "/page/static/" and so tests the static page handler, which must refuse it in the same
  // way as Root.
  for (const char* path : {"/app.js%00.html", "/index.html%00.js", "/a%0a.js", "/x%2Fapp.js",
                           "/x%5capp.js", "/page/static/x%00.css"}) {
    CurlAnswer a = Curl("", path, false);
    EXPECT_EQ(a.status, 400) << path << ": " << a.body;
  }
  // HTML leaves the listener in three ways here: the built entry page, index.html served as a
  // plain file, and a rendered template. The headers are expected on each of them.
  for (const char* path : {"/", "/index.html", "/webOnly"}) {
    CurlAnswer page = Curl("", path, false);
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY") << path << ": " << page.headers;
    EXPECT_EQ(page.Header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
}

TEST_F(WebappTest, InspectorNeedsTheRootRight) {
  const std::string cb = LoginToCallback("bob", "bob pw", "/inspect/");
  ASSERT_FALSE(cb.empty());
  // The login itself succeeds for bob, because Callback does not look at rights; the refusal comes
  // from Proxy on the first page.
  ASSERT_EQ(Curl("", cb).status, 307);
  CurlAnswer a = Curl("", "/inspect/");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_TRUE(a.BodyHas("SystemRightRequired")) << a.body;
  // The refusal must also clear the cookie: an empty value and the epoch as expiry make the
  // browser drop it.
  EXPECT_TRUE(a.Has("Set-Cookie: vyro-access-token-inspect=;")) << a.headers;
  EXPECT_TRUE(a.Has("Expires=Thu, 01 Jan 1970 00:00:00 GMT")) << a.headers;

  // The documentation site is off.
  CurlAnswer docs = Curl("", "/docs");
  EXPECT_EQ(docs.status, 400);
  EXPECT_TRUE(docs.BodyHas("/docs not enabled")) << docs.body;
}

// One chain of tokens: the pair from the login is refreshed, the old pair is then refused, and the
// new access token is revoked by the logout.
TEST_F(WebappTest, RefreshAndLogout) {
  const std::string cb = LoginToCallback("ada", "ada pw", "/");
  ASSERT_FALSE(cb.empty());
  CurlAnswer page = Curl("", cb);
  const std::string access = page.Header("Vyro-Access-Token");
  const std::string refresh = page.Header("Vyro-Refresh-Token");
  ASSERT_FALSE(refresh.empty());

  const std::string body =
      json::Write(boost::json::object{{"access_token", access}, {"refresh_token", refresh}});
  CurlAnswer r = Curl("-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'",
                      "/oauth2/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::object t = r.Json().as_object();
  const std::string newRefresh(t.at("refresh_token").as_string());
  EXPECT_NE(Str(t.at("access_token")), access);
  EXPECT_NE(newRefresh, refresh);
  EXPECT_EQ(Str(t.at("token_type")), "bearer");
  // The expiry has whole seconds and ends in Z; a fraction or the offset of a local time would not
  // match.
  EXPECT_TRUE(std::regex_match(std::string(t.at("expiry").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(r.Has("Set-Cookie: vyro-refresh-token=" + newRefresh + "; Path=/oauth2/refresh"))
      << r.headers;
  EXPECT_TRUE(r.Has("HttpOnly")) << r.headers;

  // The old refresh token is gone.
  CurlAnswer old = Curl("-X POST --data-binary '" + body + "'", "/oauth2/refresh");
  EXPECT_EQ(old.status, 400) << old.body;
  EXPECT_EQ(old.Code(), "InvalidToken") << old.body;
  EXPECT_FALSE(old.Has("vyro-refresh-token=")) << old.headers;

  struct Case {
    std::string body;
    std::string text;
  };
  // The empty text of the last case is found in any body, so only its status is checked and the
  // wording of the parser stays open.
  const Case bad[] = {{R"({"refresh_token":"x"})", "No access token provided"},
                      {R"({"access_token":"x"})", "No refresh token provided"},
                      {"not json", ""}};
  for (const Case& c : bad) {
    CurlAnswer a = Curl("-X POST --data-binary '" + c.body + "'", "/oauth2/refresh");
    EXPECT_GE(a.status, 400) << c.body;
    EXPECT_TRUE(a.BodyHas(c.text)) << c.body << ": " << a.body;
  }

  // Logout revokes the token and goes to a local target only.
  const std::string now(t.at("access_token").as_string());
  CurlAnswer out = Curl("", "/logout?access_token=" + Escaped(now) + "&redirect=%2Fbye");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/bye");
  EXPECT_TRUE(out.Has("Set-Cookie: vyro-saml-token=;")) << out.headers;
  // The token was good until this logout, so its refusal here proves that the revocation reached
  // the authorization server.
  CurlAnswer info = Curl("-H 'Authorization: Bearer " + now + "'", "/api/oauth2/userinfo");
  EXPECT_EQ(info.status, 400) << info.body;
  EXPECT_EQ(info.Code(), "InvalidToken") << info.body;
  // The route is a prefix, so "/logout/now" reaches it too. No token is given, which must not hold
  // up the redirect, and the foreign target is replaced by "/".
  CurlAnswer elsewhere = Curl("", "/logout/now?redirect=" + Escaped("https://evil.example/"));
  EXPECT_EQ(elsewhere.status, 303);
  EXPECT_EQ(elsewhere.Header("Location"), "/");
}

TEST_F(WebappTest, EntryPageFilesAndRedirects) {
  CurlAnswer page = Curl("", "/app/view", false);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.Has("Content-Type: text/html; charset=utf-8")) << page.headers;
  EXPECT_TRUE(page.Has("Cache-Control: no-cache, must-revalidate")) << page.headers;
  EXPECT_FALSE(page.BodyHas("vyro_inject")) << page.body;
  // The title of the file itself must vanish together with the marked part; the one expected below
  // comes from the server.
  EXPECT_FALSE(page.BodyHas("<title>front end</title>")) << page.body;
  EXPECT_TRUE(page.BodyHas("<!-- vyro injected -->\n\t<base href=\"/\">")) << page.body;
  EXPECT_TRUE(page.BodyHas("window.vyro_server = \"" + external_ +
                           "\"; window.isWebOnly = false; window.indexRedirect();"))
      << page.body;
  EXPECT_TRUE(page.BodyHas("<title>vyro</title>")) << page.body;
  const std::string etag = page.Header("ETag");
  EXPECT_TRUE(std::regex_match(etag, std::regex(R"(\d+-\d+-1\.0\.0)"))) << etag;
  // Cuts the six characters of "-1.0.0" off the tag, which leaves the cache id: 7-3-1.0.0 gives
  // 7-3.
  EXPECT_TRUE(page.BodyHas("window.vyroCacheId='" + etag.substr(0, etag.size() - 6) + "';"))
      << page.body;
  EXPECT_TRUE(page.BodyHas("window.version='v")) << page.body;

  // A different route, but the same kept page and so the same tag, hence 304 without a body.
  CurlAnswer again = Curl("-H 'If-None-Match: " + etag + "'", "/other/route", false);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  // A new cache generation, a new tag.
  systemconfig::IncCacheID();
  // Makes the running server take up the raised id at once; the page is then built again with a
  // new tag.
  rig_->Srv().updateCache(global::Context());
  CurlAnswer next = Curl("-H 'If-None-Match: " + etag + "'", "/app/view", false);
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.Header("ETag"), etag);

  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // A name with a dot that is no file gives 404 and not the entry page. The query is carried over
  // to the target for "/old/{id}", while "/exact" matches neither with a query nor with a trailing
  // slash and falls through to the entry page.
  const Case cases[] = {
      {"/app.css", 200, ""},       {"/app/view.js", 404, ""},
      {"/old/42", 301, "/new/42"}, {"/old/42?x=1", 301, "/new/42?x=1"},
      {"/exact", 308, "/moved"},   {"/exact?x=1", 200, ""},
      {"/exact/", 200, ""},        {"/bad/7", 307, "/b/7"},
      {"/nostatus", 302, "/x"},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl("", c.path, false);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.Header("Location"), c.location) << c.path;
  }
  CurlAnswer css = Curl("", "/app.css", false);
  EXPECT_TRUE(css.Has("Content-Type: text/css")) << css.headers;
  EXPECT_TRUE(css.BodyHas(".card")) << css.body;

  CurlAnswer webOnly = Curl("", "/webOnly", false);
  EXPECT_EQ(webOnly.status, 200);
  EXPECT_TRUE(webOnly.BodyHas("<title>Web front end only</title>")) << webOnly.body;

  // Only GET takes every path.
  CurlAnswer post = Curl("-X POST", "/login", false);
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.Code(), "UnknownEndpointMethod") << post.body;
  // The refresh route takes POST only; a GET falls through to Root and gets the entry page.
  EXPECT_EQ(Curl("", "/oauth2/refresh", false).status, 200);
}

TEST_F(WebappTest, DiscoveryDocumentNamesTheKeySet) {
  CurlAnswer d = Curl("", "/.well-known/openid-configuration", false);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(Str(d.Json().at("issuer")), external_);
  EXPECT_EQ(Str(d.Json().at("token_endpoint")), external_ + "/api/oauth2/token");
  const std::string jwks(d.Json().at("jwks_uri").as_string());
  ASSERT_EQ(jwks, external_ + "/api/oauth2/jwks");
  // Fetched from the address that the document names, as a client would do, so the document and
  // the route have to agree.
  CurlAnswer k = RunCurl("", jwks);
  ASSERT_EQ(k.status, 200) << k.body;
  const boost::json::object key = k.Json().at("keys").as_array().at(0).as_object();
  EXPECT_EQ(Str(key.at("kty")), "RSA");
  EXPECT_EQ(Str(key.at("alg")), "RS256");
  EXPECT_EQ(Str(key.at("e")), "AQAB");
  // 2048 bits are 256 bytes, which need 342 base64url characters without padding; a longer key
  // passes too.
  EXPECT_GE(key.at("n").as_string().size(), 342u);  // 2048 bits
}

// The OpenID Connect client of the npm registry against this server:
// discovery, the code flow with PKCE, the ID token's signature and claims
// checked against the key set, the refresh and the user info, all naming
// the user's UUID as the subject; then again after a restart of the
// server, where the ID token of before still verifies.
TEST_F(WebappTest, OpenIdClientFlow) {
  const std::string script = std::string(VYRO_SOURCE_DIR) + "/tests/oidc/flow.mjs";
  ASSERT_EQ(
      access((std::string(VYRO_SOURCE_DIR) + "/tests/oidc/node_modules/openid-client").c_str(),
             R_OK),
      0)
      << "openid-client is missing (scripts/setup)";
  const std::string oldKey = global::G().Config.Vyro.EncryptionKey;
  // The configuration is global to the process, so the old key is put back after the second run.
  // Both runs need the same key, since the second one has to verify a token of the first.
  global::G().Config.Vyro.EncryptionKey = std::string(32, 'e');
  auto flow = [&](const std::string& previous) {
    std::vector<std::string> args{
        "node", script, external_, "oidc", "oidc secret", "http://127.0.0.1:9/cb", "ada", "ada pw"};
    // Only the run after the restart gets the earlier ID token as an extra last argument.
    if (!previous.empty()) args.push_back(previous);
    return base::test::Run(args);
  };
  const base::test::Result r = flow("");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("id token sub uuid-ada"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refreshed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("userinfo sub uuid-ada"), std::string::npos) << r.out;
  // The "ey" tells the line with the token itself from the one that reads "id token sub". "id
  // token " has 9 characters, so the token starts at at + 9 and runs to the end of the line.
  const size_t at = r.out.find("id token ey");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string idToken = r.out.substr(at + 9, r.out.find('\n', at) - at - 9);

  // A restart: a new server on the same database.
  rig_.reset();
  rig_ = std::make_unique<testing::WebappRig>(
      "http://127.0.0.1:" + std::to_string(backend_->Port()), [](httpserver::ConfigWebapp&) {});
  external_ = rig_->external;
  const base::test::Result again = flow(idToken);
  global::G().Config.Vyro.EncryptionKey = oldKey;
  EXPECT_EQ(again.exit, 0) << again.out;
  EXPECT_NE(again.out.find("earlier id token verifies, sub uuid-ada"), std::string::npos)
      << again.out;
}

}  // namespace
}  // namespace vyro::webapp
