// plugin: the plugin records' life outside a request: reading a plugin's
// files into its record, the rows of table "plugin" (load in dependency
// order, save, delete) and the plugin list of every request cache
// generation.
//
// Contract: a record is filled by one task; loaded lists are then shared
// read-only. The statements run in the caller's transaction. Failures throw base::Error with the
// texts named below.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/baseconfig/plugin.h"
#include "core/global/cache_load.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::plugin {

// The bytes of a file named relative to the folder of "manifest.yml", or a
// thrown error.
using FileReader = std::function<std::string(std::string_view name)>;

// Fills Manifest, Name, VASconfig, BuildInfo and Loca from the plugin's
// files: "manifest.yml", its cookbooks, its produce configuration,
// "build-info.json" (optional) and its localization CSV. The first failure
// ends it, wrapped ("Could not read manifest.yml", "manifest.yml has
// errors", "Plugin %q: Unable to load recipe file %q", "Plugin %q: Recipe
// file %q", "Plugin %q: Produce config file %q", "Plugin %q:
// build-info.json has errors", "Plugin %q: Unable to read loca file %q",
// "Plugin %q: Unable to parse loca file %q"); what was read before stays.
void ReadData(const global::Context& ctx, baseconfig::Plugin& p, const FileReader& read);

// The steps of ReadData: the manifest (YAML; unknown keys ignored), one
// cookbook file ("Recipe %q configured more than once") and build-info.json.
void ReadManifest(baseconfig::Plugin& p, std::string_view yaml);
void AddRecipe(baseconfig::Plugin& p, std::string_view yaml);
void ReadBuildInfo(baseconfig::Plugin& p, std::string_view json);

// Every plugin, enabled or not, ordered by dependencies; wrapped
// "PluginList.Load".
baseconfig::PluginList LoadPlugins(database::Tx& tx);
// Fills the records from their rows by id: "Unable to load plugin" (a
// record without an id), "PluginList: DB returned unrequested plugin id
// %d", "PluginList: Loading file error", "PluginList.Load: Not all plugins
// found in DB.".
void Load(database::Tx& tx, baseconfig::PluginList& list);
void Load(database::Tx& tx, const std::shared_ptr<baseconfig::Plugin>& p);

// Writes the row (insert when ID is 0, the record receiving its id, else
// update by id), FileID taken from File; "Plugin save failed". A list is
// saved in order up to the first failure.
void Save(database::Tx& tx, baseconfig::Plugin& p);
void Save(database::Tx& tx, const baseconfig::PluginList& list);
// Deletes the row; the ZIP file record stays. "Unable to DELETE plugin".
void Delete(database::Tx& tx, const baseconfig::Plugin& p);

// The request cache's plugin list ("plugins", failure "LoadPlugins
// error"): the list under the plugin list key and as the data model's
// custom type source.
global::CacheLoad PluginsCacheLoad();

}  // namespace vyro::plugin
