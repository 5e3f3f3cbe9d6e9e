// Storing and loading data model versions, on PostgreSQL and SQLite.
#include "api/datamodel/store.h"

#include <gtest/gtest.h>

#include <map>

#include "api/datamodel/cache_load.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/test_support.h"
#include "base/sprintf.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "rowsmith/errors.h"

namespace vyro::datamodel {
namespace {

using database::testing::TestDB;
using global::Context;

// The example version as a first, unsaved HEAD: unique key, nested sort,
// parent mask of the hierarchical table.
std::shared_ptr<Datamodel> NewModel() {
  auto dm = testing::BookModel();
  // With the row ids gone, the first save inserts the whole tree.
  testing::ForgetRowIds(*dm);
  dm->Version = 1;
  dm->MaxTableId = 4;
  dm->MaxColumnId = 42;
  dm->MaxMaskId = 301;
  Table& book = *dm->Tables.ByName("book");
  // The key names its column by pointer alone; Save takes the row id from there.
  book.UniqueKeys.push_back(
      TableUniqueKey{.Name = "a", .Columns = {{.Column = book.ColumnByName("title")}}});
  // The sort refers to its column by API id. Loading resolves it in the nested table and then
  // flags the book table as having a nested sort.
  book.Masks.front()->Fields[1]->NestedSort.push_back(
      NestedSort{.ApiId = 21, .SubField = "", .Order = "desc"});
  Mask& place = *dm->Tables.ByName("place")->Masks.front();
  place.ParentMaskSame = true;
  // Set by hand to what loading makes of the flag, so that the trees before and after a save can
  // be compared.
  place.ParentMask = &place;
  // Saving writes field positions as they are and loading sorts by them, so they have to match the
  // list order here.
  for (Table* t : dm->AllTables()) {
    for (Mask* m : t->AllMasks()) {
      for (size_t i = 0; i < m->Fields.size(); ++i)
        m->Fields[i]->Position = static_cast<int64_t>(i);
    }
  }
  return dm;
}

// Prints names and API ids in place of row ids, and goes into sub masks with deeper indentation. A
// splitter has no column, so its index is its whole description.
std::string MaskShape(const Mask& m, int depth) {
  std::string out = base::Sprintf("%smask %q api %d pos %d pool-edit %q parent %s\n",
                                  std::string(depth * 2, ' '), m.Name, m.ApiId, m.Position,
                                  m.PoolEditMode, m.ParentMask ? m.ParentMask->Name : "-");
  for (const auto& f : m.Fields) {
    out += std::string(depth * 2 + 2, ' ');
    if (f->Splitter) {
      out += base::Sprintf("splitter %d\n", f->SplitterIdx);
      continue;
    }
    out += base::Sprintf("field %s link %q/%s sort %d\n", f->Column ? f->Column->ApiName : "?",
                         f->LinkMaskString, f->LinkMask ? f->LinkMask->Name : "-",
                         static_cast<int64_t>(f->NestedSort.size()));
    if (f->SubMask) out += MaskShape(*f->SubMask, depth + 2);
  }
  return out;
}

// What a version holds, without row ids.
std::string Shape(const Datamodel& dm) {
  // Leaving out row ids lets a saved tree, its reloaded form and a fork compare as equal text. A
  // key shows its first column, so it needs at least one.
  std::string out = base::Sprintf("version %d based on %d max %d/%d/%d\n", dm.Version,
                                  dm.BasedOnVersion, dm.MaxTableId, dm.MaxColumnId, dm.MaxMaskId);
  for (const Table* t : dm.AllTables()) {
    out +=
        base::Sprintf("table %q api %d in %s sort %t\n", t->Name, t->ApiId,
                      t->ColumnInNested() ? t->ColumnInNested()->ApiName : "-", t->HasNestedSort);
    for (const auto& c : t->Columns) {
      if (c->IsSystemColumn) continue;
      out += base::Sprintf("  column %q %s api %d -> %s.%s\n", c->ApiName, c->Type, c->ApiId,
                           c->OtherTable ? c->OtherTable->Name : "-",
                           c->OtherColumn ? c->OtherColumn->Name : "-");
    }
    for (const auto& k : t->UniqueKeys) {
      out += base::Sprintf("  key %q %s\n", k.Name,
                           k.Columns.front().Column ? k.Columns.front().Column->Name : "?");
    }
    for (const auto& m : t->Masks) out += MaskShape(*m, 1);
  }
  return out;
}

// Each test starts with its own database for the driver given as parameter. Load and Save open
// separate transactions, so a load sees what an earlier save committed.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
  }
  void TearDown() override { db_.reset(); }

