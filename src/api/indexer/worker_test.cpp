// The index workers on both databases, sending into the embedded engine,
// and through a loopback proxy of the test into the Elasticsearch 7.10.2
// test node (VYRO_TEST_ES_URL) for the engine's outages.
#include "api/indexer/worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "api/indexer/client.h"
#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vyro::indexer {
namespace {

using database::testing::TestDB;
using global::Context;
namespace bj = boost::json;
using Calls = std::vector<std::tuple<std::string, int64_t, std::vector<int64_t>>>;

class WorkerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    global::G().Config.Vyro.Name = "vyro";
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(kElasticKey, es_);
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "uuid-7");
      systemconfig::UpdateIndexVersions(tx, {3, 4, 4, 4});
    });
    env_.RetryDelay = std::chrono::seconds(0);
    env_.SwitchWait = std::chrono::seconds(60);
    // The rows of words wait for the other rows (unless a case says else).
    env_.TermEvery = std::chrono::hours(1);
    env_.CacheContext = [](const Context& ctx) {
      systemconfig::Config sc;
      database::ExecReadTX(ctx, [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
      return sc.Context(ctx);
    };
    ClearRegistrations();
    RegisterBuilder("pool", [this](const Context& ctx, std::span<const int64_t> ids,
                                   int64_t priority, const IndexJobFunc& job) {
      {
        std::lock_guard lock(mu_);
        calls_.emplace_back("pool", priority, std::vector<int64_t>(ids.begin(), ids.end()));
        // What the claim wrote into the queue, read beside the worker.
        claimedAtBuild_.push_back(Rows("status = 1"));
      }
      if (failBuilder_) throw base::Error("builder broke");
      BatchSender b(kBaseIndex, 64, job);
      for (int64_t id : ids) {
        auto d = std::make_shared<IndexDoc>();
        d->Table = "pool";
        d->ID = id;
        d->Doc = R"({"name":"pool )" + std::to_string(id) + R"("})";
        b.Append(ctx, d);
      }
      b.SendAndInit(ctx, true);
      return b.Stat();
    });
  }
  void TearDown() override {
    ClearRegistrations();
    global::G().Set(kElasticKey, std::shared_ptr<ESClient>());
    db_.reset();
  }

  void Queue(const std::string& type, const std::string& action, int64_t id, int64_t priority = 0) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      queue::IndexQueuer q = queue::NewIndexQueuer();
      queue::IndexQueue row;
      row.Type = type;
      row.Action = action;
      row.ObjectID = id;
      row.Priority = static_cast<queue::Priority>(priority);
      q.Rows().push_back(row);
      q.Save(tx);
    });
  }
  int64_t Rows(const std::string& where = "1 = 1") {
    return db_->Count("SELECT COUNT(*) FROM index_queue WHERE " + where);
  }
  int64_t Events(const std::string& type) {
    return db_->Count("SELECT COUNT(*) FROM event WHERE type = ?", {type});
  }
  std::string Doc(const std::string& index, const std::string& id) {
    try {
      return es_->Get(Context(), index, id);
    } catch (const std::exception&) {
      return "";
    }
  }
  // The stored information of the one event of the type.
  std::string Info(const std::string& type) {
    std::string info;
    const rowsmith::Args args{type};
    db_->db().Query(rowsmith::Context{}, info, "SELECT info FROM event WHERE type = ?", args);
    return info;
  }
  systemconfig::Config Stored() {
    systemconfig::Config sc;
    database::ExecReadTX(Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    return sc;
  }

  base::test::TempDir dir_;
  std::unique_ptr<TestDB> db_;
  std::shared_ptr<ESClient> es_;
  WorkerEnv env_;
  std::mutex mu_;
  Calls calls_;
  std::vector<int64_t> claimedAtBuild_;
  bool failBuilder_ = false;
};

TEST_P(WorkerTest, DrainsInClaimsOfTheLimitAndIndexes) {
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    queue::IndexQueuer q = queue::NewIndexQueuer();
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= 250; ++i) ids.push_back(i);
    q.AddIDs("pool", ids, "index");
    q.Save(tx);
  });
  env_.ObjectsPerJob = 100;
  const RunReport r = RunIndexer(Context(), env_);
  EXPECT_EQ(r.Claims, (std::vector<std::size_t>{100, 100, 50, 0}));
  EXPECT_EQ(Rows(), 0);
  const std::string base = Stored().IndexNames.BaseWrite;
  EXPECT_NE(Doc(base, "pool:250").find("pool 250"), std::string::npos);
  // An empty queue: one claim and nothing else.
  EXPECT_EQ(RunIndexer(Context(), env_).Claims, std::vector<std::size_t>{0});
}

TEST_P(WorkerTest, GroupsPerPriorityAndTypeUnknownActionsAndTypes) {
  database::testing::ScopedLogCapture log;
  Queue("pool", "index", 1);
  Queue("pool", "index", 2);
  Queue("pool", "index", 1);
  Queue("pool", "index", 1, -1);
  Queue("pool", "reindex", 9);
  Queue("widget", "index", 5);
  Queue("widget", "index", 6);
  RunIndexer(Context(), env_);
  EXPECT_EQ(calls_, (Calls{{"pool", -1, {1}}, {"pool", 0, {1, 2}}}));
  EXPECT_EQ(log->Count(R"(Unknown action "reindex" in index_queue, skipping)"), 1);
  EXPECT_EQ(Rows(), 0);
  // A type without builder is warned of once per process.
  Queue("widget", "index", 7);
  RunIndexer(Context(), env_);
  EXPECT_EQ(log->Count(R"(No index builder for type "widget" in this build, deleting its rows)"),
            1);
  EXPECT_EQ(Rows(), 0);
}

