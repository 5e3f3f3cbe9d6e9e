/*
 * Fills the process-wide hook tables of the set-up and the API server, and hands callbacks to the
 * file, data model and pool code, so that those layers reach the subsystems through them. Most
 * entries are small lambdas that run later, inside the transaction or context their caller passes
 * in. The search client is the state they share: ConnectSearch stores it in the global state under
 * one key, and index purging reads it back through Client, so a connection has to come first.
 * Hooks that add to a context return a new one, and the caller has to go on with that.
 */
#include "cmd/hooks.h"

#include "cmd/base_data.h"
#include "cmd/index_builders.h"
#include "cmd/reindex.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/plugin_config.h"
#include "api/collection/collection_store.h"
#include "api/customdatatype/customdatatype.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/store.h"
#include "api/exports/run.h"
#include "api/exports/transport.h"
#include "api/file/file.h"
#include "api/fileworker/fileworker.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/indexer.h"
#include "api/janitor/janitor.h"
#include "api/notification/notification.h"
#include "api/objecttype/objecttype.h"
#include "api/pluginupdate/pluginupdate.h"
#include "api/system/system.h"
#include "api/usermail/usermail.h"
#include "base/error.h"
#include "core/config/sections.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/setup.h"
#include "server/apiserver/server.h"
#include "server/apiserver/workers.h"
#include "server/datamodelapi/datamodelapi.h"
#include "server/poolapi/endpoints.h"
#include "storage/location.h"

namespace vyro::cmd {
namespace {

// The process's search client from the parsed search-engine settings,
// connected with the cluster-info check.
void ConnectSearch(const global::Context& ctx, global::Global& g) {
  const indexer::ConfigElastic& es = g.Config.Section(indexer::kElasticSection);
  // NewClient runs before Set, so when the connection check throws, the entry under kElasticKey
  // stays as it was. Both the set-up's ConnectIndexer hook and the workers' ConnectSearch hook
  // come through here.
  g.Set(indexer::kElasticKey,
        indexer::NewClient(ctx, es.ElasticParsed, {.RequestLogTo = &std::cout}));
}

// Returns a reference to the client stored by ConnectSearch, to be used while that entry stays in
// place. Throws when nothing has been connected yet or the entry has been cleared by a shutdown.
const indexer::ESClient& Client(global::Global& g) {
  const auto client = g.Find(indexer::kElasticKey);
  if (!client) throw base::Error("no search client connected");
  return *client;
}

}  // namespace

void InstallSetupHooks() {
  // Taken by reference: the assignments below have to land in the shared table, not in a copy.
  setup::Hooks& h = setup::SetupHooks();
  h.InsertBaseData = InsertBaseData;
  // The locations are read and connected before Replace is called, so a failure there leaves the
  // current set in place.
  h.ConnectStorage = [](database::Tx& tx, global::Global&) {
    storage::StorageLocations().Replace(storage::ConnectStorageLocations(tx));
  };
  h.SyncPlugins = [](database::Tx& tx, global::Global& g) {
    pluginupdate::SyncPlugins(tx, g.Config.Section(baseconfig::kPluginSection));
  };
  // The context passed in is const and stays unchanged; the configuration is visible only through
  // the returned one.
  h.LoadBaseConfig = [](database::Tx& tx, const global::Context& into) {
    return into.With(baseconfig::kBaseConfigKey, baseconfig::LoadBaseConfig(tx));
  };
  h.LoadDataModel = [](database::Tx& tx, const global::Context& into) {
    return into.With(datamodel::kCurrentKey, datamodel::LoadDatamodelCurrent(tx));
  };
  // Answers from the configuration alone, so it can be asked before any client is connected.
  h.IndexConfigured = [](const global::Global& g) { return indexer::HasElastic(g.Config); };
  h.ConnectIndexer = [](const global::Context& ctx, global::Global& g) { ConnectSearch(ctx, g); };
  h.SetupIndex = [](const global::Context& ctx, global::Global& g, const std::string& baseRead,
                    const std::string& baseWrite, const std::string& objectRead,
                    const std::string& objectWrite) {
    // Puts the failing step in front of the cause, as in "SetupIndex failed: <cause>". The call
    // inside names the function of this namespace, not the hook being assigned.
    try {
      SetupIndex(ctx, g, baseRead, baseWrite, objectRead, objectWrite);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "SetupIndex failed");
    }
  };

