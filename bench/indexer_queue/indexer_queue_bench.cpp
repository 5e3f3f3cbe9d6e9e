// Draining 100,000 queued rows into the embedded engine with 1, 4 and 8
// index workers on SQLite and PostgreSQL, against one worker that indexes
// the same documents with the batch sender directly (no queue). Claim
// collisions of the workers (PostgreSQL's NOWAIT locks) are counted.
#include <atomic>
#include <thread>

#include "api/indexer/client.h"
#include "api/indexer/worker.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/queue/queue.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "elastic/transport.h"
#include "paired.h"

namespace {

using vyro::global::Context;
namespace ix = vyro::indexer;

constexpr int kRows = 100'000;

std::string PoolDoc(int64_t i) {
  const std::string n = std::to_string(i);
  return R"({"_id":)" + n + R"(,"_version":3,"reference":"pool-)" + n +
         R"(","name":{"en-US":"Pool )" + n +
         R"( of the archive"},"_id_parent":1,)"
         R"("__who_read":["u:1","g:2"],"tags":[1,2,3]})";
}

ix::IndexDocsStat Build(const Context& ctx, std::span<const int64_t> ids,
                        const ix::IndexJobFunc& job) {
  ix::BatchSender sender(ix::kBaseIndex, 16 << 20, job);
  for (int64_t id : ids) {
    auto d = std::make_shared<ix::IndexDoc>();
    d->Table = "pool";
    d->ID = id;
    d->Doc = PoolDoc(id);
    sender.Append(ctx, std::move(d));
  }
  sender.SendAndInit(ctx, true);
  return sender.Stat();
}

void FillQueue() {
  vyro::database::ExecWriteTX(Context(), [](vyro::database::Tx& tx) {
    tx.Exec("DELETE FROM index_queue");
    for (int start = 1; start <= kRows; start += 1000) {
      vyro::queue::IndexQueuer q = vyro::queue::NewIndexQueuer();
      std::vector<int64_t> ids;
      for (int i = start; i < start + 1000; ++i) ids.push_back(i);
      q.AddIDs("pool", ids, "index");
      q.Save(tx);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vyro::bench::DbEnv env(
      "vyro_ixqueue_bench", [](vyro::database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) {
        db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
        vyro::database::ExecWriteTX(Context(), [](vyro::database::Tx& tx) {
          vyro::systemconfig::UpdateUUID(tx, "bench");
          vyro::systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
        });
      });
  vyro::global::G().Config.Vyro.Name = "bench";
  const auto dir =
      std::filesystem::temp_directory_path() / ("vyro_ixq_" + std::to_string(getpid()));
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + dir.string()};
  auto es = std::make_shared<ix::ESClient>(std::make_shared<elastic::Transport>(t));
  vyro::global::G().Set(ix::kElasticKey, es);
  ix::RegisterBuilder("pool", [](const Context& ctx, std::span<const int64_t> ids, int64_t,
                                 const ix::IndexJobFunc& job) { return Build(ctx, ids, job); });
  std::atomic<int64_t> collisions{0};
  ix::WorkerEnv wenv;
  wenv.ObjectsPerJob = 100;
  wenv.CacheContext = [](const Context& ctx) {
    vyro::systemconfig::Config sc;
    vyro::database::ExecReadTX(ctx,
                               [&](vyro::database::Tx& tx) { vyro::systemconfig::Load(tx, sc); });
    return sc.Context(ctx);
  };
  auto drain = [&](int workers) {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        // A worker whose claim collided tries again at once here (its
        // period in the server), until the queue is empty.
        for (;;) {
          const ix::RunReport r = ix::RunIndexer(Context(), wenv);
          if (r.LockConflict) {
            ++collisions;
            continue;
          }
          if (!r.Claims.empty() && r.Claims.back() == 0) return;
        }
      });
    }
  };
  auto direct = [&] {
    const Context ctx = wenv.CacheContext(Context());
    std::vector<int64_t> ids;
    for (int i = 1; i <= kRows; ++i) ids.push_back(i);
    Build(ctx, ids, [](const Context& c, int kind, const ix::IndexDocList& docs) {
      ix::IndexJob(c, kind, docs);
    });
  };
  vyro::bench::Paired paired;
  std::vector<std::pair<std::string, std::function<void()>>> dbs{
      {"sqlite", [&] { env.UseSqlite(); }}};
  if (env.pgDB) dbs.emplace_back("postgres", [&] { env.UsePg(); });
  for (const auto& [name, use] : dbs) {
    // The default claim of 100 rows (the limit applies to it), and, for
    // comparison only, claims of 1000 rows.
    for (auto [workers, perJob] : {std::pair{1, 100}, {4, 100}, {8, 100}, {1, 1000}}) {
      paired.Add(
          name + " drain 100000 rows, " + std::to_string(workers) + " workers" +
              (perJob == 100 ? "" : ", claims of " + std::to_string(perJob)),
          kRows, "row", workers == 1 && perJob == 100 ? 0.7 : 0,
          [&, workers, perJob, use = use] {
            use();
            wenv.Driver = vyro::global::G().DB == env.pgDB ? "postgres" : "sqlite3";
            wenv.ObjectsPerJob = perJob;
            drain(workers);
          },
          [&, use = use] {
            use();
            direct();
          },
          [&, use = use] {
            use();
            FillQueue();
          });
    }
  }
  paired.Run();
  std::printf("claim collisions: %lld\n", static_cast<long long>(collisions.load()));
  vyro::global::G().Set(ix::kElasticKey, std::shared_ptr<ix::ESClient>());
  std::filesystem::remove_all(dir);
  return 0;
}
