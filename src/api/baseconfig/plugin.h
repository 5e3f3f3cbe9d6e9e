// Plugin: what the base configuration reads of a plugin record: its name,
// whether it is enabled, the folder of its manifest, the configuration
// groups that the manifest's "base_config" declares, its custom event
// types and its pre-save callback steps; and PluginList, the plugins of a request in dependency
// order.
//
// The plugin records are filled by whoever loads the plugins and only read
// here; a PluginList in a request context is shared read-only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/baseconfig/defs.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "db/event/catalogue.h"
#include "record/record.h"

namespace vyro::baseconfig {

// Which objects a "db_pre_save" step applies to: all with an empty Type;
// with "objecttype" those of the named object types (table names).
struct CallbackDbPreSaveFilter {
  std::string Type;
  std::vector<std::string> Objecttypes;

  static constexpr auto Fields() {
    using record::Field;
    using F = CallbackDbPreSaveFilter;
    return record::Describe(Field("Type", &F::Type).Json("type"),
                            Field("Objecttypes", &F::Objecttypes).Json("objecttypes"));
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
    return record::Describe(Field("Name", &S::Name).Json("name"),
                            Field("Callback", &S::Callback).Json("callback"),
                            Field("Filter", &S::Filter).Json("filter"));
  }
};

// The manifest's "callbacks" / "db_pre_save": the steps in order and the
// callbacks they name, each with the job definition that runs it.
struct CallbackDbPreSave {
  std::vector<CallbackDbPreSaveStep> Steps;
  std::map<std::string, boost::json::object> Callbacks;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Steps", &CallbackDbPreSave::Steps).Json("steps"),
                            Field("Callbacks", &CallbackDbPreSave::Callbacks).Json("callbacks"));
  }
};

struct PluginCallbacks {
  CallbackDbPreSave DbPreSave;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("DbPreSave", &PluginCallbacks::DbPreSave).Json("db_pre_save"));
  }
};

struct PluginManifest {
  ConfigDefs BaseConfig;
  PluginCallbacks Callbacks;
  // Custom event types by name; only User and Pollable of a definition are
  // taken over.
  std::map<std::string, event::EventDefT> CustomEvents;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("BaseConfig", &PluginManifest::BaseConfig).Json("base_config"),
        record::Field("Callbacks", &PluginManifest::Callbacks).Json("callbacks"));
  }
};

struct VASconfig;

struct Plugin {
  std::string Name;
  bool Enabled = false;
  // The folder that holds the manifest; the manifest's default files are
  // read from it and never from outside it.
  std::string Dir;
  PluginManifest Manifest;
  // The plugin's produce configuration and cookbooks (cookbook.h); absent
  // when it brings none.
  std::shared_ptr<const baseconfig::VASconfig> VASconfig;
};

class PluginList : public base::List<std::shared_ptr<const Plugin>> {
 public:
  using List::List;

  // The custom event types of the enabled plugins, in list order: number 1,
  // group PLUGIN and the manifest's flags. A name that an earlier plugin
  // declared keeps that plugin's entry; the error line "Unable to load
  // custom event %q from plugin %q, event already exists (from another
  // plugin)" is logged through the context's logger.
  event::EventByNameT CustomTypes(const global::Context& ctx) const;

  // The enabled plugin of the name, or nullptr.
  const Plugin* Enabled(std::string_view name) const;

  // A derived context that carries a copy of the list.
  global::Context Context(const global::Context& ctx) const;
};

// The context key of the request's plugin list.
inline const global::Key<PluginList> kPluginListKey{"PluginList"};

}  // namespace vyro::baseconfig