  std::shared_ptr<Datamodel> Load(int64_t id) {
    return database::ExecReadTX(Context(), [&](database::Tx& tx) { return LoadById(tx, id); });
  }
  void Save(Datamodel& dm) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { dm.Save(tx); });
  }
  int64_t Rows(const std::string& table, int64_t dmId) {
    // A table name cannot be a bound value and is joined into the text; the version id is bound.
    return db_->Count("SELECT COUNT(*) FROM \"" + table + "\" WHERE \"datamodel_id\" = ?", {dmId});
  }
  void Commit(int64_t dmId) {
    // Changes the row directly, so a version already in memory does not notice. It has to be
    // loaded again to show as committed.
    db_->Exec(
        base::Sprintf("UPDATE \"datamodel\" SET \"committed_at\" = '2026-01-02 03:04:05' "
                      "WHERE \"id\" = %d",
                      dmId));
  }

  std::unique_ptr<TestDB> db_;
};

TEST_P(StoreTest, EmptyDatabaseAndVersionTexts) {
  // HEAD and CURRENT of an empty database give an empty version, while a row id that is not there
  // must throw.
  for (int64_t id : {-1, 0}) {
    auto dm = Load(id);
    EXPECT_EQ(dm->Id, 0) << id;
    EXPECT_EQ(dm->Version, 0) << id;
    EXPECT_TRUE(dm->Tables.empty()) << id;
  }
  try {
    Load(5);
    ADD_FAILURE() << "row id 5 loaded";
  } catch (const std::exception& e) {
    EXPECT_TRUE(rowsmith::IsEmptyResult(e)) << e.what();
  }
  EXPECT_THROW(Load(-2), base::Error);
  // "5" is a valid id that finds no row, while "0", "-1" and "abc" are refused before a query.
  // Both ways end in the same error with the text as given.
  for (const char* text : {"5", "0", "-1", "abc", ""}) {
    try {
      database::ExecReadTX(Context(), [&](database::Tx& tx) { LoadByVersion(tx, text); });
      ADD_FAILURE() << text;
    } catch (const ErrDatamodelVersionNotFoundError& e) {
      EXPECT_EQ(e.GetVersion(), text);
    }
  }
  // The cached versions come from the context alone: a transaction without
  // a handle runs no statement.
  auto head = std::make_shared<Datamodel>();
  auto current = std::make_shared<Datamodel>();
  database::Tx tx(ContextHead(ContextCurrent(Context(), current), head), nullptr);
  // Compares the pointers, so it has to be the very object put into the context.
  EXPECT_EQ(LoadByVersion(tx, "HEAD"), head);
  EXPECT_EQ(LoadByVersion(tx, "CURRENT"), current);
}

TEST_P(StoreTest, SaveLoadsBackTheSameTree) {
  auto dm = NewModel();
  // Taken before saving, to be compared with the adjusted tree further down.
  const std::string before = Shape(*dm);
  Save(*dm);
  ASSERT_GT(dm->Id, 0);
  auto head = Load(-1);
  // An uncommitted head comes back as its own row and not as a copy with id 0.
  EXPECT_EQ(head->Id, dm->Id);
  EXPECT_FALSE(head->CommittedAt);
  // Loading fills in the pool edit mode of tables with reverse columns.
  for (const std::string table : {"book", "place"}) {
    for (const auto& m : dm->Tables.ByName(table)->Masks)
      m->PoolEditMode = "reverse_pool_changed_never";
  }
  // Derived on loading from the stored nested sort, so the expected tree needs it set by hand.
  dm->Tables.ByName("book")->HasNestedSort = true;
  EXPECT_EQ(Shape(*head), Shape(*dm));
  // Guards the comparison itself: the values adjusted above appear in the text, so it has to
  // differ from the one taken at the start.
  EXPECT_NE(before, Shape(*dm));
  // A link field on the preferred mask is stored without link mask id.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"field\" WHERE \"link_mask_string\" = 'PREFERRED' "
                       "AND \"link_mask_id\" IS NULL"),
            1);
  // The new nested table got a larger row id than its owner.
  EXPECT_GT(head->TableByApiId(2)->Id, head->TableByApiId(1)->Id);
  EXPECT_EQ(Load(head->Id)->Id, head->Id);
}

