/*
 * Tests the conversions of plugins in two groups. The plain tests work on records built in memory
 * and on posted JSON. The parameterized fixture saves three plugins per driver, splices the ids
 * they receive into posted JSON and converts it in a read transaction, so that the result shows
 * which fields come from the post and which from the stored row. Tests of absolute URLs replace
 * the process-wide external address while they run.
 */
#include "api/plugin/plugin_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/file.h"
#include "api/plugin/plugin.h"
#include "core/config/config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::plugin::apiform {
namespace {

namespace bj = boost::json;
using baseconfig::Plugin;
using baseconfig::PluginList;
using database::testing::TestDB;

// Returns "" when nothing was thrown, so one comparison covers both the expected failure and the
// expected success.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The external address the absolute URLs start with, for one test.
class ExternalURL {
 public:
  // The old address is copied before it is replaced. The destructor puts it back even when a
  // failed ASSERT leaves the test early, so later tests in the process do not see the example
  // address.
  ExternalURL() : old_(global::G().Config.Vyro.ExternalURLParsed) {
    global::G().Config.Vyro.ExternalURLParsed = config::URL::Parse("https://vyro.example.org");
  }
  ~ExternalURL() { global::G().Config.Vyro.ExternalURLParsed = old_; }

 private:
  decltype(global::G().Config.Vyro.ExternalURLParsed) old_;
};

PluginApi Posted(const std::string& json) { return PluginApiFromJson(bj::parse(json)); }

// The manifest argument is appended to the "plugin" section, so its lines need two spaces of
// indentation and a final newline. The manifest's URL is set but the record's is not, which lets a
// test tell which of them a form shows. ID stays 0, so a later Save inserts the record.
std::shared_ptr<Plugin> Demo(const std::string& name, const std::string& manifest = "") {
  auto p = std::make_shared<Plugin>();
  ReadManifest(*p, "plugin:\n  name: " + name + "\n  url: https://manifest.example/\n" + manifest);
  p->Type = "disk";
  p->Path = "/plugins/" + name + "/manifest.yml";
  p->UpdatePolicy = "never";
  p->Enabled = true;
  p->Chksum = "sum-" + name;
  return p;
}

// Texts left out of a row are empty. The row {"id": 3} expects an empty type and policy because
// the single-record form leaves them for the list form to fill from the stored plugin.
TEST(PluginApiForm, OnePostedRecord) {
  struct Case {
    std::string json;
    std::string error;
    std::string type, policy;
  } cases[] = {
      {R"({"path": "/p/manifest.yml"})", "Plugin: type missing"},
      {R"({"type": "ftp"})", "Plugin: Unsupported type \"ftp\""},
      {R"({"id": 3, "type": "ftp"})", "Plugin: Unsupported type \"ftp\""},
      {R"({"type": "disk", "update_policy": "weekly"})",
       "Plugin: Unsupported update policy \"weekly\""},
      {R"({"type": "zip"})", "", "zip", "never"},
      {R"({"type": "url", "url": "https://a/b.zip"})", "", "url", "never"},
      {R"({"type": "url", "update_policy": "always"})", "", "url", "always"},
      {R"({"type": "disk"})", "", "disk", "automatic"},
      {R"({"id": 3})", "", "", ""},
  };
  for (const Case& c : cases) {
    PluginList current;
    baseconfig::FileList files;
    baseconfig::FileLookups lookups;
    std::shared_ptr<Plugin> p;
    EXPECT_EQ(ErrorText([&] { p = ApiToObject(Posted(c.json), current, files, lookups); }), c.error)
        << c.json;
    // After an expected error p is still null and must not be read.
    if (!c.error.empty()) continue;
    EXPECT_EQ(p->Type, c.type) << c.json;
    EXPECT_EQ(p->UpdatePolicy, c.policy) << c.json;
    // Only a record with an id above 0 asks for its stored version.
    EXPECT_EQ(current.size(), p->ID > 0 ? 1u : 0u) << c.json;
  }
  // A "zip_file" with "_id" 0 is no file; another is collected.
  PluginList current;
  baseconfig::FileList files;
  baseconfig::FileLookups lookups;
  auto none =
      ApiToObject(Posted(R"({"type": "zip", "zip_file": {"_id": 0}})"), current, files, lookups);
  EXPECT_FALSE(none->File);
  auto some =
      ApiToObject(Posted(R"({"type": "zip", "zip_file": {"_id": 12}})"), current, files, lookups);
  ASSERT_TRUE(some->File);
  EXPECT_EQ(some->File->Id, 12);
  EXPECT_EQ(files.size(), 1u);
  // Fails while the JSON is read, before any conversion starts.
  EXPECT_NE(ErrorText([] { Posted(R"({"id": "seven"})"); }), "");
}

TEST(PluginApiForm, JsonAndYamlForms) {
  ExternalURL external;
  auto p = Demo("demo");
  p->ID = 4;
  p->Name = "stored-name";
  p->URL = "https://record.example/a.zip";
  const bj::value v = ToJson(ObjectToApi(global::Context(), *p));
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  // The section's keys come first, then the record's from "id" on. "name" and "url" appear once,
  // in the record's part. "plugin_url" is missing because this plugin has no extensions.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "l10n", "server", "displayname", "info",
                                            "webfrontend", "custom", "base_url", "id", "name",
                                            "enabled", "auto_added", "path", "url", "zip_file",
                                            "update_policy", "type"}));
  // The path is built from the record's name, not from "demo" in the manifest.
  EXPECT_EQ(v.at("base_url"),
            bj::value("https://vyro.example.org/api/v1/plugin/static/base/stored-name"));
  EXPECT_EQ(v.at("name"), bj::value("stored-name"));
  EXPECT_EQ(v.at("url"), bj::value("https://record.example/a.zip"));
  EXPECT_TRUE(v.at("zip_file").is_null());

  PluginApi bare;
  bare.Plugin.Name = "m";
  bare.Type = "disk";
  const std::string yaml = ToYAML(bare);
  EXPECT_NE(yaml.find("manifest:"), std::string::npos) << yaml;
  // An id of 0 is written, whereas absent fields are left out.
  EXPECT_NE(yaml.find("id: 0"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("type: disk"), std::string::npos) << yaml;
  for (const char* absent :
       {"name:\n", "enabled", "auto_added", "path", "zip_file", "update_policy"}) {
    // The leading line break ties the search to keys in the first column; keys nested under
    // "manifest" are indented and do not match.
    EXPECT_EQ(yaml.find(std::string("\n") + absent), std::string::npos) << absent << "\n" << yaml;
  }
}

