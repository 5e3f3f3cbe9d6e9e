// Connecting the instance (database, storage, request cache, search
// client, cache-id poll, workers) and purging it.
#include <string>

#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/user/password.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/sections.h"
#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "core/tasks/tasks.h"
#include "db/dblock/dblock.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/rowsmith.h"
#include "server/apiserver/instance.h"
#include "server/apiserver/server.h"
#include "server/apiserver/workers.h"
#include "server/httpserver/httpserver.h"
#include "storage/location.h"

namespace vyro::apiserver {

// ---- the connection's state ------------------------------------------------

std::shared_ptr<Instance::Connection> Instance::NewConnection() {
  // The connection owns its handler, and the handler owns the function registered below. A strong
  // pointer in that function would close a cycle, so it holds a weak one and does nothing once the
  // connection is gone.
  auto c = std::make_shared<Connection>();
  // After the connection's shutdown functions stopped its workers, their
  // threads end; they are joined here, after everything else.
  std::weak_ptr<Connection> weak = c;
  c->handler->AfterShutdown([weak](global::Context&) {
    auto conn = weak.lock();
    if (!conn) return;
    std::vector<std::thread> threads;
    {
      // The list is swapped out under the mutex but joined without it. Go takes the same mutex, so
      // a worker calling Go as it ends could otherwise wait for the very join that waits for it. A
      // second run finds an empty list.
      std::lock_guard lock(conn->mu);
      threads.swap(conn->threads);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  });
  return c;
}

// current_ is never null: it starts with a ready connection, and Renew and Take put another ready
// one in its place. The other methods therefore use it unchecked.
Instance::Instance() : current_(NewConnection()) {}

// The returned handler stays that of this connection even after Renew or Take has replaced it. It
// does not keep the connection itself alive; Take adds the function that does.
std::shared_ptr<shutdown::Handler> Instance::Current() const {
  std::lock_guard lock(mu_);
  return current_->handler;
}

// Drops the current connection without running its shutdown. Workers must have been ended through
// Take before, because destroying a std::thread that is still joinable terminates the process.
void Instance::Renew() {
  auto fresh = NewConnection();
  std::lock_guard lock(mu_);
  current_ = std::move(fresh);
}

// A fresh connection is in place before the old one shuts down, so Current and Go already address
// the new one meanwhile. The caller must run Shutdown on the returned handler; nothing here does.
std::shared_ptr<shutdown::Handler> Instance::Take() {
  auto fresh = NewConnection();
  std::lock_guard lock(mu_);
  std::shared_ptr<Connection> old = std::move(current_);
  current_ = std::move(fresh);
  // The old connection must live until its handler ran: the handler's
  // after-shutdown function holds it only weakly.
  auto handler = old->handler;
  handler->AfterShutdown([old](global::Context&) {});
  return handler;
}

// The two mutexes are taken one after the other, not nested; the shared pointer keeps the
// connection alive in between. The thread starts at once and is joined by the after-shutdown
// function of the connection that was current here, so fn has to return when that connection
// stops.
void Instance::Go(std::function<void()> fn) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = current_;
  }
  std::lock_guard lock(c->mu);
  c->threads.emplace_back(std::move(fn));
}

std::shared_ptr<Instance> Server::MakeInstance() { return std::make_shared<Instance>(); }

void Server::shutdownInstance(global::Context& ctx) { instance_->Take()->Shutdown(ctx); }

// ---- connecting --------------------------------------------------------------

namespace {

bool DatabaseConfigured(const global::Global& g) {
  return !g.Config.Section(database::kDBSection).DSN.empty();
}

}  // namespace

