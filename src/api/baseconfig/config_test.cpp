#include "api/baseconfig/config.h"
#include "api/baseconfig/config_testing.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/errors.h"
#include "api/baseconfig/plugin.h"
#include "api/indexer/elastic_config.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "http/request.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

using database::testing::ScopedLogCapture;
using database::testing::TestDB;
using global::Context;

const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kSecret[] = "marker-s3cret";

void UseResources(const std::string& dir) {
  auto& cfg = global::G().Config;
  cfg.Vyro.Resources = dir;
  cfg.Vyro.EncryptionKey = dir.empty() ? "" : kKey;
  cfg.Section(indexer::kElasticSection).Settings =
      dir.empty() ? "" : dir + "/indexer/index_settings.json";
}

OutputContext Out(bool applyDefaults, bool valueOnly, bool loadFiles) {
  OutputContext out;
  out.ApplyDefaults = applyDefaults;
  out.ValueOnly = valueOnly;
  out.LoadFiles = loadFiles;
  return out;
}

ConfigApiTopLevel Doc(std::string_view text) {
  ConfigApiTopLevel doc;
  json::Decode(json::ParseStrict(text), doc, json::kStrict);
  return doc;
}

class StoredConfig : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    UseResources(kResources);
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::FileRows({5, 6}));
  }
  void TearDown() override {
    SetFileLoader(nullptr);
    db_.reset();
    UseResources("");
  }

  void Post(std::string_view text, const Context& base = Context()) {
    testing::StoreConfigDoc(json::ParseStrict(text), base);
  }
  ConfigApiTopLevel Get(const OutputContext& out = {}) {
    return database::ExecReadTX(Context(),
                                [&](database::Tx& tx) { return LoadConfigApiTopLevel(tx, out); });
  }
  int64_t Id(const std::string& name) {
    return db_->Count("SELECT id FROM baseconfig WHERE scope = 'system' AND name = ?", {name});
  }

  std::unique_ptr<TestDB> db_;
};

// A posted document round trip: unknown groups and parameters are dropped
// with a warning, ":info" keys silently; a posted group replaces its row
// with a new id while the others keep theirs; the secret is stored
// encrypted, comes back only as its mask, and survives a post of the mask.
TEST_P(StoredConfig, DocumentRoundTrip) {
  Post(R"({"system":{"config":{"name":{"internal_name":"first"},"logging":{"level":"debug"}}}})");
  const int64_t nameId = Id("name");
  {
    ScopedLogCapture logs;
    Post(std::string(R"({"system":{"config":{
      "email":{"server_addr":"mail:25","port:info":{"is_default":true},"bogus":1,
               "plain_auth":{"username":"u","password":")") +
         kSecret + R"("}},
      "nope":{"x":1}}}})");
    EXPECT_EQ(logs->Count(R"(ConfigApi.ApiToObject: Config "nope" not found. Ignoring.)"), 1);
    EXPECT_EQ(logs->Count(R"(ConfigApi.ApiToObject: Param "email.bogus" not found. Ignoring.)"), 1);
    EXPECT_EQ(logs->Count(R"(ConfigApi.ApiToObject: Param "email.port:info" not found. Ignoring.)"),
              0);
  }
  const int64_t emailId = Id("email");
  EXPECT_EQ(Id("name"), nameId);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM baseconfig WHERE name = 'nope'"), 0);
  const std::string stored = [&] {
    std::string v;
    db_->db().Query(rowsmith::Context{}, v, "SELECT value FROM baseconfig WHERE name = 'email'");
    return v;
  }();
  EXPECT_EQ(stored.find(kSecret), std::string::npos) << stored;
  EXPECT_NE(stored.find("ValueTextEncrypted"), std::string::npos) << stored;

  // Every defined group is in the loaded document; stored values and the
  // masks show, the ":info" entries tell defaults.
  const ConfigApiTopLevel doc = Get();
  const std::string text = json::Write(json::Encode(doc));
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(doc.System.Config.size(), 28u);
  const auto& email = doc.System.Config.at("email").as_object();
  EXPECT_EQ(email.at("server_addr"), "mail:25");
  EXPECT_EQ(email.at("server_addr:info").at("is_default"), false);
  EXPECT_EQ(email.at("plain_auth").at("password"), "*****");
  const auto& name = doc.System.Config.at("name").as_object();
  EXPECT_EQ(name.at("internal_name:info").at("is_default"), false);
  EXPECT_EQ(name.at("title:info").at("is_default"), true);
  EXPECT_TRUE(
      Get(Out(false, true, false)).System.Config.at("name").as_object().if_contains("title:info") ==
      nullptr);
  EXPECT_EQ(Get(Out(true, false, false)).System.Config.at("name").at("title").at("en-US"), "vyro");

  // Posting the mask keeps the secret; the row gets a new id.
  Post(R"({"system":{"config":{"email":{"plain_auth":{"username":"u","password":"*****"}}}}})");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM baseconfig WHERE name = 'email'"), 1);
  EXPECT_NE(Id("email"), emailId);
  const auto bc =
      database::ExecReadTX(Context(), [&](database::Tx& tx) { return LoadConfigList(tx); });
  const Config* group = bc.ByScopedName("system.email");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Values.at("plain_auth").ValueForm.at("password").ValueTextDecrypted(), kSecret);
  EXPECT_EQ(group->Values.at("server_addr").ValueText, "");
}