TEST_P(StoreTest, SavingAgainUpdatesInPlaceAndDeletesWhatLeftTheTree) {
  auto dm = NewModel();
  Save(*dm);
  auto head = Load(-1);
  // Counted before the tree is cut, so that the checks below can state differences.
  const int64_t columns = Rows("column", head->Id), fields = Rows("field", head->Id);
  const int64_t bookId = head->TableByApiId(1)->Id;
  // Drop the title column (its field in the standard mask goes with it) and
  // the review table with its columns.
  Table& book = *head->Tables.ByName("book");
  auto& cols = book.Columns;
  cols.erase(
      std::remove_if(cols.begin(), cols.end(), [](const auto& c) { return c->Name == "title"; }),
      cols.end());
  // The key still points to the title column just removed, and Save reads the row id through that
  // pointer.
  book.UniqueKeys.clear();
  auto& standardFields = book.Masks.front()->Fields;
  // The first field of the standard mask shows the title and holds a plain pointer to its column,
  // so it goes too.
  standardFields.erase(standardFields.begin());
  Table* review = head->Tables.ByName("review");
  // The book column pointing to the review table has to go as well, since Save would follow its
  // pointer to a table that no longer exists.
  cols.erase(std::remove_if(cols.begin(), cols.end(),
                            [&](const auto& c) { return c->OtherTable == review; }),
             cols.end());
  auto& tables = head->Tables;
  tables.erase(std::remove_if(tables.begin(), tables.end(),
                              [&](const auto& t) { return t.get() == review; }),
               tables.end());
  Save(*head);

  // Book, its nested table and place remain.
  EXPECT_EQ(Rows("table", head->Id), 3);
  EXPECT_EQ(Rows("column", head->Id), columns - 4);  // title, reviews, review.book, review.text
  EXPECT_EQ(Rows("field", head->Id), fields - 1);
  auto again = Load(-1);
  EXPECT_EQ(again->Id, head->Id);
  // An unchanged row id shows that the table was updated and not deleted and inserted anew.
  EXPECT_EQ(again->TableByApiId(1)->Id, bookId);
  EXPECT_EQ(again->Tables.ByName("book")->ColumnByName("title"), nullptr);
  EXPECT_EQ(Shape(*again), Shape(*head));

  // A top-level table leaves with its nested table.
  auto& left = again->Tables;
  left.erase(
      std::remove_if(left.begin(), left.end(), [](const auto& t) { return t->Name == "book"; }),
      left.end());
  Save(*again);
  // Just the book table was taken out by hand. Its nested table hangs on one of its columns and so
  // left the tree along with it, which leaves one row of three.
  EXPECT_EQ(Rows("table", head->Id), 1);
  EXPECT_EQ(Load(-1)->Tables.Names(), (std::vector<std::string>{"place"}));
}

TEST_P(StoreTest, CommittedHeadIsForkedIntoANewSetOfRows) {
  auto dm = NewModel();
  Save(*dm);
  Commit(dm->Id);
  // The committed version's row count, which has to stay the same after the fork is saved.
  const int64_t committedColumns = Rows("column", dm->Id);

  auto fork = Load(-1);
  EXPECT_EQ(fork->Id, 0);
  EXPECT_EQ(fork->Version, 1);
  EXPECT_EQ(fork->BasedOnVersion, 1);
  EXPECT_FALSE(fork->CommittedAt);
  // Ids of 0 are not collected, so four empty lists mean that no row id is left in the copy.
  const DatamodelIds none = fork->CollectAllIds();
  EXPECT_TRUE(none.table.empty() && none.column.empty() && none.mask.empty() && none.field.empty());
  for (Table* t : fork->AllTables()) {
    EXPECT_EQ(t->Id, 0) << t->Name;
    for (Mask* m : t->AllMasks()) {
      for (const auto& f : m->Fields) EXPECT_EQ(f->Id, 0) << t->Name;
    }
  }
  Save(*fork);
  EXPECT_GT(fork->Id, dm->Id);
  // The same count for both versions shows that the fork got a complete set of its own and took no
  // row from the committed one.
  EXPECT_EQ(Rows("column", fork->Id), committedColumns);
  EXPECT_EQ(Rows("column", dm->Id), committedColumns);

  // Both rows carry version 1: HEAD is the newer row, not a fresh copy of
  // the committed one; CURRENT stays the committed row.
  auto head = Load(-1);
  EXPECT_EQ(head->Id, fork->Id);
  EXPECT_EQ(Load(0)->Id, dm->Id);
  auto committed = Load(dm->Id);
  // The fork is based on version 1. Setting the same here removes that expected difference, so the
  // rest of the two trees can be compared as text. Loading by row id returns the committed row as
  // it is, without making a copy.
  committed->BasedOnVersion = 1;
  EXPECT_EQ(Shape(*committed), Shape(*head));
}

