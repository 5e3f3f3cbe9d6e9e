// The login form in a real browser: headless Chromium, driven over
// WebDriver by chromedriver, walks the authorization-code flow with PKCE
// against a real engine listener serving the API router, lands on the
// client's own listener with a code, and the code is exchanged with curl.
//
// The browser runs with --no-sandbox only because the tests run as root,
// where Chromium refuses its sandbox.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "base/query.h"
#include "base/test_process.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "crypto/base64.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/client/httpclient.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/server_config.h"
#include "webdriver.h"

namespace vyro::apiserver {
namespace {

// A verifier and its S256 challenge, computed outside this code base.
constexpr const char* kBrowserVerifier = "dBjftJeZ4CVP-mJ0kzR5BImWbdPBa31Ef-Qr-Ia6bSw";
constexpr const char* kBrowserChallenge = "jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8";
using browser_testing::BrowserPng;
using browser_testing::kChromeDriver;
using browser_testing::kChromium;
using browser_testing::WebDriver;

struct BrowserRoad : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

// The SQLite database only: the browser's side of the flow (form, cookie,
// form token, redirects) does not depend on the driver, and the stored
// side of the same flow runs on both drivers in the API server's tests.
class LoginBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup)";
    ASSERT_EQ(access(kChromeDriver, X_OK), 0) << kChromeDriver << " is missing (scripts/setup)";
    dir_ = ::testing::TempDir() + "/login_browser_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);

    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    user::UserRow u;
    u.Id = 1;
    u.OwnerUserId = 1;
    u.Version = 1;
    u.Type = "ambrel";
    u.UUID = "uuid-ada";
    u.Login = "ada";
    u.Password = user::hashPassword("sha-512-crypt", "ada pw");
    u.CreatedAt = u.UpdatedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) { tx.Insert("user", u); });
    systemconfig::IncCacheID();

    // The client application's own listener: it keeps the query of its
    // callback (the browser asks for other paths too, such as its icon).
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 1;
    client_ = std::make_unique<http::engine::Server>(
        opts, [this](http::Request& req, http::ResponseWriter& w) {
          if (req.Path == "/cb") {
            std::lock_guard lock(mu_);
            clientQuery_ = req.RawQuery;
          }
          w.Write("<!doctype html><title>client</title><p>signed in</p>");
        });
    client_->Listen("127.0.0.1:0");
    client_->Start();
    callback_ = "http://127.0.0.1:" + std::to_string(client_->Port()) + "/cb";

    auto& cfg = global::G().Config.Section(oauth::kOAuth2ServerSection);
    oldOAuth_ = cfg;
    cfg.SigningSecret = std::string(32, 'f');
    cfg.Clients["spa"].Public = true;
    cfg.Clients["spa"].RedirectURIs = {callback_};
    global::G().Config.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<BrowserRoad>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    api_ = road_->srv->ServeAPI();
    engine_ = std::make_unique<http::engine::Server>(opts, api_);
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(engine_->Port());
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown(std::chrono::seconds(2));
    if (client_) client_->Shutdown(std::chrono::seconds(2));
    road_.reset();
    global::G().Config.Section(oauth::kOAuth2ServerSection) = oldOAuth_;
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    // The screenshot, driver log and browser profile stay for a failed run.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // curl's answer body, the status on the last line.
  static std::string Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-s", "-w", "\n%{http_code}"});
    return base::test::Run(args).out;
  }

  std::string ClientQuery() {
    std::lock_guard lock(mu_);
    return clientQuery_;
  }

  std::string dir_;
  std::unique_ptr<database::testing::TestDB> db_;
  oauth::ConfigOAuth2Server oldOAuth_;
  std::unique_ptr<BrowserRoad> road_;
  http::Handler api_;
  std::unique_ptr<http::engine::Server> engine_;
  std::unique_ptr<http::engine::Server> client_;
  std::string base_;
  std::string callback_;
  std::mutex mu_;
  std::string clientQuery_;  // guarded by mu_
};

