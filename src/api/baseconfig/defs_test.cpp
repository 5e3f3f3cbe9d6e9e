/*
 * Loads the base configuration's group definitions and checks them against the parameters the
 * settings code reads and against what the server adds while loading. The fixture points the
 * global configuration at a resources folder before each test, and a test that needs other input
 * writes a temporary folder and switches to it before loading. Results are looked up through Find,
 * which follows a dotted path through groups, forms and tables. Event settings and plugins reach
 * the loading functions on a context, and most outcomes are compared as JSON text.
 */
#include "api/baseconfig/defs.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/baseconfig/plugin.h"
#include "api/indexer/elastic_config.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/logger_config.h"
#include "db/event/event.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

const std::string kDefsResources = std::string(VYRO_SOURCE_DIR) + "/resources";
const global::Context kNoEvents;

// The paths live in the process-wide configuration, not in the fixture object, so a change made by
// one test would reach the next. TearDown empties them again, which also undoes a switch made
// inside a test body.
class Defs : public ::testing::Test {
 protected:
  void SetUp() override { UseResources(kDefsResources); }
  void TearDown() override { UseResources(""); }
  static void UseResources(const std::string& dir) {
    auto& cfg = global::G().Config;
    cfg.Vyro.Resources = dir;
    // The index settings path is held apart from the resources folder, so both must change
    // together, or the analyzers would still be read from the former folder. An empty dir leaves
    // it empty too, since appending would give the absolute path /indexer/index_settings.json.
    cfg.Section(indexer::kElasticSection).Settings =
        dir.empty() ? "" : dir + "/indexer/index_settings.json";
  }
};

// Walks path one name at a time from the group's top parameters downwards and returns the
// parameter that the last name hits, or null when the group or a name is unknown or path is empty.
// For group "languages" and path "database.region_format" the first step finds database in the
// group's map and the second finds region_format among that table's fields. The result points into
// c, so c must outlive it.
const ConfigParam* Find(const ConfigContainer& c, std::string_view group, std::string_view path) {
  const ConfigDef* def = ByName(c.Defs, group);
  if (def == nullptr) return nullptr;
  const ConfigParamMap* params = &def->Parameters;
  const ConfigParam* p = nullptr;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    // Without a dot the name has taken all the rest, and the empty path ends the loop after this
    // step.
    path = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    // A table keeps its columns in the list TableFields, other parameters keep nested ones in the
    // map Parameters, so the kind of the parameter just found decides where the next name is
    // looked up. On the first step there is none yet and the group's map is used.
    if (p != nullptr && p->Type == "table") {
      p = ByName(p->TableFields, name);
    } else {
      auto it = params->find(name);
      p = it == params->end() ? nullptr : &it->second;
    }
    if (p == nullptr) return nullptr;
    params = &p->Parameters;
  }
  return p;
}

