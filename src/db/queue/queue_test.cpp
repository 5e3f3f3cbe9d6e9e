/*
 * Checks the queue's names, its collector and its commit signal. The plain tests need no database;
 * the parameterised ones run once per driver, on a fresh TestDB with that driver's schema. There a
 * collector is filled and saved inside ExecWriteTX, and the table or the commit count is looked at
 * after the transaction has ended. The count belongs to the whole process, so a test compares it
 * with a value it read earlier, not with a fixed number.
 */
#include "db/queue/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::queue {
namespace {

using database::testing::TestDB;
using global::Context;

// The smallest type that meets the QueueItem concept. GetName becomes the row's type, so the name
// "event" also picks the event priority in Add.
struct Item {
  int64_t id;
  std::string name;
  int64_t GetId() const { return id; }
  std::string GetName() const { return name; }
};

// One number is tried against both enums: 1 is a status but no priority, -1 the reverse. The casts
// of unnamed values such as 5 are well defined because both enums have int64_t as their fixed
// underlying type.
TEST(Queue, Names) {
  struct Case {
    int64_t value;
    const char* priority;
    const char* status;
  } cases[] = {
      {0, "normal", "new"},     {1, "unknown", "processing"}, {-1, "reindex", "unknown"},
      {-2, "event", "unknown"}, {5, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(String(static_cast<Priority>(c.value)), c.priority);
    EXPECT_EQ(String(static_cast<Status>(c.value)), c.status);
  }
}

TEST(Queue, AddRefusesIdsBelowOne) {
  IndexQueuer q = NewIndexQueuer();
  q.Add(Item{3, "user"}, "index");
  EXPECT_THROW(q.Add(Item{0, "event"}, "index"), base::Panic);
  // The bad id stands second, so a check of the first id alone would not pass.
  EXPECT_THROW(q.AddIDs("event", {4, -1}, "delete"), base::Panic);
  // An empty collector runs no statement: here there is not even a
  // handle to run one on.
  database::Tx none(Context(), nullptr);
  EXPECT_NO_THROW(NewIndexQueuer().Save(none));
}

// The parameter is the driver name; it selects both the database and the matching schema.
class QueueDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }
  std::unique_ptr<TestDB> db_;
};

TEST_P(QueueDbTest, SaveInsertsAllRowsInTheCallersTransaction) {
  // Whole seconds, so the value compares equal after the round trip even if a column were to drop
  // fractions.
  const rowsmith::Time preset = rowsmith::Time(std::chrono::seconds(1700000000));
  // Covers each way a row gets in: Add with and without the event priority, AddIDs, and a push
  // through Rows(), which skips the id check and is the one row with a time of its own. That makes
  // 1 + 1 + 2 + 1 = 5 rows.
  auto fill = [&](IndexQueuer& q) {
    q.Add(Item{7, "event"}, "index");
    q.Add(Item{8, "user"}, "delete");
    q.AddIDs("event", {9, 10}, "delete");
    IndexQueue row;
    row.Type = "system";
    row.Action = "switch_index";
    row.ObjectID = 1;
    row.LastStatusAt = preset;
    q.Rows().push_back(row);
  };

  // Rolled back with the caller's transaction.
  try {
    // The throw comes after Save, so the INSERT has already run and only the rollback can explain
    // the count of 0 below.
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      IndexQueuer q = NewIndexQueuer();
      fill(q);
      q.Save(tx);
      throw base::Error("give up");
    });
  } catch (const base::Error&) {
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);

  // Cut to whole seconds like the stamp itself: a save begun at 10.7 s is stamped 10, which would
  // lie before an uncut start time.
  const auto before = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    IndexQueuer q = NewIndexQueuer();
    fill(q);
    q.Save(tx);
  });
  Queues rows;
  // Query fills the plain vector that Queues derives from. Ordering by id lets the rows be matched
  // by position with the wanted list.
  db_->db().Query(rowsmith::Context{}, static_cast<std::vector<IndexQueue>&>(rows),
                  "SELECT * FROM index_queue ORDER BY id");
  ASSERT_EQ(rows.Len(), 5u);
  struct Want {
    const char* type;
    const char* action;
    int64_t objectId;
    Priority priority;
  } want[] = {
      {"event", "index", 7, kPriorityEvent},          {"user", "delete", 8, kPriorityNormal},
      {"event", "delete", 9, kPriorityNormal},        {"event", "delete", 10, kPriorityNormal},
      {"system", "switch_index", 1, kPriorityNormal},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Type, want[i].type);
    EXPECT_EQ(rows[i].Action, want[i].action);
    EXPECT_EQ(rows[i].ObjectID, want[i].objectId);
    EXPECT_EQ(rows[i].Priority, want[i].priority);
    EXPECT_EQ(rows[i].Status, kStatusNew);
    // The collector leaves the id and the creation time at zero, which omits them from the INSERT;
    // values here show that the database filled them in.
    EXPECT_GT(rows[i].ID, 0);
    EXPECT_NE(rows[i].CreatedAt, rowsmith::Time{});
  }
  // One stamp for the whole save, in whole seconds; a preset time stays.
  EXPECT_EQ(rows[0].LastStatusAt, rows[3].LastStatusAt);
  // Flooring changes nothing only when the time has no fraction.
  EXPECT_EQ(rows[0].LastStatusAt, std::chrono::floor<std::chrono::seconds>(rows[0].LastStatusAt));
  EXPECT_GE(rows[0].LastStatusAt, before);
  EXPECT_EQ(rows[4].LastStatusAt, preset);
  EXPECT_EQ(rows.IDs().size(), 5u);
}

