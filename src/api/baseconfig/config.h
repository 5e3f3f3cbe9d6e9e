// Stored configuration: one row of table "baseconfig" per configuration
// group (Config), loaded and cleaned against the definitions (defs.h),
// saved per group; the JSON document in which the configuration crosses the
// API in both directions (ConfigApiTopLevel), addressed in part by a request
// path; and the file records that values refer to.
//
// Ownership: a ConfigList owns its groups and keeps the definitions they
// were cleaned or decoded against alive (Defs), since every value refers to
// its definition by address. Copies of a list share groups and definitions.
// A list is built by one task; afterwards it may be read by many (the
// cached typed settings share theirs), except that collecting and reloading
// file records (FileList, UpdateFiles) change values and records in place
// and run only under a lock held by the list's owner.
//
// Failures are thrown as base::Error with the texts given below, or as the
// package's typed errors (errors.h).
#pragma once

#include <cstdint>
#include <functional>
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
#include "api/baseconfig/file.h"
#include "api/baseconfig/value.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace http {
struct Request;
}

namespace vyro::database {
class Tx;
}
namespace vyro::baseconfig {

struct BaseConfig;

// One stored group.
struct Config {
  int64_t Id = 0;
  std::string Scope;  // "system", or "plugin." and the plugin's name
  std::string Name;
  ConfigValues Values;
  // The group's definition; not stored. Lives in the list's Defs.
  const baseconfig::ConfigDef* ConfigDef = nullptr;

  // Scope, "." and Name.
  std::string ScopedName() const { return Scope + "." + Name; }
  // The id source of the sequence.
  int64_t GetId() const { return Id; }
  // The file records of all values (ConfigValue::FileList), in value order.
  baseconfig::FileList FileList();

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &Config::Id).Column("id,pk"),
                            Field("Scope", &Config::Scope).Column("scope"),
                            Field("Name", &Config::Name).Column("name"),
                            Field("Values", &Config::Values).Column("value,json"));
  }
};

// The API form of one group: parameter name to the value's API JSON, each
// beside an optional "<name>:info" object {"is_default": bool}.
using ConfigValueApi = boost::json::object;
// Group name to its values. On input a group may be null (skipped).
using ConfigApi = std::map<std::string, boost::json::value>;

struct ConfigApiContainer {
  ConfigApi Config;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Config", &ConfigApiContainer::Config).Json("config,omitempty"));
  }
};

// The configuration document: {"system": {"config": {...}}, "plugin":
// {"<plugin>": {"config": {...}}}}.
struct ConfigApiTopLevel;

// How the document is made.
struct OutputContext {
  // A value that carries a default is shown as its default.
  bool ApplyDefaults = false;
  // Groups it rejects are left out; none keeps all.
  std::function<bool(const global::Context&, const Config&)> FilterConfig;
  // No ":info" entries.
  bool ValueOnly = false;
  // The file records are loaded before the document is made.
  bool LoadFiles = false;
};

class ConfigList : public base::List<std::shared_ptr<Config>> {
 public:
  using List::List;
  using List::operator[];
  using List::EraseIf;
  using List::front;
  using List::insert;
  using List::push_back;

  // The definitions the groups refer to.
  std::shared_ptr<const ConfigDefTopLevel> Defs;

  // The first group of the scoped name, or nullptr.
  Config* ByScopedName(std::string_view scopedName) const;
  // All scoped names, ascending.
  std::vector<std::string> ScopedNames() const;
  // The file records of all groups, in list order.
  baseconfig::FileList FileList() const;
  // Reloads the collected records in a read transaction of its own when one
  // of them is neither "done" nor "error"; call it outside any transaction.
  // Throws "update files: <cause>".
  void UpdateFiles(const global::Context& ctx) const;

  // One group per definition that the list holds (with addMissing also for
  // definitions it does not hold, empty), in definition order: the system
  // groups, then each plugin's; values cleaned against their definitions.
  // Then the file records are collected: a failure is ignored when lenient,
  // else thrown as BaseConfigMap with the cause's text.
  ConfigList cleanUp(const global::Context& ctx, std::shared_ptr<const ConfigDefTopLevel> defs,
                     bool lenient, bool addMissing) const;

