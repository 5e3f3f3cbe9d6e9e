/*
 * Tests the settings record, the build values and the instance statistics. The statistics tests
 * run once per database driver: StatsTest sets up a test database and an embedded search engine,
 * Queue and Index fill them, and GetObjectsStats reads both through the context from Ctx and the
 * client held in Global. The tests change process-wide state such as the build values and the
 * instance name, so they cannot share a process with one another at the same moment.
 */
#include "api/system/system.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <boost/json.hpp>

#include <filesystem>

#include "api/baseconfig/base_config.h"
#include "api/indexer/client.h"
#include "base/error.h"
#include "base/times.h"
#include "core/database/db_testing.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::system {
namespace {

namespace bj = boost::json;
using database::testing::TestDB;
using global::Context;

Context WithBaseConfig(std::string configName) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->General.Name = std::move(configName);
  return Context().With(baseconfig::kBaseConfigKey, bc);
}

// The four index names differ from each other, so that a mixed-up field shows in the checks.
systemconfig::Config Instance() {
  systemconfig::Config sc;
  sc.UUID = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
  sc.IndexNames = {"t-base-r", "t-base-w", "t-object-r", "t-object-w"};
  return sc;
}

TEST(Settings, FromContextAndBuild) {
  // Puts the process-wide build values into a known state, so that the build checks below do not
  // depend on which tests ran before.
  SetBuildInfoFrom(std::nullopt);
  global::G().Config.Vyro.Name = "inst";
  Context ctx = WithBaseConfig("main");
  bj::object without = json::Encode(*NewSettings(ctx)).as_object();
  EXPECT_EQ(without.at("name"), bj::value(""));
  EXPECT_EQ(without.at("config_name"), "main");
  EXPECT_EQ(without.at("instance"), "inst");
  EXPECT_EQ(without.at("version"), "v6.2.4");
  EXPECT_EQ(without.at("build_commit"), "<no vcs info>");
  // The zero Time is the system clock's epoch, 1970, yet the JSON form writes it as the first
  // instant of year 1.
  EXPECT_EQ(without.at("build_commit_time"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(json::Write(without.at("index_names")),
            R"({"BaseRead":"","BaseWrite":"","ObjectRead":"","ObjectWrite":""})");
  // Nothing sets Solution, and its "omitempty" drops the key instead of writing an empty string.
  EXPECT_FALSE(without.contains("solution"));
  const std::string startup(without.at("startup_time").as_string());
  EXPECT_EQ(startup.size(), 20u) << startup;  // whole seconds, "Z"
  EXPECT_EQ(startup.back(), 'Z');

  // Adds the system configuration to the same context, which is what fills the name and the index
  // names.
  Settings with = *NewSettings(Instance().Context(ctx));
  EXPECT_EQ(with.Name, Instance().UUID);
  EXPECT_EQ(with.IndexNames.ObjectWrite, "t-object-w");
  bj::object dbg = with.Debug();
  EXPECT_EQ(dbg.at("index_names").at("BaseRead"), "t-base-r");
  EXPECT_EQ(dbg.at("name").as_string(), Instance().UUID);
}

TEST(Settings, BuildInfo) {
  struct Case {
    const char* name;
    std::optional<std::vector<BuildSetting>> info;
    std::string revision;
    std::string time;
  };
  // In "bad time" the time comes before the revision: a time that does not parse must not end the
  // loop, so "r" is still picked up. In "no revision" the information exists but names no
  // revision, which gives an empty string.
  const Case cases[] = {
      {"none", std::nullopt, "<no vcs info>", "0001-01-01T00:00:00Z"},
      {"no revision", std::vector<BuildSetting>{{"vcs", "git"}}, "", "0001-01-01T00:00:00Z"},
      {"both",
       std::vector<BuildSetting>{{"vcs.revision", "abc123"}, {"vcs.time", "2026-03-05T10:20:30Z"}},
       "abc123", "2026-03-05T10:20:30Z"},
      {"bad time", std::vector<BuildSetting>{{"vcs.time", "yesterday"}, {"vcs.revision", "r"}}, "r",
       "0001-01-01T00:00:00Z"},
  };
  // The cases run in order on the same process-wide values. "bad time" follows "both", so it also
  // shows that the 2026 time is reset and not carried over.
  for (const auto& c : cases) {
    SetBuildInfoFrom(c.info);
    EXPECT_EQ(BuildRevision(), c.revision) << c.name;
    EXPECT_EQ(base::FormatRecordTime(BuildTime()), c.time) << c.name;
  }
  // The build of this test comes from the repository.
  auto own = ReadBuildInfo();
  ASSERT_TRUE(own.has_value());
  SetBuildInfo();
  // A full git commit id in SHA-1 form has 40 hexadecimal digits; a shortened one would fail here.
  EXPECT_EQ(BuildRevision().size(), 40u) << BuildRevision();
  EXPECT_GT(BuildTime(), Time{});
}

// The statistics on both databases with a real index in the embedded
// engine.
class StatsTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The driver name and process id in the directory name keep concurrent runs apart, and removing
  // the directory first clears what an earlier process with the same id left. The client is built
  // on the fixture's own transport, so what Send writes is what the statistics search.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("stats-" + GetParam() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    elastic::TransportOptions options;
    options.addresses = {"embedded:" + dir_.string()};
    transport_ = std::make_shared<elastic::Transport>(options);
    global::G().Set(indexer::kElasticKey, std::make_shared<indexer::ESClient>(transport_));
  }
  // Global outlives the fixture, so the client is replaced by a null pointer; otherwise it would
  // hold this test's transport into the next test.
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    db_.reset();
  }

  // ASSERT_LT returns from this function only: a refused request marks the test as failed, but the
  // caller runs on.
  void Send(std::string_view method, const std::string& target, const std::string& body) {
    elastic::Reply r = transport_->Send(method, target, body);
    ASSERT_LT(r.status, 300) << method << " " << target << ": " << r.body;
  }
  // An index whose three type fields are keywords (masksType for _masks),
  // with one document per entry of docs.
  void Index(const std::string& name, const std::vector<std::string>& docs,
             const char* masksType = "keyword") {
    Send("PUT", "/" + name,
         std::string(R"({"mappings":{"properties":{"_basetype":{"type":"keyword"},)") +
             R"("_objecttype":{"type":"keyword"},"_masks":{"type":")" + masksType + R"("}}}})");
    // The bulk format takes two lines per document, the action and then the source, each ended by
    // a newline. Ids count up from 1 within the index.
    std::string bulk;
    int id = 0;
    for (const auto& d : docs) {
      bulk += R"({"index":{"_id":")" + std::to_string(++id) + "\"}}\n" + d + "\n";
    }
    // refresh=true makes the documents searchable before the reply comes, so a count right
    // afterwards sees them. With no documents there is nothing to send, and the index stays empty.
    if (!bulk.empty()) Send("POST", "/" + name + "/_bulk?refresh=true", bulk);
  }
  void Queue(const std::string& type, int n) {
    for (int i = 0; i < n; ++i) {
      db_->Exec("INSERT INTO \"index_queue\" (\"type\", \"object_id\") VALUES ('" + type + "', " +
                std::to_string(i + 1) + ")");
    }
  }
  // The plain database handle takes the transaction's place, where FindTX finds it. As long as a
  // test stores no UUID in the database, StoredIndexNames returns nothing and the statistics count
  // in the "t-" names of Instance.
  Context Ctx() const { return Instance().Context(database::WithTX(Context(), global::G().DB)); }

  std::unique_ptr<TestDB> db_;
  std::filesystem::path dir_;
  std::shared_ptr<elastic::Transport> transport_;
};