// Every parameter that the settings mappers read, with the kind it is read
// as (the secrets included).
TEST_F(Defs, TheFileDefinesEveryMappedParameter) {
  const ConfigContainer c = BaseConfigDefs(kNoEvents);
  // The part before the first dot is the group and the rest is the path for Find:
  // oai_pmh.admin_email.email looks up admin_email.email in the group oai_pmh. Table columns and
  // form members are written alike.
  const std::pair<const char*, const char*> params[] = {
      {"name.internal_name", "text"},
      {"name.title", "text-l10n"},
      {"name.description", "text-l10n-multiline"},
      {"purge.allow_purge", "bool"},
      {"purge.purge_storage", "bool"},
      {"logging.level", "select"},
      {"loca.google_csv", "table"},
      {"loca.google_csv.gid", "int"},
      {"loca.google_csv.key", "text"},
      {"loca.google_overload_csv", "bool"},
      {"languages.database", "table"},
      {"languages.database.value", "text"},
      {"languages.database.region_format", "select"},
      {"languages.frontend", "string-list"},
      {"indexer.languages", "table"},
      {"indexer.languages.language", "text"},
      {"indexer.languages.analyzer_text", "select"},
      {"indexer.languages.analyzer_sort", "select"},
      {"indexer.languages.icu_collation_keyword", "form"},
      {"indexer.languages.icu_collation_keyword.language", "text"},
      {"indexer.languages.icu_collation_keyword.country", "text"},
      {"indexer.languages.icu_collation_keyword.variant", "text"},
      {"produce_config.value", "json"},
      {"xmlmapping.value", "json"},
      {"export.xslts", "table"},
      {"export.xslts.oai_pmh_prefix", "text"},
      {"export.xslts.use_for_oai_pmh", "bool"},
      {"export.xslts.use_for_api_objects", "bool"},
      {"export.xslts.schema", "text"},
      {"export.xslts.namespace", "text"},
      {"export.xslts.displayname", "text-l10n"},
      {"export.xslts.description", "text-l10n-multiline"},
      {"export.xslts.xslt", "file"},
      {"oai_pmh.enabled", "bool"},
      {"oai_pmh.repository_name", "text"},
      {"oai_pmh.namespace_identifier", "text"},
      {"oai_pmh.records_limit", "int"},
      {"oai_pmh.merge_linked_objects", "select"},
      {"oai_pmh.merge_max_depth", "int"},
      {"oai_pmh.admin_email.email", "email"},
      {"oai_pmh.tagfilter_sets.set_name", "text"},
      {"oai_pmh.tagfilter_sets.tagfilter", "tagfilter-select"},
      {"deep_link_access.enabled", "bool"},
      {"deep_link_access.allow_access_by_id", "bool"},
      {"deep_link_access.allow_access_by_column", "bool"},
      {"deep_link_access.merge_linked_objects", "select"},
      {"deep_link_access.merge_max_depth", "int"},
      {"deep_link_access.iiif_required_statement.label", "text-l10n"},
      {"deep_link_access.iiif_required_statement.value", "text-l10n"},
      {"appearance.logo", "file"},
      {"appearance.login_background", "file"},
      {"appearance.background_color", "text"},
      {"appearance.brand_color", "text"},
      {"custom_data_type_updater.active", "bool"},
      {"export_scheduler.active", "bool"},
      {"notification_scheduler.active", "bool"},
      {"docs.active", "bool"},
      {"docs.github_token", "secret"},
      {"docs.release_api", "text"},
      {"docs.repository", "text"},
      {"janitor.active", "bool"},
      {"janitor.file_expire_days", "int"},
      {"janitor.events", "form"},
      {"janitor.users.archive_nonactive_after_days", "int"},
      {"janitor.users.archive_types", "string-list"},
      {"janitor.users.delete_archived_after_days", "int"},
      {"location_defaults.originals", "location-select"},
      {"location_defaults.versions", "location-select"},
      {"location_defaults.backups", "location-select"},
      {"email.server_addr", "text"},
      {"email.helo_domain", "text"},
      {"email.from", "email"},
      {"email.type", "select"},
      {"email.insecure_skip_verify", "bool"},
      {"email.admin_emails.email", "email"},
      {"email.plain_auth.identity", "text"},
      {"email.plain_auth.username", "text"},
      {"email.plain_auth.password", "secret"},
      {"email.login_auth.username", "text"},
      {"email.login_auth.password", "secret"},
      {"email.cram_md5_auth.username", "text"},
      {"email.cram_md5_auth.password", "secret"},
      {"transition_webhook.webhooks.name", "text"},
      {"transition_webhook.webhooks.secret", "secret"},
      {"transition_webhook.webhooks.url", "text"},
      {"transition_webhook.webhooks.timeout", "int"},
      {"login.guest", "bool"},
      {"password.hint", "text-l10n-multiline"},
      {"password.check.regexp", "text"},
      {"register.enable", "bool"},
      {"register.groups.group", "int"},
      {"register.form", "form"},
      {"openid.userinfo", "string-list"},
      {"user.default_delete_policy", "select"},
      {"user.user_in_event_group", "string-list"},
      {"user.copy_to_event", "string-list"},
      {"oauth2.expirations.access_token", "text"},
      {"oauth2.expirations.refresh_token", "text"},
      {"saml.url", "text"},
      {"saml.cert", "text-multiline"},
      {"saml.key", "secret"},
      {"saml.debug", "bool"},
      {"saml.usermapping.key", "text"},
      {"saml.usermapping.value", "text"},
      {"saml.groupmapping.group", "text"},
      {"saml.ldap.debug", "bool"},
      {"saml.ldap.connections.url", "text"},
      {"saml.ldap.bindpassword", "secret"},
      {"saml.ldap.userbasedn", "text"},
      {"ldap.debug", "bool"},
      {"ldap.connections.url", "text"},
      {"ldap.connections.tls_start", "bool"},
      {"ldap.connections.tls_insecure", "bool"},
      {"ldap.connections.tls_ca_cert", "text-multiline"},
      {"ldap.userbasedn", "text"},
      {"ldap.userfilter", "text"},
      {"ldap.groupbasedn", "text"},
      {"ldap.groupfilter", "text"},
      {"ldap.bindusername", "text"},
      {"ldap.bindpassword", "secret"},
      {"ldap.usermapping.key", "text"},
      {"ldap.usermapping.value", "text"},
      {"ldap.groupmapping.group", "text"},
  };
  for (const auto& [path, kind] : params) {
    std::string_view p(path);
    const ConfigParam* param = Find(c, p.substr(0, p.find('.')), p.substr(p.find('.') + 1));
    // A missing parameter ends the test, because the next line reads through the pointer. A wrong
    // kind is only noted and the loop goes on.
    ASSERT_NE(param, nullptr) << path;
    EXPECT_EQ(param->Type, kind) << path;
  }
  std::set<std::string> names;
  for (const ConfigDef& d : c.Defs) {
    EXPECT_EQ(d.Scope, "system");
    names.insert(d.Name);
  }
  // The rows above name 28 different groups and each was found, so a count of 28 means that no
  // group lacks a row. A group added to the definitions breaks this until the number is raised.
  EXPECT_EQ(names.size(), 28u);
  // Compared as sets: the order list must name exactly the defined groups, but its sequence and
  // repeated names are not checked.
  EXPECT_EQ(std::set<std::string>(c.GroupOder.begin(), c.GroupOder.end()), names);
}

