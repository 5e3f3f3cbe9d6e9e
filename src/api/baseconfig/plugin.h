// Plugin: one installed plugin as table "plugin" keeps it (its identity,
// source, times, the manifest as read, its file production settings, build
// info and texts) and PluginList, the plugins of a request in dependency
// order, with the lookups the other packages make in it: custom event
// types, custom data types and callbacks by reference.
//
// Records are filled by one task (the reader of a plugin's files, the
// loader of table "plugin") and then shared read-only through the request
// cache; FixLoca is the one writer afterwards and locks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/defs.h"
#include "api/fileexec/fileexec.h"
#include "api/right/right.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "db/event/catalogue.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace loca {
class Localization;
}

namespace vyro::baseconfig {

struct File;
struct VASconfig;
class BaseConfig;
struct Plugin;

// A callback that a manifest declares: the exec-server job that runs it.
struct PluginCallback {
  fileexec::Exec Exec;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Exec", &PluginCallback::Exec));
  }
};
using PluginCallbacksByName = std::map<std::string, PluginCallback, std::less<>>;

// Which objects a "db_pre_save" step applies to.
struct CallbackDbPreSaveFilter {
  std::string Type;
  std::vector<std::string> Objecttypes;

  // An empty Type admits every object type, "objecttype" those listed (exact
  // comparison); another type throws base::Panic "Unknown filter type "
  // and the type, which fails the request that evaluates the step.
  bool Matches(std::string_view objecttype) const;

  static constexpr auto Fields() {
    using record::Field;
    using F = CallbackDbPreSaveFilter;
    return record::Describe(Field("Type", &F::Type), Field("Objecttypes", &F::Objecttypes));
  }
};

// One step of a plugin's pre-save callbacks: the callback it runs.
struct CallbackDbPreSaveStep {
  std::string Name;  // for log lines
  std::string Callback;
  CallbackDbPreSaveFilter Filter;

  static constexpr auto Fields() {
    using record::Field;
    using S = CallbackDbPreSaveStep;
    return record::Describe(Field("Name", &S::Name), Field("Callback", &S::Callback),
                            Field("Filter", &S::Filter));
  }
};

// The manifest's "callbacks" / "db_pre_save": the steps in order and the
// callbacks they name.
struct CallbackDbPreSave {
  std::vector<CallbackDbPreSaveStep> Steps;
  PluginCallbacksByName Callbacks;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Steps", &CallbackDbPreSave::Steps),
                            Field("Callbacks", &CallbackDbPreSave::Callbacks));
  }
};

struct PluginCallbacks {
  PluginCallbacksByName TransitionDbPreSave;
  PluginCallbacksByName ExportTransport;
  PluginCallbacksByName Export;
  CallbackDbPreSave DbPreSave;

  static constexpr auto Fields() {
    using record::Field;
    using C = PluginCallbacks;
    return record::Describe(Field("TransitionDbPreSave", &C::TransitionDbPreSave),
                            Field("ExportTransport", &C::ExportTransport),
                            Field("Export", &C::Export), Field("DbPreSave", &C::DbPreSave));
  }
};

struct PluginServerApiVersion {
  int64_t Require = 0;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Require", &PluginServerApiVersion::Require).Json("require"));
  }
};
struct PluginServer {
  PluginServerApiVersion ApiVersion;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("ApiVersion", &PluginServer::ApiVersion).Json("api-version"));
  }
};

// build-info.json; shown only.
struct PluginBuildInfo {
  std::string Repository;
  std::string Rev;
  std::string LastChanged;
  std::string BuildDate;

  static constexpr auto Fields() {
    using record::Field;
    using B = PluginBuildInfo;
    return record::Describe(Field("Repository", &B::Repository).Json("repository"),
                            Field("Rev", &B::Rev).Json("rev"),
                            Field("LastChanged", &B::LastChanged).Json("lastchanged"),
                            Field("BuildDate", &B::BuildDate).Json("builddate"));
  }
};

