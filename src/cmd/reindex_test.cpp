// A full reindex started through POST "/api/v1/system/reindex": the new
// index versions, the queue fill, the blocked front end, the switch by the
// real indexer, and the reindexes that fail or overlap.
#include "cmd/reindex.h"

#include "cmd/index_workers_testing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/acl/right_list.h"
#include "api/datamodel/commit.h"
#include "api/indexer/client.h"
#include "api/indexer/worker.h"
#include "api/object/model/object_api.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/tasks/tasks.h"
#include "db/queue/queue.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

class Reindex : public indextest::IndexWorkers {
 protected:
  void SetUp() override {
    IndexWorkers::SetUp();
    global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
    InsertBaseData(global::Context(), global::G());
    root_ = AddUser("admin", 1000, R"({"system.root": {}})");
  }
  // The reindex tasks that still wait for a switch end before the database
  // closes.
  void TearDown() override {
    tasks::StopAll();
    IndexWorkers::TearDown();
  }

  systemconfig::Config Stored() {
    systemconfig::Config sc;
    database::ExecReadTX(global::Context(), [&](database::Tx& tx) { systemconfig::Load(tx, sc); });
    return sc;
  }
  // The four indexes of the configuration, created.
  void CreateIndexes() {
    const systemconfig::Config sc = Stored();
    setup::SetupHooks().SetupIndex(server_->cacheContext(global::Context()), global::G(),
                                   sc.IndexNames.BaseRead, sc.IndexNames.BaseWrite,
                                   sc.IndexNames.ObjectRead, sc.IndexNames.ObjectWrite);
  }
  bool Exists(const std::string& index) {
    return es_->Request(global::Context(), "HEAD", indexer::IndexPath(index), "").status == 200;
  }
  // Whether the base index holds the document (after a refresh).
  bool InBase(const std::string& index, const std::string& id) {
    es_->Request(global::Context(), "POST", indexer::IndexPath(index) + "/_refresh", "");
    return es_->Request(global::Context(), "GET", indexer::IndexPath(index) + "/_doc/" + id, "")
               .status == 200;
  }
  // Runs the indexer until the queue is empty, through the server's cache,
  // or with the given configuration standing in for what the cache holds.
  void Drain(const std::optional<systemconfig::Config>& cached = std::nullopt) {
    indexer::WorkerEnv env;
    env.CacheContext = [&](const global::Context& c) {
      global::Context out = server_->cacheContext(c);
      return cached ? cached->Context(out) : out;
    };
    env.CompileStatus = [&](const global::Context& c) { return server_->CompileStatus(c); };
    for (int i = 0; i < 50 && db_->Count("SELECT COUNT(*) FROM index_queue") > 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      indexer::RunIndexer(global::Context(), env);
    }
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
  }
  // Waits until n events of the type are there (at most 10 s); their infos
  // in id order.
  std::vector<bj::value> WaitEvents(const std::string& type, size_t n) {
    std::vector<std::string> infos;
    for (int i = 0; i < 100; ++i) {
      infos.clear();
      db_->db().Query(rowsmith::Context{}, infos,
                      "SELECT info FROM event WHERE type = ? ORDER BY id", {type});
      if (infos.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<bj::value> out;
    for (const std::string& i : infos) out.push_back(bj::parse(i));
    EXPECT_EQ(out.size(), n) << type;
    return out;
  }
  // The "Counts" of a REINDEX_QUEUED info by type.
  static std::map<std::string, int64_t> Counts(const bj::value& info) {
    std::map<std::string, int64_t> out;
    for (const auto& c : info.at("Counts").as_array()) {
      out[std::string(c.at("Type").as_string())] = c.at("Count").to_number<int64_t>();
    }
    return out;
  }
  apiserver::testing::CurlAnswer Start(const std::string& query = "") {
    return Curl("POST", "/api/v1/system/reindex" + query, "admin");
  }
  // Commits the test model and saves three persons as root; their ids.
  std::vector<int64_t> SaveObjects() {
    namespace dmt = datamodel::testing;
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
    });
    const global::Context asRoot =
        server_->cacheContext(user::SessionWithUser(global::Context(), root_));
    std::vector<int64_t> ids;
    database::ExecWriteTX(asRoot, [&](database::Tx& tx) {
      object::ObjectApiList posted;
      for (const char* name : {"Old", "Dropped", "Ada"}) {
        object::ObjectApi api;
        api.UnmarshalJSON(std::string(R"({"_objecttype":"person","_mask":"person",)") +
                          R"("person":{"_version":1,"name":")" + name + R"("}})");
        posted.push_back(std::move(api));
      }
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = root_->Id;
      for (const auto& o : list) {
        if (o->Owner == nullptr) o->Owner = owner;
      }
      object::Save(tx, list, {});
      for (const auto& o : list) ids.push_back(o->Id);
    });
    return ids;
  }
  // The first object an older version, the second one of a table that only
  // an older committed model has.
  void AgeObjects(const std::vector<int64_t>& ids) {
    db_->Exec("UPDATE object SET latest_version = FALSE WHERE id = " + std::to_string(ids.at(0)));
    db_->Exec(
        "INSERT INTO datamodel (id, version, based_on_version, max_mask_id, max_table_id, "
        "max_column_id, created_at, committed_at) VALUES (0, 0, 0, 0, 0, 0, "
        "'2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    db_->Exec(
        "INSERT INTO \"table\" (id, datamodel_id, api_id, position, name, pool, acl, tags, "
        "hierarchical, polyhierarchical, main_search, unique_keys) VALUES (99999, 0, 99999, 0, "
        "'gone', FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, '')");
    db_->Exec("UPDATE object SET datamodel_id = 0, table_api_id = 99999 WHERE id = " +
              std::to_string(ids.at(1)));
  }
  // The reindex rows of the queue: type and record id in id order.
  std::vector<std::pair<std::string, int64_t>> ReindexRows() {
    std::vector<queue::IndexQueue> rows;
    db_->db().Query(rowsmith::Context{}, rows,
                    "SELECT * FROM index_queue WHERE priority = -1 ORDER BY id");
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& r : rows) {
      out.emplace_back(r.Action == "index" ? r.Type : r.Type + "/" + r.Action, r.ObjectID);
    }
    return out;
  }
  std::string Message() {
    const int64_t group = db_->Count("SELECT MIN(id) FROM \"group\"");
    auto a =
        Curl("POST", "/api/v1/message", "admin",
             R"([{"_groups": [{"group": {"_id": )" + std::to_string(group) +
                 R"(}}], "message": {"_version": 1, "start_time": {"value": "2030-01-01"}}}])");
    EXPECT_EQ(a.status, 200) << a.body;
    return "message:" + std::to_string(a.Json().at(0).at("message").at("_id").as_int64());
  }

  std::shared_ptr<user::User> root_;
};

