// The statistics of the instance: index queue, indexes and files.
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/system/system.h"
#include "base/error.h"
#include "base/recover.h"
#include "core/config/config.h"
#include "core/config/secrets.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/terms_aggregation.h"

namespace vyro::system {

namespace {

// Buckets asked for per terms aggregation: enough for every object type,
// mask and base type of an instance.
constexpr int64_t kTermsBuckets = 10000;

constexpr std::string_view kLabels[] = {"BaseRead", "BaseWrite", "ObjectRead", "ObjectWrite"};

// The statistics under construction, shared by the tasks of one call.
struct Shared {
  Stats* stats = nullptr;
  TypeStats* sum = nullptr;
  std::mutex mu;  // guards stats' index fields, sum and failure
  std::shared_ptr<const base::Error> failure;

  void Fail(const base::Error& err) {
    std::lock_guard lock(mu);
    if (!failure) failure = err.Clone();
  }
};

std::shared_ptr<rowsmith::DB> Handle(const global::Context& ctx) {
  if (auto tx = database::FindTX(ctx)) return tx;
  if (global::G().DB) return global::G().DB;
  throw base::Panic("GetObjectsStats: no database handle");
}

// A handle outside the caller's transaction: a read transaction keeps
// the snapshot of its first read (SQLite), so index names read through it
// stay those from before a switch stored since.
std::shared_ptr<rowsmith::DB> FreshHandle(const global::Context& ctx) {
  if (global::G().DB) return global::G().DB;
  return Handle(ctx);
}

indexer::SearchSource CountBody() {
  indexer::SearchSource src;
  for (const auto& [name, field] :
       {std::pair{"basetypes", "_basetype"}, std::pair{"objecttypes", "_objecttype"},
        std::pair{"masks", "_masks"}}) {
    src.Body.Aggregation(name, std::make_shared<elastic::TermsAggregation>(
                                   elastic::TermsAggregation(field).Size(kTermsBuckets)));
  }
  return src;
}

std::map<std::string, int64_t> Buckets(const elastic::Aggregations& aggs, std::string_view name) {
  std::map<std::string, int64_t> out;
  if (auto terms = aggs.Terms(name)) {
    for (const auto& b : terms->Buckets) {
      if (auto* key = std::get_if<std::string>(&b.Key)) out[*key] = b.DocCount;
    }
  }
  return out;
}

void IndexTask(const global::Context& ctx, const indexer::ESClient& es,
               const indexer::SearchSource& body, std::string_view label, const std::string& index,
               Shared& sh) {
  // Types are counted from their own aggregations, so that a mask or base
  // type named like an object type adds nothing to the object counts; the
  // per-index map shows all three merged.
  std::map<std::string, int64_t> all, baseTypes, objectTypes;
  try {
    elastic::SearchResult res = es.Search(ctx, index, body);
    baseTypes = Buckets(res.Aggregations, "basetypes");
    objectTypes = Buckets(res.Aggregations, "objecttypes");
    all = Buckets(res.Aggregations, "masks");
    for (const auto* m : {&baseTypes, &objectTypes}) {
      for (const auto& [k, v] : *m) all[k] = v;
    }
  } catch (const base::Error& e) {
    sh.Fail(e);
  } catch (const std::exception& e) {
    sh.Fail(base::Error(e.what()));
  }
  std::lock_guard lock(sh.mu);
  Stats& st = *sh.stats;
  st.ObjectsPerIndex[std::string(label)] = all;
  if (label == "BaseRead") {
    for (TypeStats& t : st.BaseTypes) {
      auto it = baseTypes.find(t.TypeName);
      if (it != baseTypes.end()) t.IndexedCount = it->second;
      t.TotalCount = t.IndexedCount + t.NotIndexedCount;
    }
  } else if (label == "ObjectRead") {
    // std::map: ascending byte order of the terms.
    for (const auto& [term, count] : objectTypes) {
      TypeStats t;
      t.TypeName = term;
      t.TotalCount = count;
      t.IndexedCount = count;
      st.ObjectTypes.push_back(std::move(t));
      sh.sum->IndexedCount += count;
    }
  }
}

void FileTask(const global::Context& ctx, Shared& sh) {
  // Without the request's cancellation or deadline: only its logger.
  global::Context detached =
      global::Context().With(global::kLoggerKey, ctx.FindShared(global::kLoggerKey));
  database::Tx tx(detached, Handle(ctx));
  Stats& st = *sh.stats;
  try {
    // The file tables join the schema with the file subsystem; without
    // them there are no files to count. With one of them missing the
    // schema is broken, and the call fails.
    if (!database::TableExists(tx, "file")) return;
    tx.Query(st.FileStats,
             "SELECT \"status\", COUNT(1) as \"count\" FROM \"file\" GROUP BY \"status\"");
    for (const FileStat& f : st.FileStats) {
      if (f.Status != "done" && f.Status != "error") st.PendingFilesCount += f.Count;
    }
    std::optional<int64_t> queued = tx.Get<int64_t>("SELECT COUNT(1) FROM \"file_queue\"");
    st.QueuedFilesCount = queued.value_or(0);
  } catch (const base::Error& e) {
    sh.Fail(e);
    throw;
  }
}

// The index names a reindex's switch left stored, read afresh; none before
// the instance has its configuration.
std::optional<systemconfig::IndexNames> StoredIndexNames(const global::Context& ctx) {
  database::Tx tx(ctx, FreshHandle(ctx));
  systemconfig::Config stored;
  systemconfig::Load(tx, stored);
  if (stored.UUID.empty()) return std::nullopt;
  return stored.IndexNames;
}

bool SameNames(const systemconfig::IndexNames& a, const systemconfig::IndexNames& b) {
  return a.BaseRead == b.BaseRead && a.BaseWrite == b.BaseWrite &&
         a.ObjectRead == b.ObjectRead && a.ObjectWrite == b.ObjectWrite;
}

// One collection of the statistics; asked receives the index names it
// counted in.
std::unique_ptr<Stats> CollectStats(const global::Context& ctx, systemconfig::IndexNames& asked) {
  auto stats = std::make_unique<Stats>();
  TypeStats sum;
  sum.TypeName = "Sum";
  Shared sh;
  sh.stats = stats.get();
  sh.sum = &sum;
  // The index names as stored, read below: a reindex's switch deletes the
  // old indexes as soon as it is stored, while the request's cached copy
  // names them for as long as the request runs.
  systemconfig::Config sc = ctx.Get(systemconfig::kSystemConfigKey);
  std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (!es) throw base::Error("GetObjectsStats: no search engine client");

  std::vector<TypeStats> queued;
  try {
    database::Tx tx(ctx, Handle(ctx));
    tx.Query(queued,
             "SELECT \"type\" AS \"type_name\", COUNT(1) AS \"not_indexed_count\" "
             "FROM \"index_queue\" GROUP BY \"type\"");
    if (std::optional<systemconfig::IndexNames> stored = StoredIndexNames(ctx)) {
      sc.IndexNames = *stored;
    }
    asked = sc.IndexNames;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("GetObjectsStats: unable to count the index queue");
    throw;
  }
  for (std::string_view name : kBaseTypes) {
    TypeStats t;
    t.TypeName = std::string(name);
    stats->BaseTypes.push_back(std::move(t));
  }
  for (const TypeStats& row : queued) {
    stats->TotalNotIndexed += row.NotIndexedCount;
    for (TypeStats& t : stats->BaseTypes) {
      if (t.TypeName == row.TypeName) t.NotIndexedCount = row.NotIndexedCount;
    }
    if (row.TypeName == "object") sum.NotIndexedCount = row.NotIndexedCount;
  }

  // Rows wait in the queue while the engine is away; their counts are
  // what the caller needs then.
  if (std::shared_ptr<const base::Error> away = es->Unreachable(ctx)) {
    std::string addresses;
    for (std::string a : global::G().Config.Section(indexer::kElasticSection).Addresses) {
      config::MaskURLSetting(a);
      addresses += (addresses.empty() ? "" : " ") + a;
    }
    stats->SearchEngineError = "Search engine unreachable: [" + addresses + "]: " + away->Message();
    for (TypeStats& t : stats->BaseTypes) t.TotalCount = t.NotIndexedCount;
    sum.TotalCount = sum.NotIndexedCount;
    {
      Shared files;
      files.stats = stats.get();
      files.sum = &sum;
      FileTask(ctx, files);
    }
    stats->ObjectTypes.push_back(std::move(sum));
    return stats;
  }

  const indexer::SearchSource body = CountBody();
  std::vector<std::pair<std::string_view, std::string>> indexes;
  for (std::string_view label : kLabels) indexes.emplace_back(label, sc.IndexNames.ByName(label));
  std::vector<std::string> names;
  for (const auto& [label, index] : indexes) {
    if (std::find(names.begin(), names.end(), index) == names.end()) names.push_back(index);
  }
  std::map<std::string, indexer::IndexStats> sizes = es->GetIndicesStats(ctx, names);
  for (const auto& [label, index] : indexes) {
    auto it = sizes.find(index);
    if (it == sizes.end()) continue;
    if (!stats->IndicesStats) stats->IndicesStats.emplace();
    stats->IndicesStats->push_back({std::string(label), index, it->second.Store});
  }

  stats->ObjectsPerIndex.clear();
  {
    // A task that fails through a fault records it and ends; the others
    // run on. The threads are joined when the list goes.
    auto guarded = [&sh](auto body) {
      base::Recover(body, [&sh](const base::Error& err) { sh.Fail(err); });
    };
    std::vector<std::jthread> tasks;
    for (const auto& [label, index] : indexes) {
      tasks.emplace_back([&, label = label, index = index] {
        guarded([&] { IndexTask(ctx, *es, body, label, index, sh); });
      });
    }
    tasks.emplace_back([&] { guarded([&] { FileTask(ctx, sh); }); });
  }
  if (sh.failure) sh.failure->Rethrow();
  sum.TotalCount = sum.NotIndexedCount + sum.IndexedCount;
  stats->ObjectTypes.push_back(std::move(sum));
  return stats;
}

}  // namespace

std::unique_ptr<Stats> GetObjectsStats(const global::Context& ctx) {
  // A reindex's switch stores new names and deletes the old indexes between
  // reading the names and counting in them: a count that failed on names
  // the switch has since replaced is asked again with the new ones.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    systemconfig::IndexNames asked;
    try {
      return CollectStats(ctx, asked);
    } catch (const base::Error&) {
      if (attempt == kAttempts || asked.BaseRead.empty()) throw;
      std::optional<systemconfig::IndexNames> now = StoredIndexNames(ctx);
      if (!now || SameNames(*now, asked)) throw;
    }
  }
}

}  // namespace vyro::system