TEST_P(WorkerTest, FailedGroupsAndChecksAreQueuedAgainThenDropped) {
  failBuilder_ = true;
  std::atomic<int> checks{0};
  RegisterConstraintCheck([&](database::Tx& tx, std::span<const int64_t> ids) {
    EXPECT_TRUE(database::FindTX(tx.Ctx()));
    EXPECT_EQ(std::vector<int64_t>(ids.begin(), ids.end()), (std::vector<int64_t>{4, 5}));
    ++checks;
    throw base::Error("unique key broke");
  });
  Queue("pool", "index", 3);
  Queue("system", "constraints", 4);
  Queue("system", "constraints", 5);
  Queue("system", "constraints", 4);
  // Queued again, not claimed before the delay.
  env_.RetryDelay = std::chrono::seconds(5);
  RunIndexer(Context(), env_);
  EXPECT_EQ(Rows("status = 0 AND attempt = 1"), 4);
  EXPECT_EQ(checks.load(), 1);
  // Without delay the same run tries until the attempts are used up.
  env_.RetryDelay = std::chrono::seconds(0);
  db_->Exec("UPDATE index_queue SET last_status_at = '2020-01-01 00:00:00'");
  RunIndexer(Context(), env_);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Events("OBJECT_INDEX_ERROR"), 4);
  EXPECT_EQ(checks.load(), kMaxAttempts);
}

TEST_P(WorkerTest, ReclaimsRowsOfALapsedRun) {
  Queue("pool", "index", 8);
  db_->Exec("UPDATE index_queue SET status = 1, last_status_at = '2020-01-01 00:00:00'");
  Queue("pool", "index", 9);
  db_->Exec("UPDATE index_queue SET status = 1 WHERE object_id = 9");
  env_.Lease = std::chrono::seconds(60);
  RunIndexer(Context(), env_);
  EXPECT_EQ(calls_, (Calls{{"pool", 0, {8}}}));
  // The fresh claim stays with its worker.
  EXPECT_EQ(Rows(), 1);
}

TEST_P(WorkerTest, SwitchesOnlyAfterTheLastReindexRow) {
  const systemconfig::Config before = Stored();
  es_->SetupIndex(Context(), before.IndexNames.BaseRead, IndexSettings{});
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    systemconfig::UpdateGlobalStatus(tx, std::string(systemconfig::kStatusReindex));
  });
  env_.CompileStatus = [](const Context& ctx) {
    return systemconfig::FromContext(ctx)->GlobalStatus;
  };
  env_.ObjectsPerJob = 1;
  Queue("system", "switch_index", 1);
  Queue("pool", "index", 1, -1);
  Queue("pool", "index", 2, -1);
  RunIndexer(Context(), env_);
  // The switch waits: its row is queued again, the reindex rows are done.
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(Rows("action = 'switch_index'"), 1);
  EXPECT_EQ(Stored().IndexVersions.BaseRead, 3);
  EXPECT_EQ(Events("INDEX_SWITCH"), 0);

  // Its wait passed.
  db_->Exec("UPDATE index_queue SET last_status_at = '2020-01-01 00:00:00'");
  RunIndexer(Context(), env_);
  EXPECT_EQ(Rows(), 0);
  const systemconfig::Config after = Stored();
  EXPECT_EQ(after.IndexVersions, (systemconfig::IndexVersions{4, 4, 4, 4}));
  EXPECT_EQ(after.GlobalStatus, "");
  EXPECT_EQ(Events("INDEX_SWITCH"), 1);
  EXPECT_EQ(Doc(before.IndexNames.BaseRead, "x"), "");
  const std::string info = Info("INDEX_SWITCH");
  const bj::object o = bj::parse(info).as_object();
  EXPECT_EQ(o.at("Deleted"), (bj::array{bj::string(before.IndexNames.BaseRead)}));
  EXPECT_EQ(o.at("Errors"), bj::array{});
  EXPECT_EQ(o.at("IndexNames").at("BaseRead"), bj::string(after.IndexNames.BaseRead));

  // Nothing behind: no version stored, nothing deleted, the event still.
  Queue("system", "switch_index", 0, -1);
  const int64_t row = db_->Count("SELECT MAX(id) FROM index_queue");
  SwitchIndex(env_, row);
  EXPECT_EQ(Events("INDEX_SWITCH"), 2);
  // A row that a later reindex took away switches nothing.
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    systemconfig::UpdateIndexVersions(tx, {4, 5, 4, 5});
  });
  db_->Exec("DELETE FROM index_queue");
  SwitchIndex(env_, row);
  EXPECT_EQ(Stored().IndexVersions, (systemconfig::IndexVersions{4, 5, 4, 5}));
  EXPECT_EQ(Events("INDEX_SWITCH"), 2);
}