// A step that needs undoing registers its counterpart on sh right after it succeeded. These
// functions run last registered first: tasks, poll, search client, storage, database. Moving a
// step therefore moves its place in the shutdown too. When a later step throws, what was
// registered so far stays with the current instance, where shutdownInstance can still run it.
global::Context Server::ConnectIndexDatabaseStorage(const global::Context& start) {
  instance_->Renew();
  const std::shared_ptr<shutdown::Handler> sh = instance_->Current();
  global::Context ctx = start;
  const bool withDB = DatabaseConfigured(g);

  if (withDB) {
    try {
      database::ConnectDatabase(g, ctx);
    } catch (const base::Panic&) {
      // Panics pass unwrapped, here and in the steps below, so this handler has to stand before
      // the one for std::exception. Other errors get the name of the failed step in front.
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Server.init connect db failed");
    }
    sh->OnShutdown([this](global::Context& c) { database::CloseDatabase(g, c); });

    global::Log(ctx).Info().Msg("Connect Storage...");
    try {
      database::ExecReadTX(ctx, [&](database::Tx& tx) {
        // The list becomes the process's even when some locations failed.
        try {
          storage::StorageLocations().Replace(storage::ConnectStorageLocations(tx));
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          throw base::Wrap(e, "setupStorage error");
        }
      });
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Connect Storage failed");
    }
    sh->OnShutdown([](global::Context& c) { storage::CloseStorageLocations(c); });

    // The context is replaced here, and the search client, the poll and the workers below get the
    // new one. This call must stay ahead of them.
    ctx = cacheContext(ctx);
  } else {
    global::Log(ctx).Warn().Msg("no database configured...");
  }

  const indexer::ConfigElastic& es = g.Config.Section(indexer::kElasticSection);
  if (!es.Addresses.empty()) {
    global::Log(ctx).Trace().Msg("Connecting Elastic...");
    // With addresses configured, a missing search hook is an error. A missing index, file worker
    // or plugin hook just leaves that part out.
    if (!Hooks().ConnectSearch)
      throw base::Error("NewCache connect indexer error: no search client");
    try {
      Hooks().ConnectSearch(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "NewCache connect indexer error");
    }
    // The client goes with the connection, after the workers that use it
    // stopped: the embedded engine's background threads end with the last
    // reference to it, and must not outlive the connection into the
    // process's exit.
    sh->OnShutdown([this](global::Context&) {
      g.Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    });
    global::Log(ctx).Info().Msg("Elastic connected");
    global::Log(ctx).Info().Msg("Init indexer...");
    try {
      // The index workers start after the client's shutdown function is registered, so that in
      // reverse order they stop before the client goes.
      initIndexer(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Init indexer");
    }
  } else {
    global::Log(ctx).Warn().Msg("Connect: No Elastic configured...");
  }

  if (withDB) {
    // The poll belongs to this connection: it stops with it, before the
    // database closes.
    auto poll =
        std::make_shared<std::jthread>(systemconfig::GoUpdateCacheID(ctx, std::chrono::seconds(3)));
    // The shared pointer makes this closure copyable, which a captured jthread would not be. The
    // joinable test lets the function run twice without harm.
    sh->OnShutdown([poll](global::Context&) {
      poll->request_stop();
      if (poll->joinable()) poll->join();
    });
    // The tasks that requests started (the work after commits) end before
    // the database closes; a purge that runs as one goes on.
    sh->OnShutdown([](global::Context&) { tasks::StopAll(); });
    for (WorkerSpec& w : InstanceWorkers(*this)) goWorker(ctx, w.name, w.period, w.work);
    // Zero or a negative value starts no file worker. With 2, the workers get the numbers 0 and 1
    // and the names "file 1" and "file 2".
    const int slots = g.Config.Section(config::kExecserverClientSection).Parallel;
    for (int i = 0; i < slots; ++i) startFileWorker(ctx, i);
  }

  const auto& webapp = g.Config.Section(httpserver::kWebappSection);
  const auto& backend = g.Config.Section(httpserver::kBackendSection);
  // Plugins are loaded here when the webapp has an address and the backend has none; with both
  // addresses set the step is skipped. It does not depend on the database.
  if (!webapp.Addr.empty() && backend.Addr.empty() && Hooks().LoadPluginsFromConfig) {
    try {
      ctx = Hooks().LoadPluginsFromConfig(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to cache plugins");
    }
  }
  return ctx;
}

void Server::startFileWorker(const global::Context& ctx, int number) {
  // Capturing this reference by value copies the hook itself, so a running worker has its own
  // copy. The server is captured as a plain pointer and must outlive the worker.
  const auto& file = Hooks().FileWorker;
  if (!file) return;
  goWorker(ctx, "file " + std::to_string(number + 1), std::chrono::seconds(10),
           [this, file, number](const global::Context& c) { file(c, *this, number); });
}

void Server::initIndexer(const global::Context& start) {
  const global::Context ctx = g.LogContext(start, "indexer");
  const int n = g.Config.Section(indexer::kElasticSection).Parallel;
  // No index worker is a valid setup: the search client stays connected and the start goes on with
  // a warning.
  if (n < 1) {
    global::Log(ctx).Warn().Msg("Not started index poller, vyro.elastic.parallel set to 0");
    return;
  }
  const auto& index = Hooks().IndexWorker;
  if (!index) {
    global::Log(ctx).Warn().Msg("Not started index poller, no index worker");
    return;
  }
  for (int i = 0; i < n; ++i) {
    goWorker(ctx, "indexer " + std::to_string(i + 1), std::chrono::seconds(10),
             [this, index, i](const global::Context& c) { index(c, *this, i); });
  }
  global::Log(ctx).Info().Msgf("Index poller started with %d workers", n);
}

// ---- purging -------------------------------------------------------------------

void Server::purge(const global::Context& start, const std::function<void()>& prepare,
                   bool withStorage, std::string_view rootPassword) {
  global::Context ctx = start;
  // The local status is set before waiting for the lock. The guard below is declared before the
  // lock's guard and so destroyed after it: the lock is released first, then the status is
  // cleared.
  SetLocalStatus(kStatusPurge);
  // The own status is cleared on every way out, except when the database
  // stays closed: the process then answers "purge" rather than "ready"
  // without a database, until a purge succeeds or the process restarts.
  struct StatusGuard {
    Server& s;
    ~StatusGuard() {
      const auto& db = s.g.DB;
      // Without a configured DSN the status is cleared at once. With one, it is cleared only if a
      // database object exists and is open; a purge that threw between closing and reconnecting
      // leaves "purge" standing.
      if (!DatabaseConfigured(s.g) || (db && !db->IsClosed())) {
        s.SetLocalStatus("");
      } else {
        global::Log(global::Context())
            .Error()
            .Msg("Purge failed with the database closed; the instance stays unavailable");
      }
    }
  } statusGuard{*this};

  g.LogMem(ctx);
  dblock::ReleaseFunc release = dblock::Lock(ctx, nullptr, "global");
  struct Release {
    dblock::ReleaseFunc& f;
    ~Release() { f(); }
  } releaseGuard{release};

  // This status goes into the old database and has to be committed before the shutdown closes it.
  // The last transaction below writes the empty status into the new one.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    systemconfig::UpdateGlobalStatus(tx, std::string(kStatusPurge));
  });

  // Shutdown takes its context by non-const reference; the copy keeps ctx as it was for the steps
  // that follow.
  global::Context sctx = ctx;
  shutdownInstance(sctx);
  database::CloseDatabase(g, ctx);

  purgeInstance(ctx, withStorage);
  // The new database counts its cache id from the start again: a
  // generation of the old one must not pass for valid.
  invalidateCache();
  ctx = setup::InitIndexDatabaseStorage(ctx, g, prepare);
  try {
    ctx = ConnectIndexDatabaseStorage(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Server.purge connect failed");
  }

  // Password and status share one transaction, so the global status is not cleared unless the new
  // password was stored too. An empty rootPassword leaves the account as the setup made it.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    if (!rootPassword.empty()) {
      const std::string hash = user::HashPassword(tx.Ctx(), rootPassword);
      tx.Exec(R"(UPDATE "user" SET "password" = ? WHERE "reference" = ?)",
              {hash, std::string("system:root")});
      global::Log(ctx).Info().Msg("Set non default root password after purge");
    }
    systemconfig::UpdateGlobalStatus(tx, "");
  });
  g.LogMem(ctx);
}