TEST_P(StoreTest, JsonDocumentsSurviveSaveAndLoad) {
  Datamodel dm;
  testing::ApplySchema(dm, testing::ReadDoc("schema_post.json"));
  testing::ApplyMasks(dm, testing::ReadDoc("masks_post.json"));
  // Kept as text before saving, because saving changes the records in place.
  const std::string schema = testing::SchemaText(dm), masks = testing::MasksText(dm);
  Save(dm);
  auto head = Load(-1);
  EXPECT_EQ(testing::SchemaText(*head), schema);
  EXPECT_EQ(testing::MasksText(*head), masks);
}

TEST_P(StoreTest, RequestCacheLoadsCurrentAndHead) {
  auto dm = NewModel();
  Save(*dm);
  Commit(dm->Id);
  const global::CacheLoad current = CurrentCacheLoad();
  const global::CacheLoad head = HeadCacheLoad();
  EXPECT_EQ(current.name, "LoadDatamodelCurrent");
  EXPECT_EQ(current.failureMessage, "Loading DatamodelCURRENT failed");
  EXPECT_EQ(head.name, "LoadDatamodelHead");
  EXPECT_EQ(head.failureMessage, "Loading DatamodelHEAD failed");
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    // Each loader returns a new context with its version added. The next one is given that
    // context, and a transaction bound to it through For.
    const Context withCurrent = current.load(tx.Ctx(), tx);
    database::Tx at = tx.For(withCurrent);
    Context ctx = head.load(withCurrent, at);
    EXPECT_EQ(ctx.Get(kCurrentKey).Id, dm->Id);
    EXPECT_EQ(ctx.Get(kHeadKey).Id, 0);  // the unsaved copy of the committed version
    // LoadByVersion looks into the transaction's context, so the transaction must be bound to the
    // one that holds both versions.
    database::Tx loaded = tx.For(ctx);
    EXPECT_EQ(LoadByVersion(loaded, "CURRENT")->Id, dm->Id);
  });
}

TEST_P(StoreTest, CacheIdRisesAfterCommitOnly) {
  auto before = systemconfig::GetCacheID(Context());
  auto dm = NewModel();
  // The exception comes after a complete save, so the callback for the cache id is already
  // registered; the rollback has to keep it from running.
  EXPECT_THROW(database::ExecWriteTX(Context(),
                                     [&](database::Tx& tx) {
                                       dm->Save(tx);
                                       throw base::Error("stop");
                                     }),
               base::Error);
  EXPECT_EQ(systemconfig::GetCacheID(Context()), before);
  // Takes a new model because the first one still carries row ids from the transaction that was
  // rolled back, and saving it would try to update rows that do not exist.
  Save(*NewModel());
  // One save raises the id by one, although it writes the version row twice.
  EXPECT_EQ(systemconfig::GetCacheID(Context()), before + 1);
}

TEST_P(StoreTest, MasksOfAnUnsavedForkAreRefused) {
  auto dm = NewModel();
  Save(*dm);
  Commit(dm->Id);
  auto fork = Load(-1);
  // The fork's tables have row id 0, and SaveMasks does not number them. It has inserted a version
  // row by the time it fails, so the count below also checks that the rollback removed that row.
  EXPECT_THROW(database::ExecWriteTX(Context(), [&](database::Tx& tx) { fork->SaveMasks(tx); }),
               base::Error);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"datamodel\""), 1);
}

TEST(DatamodelIds, NotInKeepsThisOrder) {
  DatamodelIds a{{3, 1, 2}, {7}, {}, {9, 8}};
  // The 5 stands just on this side and must not show up in the result, which has ids of the first
  // set alone.
  DatamodelIds b{{1}, {7}, {5}, {}};
  const DatamodelIds d = a.NotIn(b);
  EXPECT_EQ(d.table, (std::vector<int64_t>{3, 2}));
  EXPECT_TRUE(d.mask.empty());
  EXPECT_TRUE(d.field.empty());
  EXPECT_EQ(d.column, (std::vector<int64_t>{9, 8}));
}

// Runs the parameterised tests once for each driver. The id list test above needs no database and
// runs a single time.
INSTANTIATE_TEST_SUITE_P(Drivers, StoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::datamodel