TEST_P(WorkerTest, OutcomeEventsAndTheRequeueOfOverloadedObjects) {
  const Context ctx = env_.CacheContext(Context());
  auto doc = [](std::string table, int64_t id, std::string docId) {
    IndexDoc d;
    d.Table = std::move(table);
    d.ID = id;
    d.DocID = std::move(docId);
    return d;
  };
  const base::Error overloaded("Item: x: Error: es_rejected_execution_exception: Reason: full");
  IndexError(ctx, "obj-4", doc("object", 77, "object:book:main:77"), overloaded);
  IndexError(ctx, "base-4", doc("user", 5, "user:5"), overloaded);
  EXPECT_EQ(Events("OBJECT_INDEX_REQUEUE"), 1);
  EXPECT_EQ(Events("OBJECT_INDEX_ERROR"), 1);
  EXPECT_EQ(Rows("type = 'object' AND object_id = 77 AND priority = 0 AND status = 0"), 1);
  EXPECT_EQ(Rows("type <> 'event'"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX_REQUEUE' AND "
                       "objecttype = 'book' AND global_object_id = ?",
                       {std::string("77@uuid-7")}),
            1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX_ERROR' AND "
                       "basetype = 'user' AND object_id = 5"),
            1);

  IndexDoc ok = doc("object", 78, "object:book:main:78");
  ok.Event = std::make_shared<event::Event>();
  ok.Event->Type = event::OBJECT_INDEX;
  ok.Event->Info = event::Info{{"Priority", -1}};
  IndexSuccess(ctx, "obj-4", ok);
  IndexSuccess(ctx, "base-4", doc("term", 1, "term:1"));
  const std::string info = Info("OBJECT_INDEX");
  EXPECT_EQ(bj::parse(info), (bj::object{{"Priority", -1}, {"IndexName", "obj-4"}}));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event"), 3);
}

TEST_P(WorkerTest, SuccessiveClaimsKeepTheOrderOfWritesAndDeletions) {
  // Each build of a pool writes a new version of its document.
  std::atomic<int> builds{0};
  RegisterBuilder("pool", [&](const Context& ctx, std::span<const int64_t> ids, int64_t,
                              const IndexJobFunc& job) {
    BatchSender b(kBaseIndex, 0, job);
    for (int64_t id : ids) {
      auto d = std::make_shared<IndexDoc>();
      d->Table = "pool";
      d->ID = id;
      d->Doc = R"({"name":"v)" + std::to_string(++builds) + R"("})";
      b.Append(ctx, d);
    }
    b.SendAndInit(ctx, true);
    return b.Stat();
  });
  Queue("pool", "index", 5);
  Queue("pool", "delete", 5);
  // Pool 6 at two priorities: built once per priority, in two claims that
  // travel together.
  for (int i = 0; i < 6; ++i) Queue("pool", "index", 6, -(i % 2));
  Queue("pool", "index", 7);
  env_.ObjectsPerJob = 1;
  const RunReport r = RunIndexer(Context(), env_);
  EXPECT_EQ(r.Claims, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(Rows(), 0);
  const std::string base = Stored().IndexNames.BaseWrite;
  EXPECT_EQ(Doc(base, "pool:5"), "");
  EXPECT_NE(Doc(base, "pool:6").find(R"("v4")"), std::string::npos) << Doc(base, "pool:6");
  EXPECT_NE(Doc(base, "pool:7").find(R"("v3")"), std::string::npos) << Doc(base, "pool:7");
}

TEST_P(WorkerTest, AClaimTakesTheRowsThatRepeatItsWork) {
  Queue("pool", "index", 1);
  Queue("pool", "index", 2);
  Queue("pool", "index", 1);
  Queue("pool", "index", 1);
  // Not taken: another priority, a waiting deletion of the record, a row
  // not yet due.
  Queue("pool", "index", 2, -1);
  Queue("pool", "index", 3);
  Queue("pool", "delete", 3);
  Queue("pool", "index", 3);
  Queue("pool", "index", 1);
  db_->Exec("UPDATE index_queue SET last_status_at = '2999-01-01 00:00:00' WHERE id = " +
            std::to_string(db_->Count("SELECT MAX(id) FROM index_queue")));
  env_.ObjectsPerJob = 1;
  const RunReport r = RunIndexer(Context(), env_);
  EXPECT_EQ(r.Claims, (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(calls_, (Calls{{"pool", 0, {1}},
                           {"pool", 0, {2}},
                           {"pool", 0, {3}},
                           {"pool", 0, {3}},
                           {"pool", -1, {2}}}));
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Rows("last_status_at > '2998-01-01 00:00:00' AND status = 0"), 1);
}

TEST_P(WorkerTest, WordsHaveClaimsOfTheirOwnInLargerGroups) {
  RegisterBuilder("term", [this](const Context&, std::span<const int64_t> ids, int64_t priority,
                                 const IndexJobFunc&) {
    calls_.emplace_back("term", priority, std::vector<int64_t>(ids.begin(), ids.end()));
    return IndexDocsStat{};
  });
  Queue("term", "index", 7);
  Queue("pool", "index", 1);
  Queue("term", "index", 8, -1);
  Queue("term", "index", 9);
  Queue("pool", "index", 2, -1);
  Queue("pool", "index", 3);
  Queue("term", "index", 7);
  env_.ObjectsPerJob = 1;
  // The other rows first, whatever their priority; then the words, in one
  // claim of ten times the limit, their repeats built once.
  RunIndexer(Context(), env_);
  EXPECT_EQ(calls_, (Calls{{"pool", 0, {1}},
                           {"pool", 0, {3}},
                           {"pool", -1, {2}},
                           {"term", -1, {8}},
                           {"term", 0, {7, 9}}}));
  EXPECT_EQ(Rows(), 0);
  // Words wait at most TermEvery while other rows keep coming.
  calls_.clear();
  Queue("pool", "index", 4);
  Queue("pool", "index", 5);
  Queue("term", "index", 10);
  env_.TermEvery = std::chrono::milliseconds(0);
  RunIndexer(Context(), env_);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.front(), (Calls::value_type{"term", 0, {10}}));
  EXPECT_EQ(calls_.size(), 3u);
}

// A claim names its process; a starting process takes back the claims of
// processes that ended, and leaves those of live ones.
TEST_P(WorkerTest, RowsClaimedByAnEndedProcessAreTakenBack) {
  std::string boot;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), boot);
  std::string stat;
  std::getline(std::ifstream("/proc/self/stat"), stat);
  std::istringstream after(stat.substr(stat.rfind(')') + 1));
  std::string ticks;
  for (int i = 3; i <= 22; ++i) after >> ticks;
  const std::string pid = std::to_string(getpid());
  // On PostgreSQL a live process holds its key; on SQLite it is a process
  // of this machine with the recorded start time (this one, under another
  // key).
  std::shared_ptr<rowsmith::DB> holder;
  if (GetParam() == "postgres") {
    holder = rowsmith::Open("postgres", db_->dsn())->Begin(rowsmith::Context{});
    holder->Exec(rowsmith::Context{}, "SELECT pg_advisory_lock(777)");
  }
  const struct {
    int64_t object;
    std::string owner;
    bool takenBack;
  } cases[] = {
      {1, "777 " + boot + " " + pid + " " + ticks, false},  // live
      {2, "778 " + boot + " " + pid + " 1", true},          // ended, its process id reused
      {3, "779 other-boot " + pid + " " + ticks, true},     // of an earlier boot
      {4, "", false},                                       // nobody named: the lease decides
      {5, "not an owner", false},
  };
  for (const auto& c : cases) {
    Queue("pool", "index", c.object);
    db_->Exec("UPDATE index_queue SET status = 1, claimed_by = '" + c.owner +
              "' WHERE object_id = " + std::to_string(c.object));
  }
  EXPECT_EQ(ReclaimDead(Context()), 2);
  for (const auto& c : cases) {
    EXPECT_EQ(Rows("status = 0 AND object_id = " + std::to_string(c.object)), c.takenBack ? 1 : 0)
        << "row " << c.object << " " << c.owner;
  }
  if (holder) holder->Rollback();
}

