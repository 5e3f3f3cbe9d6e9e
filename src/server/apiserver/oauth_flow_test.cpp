// The OAuth2 server from outside: the login form, the authorization-code
// flow with PKCE, refresh, introspection, revocation and user info through
// a real engine listener serving the API router, asked by curl.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <regex>

#include <unistd.h>

#include "api/baseconfig/base_config.h"
#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "crypto/base64.h"
#include "crypto/digest.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"

namespace vyro::apiserver {
namespace {

// A route of this test binary: the login of the request's session user.
void AddWhoAmI(Server& srv, http::Router& r) {
  // Answers "-" instead of an error when there is no session, so the tests can use it to ask
  // whether a token is accepted at this moment.
  r.Get("/oauth-flow/whoami",
        answer::Bind([](const global::Context& ctx, http::Request&, http::ResponseWriter& w) {
          const user::Session* s = user::SessionFromContext(ctx);
          w.Write(s != nullptr && s->User != nullptr ? *s->User->Login : "-");
        }));
  // This function is the one assigned to APIRoutes, so the settings routes are registered from
  // here as well.
  RegisterSettingsRoutes(srv, r);
}

// Nothing has to listen at this address: curl does not follow the redirect, and the tests read it
// from the Location header.
constexpr const char* kCallback = "http://127.0.0.1:9/cb";
// A verifier and its S256 challenge, computed outside this code base.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mJ0kzR5BImWbdPBa31Ef-Qr-Ia6bSw";
constexpr const char* kChallenge = "jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8";

using FlowAnswer = testing::CurlAnswer;

// The value of a query or fragment parameter of a URL, decoded.
std::string ParamOf(const std::string& url, const std::string& name) {
  // Parameters may come back in the query or in the fragment, depending on the flow, so whichever
  // mark comes first starts the list. A URL with neither gives an empty string.
  const size_t start = url.find_first_of("?#");
  if (start == std::string::npos) return "";
  const base::UrlValues v = base::ParseQuery(url.substr(start + 1));
  return std::string(base::FirstValue(v, name));
}

// A road test created by hand to get at its server. The using line makes srv public, and the empty
// TestBody is needed because gtest declares it pure virtual. As gtest does not run this object,
// its SetUp and TearDown are not called.
struct FlowRoad : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

// Brings up a database, a server and a listener for each test, with the database driver as the
// parameter. The helpers build on Curl: FormToken fetches the form, LoginRedirect posts it, and
// Token and Who then use what the login gave.
class OauthFlow : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The schema has to exist before the two users can be inserted.
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    testing::AddLoginUser(1, "ada", "ada pw");
    testing::AddLoginUser(2, "bob", "bob pw");
    systemconfig::IncCacheID();

    auto& cfg = global::G().Config.Section(oauth::kOAuth2ServerSection);
    // The differing numbers of redirect URIs matter to the tests: web has one and may leave
    // redirect_uri out, while spa has two and must name one. As a public client, spa has no secret
    // and depends on PKCE.
    cfg.Clients["web"].RedirectURIs = {kCallback};
    cfg.Clients["spa"].Public = true;
    cfg.Clients["spa"].RedirectURIs = {kCallback, "http://127.0.0.1:9/other"};
    oldExternal_ = global::G().Config.Vyro.ExternalURL;
    // Comes back as the issuer claim of the ID token.
    global::G().Config.Vyro.ExternalURL = "https://vyro.example.org";
    global::G().Config.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<FlowRoad>();
    global::G().LoadLoca();

    Server& srv = *road_->srv;
    srv.SetLocalStatus("");
    // Set before the listener is built from this server, so that the test route is among those it
    // serves.
    srv.APIRoutes = &AddWhoAmI;
    engine_ = std::make_unique<testing::ApiListener>(srv, testing::ApiListener::Small());
    // Test processes run side by side: files of their own.
    jar_ = ::testing::TempDir() + "/oauth_flow_jar_" + std::to_string(getpid()) + ".txt";
    // The name holds just the process id, so tests run in one process share it. A login left in
    // the jar by an earlier test would otherwise carry over into this one.
    std::remove(jar_.c_str());
  }
  void TearDown() override {
    // Taken down in reverse order: the listener first, as it uses the server, and the database
    // last, so that nothing is still serving requests when it goes.
    engine_.reset();
    road_.reset();
    global::G().Config.Vyro.ExternalURL = oldExternal_;
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
  }

