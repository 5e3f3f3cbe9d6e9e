// The account roads in a real browser: headless Chromium over WebDriver
// registers and sets the password with the code that the smtp-server peer
// of scripts/test-servers captured, asks for a forgotten password and sets
// a new one the same way, opens the confirmation link of a mail, and
// answers a server message that a login meets before it completes. Each
// page is drawn, with its heading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <unistd.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config_testing.h"
#include "api/indexer/elastic_config.h"
#include "api/notification/notification.h"
#include "api/user/user_store.h"
#include "api/usermail/usermail.h"
#include "base/query.h"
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

// The fixture builds this object itself instead of letting a TEST macro derive it, so the pure
// virtual TestBody needs an empty body before make_unique can create one. The using line makes srv
// public, because the fixture is not a subclass and has to reach the server through road_.
struct AccountRoad : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

// A missing variable is recorded as a failure, yet the caller goes on with "", since ASSERT macros
// cannot be used in a function that returns a value.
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
  // With the error code overload a spool folder that does not exist yields the end iterator, and
  // so "" instead of an exception. Iteration order is unspecified and the first match wins, which
  // is why each test that reads mail uses a random address: mails of earlier runs can then never
  // match.
  for (fs::directory_iterator it(fs::path(EnvOf("VYRO_TEST_SMTP_SPOOL")) / "plain", ec), end;
       !ec && it != end; it.increment(ec)) {
    // A mail is a pair of files with one stem: the .json names the recipients, the .eml beside it
    // holds the message itself.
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
    // A failed ASSERT here skips the test body, but TearDown still runs. That is why TearDown
    // tests engine_ and client_ for null before shutting them down.
    ASSERT_EQ(access(kChromium, X_OK), 0) << kChromium << " is missing (scripts/setup)";
    ASSERT_EQ(access(kChromeDriver, X_OK), 0) << kChromeDriver << " is missing (scripts/setup)";
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = ::testing::TempDir() + "/account_browser_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    db_ = std::make_unique<database::testing::TestDB>("sqlite3");
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    testing::AddLoginUser(1, "root", "root pw", {}, "system", "system:root");
    db_->Exec(setup::testing::RootCollectionRow());
    auto& g = global::G().Config;
    // The configuration is global to the process, so what SetUp changes in it has to be put back
    // or cleared in TearDown, or the next test in this binary would start with it.
    oldKey_ = g.Vyro.EncryptionKey;
    g.Vyro.EncryptionKey = "0123456789abcdef0123456789abcdef";
    g.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    // The client application of a login: its callback keeps the query.
    http::engine::Options opts;
    opts.IoThreads = 1;
    opts.Workers = 2;
    // Every path gets the same page, but only /cb records its query, so another request by the
    // browser, such as one for an icon, cannot overwrite it. The handler runs on a thread of the
    // server while the test reads from its own, hence the lock.
    client_ = std::make_unique<http::engine::Server>(
        opts, [this](http::Request& req, http::ResponseWriter& w) {
          if (req.Path == "/cb") {
            std::lock_guard lock(mu_);
            clientQuery_ = req.RawQuery;
          }
          w.Write("<!doctype html><title>client</title><p>signed in</p>");
        });
    // Port 0 lets the system pick a free port. The callback URL can therefore be put together only
    // after this, and the OAuth client that registers it comes later still.
    client_->Listen("127.0.0.1:0");
    client_->Start();
    callback_ = "http://127.0.0.1:" + std::to_string(client_->Port()) + "/cb";
    auto& oauthCfg = g.Section(oauth::kOAuth2ServerSection);
    // oauthCfg is a reference into the global configuration, so this copy must be taken before the
    // lines below change the section.
    oldOAuth_ = oauthCfg;
    oauthCfg.SigningSecret = std::string(32, 'f');
    // A public client has no secret of its own; the login test sends a PKCE code challenge
    // instead.
    oauthCfg.Clients["spa"].Public = true;
    oauthCfg.Clients["spa"].RedirectURIs = {callback_};
    road_ = std::make_unique<AccountRoad>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    api_ = road_->srv->ServeAPI();
    engine_ = std::make_unique<http::engine::Server>(opts, api_);
    engine_->Listen("127.0.0.1:0");
    engine_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(engine_->Port());
    // The port is known only once the engine listens. Mailed links start with this URL, and the
    // confirmation test compares them with base_.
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
    // The servers stop first, because their handlers use the road, the configuration and the
    // database that are taken down after them.
    if (engine_) engine_->Shutdown(std::chrono::seconds(2));
    if (client_) client_->Shutdown(std::chrono::seconds(2));
    road_.reset();
    global::G().Config.Section(oauth::kOAuth2ServerSection) = oldOAuth_;
    global::G().Config.Vyro.EncryptionKey = oldKey_;
    global::G().Config.Vyro.ExternalURL.clear();
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    // After a failure the folder stays, with the screenshots that ExpectDrawn wrote into it.
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // The page is drawn: a screenshot with ink inside its main box, and the
  // heading.
  void ExpectDrawn(WebDriver& b, const std::string& name, const std::string& heading) {
    SCOPED_TRACE(name);
    // json::Write returns the heading as a JSON string, so the expected text carries quotes too. A
    // heading with characters that JSON escapes would not compare equal in this form.
    EXPECT_EQ(json::Write(b.Script("return document.querySelector('h1').textContent;")),
              "\"" + heading + "\"");
    const std::string shot = b.Screenshot();
    std::ofstream(dir_ + "/" + name + ".png", std::ios::binary) << shot;
    const BrowserPng png = BrowserPng::Decode(shot);
    // WebDriver gives the rectangle in CSS pixels while the screenshot has device pixels. At a
    // ratio of 2, a main box 400 wide covers 800 pixels of the image.
    const double dpr = b.Script("return devicePixelRatio;").to_number<double>();
    const boost::json::object box =
        b.Call("GET", b.S("/element/" + b.Find("main") + "/rect")).as_object();
    const browser_testing::Ink ink = browser_testing::InkIn(png, box, dpr);
    // More than half a percent of the box must be ink; the heading check alone would also pass on
    // a page whose text is not visible.
    EXPECT_GT(ink.share, 0.005) << "the page is blank";
  }
  // The URL once it starts with the prefix (or the last one seen).
  std::string WaitForUrl(WebDriver& b, const std::string& prefix) {
    std::string url;
    // At most 100 rounds of 100 ms, so about ten seconds plus the calls. rfind(prefix, 0) == 0
    // means "starts with". A timeout is not reported here: the caller has to check the returned
    // URL.
    for (int i = 0; i < 100 && url.rfind(prefix, 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      url = b.Url();
    }
    return url;
  }

  // The worker's pass over the notification queue: the mails go out.
  static void DeliverMails() {
    // This runs outside a request, so the mail settings are handed over in the context. Run must
    // have returned before MailTextTo is called, as that looks into the spool once and does not
    // wait.
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->Email.ServerAddr = EnvOf("VYRO_TEST_SMTP_PLAIN");
    bc->Email.From = "vyro@example.org";
    notification::Scheduler(std::chrono::system_clock::now() - std::chrono::hours(1))
        .Run(global::Context().With(baseconfig::kBaseConfigKey, bc));
  }
  // A user who logs in with the password, at a fresh address; the address.
  std::string AddMailUser(int64_t id, const std::string& login, const std::string& password) {
    testing::AddLoginUser(id, login, password);
    const std::string addr = login + "-" + crypto::RandStr(10) + "@example.org";
    db_->Exec("UPDATE \"user\" SET email = '" + addr + "' WHERE id = " + std::to_string(id));
    return addr;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::string ClientQuery() {
    std::lock_guard lock(mu_);
    return clientQuery_;
  }

  std::string dir_, oldKey_, base_, callback_;
  oauth::ConfigOAuth2Server oldOAuth_;
  std::unique_ptr<http::engine::Server> client_;
  std::mutex mu_;
  std::string clientQuery_;  // guarded by mu_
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
  // The wait uses the shorter prefix and the assertion the longer one. A page opened for the wrong
  // process thus fails at once with its URL and text, not after the full timeout.
  ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/setPassword?").rfind(base_ + "/api/page/setPassword?process=register_confirm&secret=", 0), 0u)
      << b.Url() << json::Write(b.Script("return document.body.innerText;"));
  ExpectDrawn(b, "setPassword", "Set your password");

  DeliverMails();
  const std::string text = MailTextTo(addr);
  // The word boundaries accept a run of exactly six digits: 123456 matches, while 1234567 or
  // digits inside a longer word do not.
  std::smatch code;
  ASSERT_TRUE(std::regex_search(text, code, std::regex("\\b[0-9]{6}\\b"))) << text;
  b.Type("#action_code", code.str());
  b.Type("#new_password", "visitor pw 1");
  b.Click("#set-password-submit");
  ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/confirmSetPassword").rfind(base_ + "/api/page/confirmSetPassword?process=register_confirm", 0), 0u)
      << b.Url();
  ExpectDrawn(b, "confirmSetPassword", "Password set");
  // The mailed code does two things, which this one row shows: it sets the password and it
  // confirms the address.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"user\" WHERE type = 'ambrel_self_register' AND "
                       "password IS NOT NULL AND email_confirmed_at IS NOT NULL"),
            1);
}

