/*
 * Checks the event catalogue, its localization keys and the configuration dump, and also how
 * custom data finds and merges file references. The event tests follow the data from plugin
 * manifests through CompileEvents into event settings, and from there into EventCompileLoca, with
 * a context carrying each stage to the next. Expected log lines are counted through a capture that
 * is set up before the call.
 */
#include "api/baseconfig/events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/custom_data.h"
#include "api/baseconfig/file_api.h"
#include "api/baseconfig/plugin.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/global/context.h"
#include "db/event/event.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::baseconfig {
namespace {

using database::testing::ScopedLogCapture;
using global::Context;

// Each given name becomes a custom event with the user mark set, which is what later makes its
// group a choice in the localization table.
std::shared_ptr<Plugin> PluginWith(std::string name, std::vector<std::string> events,
                                   bool enabled = true) {
  auto p = std::make_shared<Plugin>();
  p->Name = std::move(name);
  p->Enabled = enabled;
  for (const std::string& e : events) {
    PluginEventDef def;
    def.Name = e;
    def.User = true;
    p->Manifest.CustomEvents[e] = def;
  }
  return p;
}

TEST(CompileEvents, PluginTypesJoinTheCatalogue) {
  ScopedLogCapture logs;
  const Context ctx = PluginList{PluginWith("a", {"MINE", "USER_LOGIN"}), PluginWith("b", {"MINE"}),
                                 PluginWith("off", {"HIDDEN"}, false)}
                          .Context(Context());
  const event::EventByNameT events = CompileEvents(ctx);
  // Of the four custom events only MINE from plugin a is added: USER_LOGIN is taken by a built-in
  // type, the MINE of plugin b by that of plugin a, and HIDDEN belongs to a disabled plugin.
  EXPECT_EQ(events.size(), event::TypesByName().size() + 1);
  EXPECT_EQ(events.at("USER_LOGIN"), event::TypesByName().at("USER_LOGIN"));
  const event::EventDefT& mine = events.at("MINE");
  EXPECT_EQ(mine.Type, 1);
  EXPECT_EQ(mine.GroupType, event::GROUP_PLUGIN);
  EXPECT_TRUE(mine.User);
  EXPECT_FALSE(events.contains("HIDDEN"));
  EXPECT_EQ(
      logs->Count(
          R"(Unable to load custom event "USER_LOGIN", event already exists (from another core))"),
      1);
  // A clash between two plugins has a message of its own, which names the later plugin;
  // CompileEvents itself logs only clashes with built-in types.
  EXPECT_EQ(
      logs->Count(
          R"(Unable to load custom event "MINE" from plugin "b", event already exists (from another plugin))"),
      1);
  EXPECT_EQ(CompileEvents(Context()).size(), event::TypesByName().size());
}

TEST(EventCompileLoca, KeysInEveryFrontendLanguage) {
  BaseConfig bc;
  bc.FrontendLanguages = {loca::LanguageTag::Parse("de-DE"), loca::LanguageTag::Parse("en-US")};
  event::EventSettings settings;
  settings.Events = CompileEvents(PluginList{PluginWith("a", {"MINE"})}.Context(Context()));
  // Both settings must be on the same context: the languages come from bc and the event names from
  // settings.
  const auto table = EventCompileLoca(settings.Context(bc.Context(Context())));

  const std::string expire = "server.config.parameter.system.janitor.events.expire_days_";
  const loca::LocaValue label = *table->GetKey(expire + "UPLOAD.label");
  EXPECT_EQ(json::Write(json::Encode(label)), R"({"de-DE":"UPLOAD","en-US":"UPLOAD"})");
  EXPECT_EQ(*table->GetKey(expire + "UPLOAD.label|hint")->Get("en-US"),
            "FILE_UPLOAD, FILE_UPLOAD_ERROR, FILE_UPLOAD_REMOTE");
  const std::string choice = "server.config.choice.system.user.user_in_event.";
  // MINE is the only event in the group PLUGIN, so it makes up the whole hint.
  EXPECT_EQ(*table->GetKey(choice + "PLUGIN|hint")->Get("de-DE"), "MINE");
  EXPECT_EQ(*table->GetKey(choice + "PLUGIN")->Get("de-DE"), "PLUGIN");
  // The choices exist only for groups with user-marked types.
  EXPECT_FALSE(table->GetKey(choice + "INDEX").has_value());

  // Without settings the keys exist with no language.
  const auto bare = EventCompileLoca(Context());
  EXPECT_TRUE(bare->GetKey(expire + "ADMIN.label")->Entries().empty());
}

TEST(CustomData, FileReferencesAtAnyDepth) {
  // A key ending in :uxo_file marks a reference, also inside an array or with nothing before the
  // colon. The object under plain has an _id too, but its key lacks the ending, so 8 must not be
  // found.
  CustomData data(json::ParseStrict(R"({
    "a":[{"x:uxo_file":{"_id":5,"stale":true}}],
    ":uxo_file":{"_id":6},
    "b":{"c":{"d:uxo_file":{"_id":7}}},
    "plain":{"_id":8}})")
                      .as_object());
  std::vector<int64_t> ids;
  for (const auto& f : data.Files()) ids.push_back(f->Id);
  // Sorted so that the check does not depend on the order in which Files walks the data.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 6, 7}));