  // Every holder of file records (settings, custom data, watermarks, user
  // pictures, object values) loads them with their uploading users.
  baseconfig::SetFileLoader(
      [](database::Tx& tx, baseconfig::FileList& files,
         const baseconfig::FileLoadContext& options) { file::LoadList(tx, &files, options); });

  objecttype::InstallPoolMaskOrder();
  collection::InstallUserCollectionsDeleter();
  // A data model commit refuses to drop tables, and a pool delete refuses
  // pools, that still hold current objects.
  datamodelapi::SetObjectStat([](database::Tx& tx, const std::vector<int64_t>& ids) {
    return objecttype::ObjectStat(tx, "table_api_id IN ?", {ids});
  });
  // The ids go in as one list argument for the single placeholder. With two current objects in a
  // pool and a deleted one elsewhere, the delete endpoint is told of 2 and refuses; a pool that
  // holds nothing but deleted objects passes.
  poolapi::SetPoolObjectStat([](database::Tx& tx, const std::vector<int64_t>& ids) {
    return objecttype::ObjectStat(tx, "pool_id IN ?", {ids});
  });
  // A commit that asks for a reindex rebuilds the indexes with the mapping
  // of the committed model; IndexAll records and logs its own failures.
  datamodelapi::SetIndexAll([](const global::Context& ctx, bool block) {
    // Just base::Error ends here; an exception of another type still reaches the caller.
    try {
      IndexAll(ctx, block);
    } catch (const base::Error&) {
    }
  });

  // Sets the IndexWorker entry of the same table that w refers to below, so it must not be
  // assigned again here.
  InstallIndexWorkers();
  apiserver::WorkerHooks& w = apiserver::Hooks();
  // Worker hooks receive no Global, so this one connects the process's own; the set-up hook above
  // uses the one it is given.
  w.ConnectSearch = [](const global::Context& ctx) { ConnectSearch(ctx, global::G()); };
  usermail::Install();
  exports::InstallNotifier();
  w.CustomDataTypeUpdate = [](const global::Context& ctx) { customdatatype::RunDue(ctx); };
  w.Export = [](const global::Context& ctx) { exports::RunScheduled(ctx); };
  w.Notification = [](const global::Context& ctx) {
    notification::Scheduler(system::StartTime()).Run(ctx);
  };
  w.Janitor = [](const global::Context& ctx) { janitor::RunAll(ctx, janitor::kWorkerLimit); };
  w.PluginUpdate = [](const global::Context& ctx) { pluginupdate::RunUpdates(ctx); };
  // Returns the context extended with the loaded plugin list; a caller that drops the result keeps
  // working without these plugins.
  w.LoadPluginsFromConfig = [](const global::Context& ctx) {
    const baseconfig::PluginList list = pluginupdate::LoadPluginsFromConfig(
        ctx, global::G().Config.Section(baseconfig::kPluginSection));
    return list.Context(ctx);
  };
  // Runs one file worker. The server is captured by reference and env is a local, so both have to
  // last until WorkFileQueue returns.
  w.FileWorker = [](const global::Context& ctx, apiserver::Server& s, int number) {
    fileworker::WorkerEnv env;
    env.CacheContext = [&s](const global::Context& c) { return s.cacheContext(c); };
    env.Lease =
        std::chrono::seconds(global::G().Config.Section(config::kExecserverClientSection).LeaseSec);
    // One worker of the group takes on reclaiming: number 0 gets true, numbers 1, 2 and so on get
    // false.
    env.Reclaims = number == 0;
    fileworker::WorkFileQueue(ctx, env);
  };
  // Throws "no search client connected" when it runs before ConnectSearch.
  w.PurgeIndex = [](const global::Context& ctx, const std::string& index) {
    Client(global::G()).PurgeIndex(ctx, index);
  };
}

}  // namespace vyro::cmd