TEST_F(AccountBrowser, AForgottenPasswordIsSetWithTheMailedCode) {
  // Id 2, because SetUp has already given id 1 to root.
  const std::string addr = AddMailUser(2, "fay", "fay pw 0");
  WebDriver b(dir_);
  b.Go(base_ + "/api/page/forgot?lang=en-US");
  ExpectDrawn(b, "forgot", "Forgot your password?");
  // The form gets the login, not the address; the mail must still arrive at the address stored for
  // that user.
  b.Type("#subject", "fay");
  b.Click("#forgot-submit");
  ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/setPassword?")
                .rfind(base_ + "/api/page/setPassword?process=set_password&secret=", 0),
            0u)
      << b.Url() << json::Write(b.Script("return document.body.innerText;"));
  ExpectDrawn(b, "setPassword", "Set your password");

  DeliverMails();
  const std::string text = MailTextTo(addr);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(text, code, std::regex("\\b[0-9]{6}\\b"))) << text;
  b.Type("#action_code", code.str());
  b.Type("#new_password", "fay pw 1");
  b.Click("#set-password-submit");
  ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/confirmSetPassword")
                .rfind(base_ + "/api/page/confirmSetPassword?process=set_password", 0),
            0u)
      << b.Url() << json::Write(b.Script("return document.body.innerText;"));
  ExpectDrawn(b, "confirmSetPassword", "Password set");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM user_action_code WHERE action = 'set_password' AND "
                       "used_at IS NOT NULL"),
            1);
}

