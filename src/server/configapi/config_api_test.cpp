// The configuration endpoints from outside: a real engine listener with the
// whole API road on either database, tokens from the server's own password
// grant, asked by curl.
#include "server/configapi/config_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "http/engine/server.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/server.h"
#include "server/apiserver/test_support.h"

namespace vyro::configapi {
namespace {

namespace fs = std::filesystem;

// Set in a secret and looked for in every answer.
constexpr const char* kSecretMarker = "secret-marker-7f3a";

using apiserver::testing::CurlAnswer;

// The source tree's resources with one more system group, hidden from the
// API.
class ConfigApiResources {
 public:
  ConfigApiResources() {
    const fs::path src = apiserver::testing::SourceResources::kDir;
    for (const auto& entry : fs::directory_iterator(src)) {
      if (entry.path().filename() == "baseconfig") continue;
      fs::create_directory_symlink(entry.path(), dir_.path() / entry.path().filename());
    }
    fs::copy(src / "baseconfig", dir_.path() / "baseconfig");
    std::ofstream(dir_.path() / "baseconfig/baseconfig.yml", std::ios::app)
        << "\n  - name: vyro_hidden\n    group: development\n    hide_over_api: true\n"
           "    parameters:\n      flag: {type: bool, position: 0}\n";
    auto& cfg = global::G().Config;
    cfg.Vyro.Resources = dir_.path().string();
    cfg.Section(indexer::kElasticSection).Settings =
        (dir_.path() / "indexer/index_settings.json").string();
  }
  ~ConfigApiResources() {
    auto& cfg = global::G().Config;
    cfg.Vyro.Resources.clear();
    cfg.Section(indexer::kElasticSection).Settings.clear();
  }

 private:
  base::test::TempDir dir_;
};

class ConfigApi : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<database::testing::TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    apiserver::testing::AddLoginUser(1, "ada", "ada pw", {{"system.config", {}}});
    apiserver::testing::AddLoginUser(2, "bob", "bob pw");
    systemconfig::IncCacheID();

    auto& cfg = global::G().Config;
    oldKey_ = cfg.Vyro.EncryptionKey;
    cfg.Vyro.EncryptionKey = std::string(32, 'k');
    resources_ = std::make_unique<ConfigApiResources>();

    server_ = apiserver::Server::NewServer(global::G(), sh_);
    server_->SetLocalStatus("");
    server_->APIRoutes = [](apiserver::Server& s, http::Router& v1) {
      RegisterConfigRoutes(v1);
      apiserver::RegisterSettingsRoutes(s, v1);
    };
    listener_ = std::make_unique<apiserver::testing::ApiListener>(
        *server_, apiserver::testing::ApiListener::Small());
    ada_ = apiserver::testing::PasswordToken(*listener_, "ada", "ada pw");
    bob_ = apiserver::testing::PasswordToken(*listener_, "bob", "bob pw");
  }
  void TearDown() override {
    listener_.reset();
    server_.reset();
    resources_.reset();
    auto& cfg = global::G().Config;
    cfg.Vyro.EncryptionKey = oldKey_;
    db_.reset();
  }

  // curl with the arguments (shell words) against the path; the body, when
  // given, is sent from a file. The answer's body loses its final newlines.
  CurlAnswer Curl(const std::string& args, const std::string& path,
                  const std::string* body = nullptr) {
    CurlAnswer a = listener_->Curl(
        args, path, body == nullptr ? std::nullopt : std::optional<std::string>(*body));
    while (a.body.ends_with('\n')) a.body.pop_back();
    return a;
  }
  CurlAnswer As(const std::string& token, const std::string& method, const std::string& path,
                const std::string* body = nullptr) {
    std::string args = "-X " + method;
    if (!token.empty()) args += " -H 'Authorization: Bearer " + token + "'";
    return Curl(args, path, body);
  }
  CurlAnswer As(const std::string& token, const std::string& method, const std::string& path,
                const std::string& body) {
    return As(token, method, path, &body);
  }

  // "<type> <info>" of every stored event, oldest first.
  std::vector<std::string> Events() {
    std::vector<std::string> rows;
    db_->db().Query(rowsmith::Context{}, rows,
                    "SELECT \"type\" || ' ' || COALESCE(\"info\", '') FROM \"event\" "
                    "WHERE \"basetype\" = 'config' ORDER BY \"id\"");
    return rows;
  }
  std::vector<std::string> StoredGroups() {
    std::vector<std::string> rows;
    db_->db().Query(rowsmith::Context{}, rows,
                    "SELECT \"scope\" || '.' || \"name\" FROM \"baseconfig\" ORDER BY 1");
    return rows;
  }

  apiserver::testing::WebClientScope webClient_;
  std::unique_ptr<database::testing::TestDB> db_;
  std::string oldKey_;
  std::unique_ptr<ConfigApiResources> resources_;
  shutdown::Handler sh_;
  std::shared_ptr<apiserver::Server> server_;
  std::unique_ptr<apiserver::testing::ApiListener> listener_;
  std::string ada_, bob_;
};

