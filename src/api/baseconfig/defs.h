// Configuration definitions: which groups the base configuration has, which
// parameters each holds (param.h), with their defaults and visibility. The
// system's groups come from the definitions file "baseconfig.yml" in the
// folder "baseconfig" of the resources directory; each enabled plugin adds
// the groups of its manifest.
//
// Definitions are built afresh per call and owned by the caller; nothing is
// cached. Every failure is thrown as base::Error with the messages below;
// nothing is logged here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/baseconfig/param.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::baseconfig {

struct Plugin;

// The definition of one group.
struct ConfigDef {
  std::string Group;  // a grouping label for clients
  std::string Name;   // unique within its scope
  ConfigParamMap Parameters;
  bool UnauthenticatedVisible = false;
  // Never offered, returned or accepted by the configuration endpoints;
  // never sent to clients.
  bool HideOverApi = false;
  // Needed to see the group (holders of "system.root" or "system.config"
  // see every group).
  std::string RequireSystemRight;
  // The plugin the group belongs to; empty for system groups.
  std::string PluginName;
  // "system", or "plugin." and the plugin's name; set by the server, never
  // serialised.
  std::string Scope;

  // Scope, "." and Name: how stored groups find their definitions.
  std::string ScopedName() const { return Scope + "." + Name; }

  static constexpr auto Fields() {
    using record::Field;
    using D = ConfigDef;
    return record::Describe(
        Field("Group", &D::Group).Json("group,omitempty"),
        Field("Name", &D::Name).Json("name,omitempty"),
        Field("Parameters", &D::Parameters).Json("parameters"),
        Field("UnauthenticatedVisible", &D::UnauthenticatedVisible).Json("unauthenticated_visible"),
        Field("HideOverApi", &D::HideOverApi).Json("hide_over_api"),
        Field("RequireSystemRight", &D::RequireSystemRight).Json("require_system_right"),
        Field("PluginName", &D::PluginName).Json("plugin"));
  }
};

using ConfigDefs = std::vector<ConfigDef>;

// The first group of the name, or nullptr.
const ConfigDef* ByName(const ConfigDefs& defs, std::string_view name);
// The groups that accept takes, in order (all of them without a predicate).
ConfigDefs Filter(const ConfigDefs& defs, const std::function<bool(const ConfigDef&)>& accept = {});
// True unless the group is hidden from the API.
bool ApiDefFilter(const ConfigDef& def);

// The definitions of one scope.
struct ConfigContainer {
  // The plugin of a plugin scope; null for the system scope.
  std::shared_ptr<const baseconfig::Plugin> plugin;
  ConfigDefs Defs;
  std::vector<std::string> GroupOder;  // display order for clients

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Defs", &ConfigContainer::Defs).Json("defs"),
        Field("GroupOder", &ConfigContainer::GroupOder).Json("group_order,omitempty"));
  }
};

// All definitions: the definitions list that clients receive.
struct ConfigDefTopLevel {
  ConfigContainer System;
  std::map<std::string, ConfigContainer> Plugin;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("System", &ConfigDefTopLevel::System).Json("system"),
                            Field("Plugin", &ConfigDefTopLevel::Plugin).Json("plugin"));
  }
};

// The definitions list as clients receive it: without the default files of
// the parameters and without the groups' hide flags.
boost::json::value DefsToClientJson(const ConfigDefTopLevel& defs);

// The system definitions: the definitions file with the analyzer options
// expanded from the index settings (which must define "icu_text"), the
// adjustments of the groups "user", "email", "janitor", "logging" and
// "languages", the scope "system" and the defaults of the default files.
// The choices of "user_in_event_group" come from the event settings of the
// context and are left alone without them; the janitor's expiry days are one
// per group of the event catalogue. Reads vyro.resources, vyro.externalURL,
// the logger level and elastic.settings of the start-up configuration.
ConfigContainer BaseConfigDefs(const global::Context& ctx);

// The system definitions and, under each enabled plugin's name, its
// manifest's groups with their defaults loaded from the plugin's own
// folder. The plugins are those of the context's plugin list (none without
// one); disabled plugins contribute nothing.
ConfigDefTopLevel LoadConfigDefTopLevel(const global::Context& ctx);

// Fills the Default of every parameter of the group that names default
// files ("load_default"), read as YAML from dir; a name that leads out of
// dir is refused. Throws "Param \"<name>\" load default failed" around the
// cause.
void LoadDefault(ConfigDef& def, std::string_view dir);

// The YAML file name inside dir as a JSON document. Throws "Error in file:
// <name>" (unreadable, or a name leading out of dir) or "Parsing error in
// file: <name>" around the cause.
boost::json::value UnmarshalYamlFromFile(std::string_view dir, std::string_view name);

}  // namespace vyro::baseconfig