bj::value VersionsJson(int64_t r, int64_t w) {
  return bj::value{{"BaseRead", r}, {"BaseWrite", w}, {"ObjectRead", r}, {"ObjectWrite", w}};
}

// Versions 3 to 4 with the read indexes kept, every current record queued
// in the order of kinds with the switch last, then a second reindex that
// blocks the front end while the first waits: it purges version 4 and goes
// on with 5, and both see the switch.
TEST_P(Reindex, NewVersionsTheQueueAndASecondReindexBeforeTheSwitch) {
  database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
    systemconfig::UpdateIndexVersions(tx, {3, 3, 3, 3});
  });
  CreateIndexes();
  const std::vector<int64_t> objects = SaveObjects();
  const std::string message = Message();
  Drain();
  AgeObjects(objects);
  const systemconfig::Config v3 = Stored();
  ASSERT_TRUE(InBase(v3.IndexNames.BaseRead, message));

  auto a = Start();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::Write(a.Json()), R"({"status":"ok"})");
  const systemconfig::Config v4 = Stored();
  EXPECT_EQ(v4.IndexVersions, (systemconfig::IndexVersions{3, 4, 3, 4}));
  EXPECT_EQ(v4.GlobalStatus, "");
  for (const std::string& index : {v3.IndexNames.BaseRead, v3.IndexNames.ObjectRead,
                                   v4.IndexNames.BaseWrite, v4.IndexNames.ObjectWrite}) {
    EXPECT_TRUE(Exists(index)) << index;
  }
  const std::vector<bj::value> queued = WaitEvents("REINDEX_QUEUED", 1);
  ASSERT_EQ(queued.size(), 1u);
  const int64_t firstSwitch =
      db_->Count("SELECT MAX(id) FROM index_queue WHERE action = 'switch_index'");

  // The kinds in their order, each record once, the switch last.
  const auto rows = ReindexRows();
  std::vector<std::string> kinds;
  std::map<std::string, std::set<int64_t>> ids;
  for (const auto& [kind, id] : rows) {
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    ids[kind].insert(id);
  }
  std::vector<std::string> want;
  for (const char* kind :
       {"pool", "message", "user", "group", "object", "collection", "term", "event"}) {
    const std::string table = std::string(kind) == "object"
                                  ? "object WHERE id = " + std::to_string(objects.at(2))
                                  : "\"" + std::string(kind) + "\"";
    if (db_->Count("SELECT COUNT(*) FROM " + table) > 0) want.push_back(kind);
  }
  want.push_back("system/switch_index");
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(ids["object"], std::set<int64_t>{objects.at(2)});
  EXPECT_EQ(ids["system/switch_index"], std::set<int64_t>{0});
  EXPECT_EQ(ids["message"].size(), 1u);
  EXPECT_EQ(static_cast<int64_t>(ids["user"].size()), db_->Count("SELECT COUNT(*) FROM \"user\""));
  const std::map<std::string, int64_t> counts = Counts(queued[0]);
  EXPECT_EQ(counts.at("system"), 1);
  EXPECT_EQ(counts.at("message"), 1);
  EXPECT_EQ(counts.at("object"), 1);
  EXPECT_EQ(json::Write(queued[0].at("IndexVersions")), json::Write(VersionsJson(3, 4)));
  const std::string took(queued[0].at("Took").as_string());
  EXPECT_TRUE(std::regex_match(took, std::regex(R"(([0-9]+h)?([0-9]+m)?[0-9.]+(ns|µs|ms|s))")))
      << took;

  a = Start("?blockFrontend=TRUE");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::vector<bj::value> purged = WaitEvents("REINDEX_INDEX_PURGED", 2);
  ASSERT_EQ(purged.size(), 2u);
  EXPECT_EQ(purged[0].at("Indexes"), bj::value(v4.IndexNames.BaseWrite));
  EXPECT_EQ(purged[1].at("Indexes"), bj::value(v4.IndexNames.ObjectWrite));
  const systemconfig::Config v5 = Stored();
  EXPECT_EQ(v5.IndexVersions, (systemconfig::IndexVersions{3, 5, 3, 5}));
  EXPECT_EQ(v5.GlobalStatus, "reindex");
  EXPECT_FALSE(Exists(v4.IndexNames.BaseWrite));
  EXPECT_FALSE(Exists(v4.IndexNames.ObjectWrite));
  EXPECT_TRUE(Exists(v5.IndexNames.ObjectWrite));
  // The front end is turned away; the system endpoints are not.
  EXPECT_EQ(Curl("POST", "/api/v1/search", "admin", "{}").status, 503);
  EXPECT_EQ(Curl("GET", "/api/v1/system/status", "admin").status, 200);
  WaitEvents("REINDEX_QUEUED", 2);
  // A worker that claimed the first reindex's switch before the second
  // began, and switches only now, leaves the versions and indexes alone.
  indexer::WorkerEnv env;
  env.CacheContext = [&](const global::Context& c) { return server_->cacheContext(c); };
  env.CompileStatus = [&](const global::Context& c) { return server_->CompileStatus(c); };
  indexer::SwitchIndex(env, firstSwitch);
  EXPECT_EQ(Stored().IndexVersions, (systemconfig::IndexVersions{3, 5, 3, 5}));
  EXPECT_EQ(Stored().GlobalStatus, "reindex");
  // Searches read version 3 until the switch.
  EXPECT_TRUE(InBase(v3.IndexNames.BaseRead, message));
  EXPECT_FALSE(InBase(v5.IndexNames.BaseWrite, message));

  Drain();
  const systemconfig::Config after = Stored();
  EXPECT_EQ(after.IndexVersions, (systemconfig::IndexVersions{5, 5, 5, 5}));
  EXPECT_EQ(after.GlobalStatus, "");
  EXPECT_FALSE(Exists(v3.IndexNames.BaseRead));
  EXPECT_FALSE(Exists(v3.IndexNames.ObjectRead));
  EXPECT_TRUE(InBase(after.IndexNames.BaseRead, message));
  es_->Request(global::Context(), "POST",
               indexer::IndexPath(after.IndexNames.ObjectRead) + "/_refresh", "");
  indexer::SearchSource all;
  all.AddCustom("query", bj::object{{"match_all", bj::object{}}});
  all.AddCustom("track_total_hits", true);
  EXPECT_GT(es_->Search(global::Context(), after.IndexNames.ObjectRead, all).TotalHits(), 0);
  const std::vector<bj::value> done = WaitEvents("REINDEX_DONE", 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(json::Write(done[0].at("IndexVersions")), json::Write(VersionsJson(5, 5)));
  EXPECT_EQ(json::Write(done[1].at("IndexVersions")), json::Write(VersionsJson(5, 5)));
  std::set<std::string> asked;
  for (const auto& d : done) {
    asked.insert(json::Write(d.at("IndexVersionsQueued")) + json::Write(d.at("BlockFrontend")));
  }
  EXPECT_EQ(asked, (std::set<std::string>{json::Write(VersionsJson(3, 4)) + "false",
                                          json::Write(VersionsJson(3, 5)) + "true"}));
  EXPECT_NE(Curl("POST", "/api/v1/search", "admin", "{}").status, 503);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type IN ('REINDEX_START', "
                       "'REINDEX_ERROR') AND user_id IS NOT NULL"),
            0);
}