bool HasGroup(const boost::json::value& doc, const char* group) {
  return doc.at("system").at("config").as_object().contains(group);
}

TEST_P(ConfigApi, ReadingAndRights) {
  CurlAnswer anon = As("", "GET", "/api/v1/config");
  EXPECT_EQ(anon.status, 401) << anon.body;

  // A user without system rights: no group that needs one, never a hidden
  // group, every parameter with its information entry.
  CurlAnswer bob = As(bob_, "GET", "/api/v1/config");
  ASSERT_EQ(bob.status, 200) << bob.body;
  const boost::json::value doc = bob.Json();
  EXPECT_TRUE(HasGroup(doc, "login"));
  for (const char* g : {"email", "ldap", "purge", "vyro_hidden"}) {
    EXPECT_FALSE(HasGroup(doc, g)) << g;
  }
  const boost::json::value& groups = doc.at("system").at("config");
  EXPECT_EQ(groups.at("login").at("guest:info").at("is_default"), false);
  EXPECT_EQ(groups.at("languages").at("frontend:info").at("is_default"), true);
  EXPECT_EQ(groups.at("languages").at("frontend"), json::ParseStrict(R"(["de-DE","en-US"])"));

  CurlAnswer ada = As(ada_, "GET", "/api/v1/config");
  ASSERT_EQ(ada.status, 200) << ada.body;
  EXPECT_TRUE(HasGroup(ada.Json(), "email"));
  EXPECT_FALSE(HasGroup(ada.Json(), "vyro_hidden"));

  CurlAnswer part = As(bob_, "GET", "/api/v1/config/system/config/login/guest");
  EXPECT_EQ(part.status, 200) << part.body;
  EXPECT_EQ(part.body, "false");
  CurlAnswer none = As(bob_, "GET", "/api/v1/config/system/config/login/nothing");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_NE(none.body.find("BaseConfigPathNotFound"), std::string::npos) << none.body;
  EXPECT_EQ(As(bob_, "GET", "/api/v1/config/system/config/email").status, 404);

  // The definitions: "system.config" only, hidden groups and flags left out.
  CurlAnswer refused = As(bob_, "GET", "/api/v1/config/list");
  EXPECT_NE(refused.status, 200);
  EXPECT_NE(refused.body.find("SystemRightRequired"), std::string::npos) << refused.body;
  CurlAnswer defs = As(ada_, "GET", "/api/v1/config/list");
  ASSERT_EQ(defs.status, 200) << defs.body;
  EXPECT_NE(defs.body.find("\"name\":\"email\""), std::string::npos);
  EXPECT_EQ(defs.body.find("vyro_hidden"), std::string::npos);
  EXPECT_EQ(defs.body.find("hide_over_api"), std::string::npos);

  // Changes need "system.config" before anything is read.
  EXPECT_EQ(As(bob_, "POST", "/api/v1/config", "{}").status, 403);
  EXPECT_EQ(As("", "DELETE", "/api/v1/config/system/config/login/guest").status, 401);
}

TEST_P(ConfigApi, WholeSaveKeepsSecretsAndSkipsHiddenGroups) {
  const std::string posted = std::string(R"({"system":{"config":{
      "email":{"from":"ops@example.org","plain_auth":{"username":"u","password":")") +
                             kSecretMarker + R"("}},
      "vyro_hidden":{"flag":true}}}})";
  CurlAnswer a = As(ada_, "POST", "/api/v1/config", posted);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.headers.find("X-Vyro-Cache-Id: "), std::string::npos) << a.headers;
  const boost::json::value email = a.Json().at("system").at("config").at("email");
  EXPECT_EQ(email.at("from"), "ops@example.org");
  EXPECT_EQ(email.at("plain_auth").at("password"), "*****");
  EXPECT_EQ(StoredGroups(), std::vector<std::string>{"system.email"});

  // The next request reads the reloaded configuration; no answer carries
  // the secret.
  for (const char* path :
       {"/api/v1/config", "/api/v1/config/system/config/email",
        "/api/v1/config/system/config/email/plain_auth/password", "/api/v1/config/list"}) {
    CurlAnswer r = As(ada_, "GET", path);
    EXPECT_EQ(r.status, 200) << path << r.body;
    EXPECT_EQ(r.body.find(kSecretMarker), std::string::npos) << path;
    EXPECT_NE(r.body.find(std::string(path).ends_with("list") ? "plain_auth" : "*****"),
              std::string::npos)
        << path << r.body;
  }
  EXPECT_NE(As(ada_, "GET", "/api/v1/config/system/config/email/from").body.find("ops@"),
            std::string::npos);

  // The secret posted back as its mask keeps its value.
  CurlAnswer again =
      As(ada_, "POST", "/api/v1/config/system/config/email/from", R"("desk@example.org")");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, R"("desk@example.org")");
  EXPECT_EQ(As(ada_, "GET", "/api/v1/config/system/config/email/plain_auth/password").body,
            R"("*****")");

  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"(BASE_CONFIG_UPDATE {"Method":"POST","Path":"/","ScopedNames":["system.email"]})");
  EXPECT_EQ(
      events[1],
      R"(BASE_CONFIG_UPDATE {"Method":"POST","Path":"/system/config/email/from","ScopedNames":["system.email"]})");
}

