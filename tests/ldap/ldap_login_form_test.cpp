// The LDAP login through the login form of the authorization endpoint,
// against the slapd of scripts/test-servers (its user alice), with the
// "ldap" settings stored as an administrator would post them.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include "api/baseconfig/config.h"
#include "api/baseconfig/config_testing.h"
#include "api/indexer/elastic_config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/test_support.h"
#include "server/oauth/server_config.h"

namespace vyro::apiserver {
namespace {

using testing::CurlAnswer;

// Signs a directory user in by fetching and posting the real login form with curl, then checks the
// HTTP answer and the rows the server left in the database. SetUp builds a fresh database, the
// global configuration, the server and its listener, and stores the LDAP settings last. LogIn and
// Browser share one cookie jar, so several requests count as one browser. The tests depend on the
// slapd named by VYRO_TEST_LDAP_URL and run once per database driver.
constexpr const char* kEncryptionKey = "0123456789abcdef0123456789abcdef";

// The empty TestBody lets the fixture be created as a plain object, and the using declaration
// makes srv reachable from outside the class.
struct Road : testing::RoadTest {
  using RoadTest::srv;
  void TestBody() override {}
};

class LDAPLoginForm : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VYRO_TEST_LDAP_URL");
    ASSERT_NE(url, nullptr) << "VYRO_TEST_LDAP_URL is not set (scripts/test-servers start)";
    db_ = std::make_unique<database::testing::TestDB>(GetParam());
    db_->Exec(setup::testing::SchemaScript(db_->pg()));
    testing::AddLoginUser(1, "root", "root pw", {}, "system", "system:root");
    db_->Exec(setup::testing::RootCollectionRow());

    auto& g = global::G().Config;
    // Both lines must agree with LogIn: the client id is the one in its query, and the redirect
    // URI is the decoded form of its redirect_uri.
    g.Section(oauth::kOAuth2ServerSection).Clients["spa"].Public = true;
    g.Section(oauth::kOAuth2ServerSection).Clients["spa"].RedirectURIs = {"http://127.0.0.1:9/cb"};
    // The configuration is global to the process, so the previous key is kept for TearDown to put
    // back.
    old_key_ = g.Vyro.EncryptionKey;
    g.Vyro.EncryptionKey = kEncryptionKey;
    g.Section(indexer::kElasticSection).Settings =
        std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json";
    road_ = std::make_unique<Road>();
    global::G().LoadLoca();
    road_->srv->SetLocalStatus("");
    engine_ = std::make_unique<testing::ApiListener>(*road_->srv, testing::ApiListener::Small());

    // The filter finds the entry by the typed login, so alice is searched as uid=alice. The
    // usermapping takes the email from the mail attribute, which the tests later look up in the
    // user table.
    const boost::json::value doc{
        {"system",
         {{"config",
           {{"ldap",
             {{"connections", boost::json::array{{{"url", url}}}},
              {"userbasedn", "dc=vyro,dc=test"},
              {"userfilter", "(&(objectClass=inetOrgPerson)(uid=%(login)s))"},
              {"usermapping", boost::json::array{{{"key", "email"}, {"value", "%(mail)s"}}}}}}}}}}};
    baseconfig::testing::StoreConfigDoc(doc);
    systemconfig::IncCacheID();
    // The process id keeps test processes running side by side from sharing cookies; the remove
    // drops a jar left under the same name.
    jar_ = ::testing::TempDir() + "/ldap_form_jar_" + std::to_string(getpid()) + ".txt";
    std::remove(jar_.c_str());
  }
  void TearDown() override {
    // The listener was built on the server inside road_, so it goes first; the database goes after
    // both.
    engine_.reset();
    road_.reset();
    global::G().Config.Vyro.EncryptionKey = old_key_;
    global::G().Config.Section(indexer::kElasticSection).Settings.clear();
    db_.reset();
    std::remove(jar_.c_str());
  }

  CurlAnswer Browser(const std::string& args, const std::string& path) {
    // Reading and writing the same jar sends the cookies set with the form back along with the
    // post.
    return engine_->Curl("-b " + jar_ + " -c " + jar_ + " " + args, path);
  }

