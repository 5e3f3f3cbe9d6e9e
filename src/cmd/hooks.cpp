#include "cmd/hooks.h"

#include "cmd/base_data.h"

#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/store.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/objecttype/objecttype.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/setup.h"
#include "elastic/transport.h"
#include "server/apiserver/workers.h"
#include "server/datamodelapi/datamodelapi.h"
#include "server/poolapi/endpoints.h"
#include "storage/location.h"

namespace vyro::cmd {
namespace {

// The process's search client from the parsed search-engine settings.
void ConnectSearch(global::Global& g) {
  const indexer::ConfigElastic& es = g.Config.Section(indexer::kElasticSection);
  elastic::TransportOptions opts;
  opts.addresses = es.ElasticParsed.Addresses;
  opts.username = es.ElasticParsed.Username;
  opts.password = es.ElasticParsed.Password;
  auto transport = std::make_shared<elastic::Transport>(std::move(opts));
  g.Set(indexer::kElasticKey, std::make_shared<indexer::ESClient>(std::move(transport)));
}

const indexer::ESClient& Client(global::Global& g) {
  const auto client = g.Find(indexer::kElasticKey);
  if (!client) throw base::Error("no search client connected");
  return *client;
}

std::string IndexTarget(std::string_view index) {
  std::string out = "/";
  base::AppendPathEscaped(out, index, false);
  return out;
}

// Creates the index unless it exists.
void EnsureIndex(global::Global& g, const std::string& index, const char* failure) {
  const elastic::Transport& t = Client(g).Transport();
  const std::string target = IndexTarget(index);
  try {
    const elastic::Reply head = t.Send("HEAD", target, "");
    if (head.status == 200) return;
    const elastic::Reply put = t.Send("PUT", target, "{}");
    if (put.status != 200) {
      throw base::Error(
          base::Sprintf("create index %q: status %d: %s", index, put.status, put.body));
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, failure);
  }
}

}  // namespace

void InstallSetupHooks() {
  setup::Hooks& h = setup::SetupHooks();
  h.InsertBaseData = InsertBaseData;
  h.ConnectStorage = [](database::Tx& tx, global::Global& g) {
    g.Set(storage::kStorageLocationsKey,
          std::make_shared<storage::LocationList>(storage::ConnectStorageLocations(tx)));
  };
  h.LoadBaseConfig = [](database::Tx& tx, const global::Context& into) {
    return into.With(baseconfig::kBaseConfigKey, baseconfig::LoadBaseConfig(tx));
  };
  h.LoadDataModel = [](database::Tx& tx, const global::Context& into) {
    return into.With(datamodel::kCurrentKey, datamodel::LoadDatamodelCurrent(tx));
  };
  h.IndexConfigured = [](const global::Global& g) { return indexer::HasElastic(g.Config); };
  h.ConnectIndexer = [](const global::Context&, global::Global& g) { ConnectSearch(g); };
  h.SetupIndex = [](const global::Context&, global::Global& g, const std::string& baseRead,
                    const std::string& baseWrite, const std::string& objectRead,
                    const std::string& objectWrite) {
    try {
      EnsureIndex(g, baseRead, "Setting up BaseRead index failed");
      EnsureIndex(g, baseWrite, "Setting up BaseWrite index failed");
      EnsureIndex(g, objectRead, "Setting up ObjectRead index failed");
      EnsureIndex(g, objectWrite, "Setting up ObjectWrite index failed");
    } catch (const std::exception& e) {
      throw base::Wrap(e, "SetupIndex failed");
    }
  };

  objecttype::InstallPoolMaskOrder();
  // A data model commit refuses to drop tables, and a pool delete refuses
  // pools, that still hold current objects.
  // The endpoints hand their context, which carries their transaction.
  datamodelapi::SetObjectStat([](const global::Context& ctx, const std::vector<int64_t>& ids) {
    database::Tx tx = database::TX(ctx);
    return objecttype::ObjectStat(tx, "table_api_id IN ?", {ids});
  });
  poolapi::SetPoolObjectStat([](const global::Context& ctx, const std::vector<int64_t>& ids) {
    database::Tx tx = database::TX(ctx);
    return objecttype::ObjectStat(tx, "pool_id IN ?", {ids});
  });

  apiserver::WorkerHooks& w = apiserver::Hooks();
  w.ConnectSearch = [](const global::Context&) { ConnectSearch(global::G()); };
  w.PurgeIndex = [](const global::Context&, const std::string& index) {
    const elastic::Reply r = Client(global::G()).Transport().Send("DELETE", IndexTarget(index), "");
    if (r.status != 200 && r.status != 404) {
      throw base::Error(base::Sprintf("delete index %q: status %d: %s", index, r.status, r.body));
    }
  };
}

}  // namespace vyro::cmd