// The manifest's "plugin" section. The last three are filled for API
// answers and never read from a manifest.
struct PluginBase {
  std::string Name;
  std::string Version;
  std::string LocaFile;
  PluginServer Server;
  std::string Url;
  loca::LocaValue Displayname;
  loca::LocaValue Info;
  std::map<std::string, boost::json::value> Webfrontend;
  std::map<std::string, boost::json::value> Custom;
  std::string ApiBaseURL;
  std::string ApiPluginURL;
  std::optional<PluginBuildInfo> ApiBuildInfo;

  static constexpr auto Fields() {
    using record::Field;
    using B = PluginBase;
    return record::Describe(
        Field("Name", &B::Name).Json("name"), Field("Version", &B::Version).Json("version"),
        Field("LocaFile", &B::LocaFile).Json("l10n"), Field("Server", &B::Server).Json("server"),
        Field("Url", &B::Url).Json("url"),
        Field("Displayname", &B::Displayname).Json("displayname"),
        Field("Info", &B::Info).Json("info"),
        Field("Webfrontend", &B::Webfrontend).Json("webfrontend"),
        Field("Custom", &B::Custom).Json("custom"),
        Field("ApiBaseURL", &B::ApiBaseURL).Json("base_url,omitempty"),
        Field("ApiPluginURL", &B::ApiPluginURL).Json("plugin_url,omitempty"),
        Field("ApiBuildInfo", &B::ApiBuildInfo).Json("build_info,omitempty"));
  }
};

// One sub-value of a custom data type: its column type name.
struct CustomMapping {
  std::string Type;
  static constexpr auto Fields() {
    return record::Describe(record::Field("Type", &CustomMapping::Type).Json("type"));
  }
};
using CustomMappings = std::map<std::string, CustomMapping, std::less<>>;

struct CustomTypeConfigDef {
  std::string Name;
  ConfigParamMap Parameters;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Name", &CustomTypeConfigDef::Name).Json("name,omitempty"),
        Field("Parameters", &CustomTypeConfigDef::Parameters).Json("parameters"));
  }
};

struct CustomTypeConfig {
  // Absent (null) until the load makes them lists.
  std::optional<std::vector<CustomTypeConfigDef>> Mask;
  std::optional<std::vector<CustomTypeConfigDef>> Schema;
  // A copy of the type's mapping, made at load.
  CustomMappings Mapping;
  static constexpr auto Fields() {
    using record::Field;
    using C = CustomTypeConfig;
    return record::Describe(Field("Mask", &C::Mask).Json("mask"),
                            Field("Schema", &C::Schema).Json("schema"),
                            Field("Mapping", &C::Mapping).Json("mapping"));
  }
};

struct CustomTypeUpdaterConfig {
  fileexec::Exec Exec;
  int64_t TimeoutSec = 0;
  int64_t BatchSize = 0;
  int64_t ExpiresDays = 0;
  static constexpr auto Fields() {
    using record::Field;
    using U = CustomTypeUpdaterConfig;
    return record::Describe(Field("Exec", &U::Exec), Field("TimeoutSec", &U::TimeoutSec),
                            Field("BatchSize", &U::BatchSize),
                            Field("ExpiresDays", &U::ExpiresDays));
  }
};

struct CustomType {
  CustomMappings Mapping;
  CustomTypeConfig Config;
  std::optional<CustomTypeUpdaterConfig> Update;
  // Set by the load: the key in "custom_types" and the declaring plugin.
  std::string name;
  const baseconfig::Plugin* plugin = nullptr;

  // "custom:base.<plugin>.<key>".
  std::string Type() const;
  const std::string& Name() const { return name; }
  const baseconfig::Plugin* Plugin() const { return plugin; }

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Mapping", &CustomType::Mapping),
                            Field("Config", &CustomType::Config),
                            Field("Update", &CustomType::Update));
  }
};

// The manifest's "vas_config": the file names of the plugin's produce
// configuration and cookbooks.
struct PluginManifestVASconfig {
  std::string ProduceConfig;
  std::vector<std::string> Cookbooks;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ProduceConfig", &PluginManifestVASconfig::ProduceConfig),
                            Field("Cookbooks", &PluginManifestVASconfig::Cookbooks));
  }
};