  auto five = std::make_shared<File>();
  five->Id = 5;
  five->Class = "image";
  data.MergeFiles({five}, {});
  // The reference becomes the file's API form.
  const auto& merged = data.at("a").as_array().at(0).as_object().at("x:uxo_file").as_object();
  EXPECT_EQ(merged.at("_id"), 5);
  EXPECT_EQ(merged.at("class"), "image");
  EXPECT_EQ(merged.at("class_extension"), "image.");
  // No file with the id 7 was passed to MergeFiles, so this reference keeps its stored form.
  EXPECT_EQ(json::Write(data.at("b")), R"({"c":{"d:uxo_file":{"_id":7}}})");

  struct Bad {
    const char* data;
    const char* path;
  };
  // The reported path joins keys and array indexes with dots, so the first element of a gives
  // a.0.x:uxo_file. In the second row the _id is the string "5", which is not accepted as a
  // number.
  for (const Bad& b : {Bad{R"({"a":[{"x:uxo_file":"text"}]})", "a.0.x:uxo_file"},
                       Bad{R"({"k":{"y:uxo_file":{"_id":"5"}}})", "k.y:uxo_file"}}) {
    try {
      CustomData(json::ParseStrict(b.data).as_object()).Files();
      ADD_FAILURE() << b.data;
    } catch (const std::exception& e) {
      EXPECT_TRUE(base::Is(e, "CustomDataFileWrongFormat")) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + b.path + "\""), std::string::npos)
          << e.what();
    }
  }
  // An unreadable reference stays as it is in a merge.
  CustomData odd(json::ParseStrict(R"({"x:uxo_file":"text"})").as_object());
  // Unlike Files, MergeFiles does not throw on such a value.
  odd.MergeFiles({five}, {});
  EXPECT_EQ(json::Write(odd), R"({"x:uxo_file":"text"})");
}

TEST(ApiDump, PagesOfTheTypedSettings) {
  BaseConfig bc;
  auto c = std::make_shared<Config>();
  c->Scope = "system";
  c->Name = "email";
  bc.ConfigList.push_back(c);
  // Stored in clear so that the masked "***" at the end can only come from the dump.
  bc.Email.PlainAuth.Password = "clear";
  const Context ctx = bc.Context(Context());
  ConfigDump one = ApiDump(ctx, "system.email");
  EXPECT_EQ(one.Page, "config");
  ASSERT_TRUE(one.ConfigItem);
  EXPECT_EQ(one.ConfigItem->Name, "email");
  // An unknown scoped name is not an error: the dump comes back with a null item.
  EXPECT_FALSE(ApiDump(ctx, "system.nope").ConfigItem);
  ConfigDump all = ApiDump(ctx, "");
  EXPECT_EQ(all.Page, "configs");
  EXPECT_EQ(all.BaseConfigList.size(), 1u);
  EXPECT_EQ(all.BaseConfig->Email.PlainAuth.Password, "***");
}

}  // namespace
}  // namespace vyro::baseconfig
