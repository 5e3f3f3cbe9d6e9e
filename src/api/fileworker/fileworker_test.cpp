// The file workers against the real databases: the claim's order and
// filters, what a run leaves on the file and in the queue for each kind of
// row, the reclaim of abandoned claims, and concurrent claims on
// PostgreSQL.
#include "api/fileworker/fileworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::fileworker {
namespace {

using baseconfig::File;
using database::testing::TestDB;
using std::chrono::minutes;

struct QueueRow {
  int64_t ID = 0;
  int64_t FileID = 0;
  std::string Action;
  int64_t Status = 0;
  rowsmith::Time StartAfter{};
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &QueueRow::ID).Column("id"),
                            Field("FileID", &QueueRow::FileID).Column("file_id"),
                            Field("Action", &QueueRow::Action).Column("action"),
                            Field("Status", &QueueRow::Status).Column("status"),
                            Field("StartAfter", &QueueRow::StartAfter).Column("start_after"));
  }
};

class FileWorker : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    bc_ = std::make_shared<baseconfig::BaseConfig>();
    baseconfig::ProduceConfig pc;
    json::Decode(json::ParseStrict(R"({"Classes": {
        "image": {"UploadEnabledExtensions": ["jpg"]},
        "pdf": {"UploadEnabledExtensions": ["pdf"],
                "Versions": [{"Name": "preview", "Extensions": ["pdf"], "RecipeName": "b:r"}]}}})"),
                 pc);
    pc.Check();
    bc_->ProduceConfigCompiled = std::make_shared<const baseconfig::ProduceConfig>(pc);
    ctx_ = bc_->Context(global::Context());
    env_.CacheContext = [](const global::Context& c) { return c; };
  }

  std::shared_ptr<File> NewFile(const std::string& name, bool original = true,
                                std::optional<int64_t> parent = std::nullopt,
                                bool producedMetadata = false) {
    auto f = std::make_shared<File>();
    f->Filename = name;
    f->Extension = name.substr(name.rfind('.') + 1);
    f->Status = "pending_metadata_internal";
    f->IsOriginal = original;
    if (!original) {
      f->VersionName = "small";
      f->IdParent = parent;
    }
    f->Metadata.Group("_technical_metadata").Set("filesize", 1234);
    f->Metadata.Group("_technical_metadata").Set("sha256_hash", "abc");
    if (producedMetadata) {
      f->Metadata.Group("_technical_metadata").Set("_version_produced_metadata", true);
    }
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, f); });
    return f;
  }
  std::shared_ptr<File> Stored(int64_t id) {
    return database::ExecReadTX(
        ctx_, [&](database::Tx& tx) { return baseconfig::LoadByIdContext(tx, id); });
  }
  // Queues rows (priority, start after now + offset).
  void Queue(int64_t fileId, const std::string& action, int64_t priority,
             minutes offset = minutes(-1)) {
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      filequeue::FileQueues q;
      q.AddIDs({fileId}, action, static_cast<filequeue::Priority>(priority));
      q.Rows().back().StartAfter =
          std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now() + offset);
      q.Save(tx);
    });
  }
  std::vector<QueueRow> Rows() {
    std::vector<QueueRow> rows;
    global::G().DB->Query(rowsmith::Context{}, rows,
                          "SELECT id, file_id, action, status, start_after FROM file_queue "
                          "ORDER BY id");
    return rows;
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  global::Context ctx_;
  WorkerEnv env_;
};

TEST_P(FileWorker, ClaimsByPriorityThenIdAndOnlyDueRows) {
  const std::string suffix =
      ClaimSuffix(db_->pg() ? database::Dialect::kPostgres : database::Dialect::kSqlite);
  EXPECT_EQ(suffix, db_->pg() ? " FOR UPDATE NOWAIT" : "");
  Queue(11, "sync", 0);
  Queue(12, "sync", 2);
  Queue(13, "sync", 2);
  Queue(14, "sync", 5, minutes(5));  // not yet due
  Queue(15, "sync", -1);
  std::vector<int64_t> order;
  while (std::optional<ClaimedRow> row = Claim(ctx_, suffix)) {
    EXPECT_EQ(row->Status, filequeue::kStatusProcessing);
    order.push_back(row->FileID);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{12, 13, 11, 15}));
  for (const QueueRow& r : Rows()) {
    EXPECT_EQ(r.Status, r.FileID == 14 ? 0 : 1) << r.FileID;
  }
}

