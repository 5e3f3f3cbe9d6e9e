/*
 * Checks how a plugin's files become a Plugin record and how such records are saved to and loaded
 * from the database. The ReadData tests write a demo folder, pass its reader to ReadData, and
 * compare the record's fields or the error text. The PluginStore tests run once per database
 * driver, with a TestDB made in SetUp and dropped in TearDown; they save in a write transaction
 * and read back in a separate read transaction. kManifest and WriteDemo serve both groups, so a
 * change to a demo value can affect expectations in either.
 */
#include "api/plugin/plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::plugin {
namespace {

namespace fs = std::filesystem;
// The failure's text; "" when fn returns.
std::string ErrorText(const std::function<void()>& fn) {
  // Only exceptions derived from std::exception are turned into text; others pass through to the
  // test. An exception whose text is empty looks the same as success.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
using baseconfig::Plugin;
using baseconfig::PluginList;
using database::testing::TestDB;

// Several values are there to be changed or dropped on the way: the blanks around the name are
// trimmed, base_url and the mapping inside config are not read, and batch_size 500 and
// expires_days -5 lie outside the bounds applied at load. GEO_SEEN has no value at all, which must
// still give an event.
const char* kManifest = R"(
plugin:
  name: "  demo  "
  version: "1.2"
  l10n: l10n/demo.csv
  displayname: {en-US: Demo}
  webfrontend:
    dependencies: [base]
  base_url: never-read
base_config:
  - name: settings
    hide_over_api: true
    parameters:
      level:
        type: int
        load_default: level.yml
vas_config:
  produce_config: vas/produce.yml
  cookbooks: [vas/a.yml, vas/b.yml]
custom_types:
  point:
    mapping:
      lat: {type: double}
      lon: {type: double}
    config:
      mask:
        - name: show
          parameters: {}
      mapping: {never: {type: text}}
    update:
      exec:
        service: node
        commands:
          - prog: node
            args:
              - {type: value, value: update.js}
      timeout: 60
      batch_size: 500
      expires_days: -5
system_rights:
  - name: geo_admin
    comment: may change maps
custom_events:
  GEO_MOVED: {USER: true, pollable: true}
  GEO_SEEN:
callbacks:
  db_pre_save:
    steps:
      - name: books
        callback: enrich
        filter: {type: objecttype, objecttypes: [book]}
    callbacks:
      enrich:
        exec:
          service: node
          commands: [{prog: node, args: [{type: value, value: enrich.js}]}]
  transition_db_pre_save:
    check:
      exec: {service: node, commands: [{prog: node}]}
unknown_key: ignored
)";

// A plugin folder written for the test, read through a folder reader.
class Folder {
 public:
  // RefusesBrokenFiles writes a name a second time and counts on the later text replacing the
  // demo's.
  void Write(const std::string& name, std::string_view text) {
    base::test::WriteFile(dir_.path() / name, text);
  }
  // The reader holds its own copy of the path but does not keep the directory alive, so the Folder
  // must outlive its use. Each call opens the file anew and therefore sees later writes and
  // removals.
  FileReader Reader() const {
    return [root = dir_.path()](std::string_view name) {
      std::ifstream in(root / std::string(name), std::ios::binary);
      // The missing cookbook case expects this text, with the file's name in it, behind the
      // context that ReadData puts in front.
      if (!in) throw base::Error("open " + std::string(name) + ": no such file or directory");
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
  }
  fs::path Path() const { return dir_.path(); }

 private:
  base::test::TempDir dir_;
};

// The cookbooks are named without a plugin prefix, because ReadData adds it: books becomes
// demo:books. The key extra in build-info.json must not make the read fail.
void WriteDemo(Folder& f) {
  f.Write("manifest.yml", kManifest);
  f.Write("vas/a.yml", "Name: books\nRecipes:\n  thumb: {Class: image}\n");
  f.Write("vas/b.yml", "Name: extra\nRecipes:\n  big: {Class: image}\n");
  f.Write("vas/produce.yml", "Classes:\n  vector:\n    UploadEnabledExtensions: [eps]\n");
  f.Write("l10n/demo.csv", "key,en-US,de-DE\ndemo.hello,Hello,Hallo\n");
  f.Write("build-info.json", R"({"repository": "git", "rev": "abc", "extra": 1})");
}

TEST(ReadData, ReadsEveryFileOfThePlugin) {
  Folder f;
  WriteDemo(f);
  Plugin p;
  ReadData(global::Context(), p, f.Reader());
  EXPECT_EQ(p.Name, "demo");
  EXPECT_EQ(p.Manifest.Plugin.Version, "1.2");
  EXPECT_EQ(p.Manifest.Plugin.ApiBaseURL, "") << "never read from the manifest";
  EXPECT_EQ(p.Dependencies(), std::vector<std::string>{"base"});
  ASSERT_EQ(p.Manifest.BaseConfig.size(), 1u);
  EXPECT_TRUE(p.Manifest.BaseConfig[0].HideOverApi);

  const auto& point = p.Manifest.CustomTypes.at("point");
  EXPECT_EQ(point.Mapping.at("lon").Type, "double");
  EXPECT_TRUE(point.Config.Mapping.empty()) << "the config's mapping is not read";
  ASSERT_TRUE(point.Update.has_value());
  EXPECT_EQ(point.Update->Exec.Service, "node");
  EXPECT_EQ(point.Update->BatchSize, 500) << "bounded at load, not at read";
  EXPECT_EQ(p.Manifest.SystemRights.at(0).Name, "geo_admin");

  EXPECT_TRUE(p.Manifest.CustomEvents.at("GEO_MOVED").User);
  EXPECT_TRUE(p.Manifest.CustomEvents.at("GEO_MOVED").Pollable);
  // The manifest gives GEO_SEEN a null value, which stands for a definition with its defaults. The
  // at call would throw if the event had been dropped.
  EXPECT_FALSE(p.Manifest.CustomEvents.at("GEO_SEEN").User);
  // The raw value is kept beside the converted events in the shape the manifest used, here a map.
  EXPECT_TRUE(p.Manifest.CustomEventsAny.is_object());

  const auto& steps = p.Manifest.Callbacks.DbPreSave.Steps;
  ASSERT_EQ(steps.size(), 1u);
  // The step's filter lists book only, so another object type must not match.
  EXPECT_FALSE(steps[0].Filter.Matches("person"));
  EXPECT_EQ(p.FindCallback("db_pre_save", "enrich").Exec.Service, "node");
  // The lookup name differs from the manifest key: check is declared under transition_db_pre_save.
  EXPECT_NO_THROW(p.FindCallback("callback_transition_pre_save", "check"));

  ASSERT_NE(p.VASconfig, nullptr);
  ASSERT_EQ(p.VASconfig->Cookbooks.size(), 2u);
  // Cookbooks keep the order of the manifest's list, vas/a.yml before vas/b.yml, and carry the
  // plugin's name as a prefix.
  EXPECT_EQ(p.VASconfig->Cookbooks.Items()[0].Name, "demo:books");
  EXPECT_EQ(p.VASconfig->Cookbooks.Items()[1].Name, "demo:extra");
  EXPECT_TRUE(p.VASconfig->ProduceConfig.Classes.contains("vector"));
  EXPECT_EQ(p.BuildInfo.Rev, "abc");
  ASSERT_NE(p.Loca, nullptr);
  EXPECT_EQ(*p.Loca->GetKey("demo.hello")->Get("de-DE"), "Hallo");

  // The stored form drops what has no JSON key there.
  const std::string stored = baseconfig::ManifestJSON(p.Manifest);
  EXPECT_EQ(stored.find("hide_over_api"), std::string::npos);
  EXPECT_EQ(stored.find("load_default"), std::string::npos);
  EXPECT_NE(stored.find(R"("CustomEventsAny":{)"), std::string::npos);
}

// Each case starts from the complete, readable demo folder and changes a single file, so an error
// can be traced to that change.
TEST(ReadData, RefusesBrokenFiles) {
  struct Case {
    std::string what;
    // Maps a file name to its new text; the text <delete> removes the file instead.
    std::map<std::string, std::string> files;  // over the demo plugin's
    // A part of the expected message, found anywhere in the full text. Empty means that the read
    // must succeed, except for the "no manifest" case, which the loop checks by itself.
    std::string error;
  } cases[] = {
      {"no manifest", {{"manifest.yml", ""}}, ""},
      {"one-letter name",
       {{"manifest.yml", "plugin: {name: a}\n"}},
       R"(manifest.yml has errors: Invalid plugin name: "a", Use "^[a-z][a-z0-9\\-_]*[a-z0-9]$")"},
      {"capital letter", {{"manifest.yml", "plugin: {name: Demo}\n"}}, "Invalid plugin name"},
      {"leading digit", {{"manifest.yml", "plugin: {name: 1demo}\n"}}, "Invalid plugin name"},
      {"trailing dash", {{"manifest.yml", "plugin: {name: demo-}\n"}}, "Invalid plugin name"},
      {"not YAML", {{"manifest.yml", "plugin: [\n"}}, "manifest.yml has errors: cannot read manifest: "},
      {"event list with a number",
       {{"manifest.yml", "plugin: {name: demo}\ncustom_events: [A, 1]\n"}},
       "manifest.yml has errors: Unsupported value 1 of type int in custom_events"},
      {"event map with a text",
       {{"manifest.yml", "plugin: {name: demo}\ncustom_events: {A: yes-please}\n"}},
       "manifest.yml has errors: cannot read manifest: "},
      {"same cookbook twice",
       {{"vas/b.yml", "Name: books\nRecipes: {}\n"}},
       R"(Plugin "demo": Recipe file "vas/b.yml": Recipe "demo:books" configured more than once)"},
      {"missing cookbook",
       {{"vas/a.yml", "<delete>"}},
       R"(Plugin "demo": Unable to load recipe file "vas/a.yml": open vas/a.yml)"},
      {"broken build info",
       {{"build-info.json", "{rev"}},
       R"(Plugin "demo": build-info.json has errors: cannot read build-info: )"},
      {"no build info", {{"build-info.json", "<delete>"}}, ""},
      {"bad CSV",
       {{"l10n/demo.csv", "name,en-US\nx,y\n"}},
       R"(Plugin "demo": Unable to parse loca file "l10n/demo.csv")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    WriteDemo(f);
    for (const auto& [name, text] : c.files) {
      if (text == "<delete>") {
        // A name that does not exist is no error to fs::remove, so the names in the cases must
        // match those WriteDemo uses.
        fs::remove(f.Path() / name);
      } else {
        f.Write(name, text);
      }
    }
    Plugin p;
    const std::string err = ErrorText([&] { ReadData(global::Context(), p, f.Reader()); });
    // The manifest is present but empty here. Empty YAML is read as an empty mapping, so the name
    // stays empty and the name check is what fails.
    if (c.what == "no manifest") {
      EXPECT_NE(err.find("manifest.yml has errors: Invalid plugin name: \"\""), std::string::npos)
          << err;
    } else if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
  // The other forms of custom_events.
  struct Events {
    std::string yaml;
    std::vector<std::string> names;
  } events[] = {{"[A, B]", {"A", "B"}}, {"A", {}}, {"{}", {}}};
  for (const Events& e : events) {
    Plugin p;
    ReadManifest(p, "plugin: {name: demo}\ncustom_events: " + e.yaml + "\n");
    std::vector<std::string> got;
    for (const auto& [name, def] : p.Manifest.CustomEvents) {
      got.push_back(name);
      EXPECT_EQ(def.User, false);
    }
    EXPECT_EQ(got, e.names) << e.yaml;
  }
}

// The parameter is the driver's name, which picks both the database and its schema. The static
// helpers reach the database through a global::Context and not through db_, so they may run only
// between SetUp and TearDown.
class PluginStore : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }

  // Builds a record without any folder by running a small manifest through ReadManifest, so the
  // name must pass the plugin name check. Disk("base", {"missing"}) yields a webfrontend section
  // with dependencies: [missing]. The fields set afterwards are those ReadManifest does not fill.
  static std::shared_ptr<Plugin> Disk(const std::string& name, std::vector<std::string> deps = {}) {
    auto p = std::make_shared<Plugin>();
    std::string yaml = "plugin:\n  name: " + name + "\n";
    if (!deps.empty()) {
      yaml += "  webfrontend:\n    dependencies: [";
      for (size_t i = 0; i < deps.size(); ++i) yaml += (i ? ", " : "") + deps[i];
      yaml += "]\n";
    }
    ReadManifest(*p, yaml);
    p->Type = "disk";
    p->Path = "/plugins/" + name + "/manifest.yml";
    p->UpdatePolicy = "never";
    p->Enabled = true;
    p->CreatedAt = p->UpdatedAt = p->LastCheckedAt =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    p->Chksum = "sum-" + name;
    return p;
  }
  // An exception thrown by fn reaches the caller; the zip case in LoadAndSaveFailures depends on
  // that.
  static void Write(const std::function<void(database::Tx&)>& fn) {
    database::ExecWriteTX(global::Context(), fn);
  }
  // The list is used after its transaction has ended, so LoadPlugins has to fill the records
  // completely while it runs.
  static PluginList All() {
    PluginList out;
    database::ExecReadTX(global::Context(), [&](database::Tx& tx) { out = LoadPlugins(tx); });
    return out;
  }

  std::unique_ptr<TestDB> db_;
};

TEST_P(PluginStore, SavesLoadsInDependencyOrderAndDeletes) {
  Folder f;
  WriteDemo(f);
  auto demo = std::make_shared<Plugin>();
  ReadData(global::Context(), *demo, f.Reader());
  demo->Type = "disk";
  demo->Path = (f.Path() / "manifest.yml").string();
  demo->UpdatePolicy = "automatic";
  // Cut to whole seconds so that CreatedAt can be compared for equality after the round trip.
  demo->CreatedAt = demo->UpdatedAt = demo->LastCheckedAt =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The order differs on purpose from the expected load order, so a list that merely came back as
  // saved would fail. No plugin is named missing, which leaves base with an unmet dependency.
  const PluginList saved{Disk("aa"), Disk("bb"), Disk("base", {"missing"}), demo};
  Write([&](database::Tx& tx) { Save(tx, saved); });
  // Save writes the new ids into the shared records; the later update and delete rely on them.
  for (const auto& p : saved) EXPECT_GT(p->ID, 0) << p->Name;

  const PluginList all = All();
  std::vector<std::string> order;
  for (const auto& p : all) order.push_back(p->Name);
  // base is needed by demo; the others tie and come in reverse name order.
  EXPECT_EQ(order, (std::vector<std::string>{"base", "demo", "bb", "aa"}));
  // Marked on each visit of the walk: from demo and on its own.
  EXPECT_EQ(all[0]->UnmetDependencies, (std::vector<std::string>{"missing", "missing"}));

  // The record belongs to all, so this reference is good only while that list lives.
  const Plugin& got = *all.ByName("demo");
  EXPECT_EQ(got.ID, demo->ID);
  EXPECT_EQ(got.UpdatePolicy, "automatic");
  EXPECT_EQ(got.CreatedAt, demo->CreatedAt);
  EXPECT_EQ(got.Path, demo->Path);
  EXPECT_EQ(got.BuildInfo.Repository, "git");
  ASSERT_NE(got.Loca, nullptr);
  EXPECT_EQ(*got.Loca->GetKey("demo.hello")->Get("en-US"), "Hello");
  EXPECT_EQ(got.VASconfig->Cookbooks.Items().at(1).Name, "demo:extra");
  EXPECT_TRUE(got.VASconfig->ProduceConfig.Classes.contains("vector"));
  EXPECT_TRUE(got.Manifest.CustomEvents.at("GEO_MOVED").Pollable);
  EXPECT_EQ(got.FindCallback("db_pre_save", "enrich").Exec.Commands->at(0).Prog, "node");
  // What has no stored key is lost on the way.
  EXPECT_FALSE(got.Manifest.BaseConfig.at(0).HideOverApi);
  EXPECT_TRUE(got.Manifest.BaseConfig.at(0).Parameters.at("level").LoadDefault.is_null());
  // The scoped name is built from the plugin's name and the config's name: demo and settings give
  // plugin.demo.settings.
  EXPECT_EQ(got.Manifest.BaseConfig.at(0).ScopedName(), "plugin.demo.settings");
  EXPECT_EQ(got.Manifest.BaseConfig.at(0).PluginName, "demo");
  // The custom type after the load.
  const auto& point = got.Manifest.CustomTypes.at("point");
  EXPECT_EQ(point.Type(), "custom:base.demo.point");
  EXPECT_EQ(point.Name(), "point");
  // The type points back at the record that holds it, so that record must stay at its address
  // while the type is in use.
  EXPECT_EQ(point.Plugin(), &got);
  // ReadData leaves this mapping empty. After the load it has two fields, like the type's own lat
  // and lon, and not the single field never from the manifest's config section.
  EXPECT_EQ(point.Config.Mapping.size(), 2u);
  ASSERT_TRUE(point.Config.Schema.has_value());
  // The manifest gives no schema; the load supplies an empty one instead of leaving the optional
  // unset.
  EXPECT_TRUE(point.Config.Schema->empty());
  // The manifest's 500 comes back as 100, and its expires_days of -5 as 30.
  EXPECT_EQ(point.Update->BatchSize, 100);
  EXPECT_EQ(point.Update->ExpiresDays, 30);

  // An update by id; a deleted plugin is gone from the next list.
  demo->Enabled = false;
  // demo already has an id, so Save changes its row and adds none. With aa deleted in the same
  // transaction, four plugins become three.
  Write([&](database::Tx& tx) {
    Save(tx, *demo);
    Delete(tx, *saved[0]);
  });
  const PluginList after = All();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_FALSE(after.ByName("demo")->Enabled);
  EXPECT_EQ(after.ByName("aa"), nullptr);
}

TEST_P(PluginStore, UpdaterBoundsAtLoad) {
  struct Case {
    // A batch size that is negative or above 100 becomes 100, while 0 and 100 stay as they are.
    // Days below 1 become 30, while 1 and 7 stay.
    int64_t batch, wantBatch, days, wantDays;
  } cases[] = {{500, 100, 0, 30}, {-1, 100, -5, 30}, {0, 0, 7, 7}, {100, 100, 1, 1}};
  PluginList list;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The names run from p0x to p3x. Loading reorders plugins, so results are matched to their
    // cases by name and not by position.
    auto p = Disk("p" + std::to_string(i) + "x");
    baseconfig::CustomType t;
    t.Update.emplace();
    // Set straight on the record, so the values reach Save without passing through any YAML.
    t.Update->BatchSize = cases[i].batch;
    t.Update->ExpiresDays = cases[i].days;
    p->Manifest.CustomTypes["t"] = t;
    list.push_back(p);
  }
  Write([&](database::Tx& tx) { Save(tx, list); });
  const PluginList all = All();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& u = *all.ByName("p" + std::to_string(i) + "x")->Manifest.CustomTypes.at("t").Update;
    EXPECT_EQ(u.BatchSize, cases[i].wantBatch) << cases[i].batch;
    EXPECT_EQ(u.ExpiresDays, cases[i].wantDays) << cases[i].days;
  }
}

