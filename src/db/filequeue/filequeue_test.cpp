/*
 * Checks the file work list on its own and against real tables, once per driver. The plain test
 * covers names, refused ids and the empty list without a database. The database tests show that
 * Save's rows follow the caller's transaction, which values the database fills in, and which rows
 * the table "file" refuses.
 */
#include "db/filequeue/filequeue.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"

namespace vyro::filequeue {
namespace {

using database::testing::TestDB;
using global::Context;

// The smallest type that meets QueueItem: GetID is all that Add asks for.
struct Item {
  int64_t id;
  int64_t GetID() const { return id; }
};

TEST(FileQueue, NamesAndIdsBelowOne) {
  // Each value is read both as a priority and as a status, so 2 is "synchronous" as the one and
  // "unknown" as the other. The values -2 and 3 lie just outside the named priorities.
  struct Case {
    int64_t value;
    const char* priority;
    const char* status;
  } cases[] = {
      {-1, "background", "unknown"}, {0, "normal", "new"},      {1, "interactive", "processing"},
      {2, "synchronous", "unknown"}, {3, "unknown", "unknown"}, {-2, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(String(static_cast<Priority>(c.value)), c.priority);
    EXPECT_EQ(String(static_cast<Status>(c.value)), c.status);
  }
  FileQueues q;
  EXPECT_THROW(q.Add(Item{0}, "sync", kPriorityNormal), base::Panic);
  EXPECT_THROW(q.AddIDs({4, -1}, "copy", kPriorityNormal), base::Panic);
  // The valid 4 in front of -1 must not be queued either, as AddIDs checks the whole list first.
  EXPECT_EQ(q.Len(), 0u);
  // An empty list runs no statement: here there is no handle to run one on.
  database::Tx none(Context(), nullptr);
  EXPECT_NO_THROW(FileQueues().Save(none));
}

class FileQueueDbTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The parameter is the driver name; it selects both the database and the schema made for it.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }
  std::unique_ptr<TestDB> db_;
};

TEST_P(FileQueueDbTest, SaveWritesAllRowsInTheWritersTransaction) {
  // Gives four rows: item 7 twice, since equal rows are not merged, then one each for 8 and 9.
  auto fill = [](FileQueues& q) {
    q.Add(Item{7}, "metadata", kPriorityInteractive);
    q.Add(Item{7}, "metadata", kPriorityInteractive);
    q.AddIDs({8, 9}, "sync", kPriorityBackground);
  };
  try {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      FileQueues q;
      fill(q);
      q.Save(tx);
      // Thrown after Save, when the insert has already run, so the count of 0 proves that the rows
      // went away with the transaction.
      throw base::Error("give up");
    });
  } catch (const base::Error&) {
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM file_queue"), 0);

  // Save cuts its stamp to whole seconds, so this bound is cut too; otherwise a stamp from the
  // same second could lie before it.
  const auto before = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    FileQueues q;
    fill(q);
    q.Save(tx);
  });
  std::vector<FileQueue> rows;
  db_->db().Query(rowsmith::Context{}, rows, "SELECT * FROM file_queue ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* action;
    int64_t fileId;
    Priority priority;
  } want[] = {{"metadata", 7, kPriorityInteractive},
              {"metadata", 7, kPriorityInteractive},
              {"sync", 8, kPriorityBackground},
              {"sync", 9, kPriorityBackground}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Action, want[i].action);
    EXPECT_EQ(rows[i].FileID, want[i].fileId);
    EXPECT_EQ(rows[i].Priority, want[i].priority);
    EXPECT_EQ(rows[i].Status, kStatusNew);
    EXPECT_GT(rows[i].ID, 0);
    // Save reads the clock once, so the rows of one call carry equal stamps.
    EXPECT_EQ(rows[i].LastStatusAt, rows[0].LastStatusAt);
    // The list left this unset and omitempty keeps the column out of the insert, so the value
    // comes from the database. It is asserted because the check after the loop dereferences it.
    ASSERT_TRUE(rows[i].StartAfter.has_value());
  }
  EXPECT_EQ(rows[0].LastStatusAt, std::chrono::floor<std::chrono::seconds>(rows[0].LastStatusAt));
  EXPECT_GE(rows[0].LastStatusAt, before);
  // This time and StartAfter are set by the database and not by Save, so they get one second of
  // slack: with before at 100 s, 99 s still passes.
  EXPECT_GE(rows[0].CreatedAt + std::chrono::seconds(1), before);
  EXPECT_GE(*rows[0].StartAfter + std::chrono::seconds(1), before);

  // AddID does not look at the action, so it is the table that has to refuse an empty one.
  EXPECT_NE(db_->Refusal("INSERT INTO file_queue (action, file_id) VALUES ('', 1)"), "");
  // Makes the next insert fail. It has to stay behind the checks above, which need the table.
  db_->Exec("DROP TABLE file_queue");
  const std::string err = base::test::WhatOf([&] {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      FileQueues q;
      q.Add(Item{1}, "copy", kPriorityNormal);
      q.Save(tx);
    });
  });
  // Searching backwards from position 0 can match only at the very start, so this tests the prefix
  // and leaves the driver's own text open.
  EXPECT_EQ(err.rfind("File queue insert failed: ", 0), 0u) << err;
}