TEST_P(WorkerTest, CompetingRunsClaimEachRowOnce) {
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    queue::IndexQueuer q = queue::NewIndexQueuer();
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= 600; ++i) ids.push_back(i);
    q.AddIDs("pool", ids, "index");
    q.Save(tx);
  });
  env_.ObjectsPerJob = 7;
  std::latch start(2);
  std::atomic<int> conflicts{0};
  auto worker = [&] {
    start.arrive_and_wait();
    // As the periodic worker would, a run that lost a claim runs again.
    for (;;) {
      const RunReport r = RunIndexer(Context(), env_);
      if (r.LockConflict) {
        ++conflicts;
        continue;
      }
      if (!r.Claims.empty() && r.Claims.back() == 0) return;
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  std::map<int64_t, int> built;
  for (const auto& [type, priority, ids] : calls_) {
    for (int64_t id : ids) ++built[id];
  }
  EXPECT_EQ(built.size(), 600u);
  for (const auto& [id, n] : built) EXPECT_EQ(n, 1) << "id " << id;
  EXPECT_EQ(Rows(), 0);
  const std::string base = Stored().IndexNames.BaseWrite;
  for (const char* id : {"pool:1", "pool:333", "pool:600"}) {
    EXPECT_FALSE(Doc(base, id).empty()) << id;
  }
  // The claims of one process take turns: neither run meets the other's
  // row locks (which would end it until its next period).
  EXPECT_EQ(conflicts.load(), 0);
}

TEST_P(WorkerTest, AnIdleRunClaimsRowsAsTheyCommit) {
  env_.IdleWait = std::chrono::seconds(60);
  env_.ReclaimEvery = std::chrono::milliseconds(0);
  auto [ctx, cancel] = Context().WithCancel();
  RunReport r;
  const auto start = std::chrono::steady_clock::now();
  std::thread run([&, ctx = ctx] { r = RunIndexer(ctx, env_); });
  // Rows committed while the run waits are built without a new run.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Queue("pool", "index", 4);
  for (int i = 0; i < 200 && Rows() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Rows(), 0);
  // The rows of a lapsed run are reclaimed while the run goes on.
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    queue::IndexQueuer q = queue::NewIndexQueuer();
    q.AddIDs("pool", {6}, "index");
    q.Rows()[0].Status = queue::kStatusProcessing;
    q.Rows()[0].LastStatusAt = rowsmith::Time(std::chrono::seconds(1577836800));
    q.Save(tx);
  });
  for (int i = 0; i < 200 && Rows() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Rows(), 0);
  // Rows of a transaction that rolled back wake nobody.
  try {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      queue::IndexQueuer q = queue::NewIndexQueuer();
      q.AddIDs("pool", {5}, "index");
      q.Save(tx);
      throw base::Error("give up");
    });
  } catch (const base::Error&) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  run.join();
  // Ended by the shutdown, not by the wait's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(calls_, (Calls{{"pool", 0, {4}}, {"pool", 0, {6}}}));
  ASSERT_GE(r.Claims.size(), 3u);
  EXPECT_EQ(r.Claims.front(), 0u);
  EXPECT_EQ(std::count(r.Claims.begin(), r.Claims.end(), 1u), 2);
  EXPECT_NE(Doc(Stored().IndexNames.BaseWrite, "pool:4").find("pool 4"), std::string::npos);
}

