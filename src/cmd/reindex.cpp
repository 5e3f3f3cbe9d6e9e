#include "cmd/reindex.h"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/times.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/tasks/tasks.h"
#include "db/dblock/dblock.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "db/systemconfig/index_versions_lock.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/rowsmith.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;
using global::Context;
using Clock = std::chrono::steady_clock;

const indexer::ESClient& SearchClient(global::Global& g) {
  const auto client = g.Find(indexer::kElasticKey);
  if (!client) throw base::Error("no search client connected");
  return *client;
}

bj::object VersionsJson(const systemconfig::IndexVersions& v) {
  return {{"BaseRead", v.BaseRead},
          {"BaseWrite", v.BaseWrite},
          {"ObjectRead", v.ObjectRead},
          {"ObjectWrite", v.ObjectWrite}};
}

// The caller's user, which the events of the reindex record but its start
// and its failure; 0: none.
int64_t CallerId(const Context& ctx) {
  const user::Session* session = user::SessionFromContext(ctx);
  return session != nullptr && session->User != nullptr ? session->User->Id : 0;
}

void SaveEvent(const Context& ctx, event::EventType type, event::Info info, int64_t userId = 0) {
  event::Event ev;
  ev.Type = type;
  ev.Info = std::move(info);
  if (userId > 0) ev.UserID = userId;
  try {
    ev.SaveWithTX(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // the event store has logged it; the reindex goes on
  }
}

// One row per record to index, at the reindex priority, in this order; the
// switch comes last, so that the indexer takes it after every other row.
constexpr const char* kQueueAll =
    "INSERT INTO index_queue (type, object_id, action, priority) "
    "SELECT 'pool', id, 'index', -1 FROM pool "
    "UNION ALL SELECT 'message', id, 'index', -1 FROM message "
    "UNION ALL SELECT 'user', id, 'index', -1 FROM \"user\" "
    "UNION ALL SELECT 'group', id, 'index', -1 FROM \"group\" "
    "UNION ALL SELECT 'object', id, 'index', -1 FROM object WHERE latest_version AND "
    "table_api_id IN (SELECT api_id FROM \"table\" WHERE datamodel_id = "
    "(SELECT MAX(id) FROM datamodel WHERE committed_at IS NOT NULL)) "
    "UNION ALL SELECT 'collection', id, 'index', -1 FROM collection "
    "UNION ALL SELECT 'term', id, 'index', -1 FROM term "
    "UNION ALL SELECT 'event', id, 'index', -1 FROM event "
    "UNION ALL SELECT 'system', 0, 'switch_index', -1";

struct CountRow {
  std::string Type;
  int64_t Count = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Type", &CountRow::Type).Column("type"),
                            Field("Count", &CountRow::Count).Column("count"));
  }
};

// Clears the global status "reindex" that a failing reindex set, so that
// the front end is not left blocked until some later reindex switches.
void Unblock(const Context& ctx) {
  try {
    database::ExecWriteTX(ctx, [](database::Tx& tx) { systemconfig::UpdateGlobalStatus(tx, ""); });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Unable to reset the global status after a failed reindex");
  }
}

// What the task needs of the IndexAll that started it.
struct Started {
  systemconfig::IndexVersions queued;
  Clock::time_point took;  // the origin of "Took"
  bool block = false;      // this reindex set the global status
  int64_t userId = 0;
};