// The database goes last, after index and storage. An error in purging index or database ends the
// purge, whereas purgeStorage logs a failed location and goes on.
void Server::purgeInstance(const global::Context& ctx, bool withStorage) {
  global::Log(ctx).Warn().Msgf("Purging [with storage: %t]...", withStorage);
  try {
    purgeIndex(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Purge index");
  }
  if (withStorage) {
    try {
      purgeStorage(ctx);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Purge storage");
    }
  }
  closeStorage(ctx);
  try {
    setup::PurgeDatabase(ctx, g);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Purge database");
  }
}

void Server::purgeIndex(const global::Context& ctx) {
  global::Log(ctx).Warn().Msg("Purging Index...");
  if (g.Config.Section(indexer::kElasticSection).Addresses.empty()) {
    // Without a search engine there is no index to delete.
    global::Log(ctx).Warn().Msg("Purged Index");
    return;
  }
  const auto& purgeOne = Hooks().PurgeIndex;
  if (!purgeOne) throw base::Error("connect for purgeIndex failed: no search client");
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Error("purge index failed: no system configuration");
  const systemconfig::IndexNames& n = sc->IndexNames;
  std::vector<std::string> names = {n.BaseRead, n.ObjectRead};
  // Read and write names may be equal, and an index must not be deleted twice. Base a/a and object
  // b/c give the list a, b, c.
  if (n.BaseWrite != n.BaseRead) names.push_back(n.BaseWrite);
  if (n.ObjectWrite != n.ObjectRead) names.push_back(n.ObjectWrite);
  // The instance's shutdown dropped its search client: a client of its
  // own serves the deletes and goes before the new instance connects.
  if (!g.Find(indexer::kElasticKey) && Hooks().ConnectSearch) Hooks().ConnectSearch(ctx);
  struct Drop {
    global::Global& g;
    // Drops the client on every way out, also when a delete throws. The first failing index ends
    // the loop, and the names after it are not tried.
    ~Drop() { g.Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>()); }
  } drop{g};
  for (const std::string& name : names) {
    try {
      purgeOne(ctx, name);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, base::Sprintf("purge index failed %q", name));
    }
  }
  global::Log(ctx).Warn().Msg("Purged Index");
}

void Server::purgeStorage(const global::Context& ctx) {
  global::Log(ctx).Info().Msg("Purging all storage locations...");
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  // A UUID of "abc" gives the prefix "vyro-abc", which is handed to the purge of every location.
  const std::string prefix = "vyro-" + (sc ? sc->UUID : std::string());
  for (const auto& loc : *storage::StorageLocations().Snapshot()) {
    try {
      storage::PurgeLocation(ctx, *loc, prefix);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx).Error().Err(e).Msgf("Location purge %q failed", loc->Name);
    }
  }
  // The list is emptied even if some locations failed, so the closeStorage call that follows in
  // purgeInstance has none left to close.
  storage::StorageLocations().Replace({});
  global::Log(ctx).Warn().Msg("Purged all storage locations");
}

void Server::closeStorage(const global::Context& ctx) {
  global::Log(ctx).Info().Msg("Closing all storage locations...");
  storage::CloseStorageLocations(ctx);
}

}  // namespace vyro::apiserver