// Stored rows without a definition are left out of the load and stay in
// the table; a failed save leaves nothing behind.
TEST_P(StoredConfig, RowsWithoutDefinitionAndFailedSaves) {
  db_->Exec(
      "INSERT INTO baseconfig (id, scope, name, value) VALUES (90, 'plugin.off', 'g', '{}'), "
      "(91, 'system', 'removed', '{}')");
  const ConfigList list =
      database::ExecReadTX(Context(), [&](database::Tx& tx) { return LoadConfigList(tx); });
  EXPECT_EQ(list.size(), 28u);
  EXPECT_EQ(list.ByScopedName("plugin.off.g"), nullptr);
  EXPECT_EQ(list.front()->Name, "name");  // definitions-file order
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM baseconfig"), 2);

  // An invalid mail address is refused with its typed error, nothing saved.
  try {
    Post(R"({"system":{"config":{"email":{"from":"not an address"}}}})");
    ADD_FAILURE() << "saved";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, "BaseConfigInvalidMailAddress")) << e.what();
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM baseconfig WHERE name = 'email'"), 0);
}

// File values: their records are loaded on the post, written as
// "system_file" rows of the group (replaced by the next post), and shown in
// the document in their API form; a file that does not exist is refused.
TEST_P(StoredConfig, FileValuesAreTracked) {
  SetFileLoader([](database::Tx& tx, FileList& files, const FileLoadContext& options) {
    LoadRows(tx, files, options);
    for (auto& f : files) {
      f->Filename = "f" + std::to_string(f->Id) + ".png";
    }
  });
  Post(R"({"system":{"config":{
    "appearance":{"logo":{"_id":5,"frontend_prefs":{"x":1}}},
    "xmlmapping":{"value":{"profiles":[{"sheet:uxo_file":{"_id":6}}]}}}}})");
  auto rows = [&](const std::string& group) {
    std::vector<int64_t> ids;
    db_->db().Query(rowsmith::Context{}, ids,
                    "SELECT file_id FROM system_file WHERE baseconfig_id = (SELECT id FROM "
                    "baseconfig WHERE name = ?) ORDER BY file_id",
                    {group});
    return ids;
  };
  EXPECT_EQ(rows("appearance"), (std::vector<int64_t>{5}));
  EXPECT_EQ(rows("xmlmapping"), (std::vector<int64_t>{6}));

  const ConfigApiTopLevel doc = Get(Out(false, false, true));
  // The values show the files' API form, a value's own "frontend_prefs" kept.
  const auto& logo = doc.System.Config.at("appearance").at("logo").as_object();
  EXPECT_EQ(logo.at("_id"), 5) << json::Write(logo);
  EXPECT_EQ(logo.at("original_filename"), "f5.png") << json::Write(logo);
  EXPECT_EQ(json::Write(logo.at("frontend_prefs")), R"({"x":1})") << json::Write(logo);
  EXPECT_TRUE(logo.at("versions").as_object().contains("original")) << json::Write(logo);
  const auto& sheet = doc.System.Config.at("xmlmapping").at("value").at("profiles").at(0).at("sheet:uxo_file");
  EXPECT_EQ(sheet.at("_id"), 6) << json::Write(sheet);
  EXPECT_EQ(sheet.at("original_filename"), "f6.png") << json::Write(sheet);

  Post(R"({"system":{"config":{"appearance":{"login_background":{"_id":6}}}}})");
  EXPECT_EQ(rows("appearance"), (std::vector<int64_t>{6}));

  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    EXPECT_TRUE(LoadSystemFileByID(tx, 6).has_value());
    EXPECT_FALSE(LoadSystemFileByID(tx, 99).has_value());
  });

  try {
    Post(R"({"system":{"config":{"appearance":{"logo":{"_id":7}}}}})");
    ADD_FAILURE() << "saved";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, "BaseConfigMap")) << e.what();
    EXPECT_NE(std::string(e.what()).find("Not all files found"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, StoredConfig, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

TEST(ConfigDocument, EmptyListIsOnlySystem) {
  EXPECT_EQ(json::Write(json::Encode(ConfigList().ObjectToApi(Context(), {}))), R"({"system":{}})");
}

TEST(ConfigPaths, SegmentsAreLiteralKeys) {
  const ConfigApiTopLevel doc = Doc(R"({"system":{"config":{
    "g":{"a.b":1,"a":{"b":2},"*":3,"list":[10,11]}}},
    "plugin":{"p":{"config":{"h":{"x":true}}}}})");
  struct Case {
    std::string target;
    std::string want;  // JSON, or "404"
  };
  const Case cases[] = {
      {"/api/v1/config", ""},
      {"/api/v1/config/system/config/g/a.b", "1"},
      {"/api/v1/config/system/config/g/a%2Eb", "1"},
      {"/api/v1/config/system/config/g/a/b", "2"},
      {"/api/v1/config/system/config/g/%2A", "3"},
      {"/api/v1/config/system/config/g/a*", "404"},
      {"/api/v1/config/system/config/g/a%3Fb", "404"},
      {"/api/v1/config/system/config/g/list/1", "11"},
      {"/api/v1/config/system/config/g/list/%23", "404"},
      {"/api/v1/config/system/config/g/list/2", "404"},
      {"/api/v1/config//plugin///p/config/h/x/", "true"},
      {"/api/v1/config/system/config/nope", "404"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.Target = c.target + "?pretty=1";
    const ConfigPath path = SplitRequestForConfigPath(req, "/api/v1/config");
    std::string got;
    try {
      got = json::Write(doc.JSONbyPath(path.Segments, path.Rest));
    } catch (const std::exception& e) {
      got = base::Is(e, "BaseConfigPathNotFound") ? "404" : e.what();
    }
    if (c.want.empty()) {
      EXPECT_EQ(got, json::Write(json::Encode(doc))) << c.target;
    } else {
      EXPECT_EQ(got, c.want) << c.target;
    }
  }
  http::Request bad;
  bad.Target = "/api/v1/config/system/%zz";
  EXPECT_EQ(base::test::ErrorText([&] {
              SplitRequestForConfigPath(bad, "/api/v1/config");
            }).rfind(R"(Unable to decode path segment "%zz" in path "/system/%zz": )", 0),
            0u);
}