TEST_P(WorkerTest, TheEventsOfOneRequestAreSavedTogether) {
  const Context ctx = env_.CacheContext(Context());
  std::vector<IndexDoc> docs(4);
  for (int i = 0; i < 4; ++i) {
    docs[i].Table = "pool";
    docs[i].ID = i + 1;
    docs[i].DocID = "pool:" + std::to_string(i + 1);
    if (i == 3) continue;  // a document without event
    docs[i].Event = std::make_shared<event::Event>();
    docs[i].Event->Type = event::OBJECT_INDEX;
    docs[i].Event->ObjectId = i + 1;
  }
  std::vector<const IndexDoc*> list;
  for (const IndexDoc& d : docs) list.push_back(&d);
  IndexSuccesses(ctx, "base-4", list);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX' AND info LIKE "
                       "'%\"IndexName\":\"base-4\"%'"),
            3);
  // An event that cannot be saved costs only itself.
  db_->Exec("DELETE FROM event");
  docs[1].Event->Type = 0;
  IndexSuccesses(ctx, "base-4", list);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE object_id IN (1, 3)"), 2);
  EXPECT_EQ(Events("OBJECT_INDEX"), 2);
  // The documents' own events are left as they were.
  EXPECT_FALSE(docs[0].Event->Info.has_value());
}

INSTANTIATE_TEST_SUITE_P(Drivers, WorkerTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

// On SQLite the claim's form follows the other processes that index the
// same file, as the locks on the file beside it show; another process is
// played here by another open description of that file.
class SqliteWorkerTest : public WorkerTest {
 protected:
  // Takes (or with F_UNLCK drops) a lock on a byte of the claim file as
  // another process would.
  void Other(short type, off_t at) {
    if (other_ < 0) {
      const std::string file = db_->dsn().substr(0, db_->dsn().find('?')) + "-claims";
      other_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(other_, 0);
    }
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    ASSERT_EQ(::fcntl(other_, F_OFD_SETLK, &l), 0) << "byte " << at;
  }
  void TearDown() override {
    if (other_ >= 0) ::close(other_);
    WorkerTest::TearDown();
  }
  int other_ = -1;
};

TEST_P(SqliteWorkerTest, ClaimsAreHeldInMemoryOnlyWhileNoOtherProcessIndexes) {
  const struct {
    const char* name;
    bool otherPresent, otherInMemory;
    bool built;
    int64_t claimedAtBuild;  // rows in status 1 while the claim is built
  } cases[] = {
      // The other process claims in memory: this one waits for its turn.
      {"other in memory", true, true, false, 0},
      // Both claim in the written form, which excludes them from one another.
      {"other present", true, false, true, 3},
      // Alone: nothing is written before the rows are deleted.
      {"alone", false, false, true, 0},
  };
  int64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Other(c.otherPresent ? F_RDLCK : F_UNLCK, 0));
    ASSERT_NO_FATAL_FAILURE(Other(c.otherInMemory ? F_WRLCK : F_UNLCK, 1));
    db_->Exec("DELETE FROM index_queue");
    for (int i = 0; i < 3; ++i) Queue("pool", "index", next++);
    calls_.clear();
    claimedAtBuild_.clear();
    RunIndexer(Context(), env_);
    EXPECT_EQ(!calls_.empty(), c.built);
    EXPECT_EQ(Rows(), c.built ? 0 : 3);
    if (c.built) {
      EXPECT_EQ(claimedAtBuild_, std::vector<int64_t>{c.claimedAtBuild});
    }
  }
}

// Alone on its file a worker claims, builds and sends while a save holds
// the write lock; its rows are deleted once the lock is free.
TEST_P(SqliteWorkerTest, ARunIndexesWhileASaveHoldsTheWriteLock) {
  for (int64_t id = 1; id <= 3; ++id) Queue("pool", "index", id);
  std::shared_ptr<rowsmith::DB> other = rowsmith::Open("sqlite3", db_->dsn());
  std::shared_ptr<rowsmith::DB> save = other->Begin(rowsmith::Context{});
  save->Exec(rowsmith::Context{}, "UPDATE systemconfig SET value = value");
  std::thread run([&] { RunIndexer(Context(), env_); });
  const std::string base = Stored().IndexNames.BaseWrite;
  bool sent = false;
  for (int i = 0; i < 100 && !sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = !Doc(base, "pool:3").empty();
  }
  EXPECT_TRUE(sent) << "nothing sent while the write lock was held";
  EXPECT_EQ(Rows("status = 0"), 3);
  save->Commit();
  run.join();
  EXPECT_EQ(Rows(), 0);
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_, (Calls{{"pool", 0, {1, 2, 3}}}));
}