TEST(PluginApiForm, PublicListAndDump) {
  ExternalURL external;
  auto shown = Demo("zeta");
  auto extended = Demo("alpha", "  info: {en-US: Alpha}\n");
  // An entry without content is enough to give the plugin a "plugin_url"; zeta has no entry and
  // gets none.
  extended->Manifest.Extensions["go"] = {};
  // One build text is enough for "build_info" to appear.
  extended->BuildInfo.Rev = "r1";
  auto off = Demo("off");
  off->Enabled = false;
  const PluginList list{shown, extended, off};
  const std::vector<baseconfig::PluginBase> pub = PluginBaseList(global::Context(), list);
  ASSERT_EQ(pub.size(), 2u);
  const bj::value zeta = json::Encode(pub[0]);
  EXPECT_EQ(zeta.at("info"), (bj::value{{"de-DE", "-"}})) << json::Write(zeta);
  EXPECT_FALSE(zeta.as_object().contains("plugin_url"));
  EXPECT_FALSE(zeta.as_object().contains("build_info"));
  EXPECT_EQ(zeta.at("url"), bj::value("https://manifest.example/"));
  const bj::value alpha = json::Encode(pub[1]);
  EXPECT_EQ(alpha.at("info"), (bj::value{{"en-US", "Alpha"}}));
  EXPECT_EQ(alpha.at("plugin_url"), bj::value("https://vyro.example.org/api/v1/plugin/base/alpha"));
  EXPECT_EQ(alpha.at("build_info").at("rev"), bj::value("r1"));

  // APIDumpPlugin takes its plugins from the context, so the list has to be put there first.
  const global::Context ctx = list.Context(global::Context());
  // An empty first argument counts as no name.
  const PluginDump all = APIDumpPlugin(ctx, {""});
  EXPECT_EQ(all.Template, "plugins");
  std::vector<std::string> names;
  for (const auto& p : all.Data.at("Plugins").as_array()) {
    names.emplace_back(p.at("Name").as_string());
  }
  // The inspection list includes the disabled plugin, which the public list leaves out.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "off", "zeta"}));
  const PluginDump one = APIDumpPlugin(ctx, {"alpha"});
  EXPECT_EQ(one.Template, "plugin");
  // Relative, although an external address is set for this test.
  EXPECT_EQ(one.Data.at("PluginBaseURL"), bj::value("/api/v1/plugin/static/base/alpha"));
  EXPECT_EQ(one.Data.at("PluginURL"), bj::value("/api/v1/plugin/base/alpha"));
  EXPECT_EQ(ErrorText([&] { APIDumpPlugin(ctx, {"nobody"}); }), "Plugin not found");
}

class PluginApiStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Stores the file that remote_ refers to. Id 78 is not stored, which the failure case at the
    // end relies on.
    db_->Exec(
        "INSERT INTO file (id, created_at, filename, filesize, extension, mimetype, hash, "
        "version_name, produce_hash, status, status_message, object_ids, metadata, "
        "is_original, location_id, location_key) VALUES (77, '2026-01-01 00:00:00', 'a.zip', "
        "1, 'zip', 'application/zip', 'h', '', '', 'done', '', '', '{}', TRUE, NULL, 'k')");
    disk_ = Demo("disk");
    auto_ = Demo("auto");
    // Set before saving, because the conversion reads the flag from the stored row, not from the
    // post.
    auto_->AutoAdded = true;
    remote_ = Demo("remote");
    remote_->Type = "url";
    remote_->Path.reset();
    remote_->URL = "https://a.example/r.zip";
    remote_->File = std::make_shared<baseconfig::File>();
    remote_->File->Id = 77;
    // Save writes the new ids into these records, and Id reads them from there.
    database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
      for (const auto& p : {disk_, auto_, remote_}) Save(tx, *p);
    });
  }
  void TearDown() override { db_.reset(); }
  // Takes the whole path of a posted change for one record. A read transaction is enough since the
  // conversion loads but saves nothing; the returned plugin stays valid after the transaction
  // ends.
  std::shared_ptr<Plugin> Convert(const std::string& json) {
    return database::ExecReadTX(global::Context(), [&](database::Tx& tx) {
      PluginList l = ApiToObject(tx, PluginApiList{Posted(json)});
      return l[0];
    });
  }
  std::string Id(const std::shared_ptr<Plugin>& p) { return std::to_string(p->ID); }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<Plugin> disk_, auto_, remote_;
};

TEST_P(PluginApiStore, ChangesTakeTheStoredState) {
  // The type never changes.
  auto d = Convert(R"({"id": )" + Id(disk_) + R"(, "type": "url", "enabled": false})");
  // "url" is a valid type and passes the check, then gives way to the stored "disk".
  EXPECT_EQ(d->Type, "disk");
  EXPECT_FALSE(d->Enabled);
  EXPECT_EQ(d->Path, disk_->Path);
  EXPECT_EQ(d->Chksum, "sum-disk");
  EXPECT_EQ(d->UpdatePolicy, "never");

  // An auto-added plugin takes only its enabled flag and policy.
  auto a = Convert(R"({"id": )" + Id(auto_) +
                   R"(, "name": "x", "path": "/else/manifest.yml", "url": "https://x/y.zip",)"
                   R"( "update_policy": "always", "enabled": false})");
  EXPECT_EQ(a->Name, "auto");
  EXPECT_EQ(a->Path, auto_->Path);
  // The stored plugin has no URL, so the posted one is discarded rather than kept as an addition.
  EXPECT_FALSE(a->URL);
  EXPECT_EQ(a->UpdatePolicy, "always");
  EXPECT_FALSE(a->Enabled);

  // A changed address drops the archive; the same one keeps it.
  auto moved = Convert(R"({"id": )" + Id(remote_) + R"(, "url": "https://b.example/r.zip"})");
  // The post names no "zip_file", so file 77 is first taken over from the stored plugin and then
  // dropped because the URLs differ.
  EXPECT_FALSE(moved->File);
  EXPECT_EQ(moved->URL, "https://b.example/r.zip");
  auto same = Convert(R"({"id": )" + Id(remote_) + R"(, "url": "https://a.example/r.zip"})");
  ASSERT_TRUE(same->File);
  EXPECT_EQ(same->File->Id, 77);
  auto untouched = Convert(R"({"id": )" + Id(remote_) + "}");
  // Without a posted URL the stored one is taken over, so the comparison finds no change.
  ASSERT_TRUE(untouched->File);

  // rfind with position 0 finds the text at the very start or not at all, so this checks the
  // prefix and leaves the wording after it open.
  EXPECT_EQ(ErrorText([&] { Convert(R"({"id": 999})"); }).rfind("Unable to load plugins: ", 0), 0u);
  // A new plugin, so no stored version is requested and the failure comes from loading file 78.
  EXPECT_EQ(ErrorText([&] {
              Convert(R"({"type": "zip", "zip_file": {"_id": 78}})");
            }).rfind("Unable to load file: ", 0),
            0u);
}

// The driver's name becomes the suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Drivers, PluginApiStore, ::testing::Values("postgres", "sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::plugin::apiform