// The pointer leads into the list, so it is valid only while the Stats it came from lives; null
// means no entry of that name.
const TypeStats* Find(const std::vector<TypeStats>& list, std::string_view name) {
  for (const auto& t : list) {
    if (t.TypeName == name) return &t;
  }
  return nullptr;
}

TEST_P(StatsTest, CountsQueueIndexesAndFiles) {
  // Each type takes another path: "user" is a base type, "object" goes to the Sum entry, and
  // "weird" matches neither and shows only in the total, 5 + 2 + 1 = 8.
  Queue("user", 5);
  Queue("object", 2);
  Queue("weird", 1);
  int64_t id = 0;
  // Files that are neither "done" nor "error" are pending, the empty status included: here "" and
  // two "new", so 3.
  for (const char* status : {"done", "error", "", "new", "new"}) {
    db_->Exec(setup::testing::FileRows({++id}) + "UPDATE \"file\" SET \"status\" = '" + status +
              "' WHERE \"id\" = " + std::to_string(id));
  }
  // The queue figure counts rows whatever their action, so these give 3.
  db_->Exec(
      "INSERT INTO \"file_queue\" (\"action\", \"file_id\") VALUES ('sync', 1), ('sync', 2), "
      "('copy', 3)");
  Index("t-base-r", {R"({"_basetype":"pool"})", R"({"_basetype":"pool"})"});
  Index("t-base-w", {});
  // More object types than an aggregation's default ten buckets; a mask
  // named like an object type must not add to the counts.
  std::vector<std::string> objects = {R"({"_objecttype":"b","_masks":["b","m1"]})",
                                      R"({"_objecttype":"B","_masks":["m1"]})",
                                      R"({"_objecttype":"a"})"};
  // With the three above this makes 13 documents of 13 distinct types.
  for (int i = 0; i < 10; ++i)
    objects.push_back(R"({"_objecttype":"t)" + std::to_string(i) + "\"}");
  Index("t-object-r", objects);
  // Only the read index feeds the object types. This "a" shows up under "ObjectWrite" in the
  // per-index map and must leave the sum at 13.
  Index("t-object-w", {R"({"_objecttype":"a"})"});

  std::unique_ptr<Stats> st = GetObjectsStats(Ctx());
  EXPECT_EQ(st->TotalNotIndexed, 8);
  ASSERT_EQ(st->BaseTypes.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(st->BaseTypes[i].TypeName, kBaseTypes[i]);
  const TypeStats* user = Find(st->BaseTypes, "user");
  EXPECT_EQ(user->NotIndexedCount, 5);
  EXPECT_EQ(user->IndexedCount, 0);
  EXPECT_EQ(user->TotalCount, 5);
  const TypeStats* pool = Find(st->BaseTypes, "pool");
  EXPECT_EQ(pool->IndexedCount, 2);
  EXPECT_EQ(pool->TotalCount, 2);

  std::vector<std::string> names;
  for (const auto& t : st->ObjectTypes) names.push_back(t.TypeName);
  // Byte order puts the capital "B" before "a"; "Sum" is appended after the sorted types and is
  // not sorted among them.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "t0", "t1", "t2", "t3", "t4", "t5",
                                             "t6", "t7", "t8", "t9", "Sum"}));
  EXPECT_EQ(Find(st->ObjectTypes, "b")->IndexedCount, 1);
  const TypeStats& sum = st->ObjectTypes.back();
  // 13 documents in the read index and 2 queued rows of type "object" make 15.
  EXPECT_EQ(sum.IndexedCount, 13);
  EXPECT_EQ(sum.NotIndexedCount, 2);
  EXPECT_EQ(sum.TotalCount, 15);

  // Checked before the lookups below, because operator[] adds a missing label with an empty map
  // and would hide that it was absent.
  EXPECT_EQ(st->ObjectsPerIndex.size(), 4u);
  // Two documents carry the mask "m1". Masks appear in this merged map but never as object types.
  EXPECT_EQ(st->ObjectsPerIndex["ObjectRead"]["m1"], 2);
  EXPECT_EQ(st->ObjectsPerIndex["BaseRead"]["pool"], 2);
  EXPECT_EQ(st->ObjectsPerIndex["BaseWrite"].size(), 0u);

  EXPECT_EQ(st->PendingFilesCount, 3);
  EXPECT_EQ(st->QueuedFilesCount, 3);
  ASSERT_TRUE(st->IndicesStats.has_value());
  EXPECT_EQ(st->IndicesStats->size(), 4u);
  for (const auto& s : *st->IndicesStats) EXPECT_FALSE(s.Store.empty()) << s.Name;

  bj::object j = json::Encode(*st).as_object();
  // "search_engine_error" is not listed: it is omitted while empty, as it is when the engine
  // answers.
  for (const char* key : {"objecttypes", "basetypes", "indices_objects", "total_not_indexed",
                          "pending_files", "queued_files", "file_stats", "indices_stats"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

TEST_P(StatsTest, EmptyInstance) {
  Queue("object", 4);
  for (const char* name : {"t-base-r", "t-base-w", "t-object-r", "t-object-w"}) Index(name, {});
  std::unique_ptr<Stats> st = GetObjectsStats(Ctx());
  // No indexed document means no object type, but the Sum entry is still there and carries the 4
  // queued rows: 4 + 0 = 4.
  ASSERT_EQ(st->ObjectTypes.size(), 1u);
  EXPECT_EQ(st->ObjectTypes[0].TypeName, "Sum");
  EXPECT_EQ(st->ObjectTypes[0].NotIndexedCount, 4);
  EXPECT_EQ(st->ObjectTypes[0].TotalCount, 4);
  // No files must encode as an empty array, not as null.
  EXPECT_EQ(json::Write(json::Encode(st->FileStats)), "[]");
}

// A database without the file tables has no files to count, which is no
// failure.
TEST_P(StatsTest, WithoutTheFileTablesNoFilesAreCounted) {
  // The rows that refer to files go with the table on PostgreSQL.
  db_->Exec("DROP VIEW \"file1\"");
  db_->Exec(db_->pg() ? "DROP TABLE \"file\" CASCADE" : "DROP TABLE \"file\"");
  // The file task looks for "file" alone and returns before it reads the queue, so dropping both
  // tables is no failure.
  db_->Exec("DROP TABLE \"file_queue\"");
  Queue("object", 3);
  for (const char* name : {"t-base-r", "t-base-w", "t-object-r", "t-object-w"}) Index(name, {});
  std::unique_ptr<Stats> st = GetObjectsStats(Ctx());
  EXPECT_EQ(st->TotalNotIndexed, 3);
  EXPECT_EQ(st->PendingFilesCount, 0);
  EXPECT_EQ(st->QueuedFilesCount, 0);
  EXPECT_TRUE(st->FileStats.empty());
}

TEST_P(StatsTest, AnyFailureFailsTheCall) {
  Index("t-base-r", {});
  Index("t-base-w", {});
  Index("t-object-r", {});
  // A terms aggregation over a text field is refused by the engine.
  Index("t-object-w", {R"({"_masks":"x"})"}, "text");
  // Turns the outcome into text, so that a call which wrongly succeeds shows as "no failure" in
  // the comparison.
  auto failure = [](const Context& ctx) -> std::string {
    try {
      GetObjectsStats(ctx);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "no failure";
  };
  // rfind from position 0 tests for a prefix. No index names are stored in the database, so
  // GetObjectsStats has no newer names to try and passes the error on at the first attempt.
  EXPECT_EQ(failure(Ctx()).rfind("search failed", 0), 0u) << failure(Ctx());

  // A missing file table fails the file task, and so the call.
  Index("t-object-w2", {});
  // "file" stays, so the file task gets past its table check and fails at the query on
  // "file_queue".
  db_->Exec("DROP TABLE \"file_queue\"");
  systemconfig::Config sc = Instance();
  // Points the label at an index that can be searched. Only the first failure is kept, and the
  // refused search could otherwise be the one reported.
  sc.IndexNames.ObjectWrite = "t-object-w2";
  const std::string text = failure(sc.Context(database::WithTX(Context(), global::G().DB)));
  EXPECT_NE(text.find("file_queue"), std::string::npos) << text;
}

// A reindex's switch stores new index names and deletes the old indexes;
// a status asked meanwhile counts in whichever indexes are stored, and
// never fails on those the switch just deleted, also where the caller's
// read transaction still sees the names from before the switch.
TEST_P(StatsTest, AStatusDuringSwitchesCountsInTheStoredIndexes) {
  // The instance name is part of the index names: "sw", the UUID "u1", the kind and the version
  // give "sw-u1-base-1". It is put back at the end because Global is shared with other tests.
  const std::string saved = global::G().Config.Vyro.Name;
  global::G().Config.Vyro.Name = "sw";
  // Read and write labels share one index per version here, so four labels come down to two names.
  auto indexes = [](int v) {
    const std::string n = std::to_string(v);
    return std::vector<std::string>{"sw-u1-base-" + n, "sw-u1-object-" + n};
  };
  for (const std::string& name : indexes(1)) Index(name, {});
  // Stores a UUID, and with it the statistics take the index names from the database and not from
  // the context.
  database::ExecWriteTX(Ctx(), [](database::Tx& tx) {
    systemconfig::UpdateUUID(tx, "u1");
    systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
  });
  std::atomic<bool> done{false};
  // Each round creates the new indexes, stores their version and only then deletes the old ones,
  // so the stored names lead to existing indexes at every moment. A status that read the old names
  // just before fails in its search and is asked again with the new ones.
  std::jthread switcher([&] {
    for (int v = 2; v <= 40; ++v) {
      for (const std::string& name : indexes(v)) Index(name, {});
      database::ExecWriteTX(Ctx(), [v](database::Tx& tx) {
        systemconfig::UpdateIndexVersions(tx, {v, v, v, v});
      });
      for (const std::string& name : indexes(v - 1)) Send("DELETE", "/" + name, "");
      // Switches follow each other far less closely in use; without a pause
      // a loaded machine could see three within one status.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    done = true;
  });
  // Only this thread touches the counter and the list; the atomic flag is how the switcher tells
  // it to stop.
  int asked = 0;
  std::vector<std::string> failures;
  while (!done) {
    ++asked;
    try {
      // Inside a read transaction, as the status endpoint asks.
      database::ExecReadTX(Ctx(), [](database::Tx& tx) { GetObjectsStats(tx.Ctx()); });
    } catch (const base::Error& e) {
      failures.push_back(e.what());
    }
  }
  // Joined before the name is put back, since the thread works under "sw".
  switcher.join();
  global::G().Config.Vyro.Name = saved;
  // More than one status must have been asked during the switches, or the test would show little.
  EXPECT_GT(asked, 1);
  // The message is evaluated only when the check fails, so failures[0] is not read from an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << asked << ", first: " << failures[0];
}

// Runs every StatsTest case once per driver; the value is what GetParam returns in SetUp.
INSTANTIATE_TEST_SUITE_P(Drivers, StatsTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::system