TEST_P(FileWorker, RunLeavesFileAndQueueByOutcome) {
  auto unknown = NewFile("a.jpg");
  auto requeued = NewFile("b.jpg");
  auto synced = NewFile("c.jpg");
  // Versions wanted, but the class configures none: done as well.
  auto noVersions = NewFile("g.jpg");
  auto versions = NewFile("h.pdf");
  for (const auto& f : {noVersions, versions}) {
    f->ProduceVersions = true;
    f->Filesize = 10;
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, f); });
  }
  auto noCopy = NewFile("e.jpg");
  auto badClass = NewFile("f.xyz");
  Queue(unknown->Id, "resize", 0);
  Queue(requeued->Id, "produce", 1);
  Queue(synced->Id, "sync", 0);
  Queue(noVersions->Id, "sync", 0);
  Queue(versions->Id, "sync", 0);
  Queue(999999, "metadata", 0);  // the file is gone
  Queue(noCopy->Id, "copy", 0);
  Queue(badClass->Id, "copy", 0);
  const auto before = rowsmith::Clock::now();
  WorkFileQueue(ctx_, env_);

  struct Case {
    std::shared_ptr<File> file;
    std::string status;
    std::string message;
  } cases[] = {
      {unknown, "error", "file_queue unknown action \"resize\", skipping"},
      {requeued, "error", "Requeueable error: file_queue action \"produce\" is not available yet"},
      {synced, "done", ""},
      {noVersions, "done", ""},
      {versions, "error",
       "Requeueable error: file_queue action \"sync\" with versions is not available yet"},
      {noCopy, "error", "No copy config found"},
      {badClass, "error", "Copy error: Filetype \"xyz\" is unknown and not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file->Filename);
    auto f = Stored(c.file->Id);
    EXPECT_EQ(f->Status, c.status);
    EXPECT_EQ(f->StatusMessage, c.message);
  }
  // Left: only the put-back rows, due in 10 minutes.
  std::vector<QueueRow> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].FileID, versions->Id);
  EXPECT_EQ(rows[0].FileID, requeued->Id);
  EXPECT_EQ(rows[0].Status, 0);
  EXPECT_GE(rows[0].StartAfter, std::chrono::floor<std::chrono::seconds>(before + minutes(10)));
  EXPECT_LE(rows[0].StartAfter, rowsmith::Clock::now() + minutes(11));
}

// Files whose metadata came with their production need no metadata job:
// the stored technical metadata is compiled again, an original moves on
// to its sync, a version is done and its parent synced, each row with the
// priority given.
TEST_P(FileWorker, MetadataActionQueuesTheSyncOfTheOriginal) {
  auto original = NewFile("d.jpg", true, std::nullopt, true);
  auto version = NewFile("d-small.jpg", false, original->Id, true);
  actionMetadata(ctx_, original, filequeue::kPriorityInteractive);
  actionMetadata(ctx_, version, filequeue::kPrioritySynchronous);
  EXPECT_EQ(Stored(original->Id)->Status, "sync");
  EXPECT_EQ(Stored(version->Id)->Status, "done");
  EXPECT_EQ(Stored(original->Id)->Filesize, 1234);
  EXPECT_EQ(Stored(original->Id)->Hash, "abc");
  std::vector<int64_t> priorities;
  global::G().DB->Query(rowsmith::Context{}, priorities,
                        "SELECT priority FROM file_queue WHERE action = 'sync' AND file_id = ? "
                        "ORDER BY id",
                        {original->Id});
  EXPECT_EQ(priorities, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Rows().size(), 2u);
}

// When the error cannot be written onto the file, a row worth retrying
// still goes back to the queue; any other row is removed.
TEST_P(FileWorker, FailedErrorWriteKeepsARetryableRow) {
  auto retry = NewFile("r.jpg");
  auto unknown = NewFile("u.jpg");
  Queue(retry->Id, "produce", 0);
  Queue(unknown->Id, "resize", 0);
  if (db_->pg()) {
    db_->Exec(
        "CREATE FUNCTION refuse_file_write() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'file writes refused'; END $$ LANGUAGE plpgsql");
    db_->Exec(
        "CREATE TRIGGER refuse_file_write BEFORE INSERT OR UPDATE ON \"file\" FOR EACH ROW "
        "EXECUTE FUNCTION refuse_file_write()");
  } else {
    for (const char* op : {"INSERT", "UPDATE"}) {
      db_->Exec(std::string("CREATE TRIGGER refuse_file_") + op + " BEFORE " + op +
                " ON \"file\" BEGIN SELECT RAISE(ABORT, 'file writes refused'); END");
    }
  }
  const auto before = rowsmith::Clock::now();
  WorkFileQueue(ctx_, env_);
  std::vector<QueueRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, retry->Id);
  EXPECT_EQ(rows[0].Status, 0);
  EXPECT_GE(rows[0].StartAfter, std::chrono::floor<std::chrono::seconds>(before + minutes(10)));
  for (const auto& f : {retry, unknown}) {
    EXPECT_EQ(Stored(f->Id)->Status, "pending_metadata_internal") << f->Filename;
  }
}

