// The front end's login in a real browser: headless Chromium opens a page
// of the web application listener, whose entry page sends it to the login;
// it logs in on the authorization server's form (reached through the
// listener's API proxy), comes back through the OAuth2 callback, and the
// stand-in front end shows the signed-in user. A redirect that carries a
// script is followed without running it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "api/user/password.h"
#include "base/query.h"
#include "base/test_process.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/oauth_testing.h"
#include "server/webapp/webapp_testing.h"
#include "webdriver.h"

namespace vyro::webapp {
namespace {

using browser_testing::kChromeDriver;
using browser_testing::kChromium;
using browser_testing::WebDriver;

class WebappBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup)";
    ASSERT_EQ(access(kChromeDriver, X_OK), 0) << kChromeDriver << " is missing (scripts/setup)";
    dir_ = ::testing::TempDir() + "/webapp_browser_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);

    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    apiserver::testing::AddLoginUser(1, "ada", "ada pw");
    systemconfig::IncCacheID();

    rig_ = std::make_unique<testing::WebappRig>();
    external_ = rig_->external;
  }
  void TearDown() override {
    rig_.reset();
    db_.reset();
    // The screenshot, driver log and browser profile stay for a failed run.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Fills in the login form the browser shows now and waits until the
  // browser's address begins with `back`.
  static void LogIn(WebDriver& b, const std::string& back) {
    b.Type("#login", "ada");
    b.Type("#password", "ada pw");
    b.Click("#login-submit");
    std::string at;
    for (int i = 0; i < 100 && at.rfind(back, 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      at = b.Url();
    }
    ASSERT_EQ(at.rfind(back, 0), 0u) << at;
  }

  // The signed-in user the front end shows, once it shows one.
  static std::string ShownUser(WebDriver& b) {
    boost::json::value user;
    for (int i = 0; i < 100; ++i) {
      user = b.Script(
          "var s = document.getElementById('status'); return s && s.getAttribute('data-user');");
      if (user.is_string()) return std::string(user.as_string());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "<none>";
  }

  std::string dir_;
  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<testing::WebappRig> rig_;
  std::string external_;
};

TEST_F(WebappBrowser, EntryPageLogsInThroughTheAuthorizationServer) {
  WebDriver b(dir_);
  // No token yet: the entry page sends the browser to the login form.
  b.Go(external_ + "/app/start?x=1");
  EXPECT_EQ(b.Script("return document.title;").as_string(), "Log in");
  EXPECT_EQ(b.Url().rfind(external_ + "/api/oauth2/auth?", 0), 0u) << b.Url();

  LogIn(b, external_ + "/app/start?x=1");
  EXPECT_EQ(ShownUser(b), "ada");
  EXPECT_EQ(b.Script("return document.title;").as_string(), "vyro");
  EXPECT_EQ(b.Script("return typeof window.loginRedirect + ' ' + window.version;").as_string(),
            "function v6.2.4");

  // The front end as drawn: the card holds text on its background.
  const std::string shot = b.Screenshot();
  std::ofstream(dir_ + "/front-end.png", std::ios::binary) << shot;
  const browser_testing::BrowserPng png = browser_testing::BrowserPng::Decode(shot);
  const double dpr = b.Script("return devicePixelRatio;").to_number<double>();
  const boost::json::object card =
      b.Call("GET", b.S("/element/" + b.Find("main.card") + "/rect")).as_object();
  const browser_testing::Ink ink = browser_testing::InkIn(png, card, dpr);
  ASSERT_GT(ink.width, 200u) << "the card is drawn inside the page";
  ASSERT_GT(ink.height, 60u) << "the card is drawn inside the page";
  EXPECT_GT(ink.share, 0.01) << "the card is blank";
  EXPECT_LT(ink.share, 0.9) << "the card is a picture, not text";
}

TEST_F(WebappBrowser, HostileRedirectRunsNoScript) {
  WebDriver b(dir_);
  const std::string hostile =
      "/hostile?q=</script><script>localStorage.setItem('pwned','1')</script>"
      "\"-localStorage.setItem('pwned','2')-\"";
  std::string login = external_ + "/login?redirect=";
  base::AppendQueryEscaped(login, hostile);
  b.Go(login);
  EXPECT_EQ(b.Script("return document.title;").as_string(), "Log in");
  LogIn(b, external_ + "/hostile?q=");
  EXPECT_EQ(ShownUser(b), "ada");
  EXPECT_TRUE(b.Script("return localStorage.getItem('pwned');").is_null());
  // The redirect came back whole, as data.
  EXPECT_EQ(b.Script("return location.pathname + decodeURIComponent(location.search);").as_string(),
            hostile);
}

}  // namespace
}  // namespace vyro::webapp