  // Posts the login form as the browser that fetched it.
  CurlAnswer LogIn(const std::string& login, const std::string& password) {
    // The code challenge is fixed because the tests stop at the issued code and never redeem it,
    // so no verifier is needed.
    const std::string path =
        "/api/oauth2/auth?response_type=code&client_id=spa"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&scope=read&state=state-1234"
        "&code_challenge=jLhLAoyBz3yb7M8060uX9p575_0_iO7SGGbQMICdGU8&code_challenge_method=S256";
    CurlAnswer form = Browser("", path);
    EXPECT_EQ(form.status, 200) << form.body;
    std::smatch csrf, method;
    EXPECT_TRUE(
        std::regex_search(form.body, csrf, std::regex(R"re(name="csrf_token" value="([^"]+)")re")));
    EXPECT_TRUE(std::regex_search(form.body, method,
                                  std::regex(R"re(name="auth_method" value="([^"]+)")re")));
    // The expectations above don't end the function. Without both values there is nothing valid to
    // post, so the caller gets the form's own answer.
    if (csrf.size() < 2 || method.size() < 2) return form;
    EXPECT_EQ(method[1].str(), "ambrel,ldap");
    // Login and password are URL-encoded by curl but sit inside single quotes, so they must not
    // contain one.
    return Browser("--data-urlencode 'login=" + login + "' --data-urlencode 'password=" + password +
                       "' -d 'auth_method=" + method[1].str() + "&csrf_token=" + csrf[1].str() +
                       "'",
                   path);
  }

  std::unique_ptr<database::testing::TestDB> db_;
  std::unique_ptr<Road> road_;
  std::unique_ptr<testing::ApiListener> engine_;
  std::string jar_, old_key_;
};

TEST_P(LDAPLoginForm, DirectoryUserLogsIn) {
  CurlAnswer wrong = LogIn("alice", "not-her-secret");
  // A refused login shows the form again with status 200, so only the error element tells it from
  // a freshly fetched form.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find(R"(id="login-error")"), std::string::npos) << wrong.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'LDAP_ERROR'"), 1);

  CurlAnswer done = LogIn("alice", "alice-secret");
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_TRUE(done.Header("Location").starts_with("http://127.0.0.1:9/cb?code="))
      << done.Header("Location");
  // SetUp adds only root, so this row was made by the login itself, with the entry's DN as its
  // reference.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE type = 'ldap' AND login = ? AND
                          reference = ? AND email = ?)",
                       {std::string("alice"), std::string("uid=alice,ou=people,dc=vyro,dc=test"),
                        std::string("alice@vyro.test")}),
            1);
  // A count of one after two attempts shows that the refused one was not logged as a login.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'USER_LOGIN'"), 1);
}

// The forgot page answers a directory user as it answers anyone: the
// password lives in the directory, so no code is stored or mailed, and
// only the known password user gets one.
TEST_P(LDAPLoginForm, ForgotAnswersADirectoryUserLikeAnyOther) {
  // The login comes first because it creates alice's user row; without it she would be just
  // another unknown subject.
  ASSERT_EQ(LogIn("alice", "alice-secret").status, 303);
  ASSERT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user" WHERE type = 'ldap' AND email = ?)",
                       {std::string("alice@vyro.test")}),
            1);
  testing::AddLoginUser(3, "bob", "bob pw");
  db_->Exec(R"(UPDATE "user" SET email = 'bob@vyro.test' WHERE id = 3)");
  // regex_match must cover the whole Location, so any extra parameter that set one subject apart
  // would fail here.
  const std::regex answer(R"(/api/page/setPassword\?process=set_password&secret=[A-Za-z0-9]{6})");
  // Directory user by login and by email, an unknown name, and a password user: the same checks
  // hold for all four.
  for (const char* subject : {"alice", "alice@vyro.test", "nobody", "bob"}) {
    SCOPED_TRACE(subject);
    const CurlAnswer a = Browser(std::string("-d subject=") + subject, "/api/page/forgot");
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_TRUE(std::regex_match(a.Header("Location"), answer)) << a.Header("Location");
    EXPECT_TRUE(a.body.empty()) << a.body;
  }
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user_action_code" c JOIN "user" u ON u.id = c.user_id
                          WHERE u.type = 'ldap')"),
            0);
  // Exactly one code for bob shows that the page does store codes, so the zero above is not just
  // an idle page.
  EXPECT_EQ(db_->Count(R"(SELECT COUNT(*) FROM "user_action_code" WHERE user_id = 3)"), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, LDAPLoginForm, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::apiserver
