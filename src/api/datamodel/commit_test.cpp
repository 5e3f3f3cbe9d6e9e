// Committing HEAD: the confirmation, the stamped version, the object-type
// registry and the queued constraint checks, on PostgreSQL and SQLite.
#include "api/datamodel/commit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/verrors/api_error.h"
#include "db/setup/schema_testing.h"

namespace vyro::datamodel {
namespace {

using database::testing::TestDB;
using global::Context;

// Each row pairs a query string with the three flags expected from it. A bare "reindex" and an
// empty value both switch reindexing on, and so does a value like "1"; "skip" leaves it off. When
// the key is repeated the first value counts, so "reindex=skip&reindex=reindex" stays off. The
// confirm value has to match "yes" exactly, case included.
TEST(CommitOpts, FromQuery) {
  struct Case {
    const char* query;
    bool reindex, block, confirm;
  } cases[] = {
      {"", false, false, false},
      {"reindex=skip", false, false, false},
      {"reindex", true, false, false},
      {"reindex=", true, false, false},
      {"reindex=reindex", true, false, false},
      {"reindex=reindex_block", true, true, false},
      {"reindex=1", true, false, false},
      {"reindex=skip&reindex=reindex", false, false, false},
      {"confirm=yes", false, false, true},
      {"confirm=YES", false, false, false},
      {"confirm=true", false, false, false},
  };
  for (const Case& c : cases) {
    const CommitOpts o = CommitOptsFromQuery(c.query);
    EXPECT_EQ(o.Reindex, c.reindex) << c.query;
    EXPECT_EQ(o.ReindexBlockFrontend, c.block) << c.query;
    EXPECT_EQ(o.Confirm, c.confirm) << c.query;
  }
}

// Runs each test once per driver name listed at the end of the suite. The parameter selects both
// the TestDB and the matching schema, and SetUp builds a new TestDB per test, so the row counts
// below start without rows left by another test.
class CommitTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }

  // HEAD changed by fn and saved; a committed HEAD first becomes the next
  // version.
  void EditHead(const std::function<void(Datamodel&)>& fn) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      auto head = LoadDatamodelHead(tx);
      fn(*head);
      head->Save(tx);
    });
  }
  // The tasks of a refused commit (none when it committed).
  std::vector<verrors::Task> Commit(bool confirm) {
    // The catch sits outside ExecWriteTX, so the refusal leaves the transaction callback as an
    // exception before it is turned into a task list. Other exceptions are not caught here and
    // reach the test, which the unsupported type change test relies on.
    try {
      database::ExecWriteTX(Context(), [&](database::Tx& tx) {
        CommitOpts opts;
        opts.Confirm = confirm;
        LoadDatamodelHead(tx)->Commit(tx, opts);
      });
    } catch (const verrors::Response202& r) {
      return r.Tasks;
    }
    return {};
  }
  int64_t Count(const std::string& sql) { return db_->Count(sql); }

  std::unique_ptr<TestDB> db_;
};