TEST_F(LoginBrowser, FormRoundTripLandsOnTheClientWithACode) {
  WebDriver b(dir_);
  std::string auth = base_ + "/api/oauth2/auth?response_type=code&client_id=spa&redirect_uri=";
  base::AppendQueryEscaped(auth, callback_);
  auth += std::string("&scope=openid+read&state=browser-state-1&code_challenge=") +
          kBrowserChallenge + "&code_challenge_method=S256";
  b.Go(auth);
  EXPECT_EQ(b.Script("return document.title;"), "Log in");

  // The form as drawn: the screenshot has the page's size, and the form's
  // box holds both its background and the strokes of labels and fields.
  const std::string shot = b.Screenshot();
  std::ofstream(dir_ + "/login-form.png", std::ios::binary) << shot;
  const BrowserPng png = BrowserPng::Decode(shot);
  const boost::json::array view = b.Script(
                                       "return [window.innerWidth * devicePixelRatio, "
                                       "window.innerHeight * devicePixelRatio, devicePixelRatio];")
                                      .as_array();
  EXPECT_EQ(png.width, view[0].to_number<double>());
  EXPECT_EQ(png.height, view[1].to_number<double>());
  const boost::json::object box =
      b.Call("GET", b.S("/element/" + b.Find("form.login") + "/rect")).as_object();
  const double dpr = view[2].to_number<double>();
  const browser_testing::Ink ink = browser_testing::InkIn(png, box, dpr);
  ASSERT_GT(ink.width, 50u) << "the form is drawn inside the page";
  ASSERT_GT(ink.height, 30u) << "the form is drawn inside the page";
  const double share = ink.share;
  EXPECT_GT(share, 0.01) << "the form's box is blank";
  EXPECT_LT(share, 0.9) << "the form's box is a picture, not a form";

  // A wrong password shows the form again, with a form token that works.
  b.Type("#login", "ada");
  b.Type("#password", "wrong");
  b.Click("#login-submit");
  b.Find("#login-error");
  EXPECT_EQ(b.Url().rfind(base_ + "/api/oauth2/auth?", 0), 0u) << b.Url();

  b.Type("#login", "ada");
  b.Type("#password", "ada pw");
  b.Click("#login-submit");
  std::string landed;
  for (int i = 0; i < 100 && landed.rfind(callback_, 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    landed = b.Url();
  }
  ASSERT_EQ(landed.rfind(callback_ + "?", 0), 0u) << landed;
  const base::UrlValues got = base::ParseQuery(landed.substr(landed.find('?') + 1));
  EXPECT_EQ(base::FirstValue(got, "state"), "browser-state-1");
  const std::string code(base::FirstValue(got, "code"));
  ASSERT_TRUE(std::regex_match(code, std::regex("[A-Za-z0-9._~-]{20,}"))) << code;
  EXPECT_EQ(ClientQuery(), landed.substr(landed.find('?') + 1)) << "the client was reached";

  const std::string token =
      Curl({"-d", "grant_type=authorization_code", "-d", "client_id=spa", "--data-urlencode",
            "redirect_uri=" + callback_, "-d", std::string("code_verifier=") + kBrowserVerifier,
            "--data-urlencode", "code=" + code, base_ + "/api/oauth2/token"});
  ASSERT_EQ(token.substr(token.rfind('\n') + 1), "200") << token;
  const boost::json::object t = json::ParseStrict(token.substr(0, token.rfind('\n'))).as_object();
  const std::string access(t.at("access_token").as_string());
  const std::string info =
      Curl({"-H", "Authorization: Bearer " + access, base_ + "/api/oauth2/userinfo"});
  ASSERT_EQ(info.substr(info.rfind('\n') + 1), "200") << info;
  EXPECT_EQ(json::ParseStrict(info.substr(0, info.rfind('\n'))).at("sub"), "uuid-ada");
}

}  // namespace
}  // namespace vyro::apiserver