TEST_F(AccountBrowser, TheConfirmationLinkOfTheMailConfirmsTheAddressOnce) {
  const std::string addr = AddMailUser(2, "cy", "cy pw");
  // The mail is queued inside the write transaction, so DeliverMails comes after it has been
  // committed.
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
    user::UserList users = user::LoadUsersByIds(tx, std::vector<int64_t>{2});
    users.front()->ConfirmEmail = true;
    users.SendEmailsAndSave(tx);
  });
  DeliverMails();
  const std::string text = MailTextTo(addr);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(
      text, link, std::regex("http://127\\.0\\.0\\.1:[0-9]+/api/page/confirmEmail\\?secret=[A-Za-z0-9]+&action_code=[0-9]{6}")))
      << text;
  // The pattern accepts any port; this check ties the link to the server of this test.
  EXPECT_EQ(link.str().rfind(base_, 0), 0u) << link.str();

  WebDriver b(dir_);
  b.Go(link.str() + "&lang=en-US");
  ExpectDrawn(b, "confirmEmail", "Address confirmed");
  EXPECT_EQ(json::Write(b.Script("return document.querySelector('#confirmed-address').textContent;")),
            "\"" + addr + "\"");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"user\" WHERE id = 2 AND email_confirmed_at IS NOT NULL"), 1);
  // The link is used.
  b.Go(link.str() + "&lang=en-US");
  // The same link a second time must give the error page, since the first visit used up its code.
  ExpectDrawn(b, "confirmEmail-again", "Error 400");
}

