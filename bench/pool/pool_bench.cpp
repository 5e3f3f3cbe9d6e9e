// Building the pool tree with the inherited rights of 10,000 pools, 8
// levels deep (1, 3, 9, 27, 81, 243, 729 pools on the levels above the
// 8,907 leaves), each pool with one ACL row of its own for a group of the
// session user (every fifth row sticky, every seventh pool with a private
// ACL), 20 tags in the request's tag list (every fourth sticky) and every
// eleventh pool with private tag settings for two of them, for a session
// user who is not root, on SQLite and, with VYRO_TEST_PG_DSN
// (scripts/test-servers), on PostgreSQL:
//   LoadAll       the request cache's load: the rows with everything that
//                 hangs on them, linked into the tree, rights, tag settings
//                 and generated rights compiled for every pool
//   bare load     baseline: the same rows that LoadAll reads (pools, ACL
//                 rows, transition ids, tag settings, standard masks) read
//                 into their records by the same driver, nothing linked or
//                 compiled
//   BuildTree     linking and compiling the loaded list again in memory,
//                 against the stated limit of 5 µs per pool (50 ms for the
//                 whole tree on one core)
// Prints the medians of alternating runs (7 of each load, 21 of BuildTree)
// and the ratios (above 1 reads slower than the baseline or the limit);
// BuildTree also as the thread's CPU time, which waiting for a busy
// machine's cores does not inflate. One thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "api/acl/right_store.h"
#include "api/pool/pool_store.h"
#include "api/pool/pool_testing.h"
#include "api/privatetag/privatetag.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "paired.h"

namespace pool_bench {

using namespace vyro;
using global::Context;
using global::G;

constexpr int kRuns = 7;
constexpr int kLevels = 8;
constexpr int kPools = 10000;
constexpr int kTags = 20;
constexpr double kLimitNsPerPool = 5000;

void Fill(database::testing::TestDB& db) {
  db.Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u1', 'l1', "
      "1);"
      "INSERT INTO \"group\" (id, version, created_at, owner_user_id) VALUES (7, 1, "
      "CURRENT_TIMESTAMP, 1);"
      "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
      "'{}', 'checkbox')");
  for (int t = 1; t <= kTags; ++t) {
    db.Exec(
        "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
        "sticky, enabled, displaytype, frontend_prefs, is_default) VALUES (" +
        std::to_string(t) + ", CURRENT_TIMESTAMP, 1, '{}', '{}', 'individual', " +
        (t % 4 == 0 ? "TRUE" : "FALSE") + ", TRUE, 'checkbox', '{}', FALSE)");
  }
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
    p.PrivateTags = p.Id % 11 == 0;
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
  std::vector<privatetag::Tag> settings;
  for (const pool::Pool& p : rows) {
    if (!p.PrivateTags) continue;
    for (int64_t t : {p.Id % kTags + 1, (p.Id + 7) % kTags + 1}) {
      privatetag::Tag s;
      s.PoolId = p.Id;
      s.TagId = t;
      s.Enabled = p.Id % 2 == 0;
      s.IsDefault = true;
      s.Sticky = t % 3 == 0;
      settings.push_back(s);
    }
  }
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    tx.InsertBulk("pool", rows);
    tx.InsertBulk("pool_tag", settings);
    acls.SaveForPool(tx);
  });
}

// The request's tag list, as the tag load before the pools leaves it.
tag::TagList Tags() {
  tag::TagList tags;
  for (int t = 1; t <= kTags; ++t) {
    auto tg = std::make_shared<tag::Tag>();
    tg->Id = t;
    tg->Enabled = true;
    tg->Sticky = t % 4 == 0;
    tags.push_back(std::move(tg));
  }
  return tags;
}

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Run(const std::string& driver) {
  database::testing::TestDB db(driver);
  db.Exec(setup::testing::SchemaScript(db.pg()));
  Fill(db);
  // A member of group 7, with the request's tags.
  const Context ctx = pool::testing::SessionOf(2).WithValue(tag::kTagListKey, Tags());

  size_t pools = 0, readable = 0, depth = 0;
  std::vector<double> loadAll, bare, ratio, build, buildCpu;
  pool::PoolList kept;
  auto ours = [&] {
    kept = database::ExecReadTX(ctx, [](database::Tx& tx) { return pool::LoadAll(tx); });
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
      std::vector<int64_t> transitions;
      tx.Query(transitions, "SELECT id FROM transition WHERE pool_id IN ?", {ids});
      std::vector<privatetag::Tag> tags;
      tx.Query(tags, "SELECT * FROM pool_tag WHERE pool_id IN ?", {ids});
      std::vector<pool::PoolStandardMask> masks;
      tx.Query(masks, "SELECT * FROM pool_standard_mask WHERE pool_id IN ?", {ids});
      return acl::byTypeId(tx, acl::kTargetPool, ids).size() + tags.size() + masks.size() +
             transitions.size();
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
    for (int k = 0; k < 3; ++k) {
      const double cpu = ThreadSeconds();
      const double t = bench::SecondsOfCall([&] { kept.BuildTree(ctx); });
      if (i > 0) build.push_back(t * 1e3), buildCpu.push_back((ThreadSeconds() - cpu) * 1e3);
    }
    if (i == 0) continue;
    loadAll.push_back(o * 1e3), bare.push_back(b * 1e3), ratio.push_back(o / b);
  }
  pools = kept.size();
  readable = kept.FilterReadRight(ctx).size();
  for (const auto& p : kept) depth = std::max(depth, static_cast<size_t>(p->Level()));

  const double l = bench::Median(loadAll), b = bench::Median(bare), t = bench::Median(build),
               c = bench::Median(buildCpu);
  const double limit = kLimitNsPerPool * static_cast<double>(pools) / 1e6;
  std::printf("%s: %zu pools, %zu levels, %zu readable by the session user\n", driver.c_str(),
              pools, depth, readable);
  std::printf("  %-10s %9.1f ms  %6.2fx bare load (%.1f ms; median of pair ratios %.2fx)\n",
              "LoadAll", l, l / b, b, bench::Median(ratio));
  std::printf("  %-10s %9.1f ms  %6.2fx limit (%.1f ms, %.0f ns/pool; measured %.0f ns/pool)\n",
              "BuildTree", t, t / limit, limit, kLimitNsPerPool,
              t * 1e6 / static_cast<double>(pools));
  std::printf("  %-10s %9.1f ms  %6.2fx limit (thread CPU time; %.0f ns/pool)\n", "", c, c / limit,
              c * 1e6 / static_cast<double>(pools));
}

}  // namespace pool_bench

int main() {
  using namespace pool_bench;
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