// Fills the queue, releases the lock and waits for the switch.
void Background(std::stop_token stop, Context ctx, const Started& run,
                dblock::ReleaseFunc release) {
  const logging::Logger& log = global::Log(ctx);
  const bool block = run.block;
  auto unlock = [&] {
    if (!release) return;
    log.Debug().Bool("BlockFrontend", block).Msg("Lock released");
    release();
    release = nullptr;
  };
  // A failure before the queue holds the switch: the status this reindex
  // set is cleared before the lock goes, so that a reindex waiting for the
  // lock keeps its own.
  auto abandon = [&](const std::exception& e, const char* message) {
    log.Error().Err(e).Msg(message);
    if (block) Unblock(ctx);
    SaveEvent(ctx, event::REINDEX_ERROR, {{"Error", bj::string(base::Wrap(e, message).what())}});
    unlock();
  };
  try {
    try {
      database::ExecWriteTX(ctx, [](database::Tx& tx) { tx.Exec(kQueueAll); });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      abandon(e, "index queueing failed");
      return;
    }
    std::vector<CountRow> counts;
    try {
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        tx.Query(counts,
                 "SELECT type, COUNT(*) AS count FROM index_queue WHERE status = 0 GROUP BY type");
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      abandon(e, "index counting stats failed");
      return;
    }
    int64_t sum = 0;
    std::string rows;
    bj::array list;
    for (const CountRow& c : counts) {
      sum += c.Count;
      if (!rows.empty()) rows += ", ";
      rows += c.Type + "[" + std::to_string(c.Count) + "]";
      list.push_back(bj::object{{"Type", c.Type}, {"Count", c.Count}});
    }
    const std::string took = base::DurationString(Clock::now() - run.took);
    SaveEvent(
        ctx, event::REINDEX_QUEUED,
        {{"Counts", list}, {"IndexVersions", VersionsJson(run.queued)}, {"Took", bj::string(took)}},
        run.userId);
    log.Info()
        .Int("Count", sum)
        .Str("Took", took)
        .Msgf("Queueing of %d objects done: %s. Releasing global lock. Waiting for index switch",
              sum, rows);
    unlock();

    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) return;
      }
      if (stop.stop_requested()) return;
      systemconfig::Config sc;
      try {
        database::ExecReadTX(ctx, [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        log.Error().Err(e).Msg("Unable to load system config. Not writing reindex done event");
        return;
      }
      const systemconfig::IndexVersions& v = sc.IndexVersions;
      if (v.BaseRead == v.BaseWrite && v.ObjectRead == v.ObjectWrite) {
        SaveEvent(ctx, event::REINDEX_DONE,
                  {{"BlockFrontend", block},
                   {"IndexVersionsQueued", VersionsJson(run.queued)},
                   {"IndexVersions", VersionsJson(v)},
                   {"Took", bj::string(base::DurationString(Clock::now() - run.took))}},
                  run.userId);
        log.Info().Msg("Reindex done, index was switched");
        return;
      }
    }
  } catch (const std::exception& e) {
    if (release) {
      abandon(e, "reindex task failed");
    } else {
      log.Error().Err(e).Msg("reindex task failed");
    }
  }
}

}  // namespace

void SetupIndex(const Context& ctx, global::Global& g, const std::string& baseRead,
                const std::string& baseWrite, const std::string& objectRead,
                const std::string& objectWrite) {
  const indexer::ESClient& es = SearchClient(g);
  indexer::IndexSettings settings;
  try {
    settings = indexer::LoadIndexSettings(g.Config);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Getting ElasticIndexSettings");
  }
  auto setup = [&](const std::string& index, const char* failure) {
    try {
      es.SetupIndex(ctx, index, settings);
    } catch (const std::exception& e) {
      throw base::Wrap(e, failure);
    }
  };
  try {
    settings.Mappings = datamodel::readFieldMapping(ctx, "base_mapping");
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Getting Base Mappings failed");
  }
  setup(baseRead, "Setting up BaseRead index failed");
  setup(baseWrite, "Setting up BaseWrite index failed");
  try {
    settings.Mappings = datamodel::ObjectMappings(ctx);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Getting Object Mappings failed");
  }
  setup(objectRead, "Setting up ObjectRead index failed");
  setup(objectWrite, "Setting up ObjectWrite index failed");
}