TEST_F(AccountBrowser, ALoginWaitsForTheServerMessageToBeConfirmed) {
  testing::AddLoginUser(2, "mia", "mia pw");
  // The message is addressed to group 7 and mia is a direct member of it. No message_confirm row
  // exists yet, so her login has to stop at the message.
  db_->Exec(R"(
    INSERT INTO "group" (id, version, created_at, owner_user_id) VALUES (7, 1, CURRENT_TIMESTAMP, 1);
    INSERT INTO user_group (created_at, user_id, group_id, type) VALUES (CURRENT_TIMESTAMP, 2, 7, 'direct');
    INSERT INTO message (id, created_at, version, confirm_every_version, title, message, confirmation)
      VALUES (20, CURRENT_TIMESTAMP, 1, false, '{"en-US":"House rules"}', '{"en-US":"Be kind"}', '{}');
    INSERT INTO message_group (message_id, group_id, created_at) VALUES (20, 7, CURRENT_TIMESTAMP);)");
  std::string auth = base_ + "/api/oauth2/auth?response_type=code&client_id=spa&redirect_uri=";
  // The callback contains ':' and '/', so it is escaped to remain a single query value.
  base::AppendQueryEscaped(auth, callback_);
  auth += "&scope=openid+read&state=message-state-1"
          "&code_challenge=jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8&code_challenge_method=S256";
  WebDriver b(dir_);
  // One login per button: another button signs the browser out, "Yes"
  // completes the login.
  for (const char* button : {"#message-no", "#message-yes"}) {
    SCOPED_TRACE(button);
    b.Go(auth);
    b.Type("#login", "mia");
    b.Type("#password", "mia pw");
    b.Click("#login-submit");
    ASSERT_EQ(WaitForUrl(b, base_ + "/api/page/showMessage?").rfind(base_ + "/api/page/showMessage?", 0), 0u)
        << b.Url() << json::Write(b.Script("return document.body.innerText;"));
    ExpectDrawn(b, std::string("showMessage") + button, "House rules");
    b.Click(button);
    if (std::string(button) == "#message-no") {
      // Here the page title is polled instead of the URL, for up to about ten seconds, and
      // compared in its quoted JSON form.
      for (int i = 0; i < 100 &&
                      json::Write(b.Script("return document.title;")) != "\"Signed out\"";
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ExpectDrawn(b, "signOut", "Signed out");
      EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM message_confirm"), 0);
      // This round ends signed out and never reaches the client, so the callback checks below do
      // not apply to it.
      continue;
    }
    const std::string landed = WaitForUrl(b, callback_);
    ASSERT_EQ(landed.rfind(callback_ + "?", 0), 0u)
        << landed << json::Write(b.Script("return document.body.innerText;"));
    const base::UrlValues got = base::ParseQuery(landed.substr(landed.find('?') + 1));
    EXPECT_EQ(base::FirstValue(got, "state"), "message-state-1");
    EXPECT_FALSE(base::FirstValue(got, "code").empty()) << landed;
    // The client's own record must equal the query in the browser's address, which proves that the
    // redirect arrived there with code and state unchanged.
    EXPECT_EQ(ClientQuery(), landed.substr(landed.find('?') + 1)) << "the client was reached";
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM message_confirm WHERE user_id = 2 AND message_id = 20"), 1);
  }
}

}  // namespace
}  // namespace vyro::apiserver