TEST_F(Defs, TheServerCompletesTheGroups) {
  // Must be set before BaseConfigDefs runs, since the default of logging.level is taken from it
  // and expected back as "warn" below.
  global::G().Config.Section(logging::kLoggerSection).Level = "warn";
  // Event settings with user-marked types in two groups (one a plugin's).
  event::EventSettings settings;
  // USER_LOGIN and MINE carry the user mark and SEARCH does not, so LOGIN_LOGOUT and PLUGIN must
  // turn up as choices of user_in_event_group and FRONTEND must not.
  for (const event::EventDefT& def :
       {event::EventDefT{"USER_LOGIN", event::USER_LOGIN, event::GROUP_LOGIN_LOGOUT, true, false},
        event::EventDefT{"SEARCH", event::SEARCH, event::GROUP_FRONTEND, false, false},
        event::EventDefT{"MINE", 1, event::GROUP_PLUGIN, true, false}}) {
    settings.Events.emplace(def.Name, def);
  }
  const ConfigContainer c = BaseConfigDefs(settings.Context(global::Context()));

  const ConfigParam* events = Find(c, "janitor", "events");
  ASSERT_NE(events, nullptr);
  std::vector<std::string> members;
  for (const auto& [name, p] : events->Parameters) {
    // Packs name, position, kind and limits into one string, so that a single vector comparison
    // covers them all. Min and Max are read without a check, so each member must have both.
    members.push_back(name + "@" + std::to_string(p.Position) + ":" + p.Type + "[" +
                      std::to_string(*p.Min) + "," + std::to_string(*p.Max) + "]");
  }
  // One member per event group, in alphabetical order, also for groups without an event in the
  // settings above, such as UPLOAD: the form follows the list of groups, not the events present.
  const std::vector<std::string> want{
      "expire_days_ADMIN@0:int[0,365]",  "expire_days_DOWNLOAD@1:int[0,365]",
      "expire_days_EXPORT@2:int[0,365]", "expire_days_FRONTEND@3:int[0,365]",
      "expire_days_INDEX@4:int[0,365]",  "expire_days_LOGIN_LOGOUT@5:int[0,365]",
      "expire_days_PLUGIN@6:int[0,365]", "expire_days_SYSTEM@7:int[0,365]",
      "expire_days_UPLOAD@8:int[0,365]"};
  EXPECT_EQ(members, want);

  const ConfigParam* users = Find(c, "user", "user_in_event_group");
  EXPECT_EQ(users->Choices, (std::vector<std::string>{"LOGIN_LOGOUT", "PLUGIN"}));
  EXPECT_EQ(json::Write(users->Default), R"(["LOGIN_LOGOUT","PLUGIN"])");
  // Find returns a pointer into the temporary container, which lives only until the end of this
  // full expression. Keeping that pointer in a variable would leave it dangling.
  EXPECT_TRUE(Find(BaseConfigDefs(kNoEvents), "user", "user_in_event_group")->Choices.empty());

  EXPECT_EQ(json::Write(Find(c, "logging", "level")->Default), R"("warn")");
  EXPECT_EQ(json::Write(Find(c, "email", "helo_domain")->Default), R"("")");

  const ConfigParam* region = Find(c, "languages", "database.region_format");
  EXPECT_EQ(region->Options, (std::vector<std::string>{"cldr", "de", "us", "da"}));
  // The default of a table is an array with one object per row, keyed by column name.
  EXPECT_EQ(json::Write(Find(c, "languages", "database")->Default),
            R"([{"value":"de-DE","region_format":"de"},{"value":"en-US","region_format":"us"}])");

  // Analyzer options, also inside a table.
  const std::vector<std::string>& text = Find(c, "indexer", "languages.analyzer_text")->Options;
  // Guards the range below, which would run past the end of a shorter list. Only the first six
  // entries and the last one are pinned.
  ASSERT_GE(text.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(text.begin(), text.begin() + 6),
            (std::vector<std::string>{"icu_text", "keyword_lowercase", "term_edgengram",
                                      "term_ngram", "---", "arabic"}));
  EXPECT_EQ(text.back(), "turkish");
  const std::vector<std::string>& sort = Find(c, "indexer", "languages.analyzer_sort")->Options;
  EXPECT_EQ(std::vector<std::string>(sort.begin(), sort.begin() + 3),
            (std::vector<std::string>{"type: icu_collation_keyword", "---", "icu_text"}));

  // Default files: a json parameter keeps the structure.
  EXPECT_EQ(json::Write(Find(c, "xmlmapping", "value")->Default), R"({"profiles":[]})");
}