void IndexAll(const Context& callerCtx, bool block) {
  // The caller's values without its transaction and without its end: the
  // waiting task outlives the request.
  const Context ctx =
      Context().WithValuesOf(callerCtx).With(database::kTXKey, std::shared_ptr<rowsmith::DB>());
  const logging::Logger& log = global::Log(ctx);
  global::Global& g = global::G();
  const int64_t userId = CallerId(ctx);
  log.Info().Bool("BlockFrontend", block).Msg("Reindex start");
  dblock::ReleaseFunc release;
  bool blocked = false;  // this reindex set the global status
  // Every way out with a failure: the status this reindex set is cleared
  // (before the lock goes, so that a waiting reindex keeps its own), the
  // lock released, the failure recorded.
  // The failure keeps its dynamic type (a copy into base::Error would lose
  // the text of a wrapped one).
  auto fail = [&](const std::exception& e, const char* wrap) {
    const std::shared_ptr<const base::Error> err =
        wrap != nullptr ? base::Capture(base::Wrap(e, wrap)) : base::Capture(e);
    if (blocked) Unblock(ctx);
    if (release) {
      log.Debug().Bool("BlockFrontend", block).Msg("Lock released");
      release();
    }
    SaveEvent(ctx, event::REINDEX_ERROR, {{"Error", bj::string(err->what())}});
    log.Error().Err(*err).Msg("Re-Index error");
    err->Rethrow();
  };
  try {
    release = dblock::Lock(ctx, g.DB.get(), "reindex");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, nullptr);
  }
  log.Debug().Msg("Lock acquired");
  const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
  SaveEvent(ctx, event::REINDEX_START,
            {{"Datamodel", dm != nullptr ? dm->Version : 0}, {"BlockFrontend", block}});
  if (block) {
    try {
      database::ExecWriteTX(
          ctx, [](database::Tx& tx) { systemconfig::UpdateGlobalStatus(tx, "reindex"); });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      fail(e, "Error updating status");
    }
    blocked = true;
    log.Info().Msgf(
        "Set global status to %q to block frontend as requested. Will be turned off after "
        "index switch",
        "reindex");
  }
  const Clock::time_point took = Clock::now();

  // The queue stays as it is until the new indexes exist: it is cleared in
  // the transaction that stores their versions, so that a reindex that
  // fails on the way loses none of the changes queued for the read indexes.
  // The versions as stored, not as the caller's cache holds them: a reindex
  // that waited for the lock finds those of the one before it. An earlier
  // reindex that has not switched yet loses its switch in the same
  // transaction, before its write indexes go: a worker that claimed it
  // finds it gone and leaves the versions alone, so the read indexes stay
  // the ones stored here.
  systemconfig::Config sc;
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      systemconfig::LockIndexVersions(tx);
      systemconfig::Load(tx, sc);
      const systemconfig::IndexVersions& v = sc.IndexVersions;
      if (v.BaseWrite != v.BaseRead || v.ObjectWrite != v.ObjectRead) {
        tx.Exec("DELETE FROM index_queue WHERE action = 'switch_index'");
      }
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, nullptr);
  }
  const systemconfig::IndexVersions found = sc.IndexVersions;
  systemconfig::IndexVersions& v = sc.IndexVersions;
  if (v.BaseWrite != v.BaseRead || v.ObjectWrite != v.ObjectRead) {
    log.Info().Msgf(
        "Another reindex is in progress, which will be stopped. Old versions: BASE %d OBJECT %d",
        v.BaseWrite, v.ObjectWrite);
    for (const std::string& index : {sc.IndexNames.BaseWrite, sc.IndexNames.ObjectWrite}) {
      try {
        SearchClient(g).PurgeIndex(ctx, index);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        log.Error()
            .Err(base::Wrap(e, "Delete obsolete write index failed"))
            .Msg("Delete obsolete write index failed");
        fail(e, "deleting index failed");
      }
      SaveEvent(ctx, event::REINDEX_INDEX_PURGED, {{"Indexes", bj::string(index)}}, userId);
    }
  }
  ++v.BaseWrite;
  ++v.ObjectWrite;
  sc.CompileIndexNames();
  log.Info().Msgf("New index versions: BASE %d OBJECT %d", v.BaseWrite, v.ObjectWrite);
  try {
    SetupIndex(ctx, g, sc.IndexNames.BaseRead, sc.IndexNames.BaseWrite, sc.IndexNames.ObjectRead,
               sc.IndexNames.ObjectWrite);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "IndexAll failed");
  }
  try {
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      // Versions changed since they were read (a reindex beside this one,
      // which SQLite does not keep apart): storing these would point the
      // reads at indexes that may be gone.
      if (systemconfig::LockIndexVersions(tx) != found) {
        throw base::Error("the index versions changed while the indexes were set up");
      }
      tx.Exec("DELETE FROM index_queue");
      tx.Exec("DELETE FROM event WHERE type IN ('OBJECT_INDEX', 'OBJECT_INDEX_ERROR')");
      systemconfig::UpdateIndexVersions(tx, v);
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fail(e, "IndexAll: Unable to save index versions");
  }
  log.Info().Msg(
      "Deleted index queue and events OBJECT_INDEX and OBJECT_INDEX_ERROR before reindex");
  const Context taskCtx = ctx.WithValue(systemconfig::kSystemConfigKey, sc);
  const Started run{.queued = v, .took = took, .block = block, .userId = userId};
  tasks::Go(taskCtx, "reindex",
            [taskCtx, run, release = std::move(release)](std::stop_token stop) mutable {
              Background(stop, taskCtx, run, std::move(release));
            });
}

}  // namespace vyro::cmd