TEST_P(PluginStore, LoadAndSaveFailures) {
  auto a = Disk("aa");
  Write([&](database::Tx& tx) { Save(tx, *a); });

  // Never saved, so it has no id to load by.
  auto fresh = std::make_shared<Plugin>();
  auto gone = std::make_shared<Plugin>();
  // aa is the only saved plugin at this point, so an id 100 above its own belongs to no row.
  gone->ID = a->ID + 100;
  struct Case {
    PluginList list;
    std::string error;
  } cases[] = {
      {PluginList{a, fresh}, "Unable to load plugin"},
      {PluginList{a, gone}, "PluginList.Load: Not all plugins found in DB."},
  };
  for (const Case& c : cases) {
    // The copy gives Load a list it may change, but it shares the records with the case. The
    // message is compared whole here, so added context would fail the test.
    PluginList list = c.list;
    EXPECT_EQ(ErrorText([&] {
                database::ExecReadTX(global::Context(),
                                     [&](database::Tx& tx) { Load(tx, list); });
              }),
              c.error);
  }

  // A URL plugin names its downloaded archive while it has the file record;
  // without it the column is cleared.
  baseconfig::FileList files{std::make_shared<baseconfig::File>()};
  files[0]->Filename = "p.zip";
  files[0]->Extension = "zip";
  files[0]->Mimetype = "application/zip";
  files[0]->Status = "done";
  files[0]->IsOriginal = true;
  files[0]->CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The file goes first because the plugin's row refers to it by the id this call assigns.
  database::ExecWriteTX(global::Context(),
                        [&](database::Tx& tx) { baseconfig::Save(tx, files); });
  auto url = Disk("fetched");
  url->Type = "url";
  url->Path.reset();
  url->URL = "https://plugins.example.org/fetched.zip";
  url->File = files[0];
  Write([&](database::Tx& tx) { Save(tx, *url); });
  // Nobody set FileID by hand; Save took it from the attached File.
  EXPECT_EQ(url->FileID, files[0]->Id);
  PluginList loaded{std::make_shared<Plugin>()};
  // An id is all that Load needs in a record; the other fields are filled from the database.
  loaded[0]->ID = url->ID;
  database::ExecReadTX(global::Context(), [&](database::Tx& tx) { Load(tx, loaded); });
  ASSERT_NE(loaded[0]->File, nullptr);
  EXPECT_EQ(loaded[0]->File->Filename, "p.zip");
  EXPECT_EQ(loaded[0]->String(), "fetched");

  // FileID still holds the old id here. Save goes by the File pointer and clears the id when that
  // is null.
  url->File.reset();
  Write([&](database::Tx& tx) { Save(tx, *url); });
  EXPECT_EQ(url->FileID, std::nullopt);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM plugin WHERE file_id IS NOT NULL"), 0);
  // The two rows are aa and fetched; the zip plugin below has not been saved yet.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM plugin_short"), 2);

  // The type check: a zip plugin needs its file record.
  auto zip = Disk("zipped");
  zip->Type = "zip";
  zip->Path.reset();
  const std::string err =
      ErrorText([&] { Write([&](database::Tx& tx) { Save(tx, *zip); }); });
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(err.rfind("Plugin save failed: ", 0), 0u) << err;
}

// The driver's name becomes the suffix of the test name. GoogleTest takes only letters, digits and
// underscores there, so a new driver name must keep to these.
INSTANTIATE_TEST_SUITE_P(Drivers, PluginStore, ::testing::Values("postgres", "sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::plugin