// The events of the indexed documents wait for the deletion of their rows
// and are written in its transaction: a worker whose sends were accepted
// goes on claiming and sending while a save holds the write lock, and
// every document's event is written once when the lock is free.
TEST_P(SqliteWorkerTest, EventsOfIndexedDocumentsGoWithTheDeletionOfTheirRows) {
  RegisterBuilder("pool", [](const Context& ctx, std::span<const int64_t> ids, int64_t priority,
                             const IndexJobFunc& job) {
    BatchSender b(kBaseIndex, 64, job);
    for (int64_t id : ids) {
      auto d = std::make_shared<IndexDoc>();
      d->Table = "pool";
      d->ID = id;
      d->Doc = R"({"name":"pool )" + std::to_string(id) + R"("})";
      d->Event = std::make_shared<event::Event>();
      d->Event->Type = event::OBJECT_INDEX;
      d->Event->Basetype = "pool";
      d->Event->ObjectId = id;
      d->Event->Info = event::Info{{"Priority", priority}};
      b.Append(ctx, d);
    }
    b.SendAndInit(ctx, true);
    return b.Stat();
  });
  env_.ObjectsPerJob = 2;
  env_.Bulk.FlushBytes = 1;  // each claim's documents go at once
  for (int64_t id = 1; id <= 6; ++id) Queue("pool", "index", id);
  std::shared_ptr<rowsmith::DB> other = rowsmith::Open("sqlite3", db_->dsn());
  std::shared_ptr<rowsmith::DB> save = other->Begin(rowsmith::Context{});
  save->Exec(rowsmith::Context{}, "UPDATE systemconfig SET value = value");
  std::thread run([&] { RunIndexer(Context(), env_); });
  const std::string base = Stored().IndexNames.BaseWrite;
  int sent = 0;
  for (int i = 0; i < 150 && sent < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = 0;
    for (int64_t id = 1; id <= 6; ++id)
      sent += Doc(base, "pool:" + std::to_string(id)).empty() ? 0 : 1;
  }
  EXPECT_EQ(sent, 6) << "the worker waited for the write lock after its first send";
  save->Commit();
  run.join();
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Events("OBJECT_INDEX"), 6);
  EXPECT_EQ(db_->Count("SELECT COUNT(DISTINCT object_id) FROM event WHERE type = 'OBJECT_INDEX' "
                       "AND info LIKE '%\"IndexName\":\"" +
                       base + "\"%'"),
            6);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SqliteWorkerTest, ::testing::Values("sqlite3"),
                         database::testing::DriverName);

// How the proxy in front of the node misbehaves.
enum class Trouble { kNone, kStatus429, kStatus503, kStall, kCutAnswer, kRejectOdd };

http::engine::Options TwoThreads() {
  http::engine::Options o;
  o.IoThreads = 2;
  return o;
}

