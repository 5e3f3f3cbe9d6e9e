/*
 * Checks which redirect targets are kept, then plays a browser against a listening server: curl
 * requests that share a cookie jar log in, confirm a message and use mailed or redirected codes.
 * One fixture serves both parameterised suites; it builds database, config, server and listener in
 * that order and takes them down in reverse. The tests are chains: the Location header or form
 * fields of one answer make up the next request, so the order of requests matters. Results are
 * read from the answers and, where a page must not show them, straight from the database.
 */
#include "server/accountpages/accountpages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "api/indexer/elastic_config.h"
#include "api/user/action_code.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/server_config.h"

namespace vyro::accountpages {
namespace {

TEST(SafeRedirect, KeepsOnlyTargetsOnThisServer) {
  const struct {
    const char* target;
    // True when the target must come back exactly as given, false when the result must be the
    // empty text.
    bool kept;
  } cases[] = {
      {"/api/oauth2/auth?client_id=cli&state=x", true},
      {"https://vyro.example.org/api/oauth2/auth", true},
      {"https://vyro.example.org:443/x", true},      // the scheme's port
      {"HTTPS://Vyro.Example.org/x", true},          // case of scheme and host
      {"http://vyro.example.org/x", false},          // another scheme
      {"https://vyro.example.org:8443/x", false},    // another port
      {"https://vyro.example.org.evil.example/x", false},
      {"https://evil.example@vyro.example.org/x", false},  // user info
      {"//evil.example/x", false},                   // another host, scheme-relative
      {"/\\evil.example", false},
      {"javascript:alert(1)", false},
      {"api/oauth2/auth", false},                    // relative to the page's base
      {"/x\r\nSet-Cookie: a=b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeRedirect(c.target, "https://vyro.example.org/base"), c.kept ? c.target : "")
        << c.target;
  }
}

using apiserver::testing::CurlAnswer;

// Lets the fixture hold a RoadTest as a plain member object: the using declaration makes srv
// reachable from outside, and the empty TestBody fills in GoogleTest's pure virtual so that the
// type can be constructed.
struct Road : apiserver::testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

// A login through the form of the authorization endpoint, by a user in a
// group that a server message addresses, in the browser's cookie jar.
class MessageAtLogin : public ::testing::TestWithParam<std::string> {
 protected:
  // Order counts: the database comes first because the inserts need it, the client and key are
  // configured before the server is built, and the external URL can only be set once the listener
  // has an address.
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    apiserver::testing::AddLoginUser(1, "root", "root pw", {}, "system", "system:root");
    apiserver::testing::AddLoginUser(2, "mia", "mia pw");
    db_->Exec(setup::testing::RootCollectionRow());
    // Message 20 reaches mia (user 2) through group 7: user_group puts her in it and message_group
    // ties the message to it. Without either row the login would have nothing to confirm.
    db_->Exec(R"(
      INSERT INTO "group" (id, version, created_at, owner_user_id) VALUES (7, 1, CURRENT_TIMESTAMP, 1);
      INSERT INTO user_group (created_at, user_id, group_id, type) VALUES (CURRENT_TIMESTAMP, 2, 7, 'direct');
      INSERT INTO message (id, created_at, version, confirm_every_version, title, message, confirmation)
        VALUES (20, CURRENT_TIMESTAMP, 1, false, '{"en-US":"House rules"}', '{"en-US":"Be kind"}', '{}');
      INSERT INTO message_group (message_id, group_id, created_at) VALUES (20, 7, CURRENT_TIMESTAMP);)");
    auto& g = global::G().Config;
    g.Section(oauth::kOAuth2ServerSection).Clients["spa"].Public = true;
    // Must equal the decoded redirect_uri of kAuth.
    g.Section(oauth::kOAuth2ServerSection).Clients["spa"].RedirectURIs = {"http://127.0.0.1:9/cb"};
    // Kept for TearDown, as the config is global to the process and other tests read it too.
    old_key_ = g.Vyro.EncryptionKey;
    g.Vyro.EncryptionKey = "0123456789abcdef0123456789abcdef";
    g.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<Road>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    engine_ = std::make_unique<apiserver::testing::ApiListener>(*road_->srv,
                                                               apiserver::testing::ApiListener::Small());
    // The pages keep only redirects on this origin, so it has to be the listener's own address for
    // the login road to lead back to it.
    g.Vyro.ExternalURL = engine_->URL("");
    systemconfig::IncCacheID();
    // The process id keeps test processes that run side by side from sharing cookies. Tests within
    // one process get the same name, hence the removal that follows.
    jar_ = ::testing::TempDir() + "/message_jar_" + std::to_string(getpid()) + ".txt";
    std::remove(jar_.c_str());
  }
  void TearDown() override {
    // The listener was built on a reference to the server, so it goes before the server does, and
    // the database goes last.
    engine_.reset();
    road_.reset();
    global::G().Config.Vyro.EncryptionKey = old_key_;
    global::G().Config.Vyro.ExternalURL.clear();
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    std::remove(jar_.c_str());
  }
  // Reads the jar and writes it back on each call, so cookies set by one answer are sent with the
  // next request, as in one browser session. Deleting the jar file starts a new browser.
  CurlAnswer Browser(const std::string& args, const std::string& path) {
    return engine_->Curl("-b " + jar_ + " -c " + jar_ + " " + args, path);
  }
  static constexpr const char* kAuth =
      "/api/oauth2/auth?response_type=code&client_id=spa"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&scope=read&state=state-1234"
      "&code_challenge=jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8&code_challenge_method=S256";
  // The answer to the login form posted as the browser that fetched it.
  CurlAnswer LogIn() {
    const CurlAnswer form = Browser("", kAuth);
    // The matches hold iterators into form.body, so form has to outlive the building of the post
    // below.
    std::smatch csrf, method;
    EXPECT_TRUE(std::regex_search(form.body, csrf, std::regex(R"re(name="csrf_token" value="([^"]+)")re")));
    EXPECT_TRUE(std::regex_search(form.body, method, std::regex(R"re(name="auth_method" value="([^"]+)")re")));
    // EXPECT_TRUE does not leave the function, and a failed search leaves the match empty.
    // Returning the form here avoids posting empty fields; the caller then sees the form's status
    // in place of the redirect.
    if (csrf.size() < 2 || method.size() < 2) return form;
    return Browser("-d 'login=mia&password=mia%20pw&auth_method=" + method[1].str() +
                       "&csrf_token=" + csrf[1].str() + "'",
                   kAuth);
  }
  // Counts the whole table, which starts empty with each test's new database.
  int64_t Confirmations() { return db_->Count("SELECT COUNT(*) FROM message_confirm"); }

  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<Road> road_;
  std::unique_ptr<apiserver::testing::ApiListener> engine_;
  std::string jar_, old_key_;
};

TEST_P(MessageAtLogin, TheMessageIsConfirmedBeforeTheLoginGoesOn) {
  const CurlAnswer login = LogIn();
  ASSERT_EQ(login.status, 303) << login.headers << login.body;
  const std::string page = login.Header("Location");
  // The redirect names the message and carries both halves of the code, six digits and a
  // six-character secret. This one address serves all later requests of the test, for showing as
  // well as posting.
  ASSERT_TRUE(std::regex_match(page, std::regex(R"(/api/page/showMessage\?action_code=[0-9]{6}&msg_id=20&redirect=.+&secret=[A-Za-z0-9]{6})")))
      << page;

  // Shown as often as asked, nothing recorded.
  for (int i = 0; i < 2; ++i) {
    const CurlAnswer shown = Browser("", page);
    EXPECT_EQ(shown.status, 200) << shown.body;
    // The key is made of message id and version: message 20 in version 1 gives "msg:20:1", which
    // the form must send back.
    EXPECT_TRUE(shown.BodyHas("House rules") && shown.BodyHas("msg:20:1")) << shown.body;
  }
  struct Post {
    const char* name;
    std::string form;
    int status;
  };
  // The four posts run against the same code and none may record a confirmation. None may use the
  // code up either, since the "Yes" after the loop still has to succeed with it.
  for (const Post& p : {Post{"another button signs out", "confirm=msg:20:1&button=no", 200},
                        Post{"no button signs out", "confirm=msg:20:1", 200},
                        Post{"another version's key", "confirm=msg:20:2&button=yes", 400},
                        Post{"a foreign redirect", "confirm=msg:20:1&button=yes&redirect=https%3A%2F%2Fevil.example%2Fapi%2Foauth2%2Fauth", 400}}) {
    SCOPED_TRACE(p.name);
    const CurlAnswer a = Browser("-d '" + p.form + "'", page);
    EXPECT_EQ(a.status, p.status) << a.body;
    EXPECT_EQ(Confirmations(), 0);
    if (p.status == 200) {
      // Either form of clearing counts as signed out: an emptied browser id cookie or an expiry
      // date at the epoch.
      EXPECT_TRUE(a.Has("vyro-browser-id=;") || a.Has("Expires=Thu, 01 Jan 1970")) << a.headers;
    }
  }

  // "Yes" records it and goes back to the authorization request with a
  // login code, its other parameters kept.
  const CurlAnswer yes = Browser("-d 'confirm=msg:20:1&button=Yes'", page);
  ASSERT_EQ(yes.status, 303) << yes.body;
  const std::string back = yes.Header("Location");
  EXPECT_EQ(Confirmations(), 1);
  EXPECT_NE(back.find("/api/oauth2/auth?"), std::string::npos) << back;
  EXPECT_NE(back.find("state=state-1234"), std::string::npos) << back;
  EXPECT_NE(back.find("auth_method=action_code"), std::string::npos) << back;
  EXPECT_TRUE(std::regex_search(back, std::regex("action_code=[0-9]{6}"))) << back;
  const CurlAnswer twice = Browser("-d 'confirm=msg:20:1&button=yes'", page);
  // The same form a second time is refused and adds no second row.
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(Confirmations(), 1);

  // The next login has no task left.
  std::remove(jar_.c_str());
  // With the jar gone the browser has no session, so LogIn gets the form again and the message
  // check runs anew.
  const CurlAnswer again = LogIn();
  EXPECT_EQ(again.Header("Location").find("/api/page/showMessage"), std::string::npos)
      << again.Header("Location");
}

TEST_P(MessageAtLogin, PagesShowTheLoginPageMessagesWhileTheServerIsReady) {
  // Message 41 is tied to no group; its login_page type alone puts it on the page. Message 20 has
  // no such type and so must stay off it.
  db_->Exec(R"(INSERT INTO message (id, created_at, version, webfrontend_type, confirm_every_version, title)
               VALUES (41, CURRENT_TIMESTAMP, 1, 'login_page', false, '{"en-US":"Maintenance tonight","de-DE":"Wartung heute Nacht"}'))");
  const CurlAnswer ready = Browser("-H 'Accept-Language: en-US'", kAuth);
  EXPECT_EQ(ready.status, 200);
  EXPECT_TRUE(ready.BodyHas("Maintenance tonight")) << ready.body;
  EXPECT_FALSE(ready.BodyHas("House rules")) << "a server message is no page message";

  // A failed load leaves the page without messages.
  db_->Exec("DROP TABLE message_group");
  // Row 41 is still there, but the load now fails on the dropped table. The login page must answer
  // 200 all the same.
  const CurlAnswer failed = Browser("-H 'Accept-Language: en-US'", kAuth);
  EXPECT_EQ(failed.status, 200) << failed.body;
  EXPECT_FALSE(failed.BodyHas("Maintenance tonight"));
}

// The same server and user for the codes the pages hand out: each lives
// as long as its process allows and is refused once past it.
using CodeLifetime = MessageAtLogin;

TEST_P(CodeLifetime, APageRefusesACodePastItsLifetime) {
  // The code for a forgotten password goes out by mail, so the user needs an address.
  db_->Exec(R"(UPDATE "user" SET email = 'mia@example.org' WHERE id = 2)");
  const CurlAnswer forgot = Browser("-d subject=mia", "/api/page/forgot");
  ASSERT_EQ(forgot.status, 303) << forgot.body;
  const CurlAnswer login = LogIn();
  ASSERT_EQ(login.status, 303) << login.body;
  // Finds the code by action alone, which is enough here: forgot creates the set_password row and
  // the login creates the show_message row.
  const auto codeOf = [](const std::string& action) {
    return database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      return tx.Get<user::UserActionCode>(R"(SELECT * FROM "user_action_code" WHERE action = ?)", {action});
    });
  };
  // Moves the expiry in the database, so the test need not wait for 600 or 1800 seconds to pass.
  const auto expireAt = [](const std::string& action, user::Time at) {
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
      tx.Exec(R"(UPDATE "user_action_code" SET expires_at = ? WHERE action = ?)", {at, action});
    });
  };
  const std::string invalid = "The action code entered is invalid";
  struct Case {
    std::string action;
    std::chrono::seconds lifetime;
    std::string args, path;  // the browser's request with the code
    // The refusals differ: the password page comes back with status 200 and the error text in it,
    // the message page answers 400.
    int refused, accepted;   // the statuses past and within the lifetime
    std::string refusedShows;
  };
  // The six digits are in no answer to the browser, only in the mail, so the test takes them from
  // the row.
  const std::optional<user::UserActionCode> forgotCode = codeOf("set_password");
  ASSERT_TRUE(forgotCode.has_value());
  const std::vector<Case> cases = {
      {"set_password", std::chrono::seconds(600),
       "-d 'action_code=" + forgotCode->Code + "&new_password=mia%20pw%202'", forgot.Header("Location"), 200,
       303, invalid},
      {"show_message", std::chrono::seconds(1800), "", login.Header("Location"), 400, 200, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::optional<user::UserActionCode> code = codeOf(c.action);
    ASSERT_TRUE(code.has_value());
    // The cast cuts off fractions, so a lifetime of 599.9 seconds counts as 599; the tolerance of
    // 1 covers that.
    EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(code->ExpiresAt - code->CreatedAt).count(),
                c.lifetime.count(), 1);
    const user::Time now = std::chrono::system_clock::now();
    expireAt(c.action, now - std::chrono::seconds(1));
    // The expired request goes first: the later one must succeed with the same code, which shows
    // that a refusal for age does not consume it.
    const CurlAnswer past = Browser(c.args, c.path);
    EXPECT_EQ(past.status, c.refused) << past.body;
    EXPECT_TRUE(past.BodyHas(c.refusedShows)) << past.body;
    // The same code within its time is taken.
    expireAt(c.action, now + std::chrono::seconds(60));
    const CurlAnswer within = Browser(c.args, c.path);
    EXPECT_EQ(within.status, c.accepted) << within.body;
  }
}

// CodeLifetime is only another name for the fixture, but GoogleTest registers by suite name, so it
// needs its own instantiation to run for both drivers.
INSTANTIATE_TEST_SUITE_P(Drivers, CodeLifetime, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

INSTANTIATE_TEST_SUITE_P(Drivers, MessageAtLogin, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::accountpages