// Takes one model through three stages: a first commit that is refused and then confirmed, a
// commit with nothing to do, and a commit that drops a table, a column and a key. The counts in
// later stages build on the rows of the earlier ones, so the order of the steps matters.
TEST_P(CommitTest, RegistryFollowsTheCommittedTables) {
  EditHead([](Datamodel& dm) {
    testing::ApplySchema(dm, testing::ReadDoc("schema_post.json"));
    testing::ApplyMasks(dm, testing::ReadDoc("masks_post.json"));
  });
  // New tables need a reindex; their unique keys are no constraint change.
  auto tasks = Commit(false);
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_EQ(tasks[0].Form.size(), 1u);
  EXPECT_EQ(tasks[0].Form[0].Name, "reindex");
  EXPECT_EQ(tasks[0].Form[0].Options.size(), 3u);
  EXPECT_EQ(tasks[0].Form[0].Options[2].Value, "reindex_block");
  EXPECT_EQ(tasks[0].Buttons.at(0).ConfirmKey, "confirm");
  // A refused commit must leave no stamped version behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL"), 0);

  ASSERT_TRUE(Commit(true).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL"), 1);
  // One row per top-level table, all at version 1 because the object types are new. The drop of
  // review later brings this down to three.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\" WHERE \"version\" = 1"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_mask\""), 5);
  // The nested table's columns are registered under book.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_column\" WHERE \"objecttype_id\" = 1"), 19);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_column\" WHERE \"column_api_id\" = 21 AND "
                  "\"objecttype_id\" = 1"),
            1);
  // The keys arrived together with their tables, so no constraint checks are queued for them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"index_queue\""), 0);

  // HEAD is committed: nothing to commit stores nothing.
  ASSERT_TRUE(Commit(false).empty());
  // Still one row: loading HEAD after a commit gives a version that exists in memory only, and a
  // commit without changes must not store it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\""), 1);

  // A renamed mask commits without asking; the dropped review table takes
  // its registry rows along, a dropped column stays registered.
  EditHead([](Datamodel& dm) {
    dm.MaskByApiId(2)->Name = "brief";
    auto& t = dm.Tables;
    Table* review = t.ByName("review");
    Table* book = t.ByName("book");
    auto& cols = book->Columns;
    cols.erase(
        std::remove_if(cols.begin(), cols.end(),
                       [&](const auto& c) { return c->OtherTable == review || c->Name == "code"; }),
        cols.end());
    // Removes the key at index 1, so the schema document has to give book at least two keys. The
    // missing key is what brings the constraint task below.
    book->UniqueKeys.erase(book->UniqueKeys.begin() + 1);
    for (const auto& m : book->Masks) {
      auto& f = m->Fields;
      f.erase(std::remove_if(f.begin(), f.end(),
                             [&](const auto& x) {
                               return x->Column != nullptr && (x->Column->OtherTable == review ||
                                                               x->Column->Name == "code");
                             }),
              f.end());
    }
    // Finds the owning pointer by address. The list may hold the last reference to the table, so
    // review must not be dereferenced after this.
    t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& x) { return x.get() == review; }),
            t.end());
  });
  // Dropping the table and the column needs a reindex; a key removed is a
  // constraint change too, asked first.
  tasks = Commit(false);
  // The constraint task comes first and has no form, just a confirmation; the reindex task with
  // its one option field comes second.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_TRUE(tasks[0].Form.empty());
  EXPECT_EQ(tasks[1].Form.size(), 1u);
  // Objects of book (1): three live, one deleted, one older version.
  db_->Exec(setup::testing::ObjectRows(
      {{1, 10, 1}, {2, 11, 1}, {3, 12, 1}, {4, 13, 1, true, true}, {5, 10, 1, false}, {6, 20, 3}}));
  ASSERT_TRUE(Commit(true).empty());
  // Three checks are queued, for objects 10, 11 and 12. Object 13 is deleted, row 5 is an older
  // version of object 10, and object 20 belongs to object type 3, whose keys did not change.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"index_queue\" WHERE \"action\" = 'constraints' AND "
                  "\"type\" = 'system'"),
            3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"index_queue\" WHERE \"object_id\" IN (10, 11, 12)"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"objecttype\""), 3);
  // Type 5 is review: its masks and columns leave the registry along with the table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_mask\" WHERE \"objecttype_id\" = 5"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_column\" WHERE \"objecttype_id\" = 5"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"current_column\" WHERE \"column_api_id\" = 3"), 1);
}

// Confirming a commit does not override a type change that stored values rule out. The first
// commit makes the schema CURRENT, so that the second has something to be compared with.
TEST_P(CommitTest, UnsupportedTypeChangeWithValuesStoresNothing) {
  EditHead([](Datamodel& dm) {
    testing::ApplySchema(dm, testing::ReadDoc("schema_post.json"));
    testing::ApplyMasks(dm, testing::ReadDoc("masks_post.json"));
  });
  ASSERT_TRUE(Commit(true).empty());
  EditHead([](Datamodel& dm) { dm.ColumnByApiId(6)->Type = "boolean"; });
  // Object row 1 gets a text value for column 6, the column just turned into a boolean. This value
  // is what makes the change unsupported.
  db_->Exec(setup::testing::ObjectRows({{1, 10, 1}}) + setup::testing::TextValueRows(1, {6}));
  try {
    Commit(true);
    // Reached when Commit returns in any way, so a refusal with confirmation tasks fails the test
    // as well.
    ADD_FAILURE() << "committed";
  } catch (const ErrTypeChangeUnsupportedError& e) {
    EXPECT_EQ(e.GetColumn(), "book.pages");
  }
  // The one stamped version is that of the first commit.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"datamodel\" WHERE \"committed_at\" IS NOT NULL"), 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CommitTest, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::datamodel