// The checks and unique indexes of table "file" refuse rows that break the
// identity rules of originals, versions and derived files.
TEST_P(FileQueueDbTest, FileTableRefusesRowsThatBreakTheIdentityRules) {
  const std::string cols =
      "INSERT INTO file (id, id_parent, id_source, created_at, extension, mimetype, version_name, "
      "version_auto_generated, produce_hash, status, status_message, object_ids, is_original, "
      "produce_versions, location_id, location_key, produce_opts) VALUES ";
  // Row 1 is the original that the cases name as parent and source, so it has to be stored before
  // them.
  db_->Exec(cols +
            "(1, NULL, NULL, '2024-01-01 00:00:00', 'jpg', 'image/jpeg', '', FALSE, '', "
            "'done', '', '[]', TRUE, TRUE, NULL, NULL, NULL)");
  struct Case {
    const char* name;
    std::string values;
    bool accepted;
  };
  // The cases share one table and build on each other, so their order matters: row 2 must be
  // stored for row 3 to clash with its name, and row 6 for row 7 to clash with its hash 'h1',
  // although version name and object_ids differ. Row 8 repeats 'h1' too, but is accepted with
  // status 'error'.
  const std::vector<Case> cases = {
      {"hand-made version",
       "(2, 1, NULL, '2024-01-01', 'jpg', 'i', 'preview', FALSE, '', 'done', '', '[]', FALSE, "
       "FALSE, NULL, NULL, NULL)",
       true},
      {"second hand-made version of that name",
       "(3, 1, NULL, '2024-01-01', 'jpg', 'i', 'preview', FALSE, '', 'done', '', '[]', FALSE, "
       "FALSE, NULL, NULL, NULL)",
       false},
      {"version without name",
       "(4, 1, NULL, '2024-01-01', 'jpg', 'i', '', FALSE, '', 'done', '', '[]', FALSE, FALSE, "
       "NULL, NULL, NULL)",
       false},
      {"original with a version name",
       "(5, NULL, NULL, '2024-01-01', 'jpg', 'i', 'small', FALSE, '', 'done', '', '[]', TRUE, "
       "FALSE, NULL, NULL, NULL)",
       false},
      {"produced version",
       "(6, 1, 1, '2024-01-01', 'jpg', 'i', 'small', TRUE, 'h1', 'done', '', '[]', FALSE, FALSE, "
       "NULL, NULL, NULL)",
       true},
      {"same produce hash",
       "(7, 1, 1, '2024-01-01', 'jpg', 'i', 'big', TRUE, 'h1', 'done', '', '[1]', FALSE, FALSE, "
       "NULL, NULL, NULL)",
       false},
      {"same produce hash, failed",
       "(8, 1, 1, '2024-01-01', 'jpg', 'i', 'big', TRUE, 'h1', 'error', '', '[2]', FALSE, FALSE, "
       "NULL, NULL, NULL)",
       true},
      {"produced without hash",
       "(9, 1, 1, '2024-01-01', 'jpg', 'i', 'huge', TRUE, '', 'done', '', '[]', FALSE, FALSE, "
       "NULL, NULL, NULL)",
       false},
      {"source without production",
       "(10, 1, 1, '2024-01-01', 'jpg', 'i', 'x', FALSE, '', 'done', '', '[]', FALSE, FALSE, NULL, "
       "NULL, NULL)",
       false},
      {"produced on request",
       "(11, 1, 1, '2024-01-01', 'jpg', 'i', '', FALSE, '', 'done', '', '[]', TRUE, FALSE, NULL, "
       "NULL, '{}')",
       true},
      {"version producing versions",
       "(12, 1, NULL, '2024-01-01', 'jpg', 'i', 'v', FALSE, '', 'done', '', '[]', FALSE, TRUE, "
       "NULL, NULL, NULL)",
       false},
      {"short location key",
       "(13, NULL, NULL, '2024-01-01', 'jpg', 'i', '', FALSE, '', 'done', '', '[]', TRUE, FALSE, "
       "99, 'short', NULL)",
       false},
      {"unknown parent",
       "(14, 99, NULL, '2024-01-01', 'jpg', 'i', 'v', FALSE, '', 'done', '', '[]', FALSE, FALSE, "
       "NULL, NULL, NULL)",
       false},
  };
  for (const Case& c : cases) {
    // Refusal returns an empty text when the statement went through, so emptiness is compared with
    // the expected acceptance.
    EXPECT_EQ(db_->Refusal(cols + c.values).empty(), c.accepted) << c.name;
  }
  // A file with versions is not deleted by itself.
  EXPECT_NE(db_->Refusal("DELETE FROM file WHERE id = 1"), "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, FileQueueDbTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::filequeue