// A loopback proxy in front of a search engine that answers bulk requests
// as an engine in trouble would; records how many documents each bulk
// request carried.
class Proxy {
 public:
  explicit Proxy(const std::string& upstream)
      : upstream_([&] {
          elastic::TransportOptions t;
          t.addresses = {upstream};
          return t;
        }()),
        server_(TwoThreads(),
                [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); }) {
    server_.Listen("127.0.0.1:0");
    server_.Start();
  }
  ~Proxy() { server_.Shutdown(std::chrono::seconds(5)); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  void Set(Trouble t) {
    std::lock_guard lock(mu_);
    trouble_ = t;
    bulks_.clear();
  }
  // Documents per bulk request since the last Set.
  std::vector<int> Bulks() const {
    std::lock_guard lock(mu_);
    return bulks_;
  }

 private:
  void Serve(http::Request& req, http::ResponseWriter& w) {
    const std::string body = req.ReadBody(64 << 20);
    const bool bulk = req.Target.find("/_bulk") != std::string::npos;
    Trouble t;
    {
      std::lock_guard lock(mu_);
      t = trouble_;
      if (bulk) bulks_.push_back(static_cast<int>(std::count(body.begin(), body.end(), '\n') / 2));
    }
    int status = 0;
    std::string answer;
    if (bulk && t == Trouble::kStatus429) {
      status = 429;
      answer =
          R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected execution of coordinating operation"},"status":429})";
    } else if (bulk && t == Trouble::kStatus503) {
      status = 503;
      answer =
          R"({"error":{"type":"unavailable_shards_exception","reason":"primary shard is not active"},"status":503})";
    } else {
      if (bulk && t == Trouble::kStall) std::this_thread::sleep_for(std::chrono::seconds(3));
      const elastic::Reply r = upstream_.Send(req.Method, req.Target, body);
      status = r.status;
      answer = r.body;
      if (bulk && t == Trouble::kCutAnswer) answer.resize(answer.size() / 2);
      if (bulk && t == Trouble::kRejectOdd) {
        // The documents of the odd records are rejected for load.
        bj::value v = bj::parse(answer);
        for (bj::value& entry : v.at("items").as_array()) {
          bj::object& item = entry.as_object().begin()->value().as_object();
          const std::string id(item.at("_id").as_string());
          if ((id.back() - '0') % 2 == 0) continue;
          item["status"] = 429;
          item["error"] = {{"type", "es_rejected_execution_exception"}, {"reason", "queue full"}};
        }
        v.as_object()["errors"] = true;
        answer = bj::serialize(v);
      }
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    if (req.Method != "HEAD") w.Write(answer);
  }

  elastic::Transport upstream_;
  mutable std::mutex mu_;
  Trouble trouble_ = Trouble::kNone;
  std::vector<int> bulks_;
  http::engine::Server server_;
};

// The workers against the 7.10.2 node behind the proxy: the engine's
// delivery failures keep the rows queued, its refusals do not.
class OutageTest : public WorkerTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VYRO_TEST_ES_URL");
    if (url == nullptr || *url == '\0') {
      if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr)
        GTEST_FAIL() << "VYRO_TEST_ES_URL is not set: the test command starts the cluster";
      GTEST_SKIP() << "VYRO_TEST_ES_URL is not set";
    }
    WorkerTest::SetUp();
    proxy_ = std::make_unique<Proxy>(url);
    Client(kPatient);
    // The node is shared: indexes of this process's own.
    database::ExecWriteTX(Context(), [](database::Tx& tx) {
      systemconfig::UpdateUUID(tx, "outage-" + std::to_string(::getpid()));
    });
    env_.WaitForEngine = false;
    env_.Bulk.Workers = 1;
    // Several bulk requests per run.
    env_.Bulk.FlushBytes = 200;
  }
  void TearDown() override {
    if (proxy_) {
      proxy_->Set(Trouble::kNone);
      es_->PurgeIndex(Context(), Stored().IndexNames.BaseWrite);
    }
    proxy_.reset();
    WorkerTest::TearDown();
  }
  // The node is shared with other tests: it may take a while.
  static constexpr std::chrono::seconds kPatient{30};
  // The process's client, through the proxy, with the time-out.
  void Client(std::chrono::milliseconds timeout) {
    elastic::TransportOptions t;
    t.addresses = {proxy_->Url()};
    t.timeout = timeout;
    es_ = std::make_shared<ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(kElasticKey, es_);
  }
  void QueuePools(int n) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      queue::IndexQueuer q = queue::NewIndexQueuer();
      std::vector<int64_t> ids;
      for (int64_t i = 1; i <= n; ++i) ids.push_back(i);
      q.AddIDs("pool", ids, "index");
      q.Save(tx);
    });
  }
  int Indexed(int n) {
    const std::string base = Stored().IndexNames.BaseWrite;
    int found = 0;
    for (int i = 1; i <= n; ++i) found += Doc(base, "pool:" + std::to_string(i)).empty() ? 0 : 1;
    return found;
  }

  std::unique_ptr<Proxy> proxy_;
};

TEST_P(OutageTest, RowsWhoseDocumentsTheEngineDidNotTakeStayQueued) {
  constexpr int kPools = 12;
  const struct {
    Trouble trouble;
    int queuedAfter;  // rows back to new after the troubled run
  } cases[] = {
      {Trouble::kStatus429, kPools}, {Trouble::kStatus503, kPools},     {Trouble::kStall, kPools},
      {Trouble::kCutAnswer, kPools}, {Trouble::kRejectOdd, kPools / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.trouble));
    database::testing::ScopedLogCapture log;
    QueuePools(kPools);
    proxy_->Set(c.trouble);
    // The stalled answer comes after the client gave up.
    if (c.trouble == Trouble::kStall) Client(std::chrono::seconds(1));
    // Tried again after the pause, still in trouble.
    for (int run = 0; run < 2; ++run) {
      const RunReport r = RunIndexer(Context(), env_);
      EXPECT_EQ(r.Undelivered, static_cast<std::size_t>(c.queuedAfter));
      EXPECT_EQ(Rows("status = 0"), c.queuedAfter);
      EXPECT_EQ(Rows(), c.queuedAfter);
    }
    EXPECT_EQ(Events("OBJECT_INDEX_ERROR") + Events("OBJECT_INDEX_REQUEUE"), 0);
    proxy_->Set(Trouble::kNone);
    Client(kPatient);
    const RunReport r = RunIndexer(Context(), env_);
    EXPECT_EQ(r.Undelivered, 0u);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(Indexed(kPools), kPools);
    // Only what the engine did not confirm went again.
    const std::vector<int> bulks = proxy_->Bulks();
    EXPECT_EQ(std::accumulate(bulks.begin(), bulks.end(), 0), c.queuedAfter);
    // One line for the outage and one for its end, whatever was tried.
    int errors = 0;
    for (const auto& line : log->Lines()) errors += line.level >= logging::Level::kError ? 1 : 0;
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(
        log->Count("Search engine unreachable: index rows stay queued until it answers again"), 1);
    EXPECT_EQ(log->Count("Search engine answers again: " + std::to_string(c.queuedAfter) +
                         " index rows waiting"),
              1);
    es_->PurgeIndex(Context(), Stored().IndexNames.BaseWrite);
  }
}

