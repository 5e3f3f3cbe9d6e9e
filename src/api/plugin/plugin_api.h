// plugin api: the outside forms of plugins: the management form PluginApi
// (administrators list, install and change plugins in it), the public list
// of enabled plugins for the web client, and the data of the plugin
// inspection pages, with their conversions.
//
// Contract: conversions run on the calling task; ApiToObject of a list
// runs its loads in the caller's transaction. Failures throw base::Error
// with the texts named below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/file_api.h"
#include "api/baseconfig/file_lookup.h"
#include "api/baseconfig/plugin.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}

namespace vyro::plugin {

// The management form: the manifest's plugin section, then the record's
// own fields. Where both have a key ("name", "url") the record's wins, so
// the manifest's name and URL never show. The manifest part and
// "auto_added" are written only; a posted record is read for the rest.
struct PluginApi {
  baseconfig::PluginBase Plugin;
  int64_t ID = 0;
  std::optional<std::string> Name;
  std::optional<bool> Enabled;
  std::optional<bool> AutoAdded;
  std::optional<std::string> Path;
  std::optional<std::string> URL;
  std::optional<baseconfig::FileApi> ZipFile;
  std::optional<std::string> UpdatePolicy;
  std::optional<std::string> Type;
};

// JSON: the section's keys without "name" and "url", then "id", "name",
// "enabled", "auto_added", "path", "url", "zip_file", "update_policy" and
// "type", each of the latter null when absent. Reading refuses a value of
// the wrong type ("json: ...").
boost::json::value ToJson(const PluginApi& api);
PluginApi PluginApiFromJson(const boost::json::value& v);
// The command line's YAML form: "manifest" (the section), "id", "name",
// "enabled", "auto_added", "path", "url", "zip_file", "update_policy" and
// "type", each but "id" left out when absent.
std::string ToYAML(const PluginApi& api);

using PluginApiList = std::vector<PluginApi>;

// The management list document {"plugins": [...]}.
struct PluginApiManage {
  PluginApiList Plugins;
};
boost::json::value ToJson(const PluginApiManage& m);

// The URLs of the front-end bundles, each omitted when empty.
struct PluginBundle {
  std::string Javascript;
  std::string CSS;
  std::string HTML;
  std::string L10n;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Javascript", &PluginBundle::Javascript).Json("javascript,omitempty"),
        Field("CSS", &PluginBundle::CSS).Json("css,omitempty"),
        Field("HTML", &PluginBundle::HTML).Json("html,omitempty"),
        Field("L10n", &PluginBundle::L10n).Json("l10n,omitempty"));
  }
};

// The public list document {"bundle": ..., "plugins": [...]}.
struct PluginApiGET {
  std::optional<PluginBundle> Bundle;
  std::vector<baseconfig::PluginBase> Plugins;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Bundle", &PluginApiGET::Bundle).Json("bundle,omitempty"),
                            Field("Plugins", &PluginApiGET::Plugins).Json("plugins"));
  }
};

// The management form of the record: "base_url" and "plugin_url"
// absolute, "zip_file" the archive's file form with default options.
PluginApi ObjectToApi(const global::Context& ctx, const baseconfig::Plugin& p);
// The forms of all plugins in list order.
PluginApiManage ObjectToApi(const global::Context& ctx, const baseconfig::PluginList& list);

// One posted record as a plugin: "Plugin: Unsupported type %q", "Plugin:
// type missing" (a new plugin), "Plugin: Unsupported update policy %q",
// "Unable to read file". A new plugin without a policy gets "automatic"
// for type "disk" and "never" otherwise (an archive address is not
// followed unless asked for). A "zip_file" with "_id" 0 is ignored; its
// record is added to files (with its lookup to lookups). An existing
// plugin (id above 0) gets a bare CurrentPlugin, added to current.
std::shared_ptr<baseconfig::Plugin> ApiToObject(const PluginApi& api,
                                                baseconfig::PluginList& current,
                                                baseconfig::FileList& files,
                                                baseconfig::FileLookups& lookups);
// The posted records as plugins in posted order: each converted (the
// first failure thrown), the lookups resolved ("Unable to lookup file"),
// the files loaded without children ("Unable to load file"), the current
// versions loaded ("Unable to load plugins", so an id that is not stored
// fails here), and each existing plugin completed from its current
// version: its type, texts, times and checksum always; its name, path, URL
// and archive where not posted, and always for an auto-added one; its
// enabled flag and policy where not posted. A changed URL drops the
// archive, which is then fetched again.
baseconfig::PluginList ApiToObject(database::Tx& tx, const PluginApiList& posted);

// The public list: the enabled plugins' sections in list order with
// absolute "base_url" and "plugin_url", "build_info" when any of its texts
// is set, and "info" {"de-DE": "-"} where the manifest gives none.
std::vector<baseconfig::PluginBase> PluginBaseList(const global::Context& ctx,
                                                   const baseconfig::PluginList& list);

// The data of a plugin inspection page.
struct PluginDump {
  std::string Template;
  boost::json::object Data;
};
// Without a name (args empty or the first one empty): template "plugins",
// {"Plugins": the request's plugins sorted by name in byte order}; with
// one: template "plugin", {"Plugin", "PluginBaseURL", "PluginURL" (both
// relative)}, "Plugin not found" when no plugin has it. A plugin is shown
// by its record's fields under their names.
PluginDump APIDumpPlugin(const global::Context& ctx, const std::vector<std::string>& args);

}  // namespace vyro::plugin