// The event definition of a custom event type in the stored manifest.
struct PluginEventDef {
  std::string Name;
  int64_t Type = 0;
  int64_t GroupType = 0;
  bool User = false;
  bool Pollable = false;
  static constexpr auto Fields() {
    using record::Field;
    using E = PluginEventDef;
    return record::Describe(Field("Name", &E::Name), Field("Type", &E::Type),
                            Field("GroupType", &E::GroupType), Field("User", &E::User),
                            Field("Pollable", &E::Pollable));
  }
};

// The manifest in its stored JSON form (column "manifest"): the manifest's
// own fields under their field names. ReadManifest (plugin package) reads
// the YAML form into it.
struct PluginManifest {
  std::string BaseURLPrefix;
  PluginBase Plugin;
  ConfigDefs BaseConfig;
  PluginManifestVASconfig VASconfig;
  std::map<std::string, CustomType, std::less<>> CustomTypes;
  PluginCallbacksByName Extensions;
  PluginCallbacks Callbacks;
  right::Rights SystemRights;
  // "custom_events" as read, and converted.
  boost::json::value CustomEventsAny;
  std::map<std::string, PluginEventDef, std::less<>> CustomEvents;

  static constexpr auto Fields() {
    using record::Field;
    using M = PluginManifest;
    return record::Describe(
        Field("BaseURLPrefix", &M::BaseURLPrefix), Field("Plugin", &M::Plugin),
        Field("BaseConfig", &M::BaseConfig), Field("VASconfig", &M::VASconfig),
        Field("CustomTypes", &M::CustomTypes), Field("Extensions", &M::Extensions),
        Field("Callbacks", &M::Callbacks), Field("SystemRights", &M::SystemRights),
        Field("CustomEventsAny", &M::CustomEventsAny), Field("CustomEvents", &M::CustomEvents));
  }
};

// The stored JSON text of a manifest: "hide_over_api" of the groups and
// "load_default" of their parameters are not part of it.
std::string ManifestJSON(const PluginManifest& m);

struct Plugin {
  int64_t ID = 0;
  std::string Name;
  bool Enabled = false;
  bool AutoAdded = false;
  std::string Type;          // "zip", "disk" or "url"
  std::string UpdatePolicy;  // "never", "automatic" or "always"
  std::optional<int64_t> FileID;
  std::optional<std::string> URL;
  // The path of manifest.yml of a disk plugin.
  std::optional<std::string> Path;
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point UpdatedAt{};
  std::chrono::system_clock::time_point LastCheckedAt{};
  PluginManifest Manifest;
  // The plugin's cookbooks and produce configuration (cookbook.h); absent
  // until read or loaded.
  std::shared_ptr<baseconfig::VASconfig> VASconfig;
  PluginBuildInfo BuildInfo;
  std::shared_ptr<loca::Localization> Loca;
  std::string Chksum;
  std::shared_ptr<Plugin> CurrentPlugin;
  std::shared_ptr<baseconfig::File> File;
  // Set by SortByDeps.
  std::vector<std::string> UnmetDependencies;
  int64_t DependencyDepth = 0;

