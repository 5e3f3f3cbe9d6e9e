// The registration road in a real browser: headless Chromium over
// WebDriver fills the register page, follows the redirect to the
// set-password page, types the code that the smtp-server peer of
// scripts/test-servers captured, and lands on the confirmation page. Each
// page is drawn, with its heading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config_testing.h"
#include "api/indexer/elastic_config.h"
#include "api/notification/notification.h"
#include "api/usermail/usermail.h"
#include "base/test_process.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/server_config.h"
#include "webdriver.h"

namespace vyro::apiserver {
namespace {

using browser_testing::BrowserPng;
using browser_testing::kChromeDriver;
using browser_testing::kChromium;
using browser_testing::WebDriver;

struct AccountRoad : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

std::string EnvOf(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

// The text of the plain set-up's mail to the address as Python's email
// package reads it (tests/smtp/parse.py), or "".
std::string MailTextTo(const std::string& addr) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(EnvOf("VYRO_TEST_SMTP_SPOOL")) / "plain", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::ifstream env(it->path());
    const std::string e((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (e.find("\"" + addr + "\"") == std::string::npos) continue;
    fs::path eml = it->path();
    eml.replace_extension(".eml");
    const std::string out =
        base::test::Run({"python3", std::string(VYRO_SOURCE_DIR) + "/tests/smtp/parse.py", eml.string()}).out;
    return std::string(json::ParseStrict(out).at("text").as_string());
  }
  return "";
}

class AccountBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup)";
    ASSERT_EQ(access(kChromeDriver, X_OK), 0) << kChromeDriver << " is missing (scripts/setup)";
    dir_ = ::testing::TempDir() + "/account_browser_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    testing::AddLoginUser(1, "root", "root pw", {}, "system", "system:root");
    db_->Exec(setup::testing::RootCollectionRow());
    auto& g = global::G().Config;
    oldKey_ = g.Vyro.EncryptionKey;
    g.Vyro.EncryptionKey = "0123456789abcdef0123456789abcdef";
    g.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<AccountRoad>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 2;
    api_ = road_->srv->ServeAPI();
    engine_ = std::make_unique<http::engine::Server>(opts, api_);
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(engine_->Port());
    g.Vyro.ExternalURL = base_;
    const boost::json::value doc{
        {"system",
         {{"config",
           {{"register", {{"enable", true}}},
            {"email", {{"server_addr", EnvOf("VYRO_TEST_SMTP_PLAIN")}, {"from", "vyro@example.org"}}}}}}}};
    baseconfig::testing::StoreConfigDoc(doc);
    systemconfig::IncCacheID();
    usermail::Install();
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown(std::chrono::seconds(2));
    road_.reset();
    global::G().Config.Vyro.EncryptionKey = oldKey_;
    global::G().Config.Vyro.ExternalURL.clear();
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // The page is drawn: a screenshot with ink inside its main box, and the
  // heading.
  void ExpectDrawn(WebDriver& b, const std::string& name, const std::string& heading) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json::Write(b.Script("return document.querySelector('h1').textContent;")),
              "\"" + heading + "\"");
    const std::string shot = b.Screenshot();
    std::ofstream(dir_ + "/" + name + ".png", std::ios::binary) << shot;
    const BrowserPng png = BrowserPng::Decode(shot);
    const double dpr = b.Script("return devicePixelRatio;").to_number<double>();
    const boost::json::object box =
        b.Call("GET", b.S("/element/" + b.Find("main") + "/rect")).as_object();
    const browser_testing::Ink ink = browser_testing::InkIn(png, box, dpr);
    EXPECT_GT(ink.share, 0.005) << "the page is blank";
  }
  // The URL once it starts with the prefix (or the last one seen).
  std::string WaitForUrl(WebDriver& b, const std::string& prefix) {
    std::string url;
    for (int i = 0; i < 100 && url.rfind(prefix, 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      url = b.Url();
    }
    return url;
  }

  std::string dir_, oldKey_, base_;
  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<AccountRoad> road_;
  http::Handler api_;
  std::unique_ptr<http::engine::Server> engine_;
};

TEST_F(AccountBrowser, AVisitorRegistersAndSetsThePasswordWithTheMailedCode) {
  WebDriver b(dir_);
  const std::string addr = "visitor-" + crypto::RandStr(10) + "@example.org";
  b.Go(base_ + "/api/page/register?lang=en-US");
  ExpectDrawn(b, "register", "Create an account");
  b.Type("#email", addr);
  b.Click("#register-submit");
  ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/setPassword?").rfind(base_ + "/api/page/setPassword?process=register_confirm&secret=", 0), 0u)
      << b.Url() << json::Write(b.Script("return document.body.innerText;"));
  ExpectDrawn(b, "setPassword", "Set your password");

  // The worker's pass delivers the code.
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->Email.ServerAddr = EnvOf("VYRO_TEST_SMTP_PLAIN");
  bc->Email.From = "vyro@example.org";
  notification::Scheduler(std::chrono::system_clock::now() - std::chrono::hours(1))
      .Run(global::Context().With(baseconfig::kBaseConfigKey, bc));
  const std::string text = MailTextTo(addr);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(text, code, std::regex("\\b[0-9]{6}\\b"))) << text;
  b.Type("#action_code", code.str());
  b.Type("#new_password", "visitor pw 1");
  b.Click("#set-password-submit");
  ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/confirmSetPassword").rfind(base_ + "/api/page/confirmSetPassword?process=register_confirm", 0), 0u)
      << b.Url();
  ExpectDrawn(b, "confirmSetPassword", "Password set");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"user\" WHERE type = 'ambrel_self_register' AND "
                       "password IS NOT NULL AND email_confirmed_at IS NOT NULL"),
            1);
}

}  // namespace
}  // namespace vyro::apiserver