// A reindex whose set-up fails (an index name the engine refuses) keeps
// the queued changes and the versions, leaves the front end open and the
// lock free, and records its failure; the reindex after it goes through.
TEST_P(Reindex, AFailedSetupKeepsTheQueueAndLeavesTheFrontEndOpen) {
  CreateIndexes();
  Drain();
  const systemconfig::IndexVersions before = Stored().IndexVersions;
  db_->Exec("INSERT INTO index_queue (type, object_id, action) VALUES ('user', 424242, 'delete')");
  global::G().Config.Vyro.Name = "E2E";
  auto a = Start("?blockFrontend=yes");
  EXPECT_NE(a.status, 200) << a.body;
  EXPECT_TRUE(a.BodyHas("IndexAll failed: Setting up BaseRead index failed")) << a.body;
  EXPECT_FALSE(a.BodyHas(R"("ok")")) << a.body;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE object_id = 424242"), 1);
  const systemconfig::Config sc = Stored();
  EXPECT_EQ(sc.GlobalStatus, "");
  EXPECT_EQ(sc.IndexVersions, before);
  const std::vector<bj::value> errors = WaitEvents("REINDEX_ERROR", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(std::string(errors[0].at("Error").as_string())
                .find("IndexAll failed: Setting up BaseRead index failed"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(Curl("POST", "/api/v1/search", "admin", "{}").status, 503);

  global::G().Config.Vyro.Name = "e2e";
  a = Start();
  ASSERT_EQ(a.status, 200) << a.body;
  WaitEvents("REINDEX_QUEUED", 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE object_id = 424242"), 0);
}

// An indexer that still holds the configuration from before the reindex in
// its cache writes what it claims afterwards into the new indexes, and
// switches by the stored versions: rows queued right after the versions
// are stored are found after the switch, and the front end opens again.
TEST_P(Reindex, AnIndexerWithTheOldConfigurationWritesIntoTheNewIndexes) {
  CreateIndexes();
  Drain();
  const std::string message = Message();
  Drain();
  const systemconfig::Config before = Stored();
  const int64_t v = before.IndexVersions.BaseRead + 1;
  auto a = Start("?blockFrontend=1");
  ASSERT_EQ(a.status, 200) << a.body;
  // Normal work right after the versions are stored (the front end is
  // blocked: queued beside it).
  const int64_t user = db_->Count("SELECT MIN(id) FROM \"user\"");
  db_->Exec("INSERT INTO index_queue (type, object_id, action) VALUES ('user', " +
            std::to_string(user) + ", 'index')");
  WaitEvents("REINDEX_QUEUED", 1);
  Drain(before);
  const systemconfig::Config after = Stored();
  EXPECT_EQ(after.IndexVersions, (systemconfig::IndexVersions{v, v, v, v}));
  EXPECT_EQ(after.GlobalStatus, "");
  EXPECT_TRUE(InBase(after.IndexNames.BaseRead, message));
  EXPECT_TRUE(InBase(after.IndexNames.BaseRead, "user:" + std::to_string(user)));
  EXPECT_FALSE(Exists(before.IndexNames.BaseRead));
  WaitEvents("REINDEX_DONE", 1);
}

// Over the loopback server, whose requests the test can act on: the
// switch of a reindex that a worker had claimed comes while the next
// reindex sets up its indexes (after it read the versions and deleted the
// write indexes of the first, before it stores its own).
class ReindexOverHttp : public Reindex {
 protected:
  bool OverHttp() const override { return true; }
  http::engine::Options ForwarderOptions() const override {
    http::engine::Options o;
    o.IoThreads = 4;
    return o;
  }
};

TEST_P(ReindexOverHttp, ASwitchDuringTheNextSetUpLeavesTheReadIndexes) {
  CreateIndexes();
  Drain();
  const std::string message = Message();
  Drain();
  const int64_t v = Stored().IndexVersions.BaseRead;
  ASSERT_EQ(Start().status, 200);
  WaitEvents("REINDEX_QUEUED", 1);
  const int64_t firstSwitch =
      db_->Count("SELECT MAX(id) FROM index_queue WHERE action = 'switch_index'");
  const std::string base = Stored().IndexNames.BaseWrite;
  const std::string next =
      indexer::IndexPath(base.substr(0, base.rfind('-') + 1) + std::to_string(v + 2));
  indexer::WorkerEnv env;
  env.CacheContext = [&](const global::Context& c) { return server_->cacheContext(c); };
  env.CompileStatus = [&](const global::Context& c) { return server_->CompileStatus(c); };
  std::atomic<bool> switched{false};
  forwarder_->SetOverride([&](const std::string& method, const std::string& target) {
    if (method == "PUT" && target.starts_with(next) && !switched.exchange(true)) {
      indexer::SwitchIndex(env, firstSwitch);
    }
    return std::optional<indexer::testing::Canned>();
  });
  auto a = Start();
  forwarder_->SetOverride(nullptr);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(switched);
  const systemconfig::Config sc = Stored();
  EXPECT_EQ(sc.IndexVersions, (systemconfig::IndexVersions{v, v + 2, v, v + 2}));
  EXPECT_TRUE(InBase(sc.IndexNames.BaseRead, message));
  const auto search = Curl("POST", "/api/v1/search", "admin", R"({"type": "user"})");
  EXPECT_EQ(search.status, 200) << search.body;
  WaitEvents("REINDEX_QUEUED", 2);
  Drain();
  const systemconfig::Config after = Stored();
  EXPECT_EQ(after.IndexVersions, (systemconfig::IndexVersions{v + 2, v + 2, v + 2, v + 2}));
  EXPECT_TRUE(InBase(after.IndexNames.BaseRead, message));
  EXPECT_EQ(WaitEvents("REINDEX_DONE", 2).size(), 2u);
}

// On PostgreSQL (SQLite has no lock) two reindexes asked at once take turns
// at the lock: the second starts once the first has queued, and goes on
// from the versions the first stored, not from those of its request's
// cache.
class ReindexLock : public Reindex {};

TEST_P(ReindexLock, TwoReindexesAtOnceTakeTurns) {
  CreateIndexes();
  Drain();
  const int64_t v = Stored().IndexVersions.BaseRead;
  auto first = std::async(std::launch::async, [&] { return Start(); });
  auto second = std::async(std::launch::async, [&] { return Start(); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  WaitEvents("REINDEX_QUEUED", 2);
  EXPECT_EQ(Stored().IndexVersions, (systemconfig::IndexVersions{v, v + 2, v, v + 2}));
  EXPECT_EQ(WaitEvents("REINDEX_INDEX_PURGED", 2).size(), 2u);
  std::vector<std::string> order;
  db_->db().Query(rowsmith::Context{}, order,
                  "SELECT type FROM event WHERE type IN ('REINDEX_START', 'REINDEX_QUEUED') "
                  "ORDER BY id");
  EXPECT_EQ(order, (std::vector<std::string>{"REINDEX_START", "REINDEX_QUEUED", "REINDEX_START",
                                             "REINDEX_QUEUED"}));
  Drain();
  EXPECT_EQ(Stored().IndexVersions, (systemconfig::IndexVersions{v + 2, v + 2, v + 2, v + 2}));
  EXPECT_EQ(WaitEvents("REINDEX_DONE", 2).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Reindex, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, ReindexOverHttp, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, ReindexLock, ::testing::Values("postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::cmd
