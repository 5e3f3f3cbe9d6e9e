// pluginupdate: the plugins that the start-up configuration names
// (vyro.plugin: folders searched for plugins, addresses of plugin archives)
// read, synchronised into table "plugin" at start-up, their archives
// downloaded into file records, and the periodic re-check of plugins by
// their update policy.
//
// Contract: every call runs on the calling task. SyncPlugins runs in the
// caller's (the set-up's) write transaction; CopyZipFilesFromURL and
// UpdatePerPolicy open short transactions of their own and hold none while
// they download or wait, and the caller holds the database lock
// "plugin_update" around them. An archive download needs the base
// configuration in the context (the file record's class). Failures throw
// base::Error with the texts named below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_config.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}

namespace vyro::pluginupdate {

using Clock = std::chrono::system_clock;

// The folder plugins of each pattern of cfg.Paths (each match walked in
// lexical order: folders starting with "." skipped, the rest of a folder
// skipped once its manifest.yml is taken, a manifest that does not read
// logged "Plugin loader: skipping file", a plugin named "oai" never taken),
// then the plugins of cfg.URLs in order, all enabled, with their checksums.
// Throws "Unable to glob plugin directory %q", "Unable to walk plugin
// directory %q" (around "Unable to load plugin %q from %q. Already loaded
// before with the same name"), the URL readers' failures, and checksum
// failures wrapped "loading plugins from config".
baseconfig::PluginList LoadPluginsFromConfig(const global::Context& ctx,
                                             const baseconfig::ConfigPlugin& cfg);

// Brings table "plugin" in line with the configured plugins: a plugin
// installed by hand wins over a configured one of its name; one the
// updater added keeps its id, enabled flag, policy and creation time (a
// "url" one its archive); a new one takes cfg.Defaults (policy "never"
// for a "url" plugin without a default, "automatic" for a folder); one the
// updater added that is no longer configured is deleted. The list is
// prepared with the disable flag, then saved ("Sync plugins failed").
void SyncPlugins(database::Tx& tx, const baseconfig::ConfigPlugin& cfg);

// Downloads the archive of each "url" plugin without File into a new
// original file record ("Url not set for plugin", "Unable to load plugin
// from %q: %s", the pin of the address checked, "Error uploading file"),
// bounded by cfg's download time-out; waits up to 102 rounds a second apart
// for the list's file records to be processed ("Plugin zip file copy
// failed", "Plugin zip file copy: Waiting for metadata took too long: %s");
// then prepares the list without the disable flag.
void CopyZipFilesFromURL(const global::Context& ctx, baseconfig::PluginList& list);

// Checks one plugin for changes as its policy allows ("never": only a
// "url" plugin without archive; "automatic": a day after LastCheckedAt
// rounded down to 24 seconds; "always": 10 seconds after it) and saves the
// result: a new checksum reads the plugin anew (a "url" plugin's archive
// downloaded again; "plugin update copy zip") and raises the cache id after
// the commit; an unchanged one stores only LastCheckedAt ("plugin save
// failed").
void UpdatePerPolicy(const global::Context& ctx, baseconfig::Plugin& p);

// The work of one round of the periodic updater (the caller holds the
// lock): all plugins loaded in a read transaction (failure logged "Loading
// plugins failed"), then UpdatePerPolicy for each in list order, a failure
// logged at warning level "Plugin updater %q" and the next one tried.
void RunUpdates(const global::Context& ctx);

// The current time of the policy checks and time stamps; tests set it
// (nullptr: the system clock).
void SetClock(std::function<Clock::time_point()> now);
Clock::time_point Now();

}  // namespace vyro::pluginupdate