  // curl with the arguments (shell words) against the path; the browser's
  // cookies live in the jar (a script keeps none).
  FlowAnswer Curl(const std::string& args, const std::string& path, bool browser = true) {
    // The same file is read with -b and written with -c, so cookies set by one answer go out with
    // the next request. The trailing space separates them from the arguments.
    const std::string cookies = browser ? "-b " + jar_ + " -c " + jar_ + " " : "";
    return engine_->Curl(cookies + args, path);
  }

  // The state contains an encoded plus sign, "st%2Bate-1234", which must come back as
  // "st+ate-1234"; a slip in encoding would turn it into a space. The extra part is appended as it
  // is and needs its own leading "&".
  static std::string AuthQuery(const std::string& client, const std::string& extra = "") {
    return std::string("/api/oauth2/auth?response_type=code&client_id=") + client +
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&scope=openid+offline+read"
           "&state=st%2Bate-1234&code_challenge=" +
           kChallenge + "&code_challenge_method=S256" + extra;
  }

  // The login form's token for the jar's browser.
  std::string FormToken(const std::string& path) {
    // The request also fills the jar with the cookies of this form, and the token must later be
    // posted by that same browser.
    FlowAnswer form = Curl("", path);
    EXPECT_EQ(form.status, 200) << form.body;
    std::smatch m;
    // The pattern itself contains a bracket followed by a quote, which would end a plain raw
    // string; hence the "re" delimiter.
    static const std::regex re(R"re(name="csrf_token" value="([^"]+)")re");
    EXPECT_TRUE(std::regex_search(form.body, m, re)) << form.body;
    // A failed EXPECT does not stop the function, so the missing match is handled here and gives
    // an empty token.
    return m.size() > 1 ? m[1].str() : "";
  }

  // Logs ada in through the form; returns the redirect to the client.
  std::string LoginRedirect(const std::string& path, const std::string& password = "ada+pw") {
    // The password goes into a form body, where "+" stands for a space: "ada+pw" is the "ada pw"
    // set up for the user.
    const std::string csrf = FormToken(path);
    FlowAnswer done =
        Curl("-d 'login=ada&password=" + password + "&csrf_token=" + csrf + "'", path);
    // After a 303 the browser continues with a GET, so the posted password is not sent on to the
    // client.
    EXPECT_EQ(done.status, 303) << done.body;
    return done.Header("Location");
  }

  // A public client names itself in the body, while one with a secret passes "id:secret" as the
  // second argument for Basic authentication.
  FlowAnswer Token(const std::string& body, const std::string& basic = "") {
    std::string args = "-d '" + body + "'";
    if (!basic.empty()) args += " -u '" + basic + "'";
    return Curl(args, "/api/oauth2/token");
  }

  std::string Who(const std::string& token) {
    // As a script: the browser's token cookie would stand in for the header.
    return Curl("-H 'Authorization: Bearer " + token + "'", "/api/v1/oauth-flow/whoami", false)
        .body;
  }

  int64_t Count(const std::string& sql) { return db_->Count(sql); }

  std::unique_ptr<database::testing::TestDB> db_;
  // A plain member, so it is in force before SetUp runs and until after TearDown.
  testing::WebClientScope webClient_;
  std::string oldExternal_;
  std::unique_ptr<FlowRoad> road_;
  std::unique_ptr<testing::ApiListener> engine_;
  std::string jar_;
};

// Whether the JWT's RS256 signature checks out under the PEM key.
bool SignatureValid(const std::string& jwt, const std::string& pem) {
  // The signature covers the text in front of the last dot, so this position also serves as the
  // length of the signed data below.
  const size_t last = jwt.rfind('.');
  std::string sig64 = jwt.substr(last + 1);
  // JWTs use the URL alphabet without padding. The decoder takes standard Base64, so "-" and "_"
  // are mapped back and "=" is added up to a multiple of four.
  for (char& c : sig64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (sig64.size() % 4 != 0) sig64 += '=';
  const std::string sig = crypto::Base64StdDecode(sig64);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // An unreadable key gives null and ends the check as false before OpenSSL uses it. The results
  // are compared with 1 because OpenSSL reports failures as 0 or as a negative number.
  const bool ok =
      key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(jwt.data()), last) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// Decodes the claims without looking at the signature, which the test checks separately.
boost::json::object ClaimsOf(const std::string& jwt) {
  const size_t a = jwt.find('.');
  // The part between the first and the last dot: for "aa.bbbb.cc" the dots are at 2 and 7, so 7 -
  // 2 - 1 = 4 characters are taken from position 3.
  std::string part = jwt.substr(a + 1, jwt.rfind('.') - a - 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  return json::ParseStrict(crypto::Base64StdDecode(part)).as_object();
}

// Follows one grant through its whole life. The steps build on each other: the code gives the
// first token pair, the refresh replaces it, and the revocation ends the second pair.
TEST_P(OauthFlow, CodeWithPKCEThenRefreshIntrospectRevoke) {
  const std::string cb = LoginRedirect(AuthQuery("spa"));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(cb.rfind(std::string(kCallback) + "?code=", 0), 0u) << cb;
  EXPECT_EQ(ParamOf(cb, "state"), "st+ate-1234") << "state comes back untouched";
  const std::string code = ParamOf(cb, "code");
  // Only a digest of the code is stored, never the code.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth2_token WHERE signature = '" + code + "'"), 0);

  const std::string exchange = "grant_type=authorization_code&client_id=spa&redirect_uri=" +
                               std::string("http%3A%2F%2F127.0.0.1%3A9%2Fcb") + "&code=" + code;
  // Each body breaks one thing. The wrong verifier has 43 characters, the shortest length PKCE
  // allows, so it fails for not matching and not for its size. The other redirect is registered
  // for spa but is not the one the code was issued for.
  struct Refusal {
    const char* name;
    std::string body;
  } refusals[] = {
      {"no verifier", exchange},
      {"wrong verifier", exchange + "&code_verifier=" + std::string(43, 'a')},
      {"other redirect",
       "grant_type=authorization_code&client_id=spa&redirect_uri=http%3A%2F%2F"
       "127.0.0.1%3A9%2Fother&code_verifier=" +
           std::string(kVerifier) + "&code=" + code},
  };
  for (const Refusal& r : refusals) {
    FlowAnswer a = Token(r.body);
    EXPECT_EQ(a.status, 400) << r.name << ": " << a.body;
    EXPECT_EQ(a.Json().at("error"), "invalid_grant") << r.name;
  }
  // A refused exchange leaves the code to its rightful holder.
  const std::string good = exchange + "&code_verifier=" + kVerifier;
  FlowAnswer ok = Token(good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const boost::json::object& t = ok.Json().as_object();
  EXPECT_EQ(t.at("scope"), "openid offline read");
  const std::string access(t.at("access_token").as_string());
  const std::string refresh(t.at("refresh_token").as_string());
  const std::string idToken(t.at("id_token").as_string());
  // The second use is refused, yet the tokens from the first exchange keep working, as the
  // requests below show.
  EXPECT_EQ(Token(good).Json().at("error"), "invalid_grant") << "a code is used once";

  EXPECT_TRUE(SignatureValid(idToken, road_->srv->OauthProvider->PublicKeyPEM()));
  std::string tamperedID = idToken;
  // Changes one bit in the third character of the claims part. The signature covers the encoded
  // text, so this alone must make it fail.
  tamperedID[tamperedID.find('.') + 3] ^= 1;
  EXPECT_FALSE(SignatureValid(tamperedID, road_->srv->OauthProvider->PublicKeyPEM()));
  boost::json::object claims = ClaimsOf(idToken);
  EXPECT_EQ(claims.at("iss"), "https://vyro.example.org");
  EXPECT_EQ(claims.at("aud").as_array().at(0), "spa");
  EXPECT_EQ(claims.at("UserID"), 1);
  const std::string md = crypto::Sha256(access);
  // OpenID Connect defines at_hash as the left half of the access token's digest in URL Base64: 16
  // of the 32 bytes of SHA-256.
  EXPECT_EQ(claims.at("at_hash").as_string(), crypto::Base64Url(md.substr(0, 16)));

  EXPECT_EQ(Who(access), "ada");
  FlowAnswer info = Curl("-H 'Authorization: Bearer " + access + "'", "/api/oauth2/userinfo");
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.Json().at("sub"), "uuid-ada");
  // The ID token and the user info must name the same subject, since clients compare the two.
  EXPECT_EQ(claims.at("sub"), "uuid-ada");
  EXPECT_EQ(Curl("", "/api/oauth2/userinfo").status, 400);

  // Refresh rotates: the new pair works, the old pair is gone at once.
  FlowAnswer renewed = Token("grant_type=refresh_token&client_id=spa&refresh_token=" + refresh);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string access2(renewed.Json().at("access_token").as_string());
  const std::string refresh2(renewed.Json().at("refresh_token").as_string());
  EXPECT_EQ(Who(access), "-");
  EXPECT_EQ(Who(access2), "ada");

  // Asks as web about tokens issued to spa. Any token that is no longer valid or was never issued
  // reads as inactive and is not reported as an error.
  auto introspect = [&](const std::string& token) {
    return Curl("-u 'web:web secret' -d 'token=" + token + "'", "/api/oauth2/introspect");
  };
  FlowAnswer live = introspect(access2);
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(live.Json().at("active"), true);
  EXPECT_EQ(live.Json().at("client_id"), "spa");
  EXPECT_EQ(introspect(access).Json().at("active"), false);
  EXPECT_EQ(introspect("garbage.token").Json().at("active"), false);
  EXPECT_EQ(Curl("-u 'web:guess' -d 'token=" + access2 + "'", "/api/oauth2/introspect").status,
            401);

  // Revocation by the token's client ends the grant and logs the user out.
  FlowAnswer foreign = Curl("-u 'web:web secret' -d 'token=" + access2 + "'", "/api/oauth2/revoke");
  // Introspection is open to another client, but revocation is not, and the refused attempt must
  // leave the token working.
  EXPECT_EQ(foreign.status, 400) << "another client's token: " << foreign.body;
  EXPECT_EQ(Who(access2), "ada");
  FlowAnswer revoked = Curl("-d 'client_id=spa&token=" + access2 + "'", "/api/oauth2/revoke");
  EXPECT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(Who(access2), "-") << "refused at once, though its session was cached";
  EXPECT_EQ(introspect(access2).Json().at("active"), false);
  // Revoking the access token ends the whole grant, so the refresh token issued with it is refused
  // too.
  EXPECT_EQ(
      Token("grant_type=refresh_token&client_id=spa&refresh_token=" + refresh2).Json().at("error"),
      "invalid_grant");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'USER_LOGOUT' AND user_id = 1"), 2);
}

// Where an error goes depends on how far the request got. Until the client and its redirect URI
// are established it is answered directly as JSON; from then on it travels to the callback in a
// 303. Sending it to an unconfirmed address would let a request redirect the browser anywhere.
TEST_P(OauthFlow, AuthorizationRequestRefusals) {
  struct Case {
    const char* name;
    std::string path;
    int status;
    const char* error;  // in the JSON answer, or in the redirect
  } cases[] = {
      {"unknown client", "/api/oauth2/auth?response_type=code&client_id=nobody", 401,
       "invalid_client"},
      {"unregistered redirect",
       "/api/oauth2/auth?response_type=code&client_id=web&redirect_uri=http%3A%2F%2Fevil.example",
       400, "invalid_request"},
      {"several registered, none named", "/api/oauth2/auth?response_type=code&client_id=spa", 400,
       "invalid_request"},
      {"public client without PKCE",
       "/api/oauth2/auth?response_type=code&client_id=spa&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
       "2Fcb&state=long-enough",
       303, "invalid_request"},
      {"plain PKCE",
       "/api/oauth2/auth?response_type=code&client_id=spa&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
       "2Fcb&code_challenge_method=plain&code_challenge=" +
           std::string(kChallenge),
       303, "invalid_request"},
      {"short state", "/api/oauth2/auth?response_type=code&client_id=web&state=short", 303,
       "invalid_state"},
      {"implicit for a public client",
       "/api/oauth2/auth?response_type=token&client_id=spa&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%"
       "2Fcb",
       303, "unauthorized_client"},
      {"unknown scope", "/api/oauth2/auth?response_type=code&client_id=web&scope=admin", 303,
       "invalid_scope"},
  };
  for (const Case& c : cases) {
    FlowAnswer a = Curl("", c.path);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 303) {
      // Some of these requests name no redirect URI; web has just one registered, so the error
      // goes there.
      EXPECT_EQ(a.Header("Location").rfind(kCallback, 0), 0u) << c.name;
      EXPECT_EQ(ParamOf(a.Header("Location"), "error"), c.error) << c.name;
    } else {
      EXPECT_EQ(a.Json().at("error"), c.error) << c.name;
      EXPECT_EQ(a.Header("Location"), "") << c.name << ": never redirected";
    }
  }
  // None of the refused requests may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth2_token"), 0);
}

TEST_P(OauthFlow, LoginForm) {
  // Names neither a redirect URI nor a scope: web's single URI is used, and without openid the
  // exchange at the end gives no ID token.
  const std::string path = "/api/oauth2/auth?response_type=code&client_id=web&state=state-of-web";
  FlowAnswer first = Curl("", path);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find(R"(name="auth_method" value="ambrel")"), std::string::npos);
  EXPECT_NE(first.body.find("/api/page/forgot?redirect="), std::string::npos);
  EXPECT_EQ(first.body.find("/api/page/register"), std::string::npos);
  // The page contains a form token bound to one browser, so caches must not keep it.
  EXPECT_NE(first.headers.find("no-store"), std::string::npos);

  const std::string csrf = FormToken(path);
  // The cases differ in whether a login was attempted. A refused post shows the error text, while
  // a password in the URL brings back the plain form, even beside a correct posted one. The same
  // form token serves several posts.
  struct Case {
    const char* name;
    std::string args;
    std::string query;
    bool failed;  // the form shows the login-failed text
  } cases[] = {
      {"wrong password", "-d 'login=ada&password=nope&csrf_token=" + csrf + "'", "", true},
      {"no form token", "-d 'login=ada&password=ada+pw'", "", true},
      {"other browser's form token",
       "-d 'login=ada&password=ada+pw&csrf_token=" +
           road_->srv->OauthProvider->FormToken("login-form:x") + "'",
       "", true},
      {"password in the URL", "", "&login=ada&password=ada+pw", false},
      {"password in the URL beside the posted one",
       "-d 'login=ada&password=ada+pw&csrf_token=" + csrf + "'", "&password=ada+pw", false},
      {"directory login not set up", "", "&auth_method=ldap", false},
  };
  for (const Case& c : cases) {
    FlowAnswer a = Curl(c.args, path + c.query);
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find("csrf_token"), std::string::npos) << c.name << ": the form again";
    EXPECT_EQ(a.body.find("id=\"login-error\"") != std::string::npos, c.failed) << c.name << a.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth2_token"), 0);

  // The same browser and path now succeed, so the refusals above came from the inputs themselves
  // and left nothing behind that blocks a login.
  const std::string cb = LoginRedirect(path);
  EXPECT_EQ(ParamOf(cb, "state"), "state-of-web");
  // The authorization request named no redirect URI, so the exchange leaves it out too. The client
  // proves itself with its secret here instead of a verifier.
  FlowAnswer t =
      Token("grant_type=authorization_code&code=" + ParamOf(cb, "code"), "web:web secret");
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_FALSE(t.Json().as_object().contains("id_token")) << "no openid scope asked for";
}

TEST_P(OauthFlow, ClientCredentialsAndDiscovery) {
  FlowAnswer cc = Token("grant_type=client_credentials&scope=read+write", "web:web secret");
  ASSERT_EQ(cc.status, 200) << cc.body;
  EXPECT_EQ(cc.Json().at("scope"), "read write");
  // No refresh token is needed, as the client can ask for a new access token with its own secret.
  EXPECT_FALSE(cc.Json().as_object().contains("refresh_token"));
  // This grant rests on the client's secret alone, so a public client cannot use it.
  EXPECT_EQ(Token("grant_type=client_credentials&client_id=spa").Json().at("error"),
            "unauthorized_client");
  EXPECT_EQ(
      Token("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer", "web:web secret")
          .Json()
          .at("error"),
      "unauthorized_client");

  // A refused password grant does not tell why: an unknown login reads the
  // same as a wrong password.
  FlowAnswer wrong =
      Token("grant_type=password&username=ada&password=nope&scope=read", "web:web secret");
  EXPECT_EQ(wrong.status, 400);
  const std::string d(wrong.Json().at("error_description").as_string());
  EXPECT_EQ(d.find("WrongPassword"), std::string::npos) << d;
  // Comparing the complete bodies catches any difference between the two answers, not just one in
  // the error code.
  EXPECT_EQ(
      Token("grant_type=password&username=nobody&password=nope&scope=read", "web:web secret").body,
      wrong.body);
}

// Runs each test of the suite once per driver, and DriverName supplies the name shown for the
// parameter.
INSTANTIATE_TEST_SUITE_P(Drivers, OauthFlow, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::apiserver