  // The name, else the URL, else the ZIP file's name, else "<unknown plugin>".
  std::string String() const;
  // The folder of Path.
  std::string Dir() const;
  // "base_url_prefix", else "build/webfrontend".
  std::string BaseUrlPrefix() const;
  // Dir joined with BaseUrlPrefix.
  std::string DeliveryDir() const;
  // "/api/v1/plugin/static/base/<name>", with absolute the external URL's
  // path extended by it.
  std::string ApiBaseUrl(const global::Context& ctx, bool absolute) const;
  // Empty without extensions, else "/api/v1/plugin/base/<name>" made
  // absolute likewise.
  std::string ApiPluginUrl(const global::Context& ctx, bool absolute) const;
  // The address from which exec-server jobs fetch the plugin's archive:
  // the backend URL for exec-server callbacks with "/plugin/<name>" added to
  // its path and the query "chksum" (the checksum), signed for GET until
  // the end of the next whole UTC day, so that every job of a day gets the
  // same address and a new checksum a new one.
  std::string JobURL(const global::Context& ctx) const;
  // The signed object of JobURL: "plugin/<name>/<checksum>".
  static std::string JobObject(std::string_view name, std::string_view chksum);
  // Throws "Plugin: Unsupported update policy %q" unless never, automatic or
  // always.
  void CheckUpdatePolicy() const;
  // "custom:base.<name>.<key>".
  std::string CustomTypeName(std::string_view key) const;
  // The callback of the kind ("export", "export_transport", "db_pre_save",
  // "callback_transition_pre_save"); throws "callback \"%s:%s\" not found
  // expected in plugin's %q manifest.yml" for another kind or an undeclared
  // name.
  const PluginCallback& FindCallback(std::string_view kind, std::string_view name) const;
  // The dependency names of "plugin"/"webfrontend"/"dependencies".
  std::vector<std::string> Dependencies() const;
};

// Throws "Invalid plugin name: %q, Use %q" unless the name matches
// kPluginNamePattern.
inline constexpr std::string_view kPluginNamePattern = "^[a-z][a-z0-9\\-_]*[a-z0-9]$";
void PluginValidName(std::string_view name);

// A plugin callback reference: plugin name, ":" and callback name.
inline constexpr std::string_view kCallbackRefPattern = "^(.+?):([a-z][a-z_0-9]+)$";

class PluginList : public base::List<std::shared_ptr<Plugin>> {
 public:
  using List::List;
  using List::operator[];
  using List::at;
  using List::push_back;

  // The custom event types of the enabled plugins, in list order: number 1,
  // group PLUGIN and the manifest's flags. A name that an earlier plugin
  // declared keeps that plugin's entry; the error line "Unable to load
  // custom event %q from plugin %q, event already exists (from another
  // plugin)" is logged through the context's logger.
  event::EventByNameT CustomTypes(const global::Context& ctx) const;

  // The enabled plugin of the name, or nullptr.
  const Plugin* Enabled(std::string_view name) const;
  // The first plugin of the name or id, enabled or not, or nullptr.
  std::shared_ptr<Plugin> ByName(std::string_view name) const;
  std::shared_ptr<Plugin> ByID(int64_t id) const;

  // The mappings of a custom data type "custom:base.<plugin>.<key>" (or
  // "custom:solution.<plugin>.<key>"), enabled plugins or not. Throws
  // "Plugin %q configures no type %q" or "CustomType %q not found in loaded
  // plugins.".
  const CustomMappings& CustomMapping(std::string_view fullName) const;

  // Each plugin takes the manifest of the other list's plugin of its name;
  // one without must be new, else "New plugin %q must not have an ID".
  PluginList Merge(const PluginList& other) const;

  // Marks missing and cyclic dependencies and orders the list so that a
  // plugin comes after those it depends on (the most depended-on first;
  // ties in the reverse of their order before). The records must be
  // freshly loaded: counts and unmet lists start empty.
  PluginList SortByDeps() const;

  // A derived context that carries a copy of the list.
  global::Context Context(const global::Context& ctx) const;
};

// The plugin name and callback name of a reference "<plugin>:<callback>"
// to a callback of the kind, of a plugin of the context's list, enabled or
// not. Throws "Wrong format for plugin callback %q", "Unknown plugin in
// callback %q", "plugin not found: %q. expected plugin: %q" or the
// plugin's own lookup failure.
std::pair<std::string, std::string> FindCallback(const global::Context& ctx, std::string_view kind,
                                                 std::string_view reference);

// Completes a plugin's texts: the title and introduction of its settings
// ("server.config.group.system.plugin_<name>.title" / ".introduction")
// for every front-end language, never changing a present key. Safe on a
// shared record.
void FixLoca(const BaseConfig& bc, Plugin& plugin);

// The context key of the request's plugin list.
inline const global::Key<PluginList> kPluginListKey{"PluginList"};

}  // namespace vyro::baseconfig