  // Stores the groups in the context's write transaction, each replacing
  // the row of its scoped name, with a new id for a group without one, and
  // the "system_file" rows of their files; after the commit the cache id is
  // raised. Throws "ConfigList.Save: Delete failed: ...", "ConfigList.Save
  // failed: ...", "ConfigList.Save: Storing system files failed: ...".
  void Save(database::Tx& tx) const;

  // The document of the groups (OutputContext). Throws "MarshalConfigValue
  // %q failed: ..." (the parameter's key, or the key and ":info").
  ConfigApiTopLevel ObjectToApi(const global::Context& ctx, const OutputContext& out) const;
};

// The API form of a group's values.
ConfigValueApi ObjectToApi(const global::Context& ctx, const Config& config,
                           const OutputContext& out);

// The posted groups decoded against defs (the definitions of one scope);
// stored, when given, supplies the current values (secrets posted as a
// mask keep theirs). Groups and parameters without a definition are
// skipped with a warning, ":info" keys silently. Typed decode errors are
// thrown unchanged, others as BaseConfigMap "Param \"<name>\" unmarshal
// failed\": <cause>".
ConfigList ApiToObject(database::Tx& tx, const ConfigApi& api, const ConfigDefs& defs,
                       const ConfigList* stored);

struct ConfigApiTopLevel {
  ConfigApiContainer System;
  std::map<std::string, ConfigApiContainer> Plugin;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("System", &ConfigApiTopLevel::System).Json("system"),
                            Field("Plugin", &ConfigApiTopLevel::Plugin).Json("plugin,omitempty"));
  }

  // The posted document decoded, checked by the settings mappers (their
  // failure is thrown as BaseConfigMap), cleaned strictly, with its file
  // records loaded: the system groups in definition order, then the groups
  // of each plugin that the definitions hold. Throws "cleanUp failed: ..."
  // and BaseConfigMap for a file load failure.
  ConfigList ApiToObject(database::Tx& tx, std::shared_ptr<const ConfigDefTopLevel> defs,
                         const ConfigList* stored, bool addMissing) const;

  // A typed settings record from the system part. Throws "Error reading
  // base config: ..." or "Error mapping base config: ...".
  BaseConfig ToBaseConfig(database::Tx& tx, std::shared_ptr<const ConfigDefTopLevel> defs) const;

  // The part of the document that the path segments address, as JSON;
  // no segments: the whole document. Each segment is one literal key (or a
  // list index); nothing in a segment acts as a pattern. Throws
  // BaseConfigPathNotFound with restPath when nothing is there.
  boost::json::value JSONbyPath(const std::vector<std::string>& segments,
                                std::string_view restPath) const;
};

// The stored configuration, cleaned leniently with every defined group
// present: groups and parameters without a definition are dropped from the
// result (not from the table). The context carries the transaction. Throws
// "select failed: ...", "LoadConfigDefs failed: ...", "cleanUp failed: ...".
ConfigList LoadConfigList(database::Tx& tx);

// The stored configuration as a document. Throws "LoadConfigList failed:
// ..." or "ObjectToApi failed: ..."; with LoadFiles a file load failure is
// only logged.
ConfigApiTopLevel LoadConfigApiTopLevel(database::Tx& tx, const OutputContext& out);

// Decodes and saves a posted document (the first set-up of a database).
void SaveBaseConfig(database::Tx& tx, const ConfigApi& system,
                    const std::map<std::string, ConfigApiContainer>& plugin);

// The rest of a request path after the matched route, and its segments:
// empty ones dropped, each percent-decoded. Throws "Unable to decode path
// segment %q in path %q: <cause>".
struct ConfigPath {
  std::string Rest;
  std::vector<std::string> Segments;
};
ConfigPath SplitRequestForConfigPath(const http::Request& req, std::string_view routePrefix);

// The plugin name (empty for the system) and group name (empty: any group
// of the scope) that a rest path such as "/system/config/email",
// "/system/config/email/from" or "/plugin/p/config/g" addresses in the typed settings of the context; the
// plugin must be enabled in the context's plugin list. Anything else is
// BaseConfigPathNotFound with the rest path.
std::pair<std::string, std::string> CheckConfigPath(const global::Context& ctx,
                                                    std::string_view restPath);

}  // namespace vyro::baseconfig