// With the table gone the INSERT must fail. The rfind from position 0 tests that the message
// begins with the collector's prefix, directly followed by the database layer's own.
TEST_P(QueueDbTest, InsertFailureIsWrapped) {
  db_->Exec("DROP TABLE index_queue");
  try {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      IndexQueuer q = NewIndexQueuer();
      q.Add(Item{1, "user"}, "index");
      q.Save(tx);
    });
    ADD_FAILURE() << "saved";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Index queue insert failed: Database Error: ", 0), 0)
        << e.what();
  }
}

// A table brought to the current shape by migration keeps last_status_at
// nullable and without default; rows that an INSERT ... SELECT left
// without it still read, with the zero time.
TEST_P(QueueDbTest, MigratedRowsWithoutLastStatusTime) {
  db_->Exec("DROP TABLE index_queue");
  db_->Exec(std::string("CREATE TABLE index_queue (id ") +
            (db_->pg() ? "SERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT") +
            ", created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, action TEXT NOT NULL "
            "DEFAULT 'index', type TEXT NOT NULL, object_id INTEGER NOT NULL, priority INTEGER "
            "NOT NULL DEFAULT 0, status INTEGER NOT NULL DEFAULT 0, last_status_at TIMESTAMP, "
            "attempt INTEGER NOT NULL DEFAULT 0)");
  // Leaves out last_status_at, which has no default here, so the column is NULL in this row.
  db_->Exec("INSERT INTO index_queue (type, object_id) SELECT 'user', 5");
  // Many rows in one save, within the caller's transaction.
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    IndexQueuer q = NewIndexQueuer();
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= 10000; ++i) ids.push_back(i);
    q.AddIDs("object", ids, "index");
    q.Save(tx);
  });
  Queues rows;
  db_->db().Query(rowsmith::Context{}, static_cast<std::vector<IndexQueue>&>(rows),
                  "SELECT * FROM index_queue ORDER BY id");
  // The one migrated row plus the 10000 saved ones.
  ASSERT_EQ(rows.Len(), 10001u);
  EXPECT_EQ(rows[0].LastStatusAt, rowsmith::Time{});
  // Object 5 with a zero time identifies the migrated row; the saved ids start at 1, and their
  // rows carry a stamp although the column has no default.
  EXPECT_EQ(rows[0].ObjectID, 5);
  EXPECT_NE(rows[1].LastStatusAt, rowsmith::Time{});
}

TEST_P(QueueDbTest, RowsAreSignalledOnceTheirTransactionCommits) {
  using std::chrono::milliseconds;
  // Runs one save and ends it by commit, or by a throw that rolls it back and is swallowed here.
  auto save = [](bool commit) {
    try {
      database::ExecWriteTX(Context(), [&](database::Tx& tx) {
        IndexQueuer q = NewIndexQueuer();
        q.Add(Item{3, "user"}, "index");
        q.Save(tx);
        // Not yet visible to a worker: not yet signalled.
        EXPECT_FALSE(WaitCommitted(CommittedCount(), milliseconds(0), {}));
        if (!commit) throw base::Error("give up");
      });
    } catch (const base::Error&) {
    }
  };
  uint64_t seen = CommittedCount();
  save(false);
  EXPECT_EQ(CommittedCount(), seen);
  // Nothing was committed, so the wait uses up its 20 ms and reports no move.
  EXPECT_FALSE(WaitCommitted(seen, milliseconds(20), {}));
  save(true);
  EXPECT_NE(CommittedCount(), seen);
  // The count already differs from the old value, so even a zero timeout returns true.
  EXPECT_TRUE(WaitCommitted(seen, milliseconds(0), {}));

  // A waiter wakes at the commit of another thread, and at a stop.
  seen = CommittedCount();
  const auto start = std::chrono::steady_clock::now();
  std::jthread saver([&] {
    std::this_thread::sleep_for(milliseconds(50));
    save(true);
  });
  // The 30 seconds are only a limit; the commit after about 50 ms should end the wait.
  EXPECT_TRUE(WaitCommitted(seen, std::chrono::seconds(30), {}));
  saver.join();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  // The count is read afresh, so only the stop can end this wait early, and it returns false.
  EXPECT_FALSE(WaitCommitted(CommittedCount(), std::chrono::seconds(30), stop.get_token()));
  // Both waits together stay far below one 30 second timeout, which proves they were woken and did
  // not simply expire.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Runs each test of the fixture once per driver, with the driver in the test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, QueueDbTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::queue