TEST_P(OutageTest, AnEngineThatIsAwayKeepsDeletionsAndTheSwitchQueued) {
  // Nothing listens on the proxy's port any more.
  proxy_.reset();
  Queue("pool", "index", 1, -1);
  Queue("pool", "delete", 2);
  Queue("system", "switch_index", 1, -1);
  env_.SwitchWait = std::chrono::seconds(0);
  const RunReport r = RunIndexer(Context(), env_);
  EXPECT_EQ(r.Undelivered, 2u);
  EXPECT_EQ(Rows("status = 0"), 3);
  EXPECT_EQ(Events("INDEX_SWITCH") + Events("OBJECT_INDEX_ERROR"), 0);
  EXPECT_EQ(Stored().IndexVersions.BaseRead, 3);
  // Back: the rows are done and the switch with them.
  proxy_ = std::make_unique<Proxy>(std::getenv("VYRO_TEST_ES_URL"));
  Client(kPatient);
  for (int i = 0; i < 5 && Rows() > 0; ++i) {
    RunIndexer(Context(), env_);
    db_->Exec("UPDATE index_queue SET last_status_at = '2020-01-01 00:00:00'");
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Stored().IndexVersions.BaseRead, 4);
  EXPECT_EQ(Events("INDEX_SWITCH"), 1);
  EXPECT_EQ(Indexed(1), 1);
}

TEST_P(OutageTest, RefusedDocumentsAreRecordedAndNotTriedAgain) {
  RegisterBuilder("pool", [](const Context& ctx, std::span<const int64_t> ids, int64_t,
                             const IndexJobFunc& job) {
    BatchSender b(kBaseIndex, 0, job);
    for (int64_t id : ids) {
      auto d = std::make_shared<IndexDoc>();
      d->Table = "pool";
      d->ID = id;
      // Pool 2 gives the text field an object: the engine refuses it.
      d->Doc = id == 2 ? R"({"name":{"first":"x"}})" : R"({"name":"pool"})";
      b.Append(ctx, d);
    }
    b.SendAndInit(ctx, true);
    return b.Stat();
  });
  Queue("pool", "index", 1);
  RunIndexer(Context(), env_);
  Queue("pool", "index", 2);
  Queue("pool", "index", 3);
  const RunReport r = RunIndexer(Context(), env_);
  EXPECT_EQ(r.Undelivered, 0u);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Events("OBJECT_INDEX_ERROR"), 1);
  EXPECT_NE(Info("OBJECT_INDEX_ERROR").find("mapper_parsing_exception"), std::string::npos)
      << Info("OBJECT_INDEX_ERROR");
  EXPECT_EQ(Indexed(3), 2);
}

// On SQLite, alone on its file: a run whose engine did not take the
// documents meets a save that holds the write lock past the busy time-out,
// so setting the rows back fails; the rows, claimed in memory only, are
// claimed again by the next run instead of waiting for the lease.
class SqliteOutageTest : public OutageTest {};

TEST_P(SqliteOutageTest, RowsWhoseSettlingFailedAreClaimedAgainByTheNextRun) {
  constexpr int kPools = 4;
  QueuePools(kPools);
  std::shared_ptr<rowsmith::DB> other = rowsmith::Open("sqlite3", db_->dsn());
  std::shared_ptr<rowsmith::DB> save = other->Begin(rowsmith::Context{});
  save->Exec(rowsmith::Context{}, "UPDATE systemconfig SET value = value");
  proxy_->Set(Trouble::kStatus503);
  std::atomic<bool> ran{false};
  std::thread run([&] {
    RunIndexer(Context(), env_);
    ran = true;
  });
  // The run's writes wait for the busy time-out (10 s) each and fail.
  for (int i = 0; i < 900 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  save->Commit();
  run.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(Rows("status = 0"), kPools);
  proxy_->Set(Trouble::kNone);
  Client(kPatient);
  RunIndexer(Context(), env_);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Indexed(kPools), kPools);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SqliteOutageTest, ::testing::Values("sqlite3"),
                         database::testing::DriverName);

INSTANTIATE_TEST_SUITE_P(Drivers, OutageTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

TEST(WorkerLocks, AClaimThatMeetsLockedRowsEndsTheRun) {
  TestDB db("postgres", setup::testing::DriverSchema("postgres"));
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    queue::IndexQueuer q = queue::NewIndexQueuer();
    q.AddIDs("pool", {1, 2}, "index");
    q.Save(tx);
  });
  std::latch locked(1), done(1);
  std::thread other([&] {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      std::vector<int64_t> ids;
      tx.Query(ids, R"(SELECT "id" FROM "index_queue" FOR UPDATE)");
      locked.count_down();
      done.wait();
    });
  });
  locked.wait();
  WorkerEnv env;
  const RunReport r = RunIndexer(Context(), env);
  done.count_down();
  other.join();
  EXPECT_TRUE(r.LockConflict);
  EXPECT_TRUE(r.Claims.empty());
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM index_queue WHERE status = 0"), 2);
}

}  // namespace
}  // namespace vyro::indexer