ConfigDef Def(std::string name, std::string plugin) {
  ConfigDef def;
  def.Name = std::move(name);
  def.PluginName = plugin;
  def.Scope = plugin.empty() ? "system" : "plugin." + plugin;
  return def;
}

TEST(ConfigPaths, CheckConfigPath) {
  BaseConfig bc;
  static ConfigDefTopLevel defs;
  defs.System.Defs = {Def("email", "")};
  defs.Plugin["x"].Defs = {Def("g", "x")};
  defs.Plugin["y"].Defs = {Def("g", "y")};
  for (const ConfigDef* d :
       {&defs.System.Defs[0], &defs.Plugin["x"].Defs[0], &defs.Plugin["y"].Defs[0]}) {
    auto c = std::make_shared<Config>();
    c->Scope = d->Scope;
    c->Name = d->Name;
    c->ConfigDef = d;
    bc.ConfigList.push_back(c);
  }
  auto x = std::make_shared<Plugin>();
  x->Name = "x";
  x->Enabled = true;
  auto y = std::make_shared<Plugin>();
  y->Name = "y";
  const Context ctx = PluginList{x, y}.Context(bc.Context(Context()));

  struct Case {
    std::string path;
    std::string want;  // "plugin|group", or "404"
  };
  const Case cases[] = {
      {"/system/config/email", "|email"},
      {"/system/config/", "|"},
      {"/system/config", "404"},
      {"/system/config/g", "404"},
      {"", "404"},
      {"/system", "404"},
      {"/plugin/x/config/g", "x|g"},
      {"/plugin/x/config/", "x|"},
      {"/plugin/y/config/g", "404"},
      {"/plugin/z/config/g", "404"},
      {"/plugin/x/config/email", "404"},
      {"/system/config/email/from", "|email"},
      {"/system/config/email/plain_auth/password", "|email"},
      {"/plugin/x/config/g/p", "x|g"},
      {"/system/config/nothing/from", "404"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      auto [plugin, group] = CheckConfigPath(ctx, c.path);
      got = plugin + "|" + group;
    } catch (const std::exception& e) {
      got = base::Is(e, "BaseConfigPathNotFound") ? "404" : e.what();
      if (got == "404") {
        EXPECT_EQ(ErrBaseConfigPathNotFound().Path(c.path).Message(), e.what());
      }
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
}

}  // namespace
}  // namespace vyro::baseconfig