TEST_F(Defs, IndexSettingsWithoutIcuTextFail) {
  // The definitions are an empty list, so the error does not depend on a group that uses
  // analyzers. The index settings are valid JSON with one analyzer, ascii, which leaves the absent
  // icu_text as the only reason to fail.
  base::test::TempDir dir;
  base::test::WriteFile(dir.path() / "baseconfig/baseconfig.yml", "defs: []\n");
  base::test::WriteFile(dir.path() / "indexer/index_settings.json",
                        R"({"index":{"analysis":{"analyzer":{"ascii":{}}}}})");
  UseResources(dir.path().string());
  EXPECT_EQ(base::test::ErrorText([] { BaseConfigDefs(kNoEvents); }),
            R"(Analyzer "icu_text" not configured in index_settings file.)");
}

// A plugin's groups: default files from its own folder only; a disabled
// plugin adds nothing; the client form leaves out files and hide flags.
TEST_F(Defs, PluginGroupsAndDefaultFiles) {
  // The plugin's folder is p, and outside.yml lies one level above it. That file really exists, so
  // the error expected for ../outside.yml further down cannot stem from a missing file.
  base::test::TempDir dir;
  base::test::WriteFile(dir.path() / "p/list.yml", "- a\n- b\n");
  base::test::WriteFile(dir.path() / "p/x.yml", "k: 1\n");
  base::test::WriteFile(dir.path() / "outside.yml", "- leaked\n");

  // Returns a context with one plugin that has a single group and in it a single text parameter.
  // loadDefault is JSON text, so a caller can pass a file name, a map or a value of a wrong type.
  // The manifest named in Path is never written; its folder is what the file names are resolved
  // from.
  auto pluginWith = [&](std::string name, std::string loadDefault, bool enabled = true) {
    auto plugin = std::make_shared<Plugin>();
    plugin->Name = name;
    plugin->Enabled = enabled;
    plugin->Path = (dir.path() / "p" / "manifest.yml").string();
    ConfigDef def;
    def.Name = "settings";
    // Set to true so that the flag would have a reason to show up in the client form.
    def.HideOverApi = true;
    ConfigParam p;
    p.Type = "text";
    p.LoadDefault = json::ParseStrict(loadDefault);
    def.Parameters.emplace("value", p);
    plugin->Manifest.BaseConfig.push_back(def);
    return PluginList{plugin}.Context(global::Context());
  };

  ConfigDefTopLevel top = LoadConfigDefTopLevel(pluginWith("demo", R"("list.yml")"));
  const ConfigDef& def = top.Plugin.at("demo").Defs.at(0);
  EXPECT_EQ(def.ScopedName(), "plugin.demo.settings");
  EXPECT_EQ(def.PluginName, "demo");
  // The parameter is of type text, so the parsed YAML list is stored as a string of JSON, and
  // Write then escapes its quotes. A json parameter would hold the array itself.
  EXPECT_EQ(json::Write(def.Parameters.at("value").Default), R"("[\"a\",\"b\"]")");
  const std::string client = json::Write(DefsToClientJson(top));
  EXPECT_EQ(client.find("load_default"), std::string::npos);
  EXPECT_EQ(client.find("hide_over_api"), std::string::npos);
  EXPECT_NE(client.find(R"("plugin":"demo")"), std::string::npos);

  // A secret's default is never sent, also inside a form.
  ConfigParam secret;
  secret.Type = "secret";
  secret.Default = "default-secret-marker";
  ConfigParam form;
  form.Type = "form";
  form.Parameters.emplace("token", secret);
  // Added before the group is copied, so that the secret stands in a plugin group and in a system
  // group. The form that nests it goes into the system copy only.
  top.Plugin.at("demo").Defs.at(0).Parameters.emplace("key", secret);
  top.System.Defs.push_back(top.Plugin.at("demo").Defs.at(0));
  top.System.Defs.back().Parameters.emplace("auth", form);
  EXPECT_EQ(json::Write(DefsToClientJson(top)).find("default-secret-marker"), std::string::npos);

  // Assigning top replaces the groups that def refers to, so def must not be used from here on. In
  // the map form each key has a list of files, loaded in the order given: x.yml yields {"k":1} and
  // list.yml yields ["a","b"], and both land in one array under the key k.
  top = LoadConfigDefTopLevel(pluginWith("obj", R"({"k":["x.yml","list.yml"]})"));
  EXPECT_EQ(json::Write(top.Plugin.at("obj").Defs.at(0).Parameters.at("value").Default),
            R"("{\"k\":[{\"k\":1},[\"a\",\"b\"]]}")");

  EXPECT_TRUE(LoadConfigDefTopLevel(pluginWith("off", R"("list.yml")", false)).Plugin.empty());

  struct Bad {
    std::string loadDefault;
    std::string error;
  };
  // In turn: a relative path upwards, an absolute path, a map value that is a single name instead
  // of a list, a list entry that is not a file name, and a value that is neither a name nor a map.
  const Bad bad[] = {
      {R"("../outside.yml")",
       R"(Loading defaults failed: Param "value" load default failed: unmarshalYAML failed: Error in file: ../outside.yml: file name "../outside.yml" leads out of its folder)"},
      {R"("/etc/passwd")",
       R"(Loading defaults failed: Param "value" load default failed: unmarshalYAML failed: Error in file: /etc/passwd: file name "/etc/passwd" leads out of its folder)"},
      {R"({"k":"x.yml"})",
       R"(Loading defaults failed: Param "value" load default failed: config param "value" value needs to be map[string][]any but is map[string]string)"},
      {R"({"k":[1]})",
       R"(Loading defaults failed: Param "value" load default failed: LoadDefaultFromFile: Unable to load from type "int")"},
      {"true",
       R"(Loading defaults failed: Param "value" load default failed: LoadDefaultFromFile: Unable to load from type "bool")"},
  };
  for (const Bad& b : bad) {
    // The whole text is compared, so the prefixes added at each level on the way up are pinned
    // too.
    EXPECT_EQ(base::test::ErrorText([&] { LoadConfigDefTopLevel(pluginWith("x", b.loadDefault)); }),
              b.error)
        << b.loadDefault;
  }
}

}  // namespace
}  // namespace vyro::baseconfig
