// Building the pool tree with the inherited rights of 10,000 pools, 8
// levels deep (1, 3, 9, 27, 81, 243, 729 pools on the levels above the
// 8,907 leaves), each pool with one ACL row of its own for a group of the
// session user (every fifth row sticky, every seventh pool with a private
// ACL), for a session user who is not root, on SQLite and, with
// VYRO_TEST_PG_DSN (scripts/test-servers), on PostgreSQL:
//   LoadAll       the request cache's load: the rows with everything that
//                 hangs on them, linked into the tree, rights, tag settings
//                 and generated rights compiled for every pool
//   bare load     baseline: the same pool rows and ACL rows read into their
//                 records by the same driver, nothing linked or compiled
//   BuildTree     linking and compiling the loaded list again in memory,
//                 against the stated limit of 5 µs per pool (50 ms for the
//                 whole tree on one core)
// Prints the median wall time of 7 alternating runs each and the ratios (above 1 reads
// slower than the baseline or the limit). One thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api/acl/right_store.h"
#include "api/pool/pool_store.h"
#include "api/pool/pool_testing.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "paired.h"

namespace {

using namespace vyro;
using global::Context;
using global::G;

constexpr int kRuns = 7;
constexpr int kLevels = 8;
constexpr int kPools = 10000;
constexpr double kLimitNsPerPool = 5000;

void Fill(database::testing::TestDB& db) {
  db.Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u1', 'l1', "
      "1);"
      "INSERT INTO \"group\" (id, version, created_at, owner_user_id) VALUES (7, 1, "
      "CURRENT_TIMESTAMP, 1)");
  std::vector<pool::Pool> rows;
  rows.reserve(kPools);
  std::vector<int64_t> level{1};
  int64_t next = 1;
  auto add = [&](std::optional<int64_t> parent) {
    pool::Pool p;
    p.Id = next++;
    p.IdParent = parent;
    p.Version = 1;
    p.CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    p.Name = loca::LocaValue{{"en-US", "pool " + std::to_string(p.Id)}};
    p.OwnerUserId = 1;
    p.PrivateAcl = p.Id % 7 == 0;
    rows.push_back(std::move(p));
    return rows.back().Id;
  };
  add(std::nullopt);
  for (int l = 2; l <= kLevels; ++l) {
    std::vector<int64_t> below;
    const int64_t left = kPools - static_cast<int64_t>(rows.size());
    const int64_t want = l == kLevels ? left : static_cast<int64_t>(level.size()) * 3;
    for (int64_t i = 0; i < want; ++i) below.push_back(add(level[i % level.size()]));
    level = std::move(below);
  }
  acl::RightListMap acls;
  for (const pool::Pool& p : rows) {
    auto r = std::make_shared<acl::Right>();
    r->Active = true;
    r->Sticky = p.Id % 5 == 0;
    r->Who = acl::Who::NewWhoFromId(std::nullopt, 7);
    r->Rights.emplace();
    r->Rights->emplace(p.Id % 2 == 0 ? "bag_read" : "bag_write",
                       std::make_shared<acl::RightItemApi>());
    acls[p.Id] = acl::RightList{r};
  }
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    tx.InsertBulk("pool", rows);
    acls.SaveForPool(tx.Ctx());
  });
}

void Run(const std::string& driver) {
  database::testing::TestDB db(driver);
  db.Exec(setup::testing::SchemaScript(db.pg()));
  Fill(db);
  const Context ctx = pool::testing::SessionOf(2);  // a member of group 7

  size_t pools = 0, readable = 0, depth = 0;
  std::vector<double> loadAll, bare, ratio, build;
  pool::PoolList kept;
  auto ours = [&] {
    kept = database::ExecReadTX(ctx, [](database::Tx& tx) { return pool::LoadAll(tx.Ctx()); });
  };
  auto base = [&] {
    database::ExecReadTX(ctx, [](database::Tx& tx) {
      std::vector<pool::Pool> rows;
      tx.Query(rows,
               "SELECT a.*, EXISTS(SELECT 1 FROM pool c WHERE c.id_parent = a.id) AS "
               "has_children FROM pool a WHERE 1=1 ORDER BY a.id");
      std::vector<int64_t> ids;
      ids.reserve(rows.size());
      for (const auto& r : rows) ids.push_back(r.Id);
      return acl::byTypeId(tx.Ctx(), acl::kTargetPool, ids).size();
    });
  };
  // Alternating calls share the machine's load; the first pair warms up.
  for (int i = 0; i <= kRuns; ++i) {
    double o = 0, b = 0;
    if (i % 2 == 0) {
      o = bench::SecondsOfCall(ours);
      b = bench::SecondsOfCall(base);
    } else {
      b = bench::SecondsOfCall(base);
      o = bench::SecondsOfCall(ours);
    }
    const double t = bench::SecondsOfCall([&] { kept.BuildTree(ctx); });
    if (i == 0) continue;
    loadAll.push_back(o * 1e3), bare.push_back(b * 1e3), ratio.push_back(o / b);
    build.push_back(t * 1e3);
  }
  pools = kept.size();
  readable = kept.FilterReadRight(ctx).size();
  for (const auto& p : kept) depth = std::max(depth, static_cast<size_t>(p->Level()));

  const double l = bench::Median(loadAll), b = bench::Median(bare), t = bench::Median(build);
  const double limit = kLimitNsPerPool * static_cast<double>(pools) / 1e6;
  std::printf("%s: %zu pools, %zu levels, %zu readable by the session user\n", driver.c_str(),
              pools, depth, readable);
  std::printf("  %-10s %9.1f ms  %6.2fx bare load (%.1f ms; median of pair ratios %.2fx)\n",
              "LoadAll", l, l / b, b, bench::Median(ratio));
  std::printf("  %-10s %9.1f ms  %6.2fx limit (%.1f ms, %.0f ns/pool; measured %.0f ns/pool)\n",
              "BuildTree", t, t / limit, limit, kLimitNsPerPool,
              t * 1e6 / static_cast<double>(pools));
}

}  // namespace

int main() {
  G().Logger = logging::Logger();  // quiet
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  Run("sqlite3");
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != 0) {
    Run("postgres");
  } else {
    std::printf("postgres: skipped, VYRO_TEST_PG_DSN is not set\n");
  }
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  return 0;
}
