// Index documents of 100,000 stored events with their users into the
// embedded engine: the indexer's job for "event" rows (load by ids with the
// users, build, batch, send) in groups of 1,000 ids as the worker hands
// them over, against the same documents, built beforehand, sent by the
// batch sender directly. Target: ours at 0.6 of the bare throughput.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/indexer/bulk.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/userevent/userevent.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "paired.h"

namespace eventindex_bench {

using vyro::global::Context;
namespace ix = vyro::indexer;
namespace ue = vyro::userevent;

constexpr int kEvents = 100'000;
constexpr int kUsers = 1'000;
constexpr int kPerJob = 1'000;
const std::string kIndex = "bench-base-1";

// Users with names, and events of the front end's kinds with a small info
// map, most with a user.
void Fill(rowsmith::DB& db, bool pg) {
  db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
  vyro::database::ExecWriteTX(Context(), [](vyro::database::Tx& tx) {
    for (int u = 1; u <= kUsers; ++u) {
      tx.Exec(
          "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
          "first_name, last_name, owner_user_id) VALUES (?, CURRENT_TIMESTAMP, "
          "CURRENT_TIMESTAMP, 1, 'email', ?, ?, ?, ?, 1)",
          {u, "uuid-" + std::to_string(u), "user" + std::to_string(u) + "@example.org",
           "First" + std::to_string(u), "Last" + std::to_string(u % 97)});
    }
    const char* types[] = {"SEARCH", "DETAIL_VIEW", "FRONTEND_ERROR", "OBJECT_UPDATE"};
    for (int i = 1; i <= kEvents; ++i) {
      const std::string info = R"({"query":"moon river )" + std::to_string(i % 5000) +
                               R"(","hits":)" + std::to_string(i % 700) + R"(,"user.login":"user)" +
                               std::to_string(i % kUsers + 1) + R"(@example.org"})";
      tx.Exec(
          "INSERT INTO event (id, type, timestamp, pollable, user_id, object_id, "
          "object_version, basetype, objecttype, info, remote_addr) VALUES (?, ?, "
          "CURRENT_TIMESTAMP, ?, ?, ?, 1, 'object', 'book', ?, '192.0.2.1')",
          {i, std::string(types[i % 4]), i % 4 == 3,
           i % 10 == 0 ? rowsmith::Value() : rowsmith::Value(int64_t{i % kUsers + 1}),
           int64_t{i % 20'000}, info});
    }
  });
}

}  // namespace eventindex_bench

int main(int argc, char** argv) {
  using namespace eventindex_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::DbEnv env(
      "vyro_eventindex", [](auto&, bool) {}, Fill);
  env.UseSqlite();
  const auto dir = env.dir / "engine";
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + dir.string()};
  auto transport = std::make_shared<elastic::Transport>(t);
  ix::ESClient es(transport);
  vyro::systemconfig::Config sc;
  const Context ctx = sc.Context(Context());

  std::vector<int64_t> ids;
  for (int i = 1; i <= kEvents; ++i) ids.push_back(i);
  auto send = [&](const Context& c, int, const ix::IndexDocList& docs) {
    ix::IndexDocs(
        es, c, kIndex, docs, [](auto&&...) {}, nullptr);
  };
  // The bare documents, built once from the same rows.
  std::vector<std::shared_ptr<ix::IndexDoc>> built;
  vyro::database::ExecReadTX(ctx, [&](vyro::database::Tx& tx) {
    for (ue::Event& e : ue::LoadEventsByIds(tx, ids)) {
      auto d = std::make_shared<ix::IndexDoc>();
      d->Table = "event";
      d->ID = e.Row->Id;
      d->Doc = ::json::Write(ue::ObjectToApiIndex(e).ToJson());
      built.push_back(std::move(d));
    }
  });
  auto ours = [&] {
    for (size_t i = 0; i < ids.size(); i += kPerJob) {
      const size_t n = std::min<size_t>(kPerJob, ids.size() - i);
      ue::CreateEventIndexJobs(ctx, std::span<const int64_t>(ids.data() + i, n), 0, send);
    }
  };
  auto bare = [&] {
    // The batch size the job takes from the settings.
    ix::BatchSender sender(
        ix::kBaseIndex, vyro::global::G().Config.Section(ix::kElasticSection).MaxMem.Bytes(), send);
    for (const auto& d : built) sender.Append(ctx, d);
    sender.SendAndInit(ctx, true);
  };
  vyro::bench::Paired paired;
  paired.Add("event documents 100000 (SQLite)", kEvents, "doc", 0.6, ours, bare);
  paired.Run();
  return 0;
}