TEST_P(FileWorker, AbandonedClaimsAreReclaimedAfterTheLease) {
  Queue(21, "sync", 0);
  Queue(22, "sync", 0);
  const std::string suffix =
      ClaimSuffix(db_->pg() ? database::Dialect::kPostgres : database::Dialect::kSqlite);
  ASSERT_TRUE(Claim(ctx_, suffix));
  ASSERT_TRUE(Claim(ctx_, suffix));
  // The first claim was made two hours ago; the second is recent.
  global::G().DB->Exec(rowsmith::Context{},
                       "UPDATE file_queue SET last_status_at = ? WHERE file_id = 21",
                       {rowsmith::Time(std::chrono::floor<std::chrono::seconds>(
                           rowsmith::Clock::now() - std::chrono::hours(2)))});
  EXPECT_FALSE(Claim(ctx_, suffix));
  EXPECT_EQ(ReclaimStale(ctx_, std::chrono::seconds(1800)), 1);
  std::optional<ClaimedRow> again = Claim(ctx_, suffix);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FileID, 21);
  EXPECT_EQ(ReclaimStale(ctx_, std::chrono::seconds(1800)), 0);
}

// Many workers claiming at once never get the same row; every row is
// claimed once.
TEST_P(FileWorker, ConcurrentClaimsTakeEachRowOnce) {
  constexpr int kRows = 120;
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    filequeue::FileQueues q;
    for (int i = 1; i <= kRows; ++i) q.AddIDs({i}, "sync", filequeue::kPriorityNormal);
    for (auto& r : q.Rows()) {
      r.StartAfter = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now() - minutes(1));
    }
    q.Save(tx);
  });
  const std::string suffix =
      ClaimSuffix(db_->pg() ? database::Dialect::kPostgres : database::Dialect::kSqlite);
  std::mutex mu;
  std::multiset<int64_t> claimed;
  std::atomic<int> lockRefusals{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::optional<ClaimedRow> row;
        try {
          row = Claim(ctx_, suffix);
        } catch (const std::exception& e) {
          // Only the row lock of another worker may refuse a claim.
          const std::string what = e.what();
          if (what.find("could not obtain lock") == std::string::npos &&
              what.find("database is locked") == std::string::npos) {
            ADD_FAILURE() << what;
            return;
          }
          ++lockRefusals;
          continue;
        }
        if (!row) return;
        std::lock_guard<std::mutex> lock(mu);
        claimed.insert(row->FileID);
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(claimed.size(), static_cast<size_t>(kRows));
  for (int i = 1; i <= kRows; ++i) EXPECT_EQ(claimed.count(i), 1u) << i;
}

// Row locks are PostgreSQL's: there a claim can meet a row that another
// worker is claiming.
class FileWorkerPg : public FileWorker {};

// A claim refused by a row lock is tried again within the run, so the row
// is worked once the lock goes, not a period later; a lock that stays ends
// the run with the row left waiting.
TEST_P(FileWorkerPg, LockedRowIsClaimedAgainWithinTheRun) {
  auto f = NewFile("l.jpg");
  Queue(f->Id, "resize", 0);
  auto lockRow = [] {
    std::shared_ptr<rowsmith::DB> tx = global::G().DB->Begin(rowsmith::Context{});
    std::vector<int64_t> ids;
    tx->Query(rowsmith::Context{}, ids, "SELECT id FROM file_queue FOR UPDATE");
    return tx;
  };
  {
    std::shared_ptr<rowsmith::DB> holder = lockRow();
    WorkFileQueue(ctx_, env_);
    holder->Rollback();
  }
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Status, 0);

  std::shared_ptr<rowsmith::DB> holder = lockRow();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder->Rollback();
  });
  WorkFileQueue(ctx_, env_);
  release.join();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Stored(f->Id)->StatusMessage, "file_queue unknown action \"resize\", skipping");
}

INSTANTIATE_TEST_SUITE_P(Drivers, FileWorkerPg, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Drivers, FileWorker, ::testing::Values("postgres", "sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::fileworker