TEST_P(ConfigApi, EditsByPath) {
  struct Step {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // the whole body, or a part of it after "~"
  } steps[] = {
      {"POST", "/api/v1/config/system/config/login/guest", "true", 200, "true"},
      {"GET", "/api/v1/config/system/config/login/guest", "", 200, "true"},
      // Removed, the value falls back to its default.
      {"DELETE", "/api/v1/config/system/config/login/guest", "", 200, "false"},
      {"GET", "/api/v1/config/system/config/login/guest", "", 200, "false"},
      {"POST", "/api/v1/config/system/config/login", R"({"guest":true})", 200, "~\"guest\":true"},
      // Removing the whole group resets it to its defaults.
      {"DELETE", "/api/v1/config/system/config/login", "", 200, "~\"guest\":false"},
      {"POST", "/api/v1/config/system/config/email/admin_emails", R"([{"email":"a@example.org"}])",
       200, "~a@example.org"},
      // What the path addressed is gone, and the change is stored.
      {"DELETE", "/api/v1/config/system/config/email/admin_emails/0", "", 200, "null"},
      {"GET", "/api/v1/config/system/config/email/admin_emails", "", 200, "[]"},
      // The scope's whole "config" object: like a whole save of the system.
      {"POST", "/api/v1/config/system/config/", R"({"login":{"guest":true}})", 200,
       "~\"login\":{\"guest\":true"},
      {"POST", "/api/v1/config/system/config", R"({"login":{"guest":true}})", 404,
       "~BaseConfigPathNotFound"},
      {"POST", "/api/v1/config/system/config/login/guest", "", 400,
       "~Unable to accept empty payload in config POST"},
      {"DELETE", "/api/v1/config/system/config/login/guest", "true", 400,
       "~Unable to accept payload in config DELETE"},
      {"POST", "/api/v1/config/system/config/login/guest", "{bad", 400,
       "~Unable to unmarshal BaseConfig. Make sure all top level values are provided as Maps: "},
      {"POST", "/api/v1/config", R"({"system":5})", 400,
       "~Unable to unmarshal BaseConfig. Make sure all top level values are provided as Maps: "},
      {"POST", "/api/v1/config/plugin/none/config/g", "1", 404, "~BaseConfigPathNotFound"},
      {"POST", "/api/v1/config/system/settings/login", "1", 404, "~BaseConfigPathNotFound"},
      {"POST", "/api/v1/config/system/config/nothing", "1", 404, "~BaseConfigPathNotFound"},
      {"DELETE", "/api/v1/config", "", 404, "~BaseConfigPathNotFound"},
      {"DELETE", "/api/v1/config/", "", 404, "~BaseConfigPathNotFound"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path + " " + s.body);
    CurlAnswer a = s.body.empty() ? As(ada_, s.method, s.path) : As(ada_, s.method, s.path, s.body);
    EXPECT_EQ(a.status, s.status) << a.body;
    if (s.answer.starts_with("~")) {
      EXPECT_NE(a.body.find(s.answer.substr(1)), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, s.answer);
    }
  }
  // Refusals before any transaction record nothing; each of the seven
  // saves one update.
  const std::vector<std::string> events = Events();
  EXPECT_EQ(events.size(), 7u);
  for (const std::string& e : events) EXPECT_TRUE(e.starts_with("BASE_CONFIG_UPDATE ")) << e;
}

TEST_P(ConfigApi, FailedAndRolledBackSavesRecordErrors) {
  CurlAnswer bad =
      As(ada_, "POST", "/api/v1/config/system/config/password/check", R"([{"regexp":"["}])");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_NE(bad.body.find("Unable to parse password.check.regxp"), std::string::npos) << bad.body;

  // A save that succeeded in a transaction that a later step rolls back.
  global::Context ctx;
  EXPECT_THROW(database::ExecWriteTX(ctx,
                                     [&](database::Tx& tx) {
                                       saveBaseConfig(
                                           tx, {{"login", boost::json::object{{"guest", true}}}},
                                           {}, event::Info{{"Method", "TEST"}});
                                       throw base::Error("a later step failed");
                                     }),
               base::Error);
  EXPECT_TRUE(StoredGroups().empty());

  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("BASE_CONFIG_ERROR ")) << events[0];
  EXPECT_NE(events[0].find("Unable to parse password.check.regxp"), std::string::npos) << events[0];
  EXPECT_NE(events[0].find(R"("Method":"POST","Path":"/system/config/password/check")"),
            std::string::npos)
      << events[0];
  EXPECT_EQ(events[1], R"(BASE_CONFIG_ERROR {"Error":"Transaction rolled back","Method":"TEST"})");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ConfigApi, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::configapi
