// The dependents of changed objects on both databases: a child moved
// between parents, objects linking each other, links in nested tables,
// reverse-editable links, the queue rows they get, and the holders of
// changed files queued with them.
#include "api/object/store/dependents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object.h"
#include "api/object/store/object_files.h"
#include "api/object/store/object_list.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::dependents_test {
namespace {

using database::testing::TestDB;
using datamodel::Mask;
using datamodel::Table;
using namespace datamodel::testing;
using Ids = std::vector<int64_t>;

// place (1, hierarchical): name (11); book (2): author (21, link to
// person), notes (22, nested) with ref (41, link to person), keeper (23,
// reverse-editable link to person), scans (24, files); person (3): name (31), friend (32,
// link to person, in the standard display).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();

  Model() {
    dm->Id = 9;
    Table& place = AddTable(*dm, "place", 1);
    Table& book = AddTable(*dm, "book", 2);
    Table& person = AddTable(*dm, "person", 3);
    place.Hierarchical = true;
    AddColumn(place, "name", "string", 11);
    AddLink(book, "author", person, 21);
    Table& notes = AddNested(book, "notes", 22, 5);
    AddLink(notes, "ref", person, 41);
    AddLink(book, "keeper", person, 23).ReverseEdit = true;
    AddColumn(book, "scans", "files", 24);
    AddColumn(person, "name", "text", 31);
    AddLink(person, "friend", person, 32);
    Mask& placeMask = AddMask(place, "place", 101, true);
    AddField(placeMask, *place.ColumnByApiId(11)).StandardOrder = 1;
    Mask& personMask = AddMask(person, "person", 301, true);
    AddField(personMask, *person.ColumnByApiId(31)).StandardOrder = 1;
    datamodel::Field& friendF = AddField(personMask, *person.ColumnByApiId(32));
    friendF.StandardOrder = 2;
    friendF.LinkMask = &personMask;
    Mask& bookMask = AddMask(book, "book", 201, true);
    AddField(bookMask, *book.ColumnByApiId(21)).LinkMask = &personMask;
    datamodel::Field& notesF = AddField(bookMask, *book.ColumnByApiId(22));
    AddField(AddSubMask(notesF), *notes.ColumnByApiId(41)).LinkMask = &personMask;
    AddField(bookMask, *book.ColumnByApiId(23)).LinkMask = &personMask;
    AddField(bookMask, *book.ColumnByApiId(24));
    dm->Enrich(global::Context());
  }
};

const Model& M() {
  static const Model m;
  return m;
}

class DependentsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Places A 1, B 2, X 3 (below B, moved there from A), Y 4 (below X);
    // book 20 (author 10, a note's ref 12, keeper 13); persons 10 and 11
    // friends of each other, 12, 13; person 14 deleted, linking to 10;
    // book 21 linking to 10 through an unresolved link.
    db_->Exec(setup::testing::ObjectRows({{1, 1, 1},
                                          {2, 2, 1},
                                          {3, 3, 1},
                                          {4, 4, 1},
                                          {20, 20, 2},
                                          {21, 21, 2},
                                          {10, 10, 3},
                                          {11, 11, 3},
                                          {12, 12, 3},
                                          {13, 13, 3},
                                          {14, 14, 3, true, true}}));
    db_->Exec("UPDATE \"table\" SET hierarchical = TRUE WHERE api_id = 1");
    // Each row is version <row id> of its object, and row id = object id.
    std::string sql;
    int64_t id = 0;
    auto add = [&](int64_t row, std::optional<int64_t> column, int type, int64_t to,
                   bool resolved = true) {
      sql +=
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
          "linked_system_object_id, linked_version) VALUES (" +
          std::to_string(++id) + ", " + std::to_string(row) + ", 900001, " +
          (column ? std::to_string(*column) : "NULL") + ", " + std::to_string(type) + ", " +
          std::to_string(to) + ", " + (resolved ? std::to_string(to) : "NULL") + ");";
    };
    add(3, {}, 7, 2);
    add(4, {}, 7, 3);
    add(20, 21, 3, 10);
    add(20, 41, 3, 12);
    add(20, 23, 3, 13);
    add(10, 32, 3, 11);
    add(11, 32, 3, 10);
    add(14, 32, 3, 10);
    add(21, 21, 3, 10, false);
    db_->Exec(sql);
    ctx_ = datamodel::ContextCurrent(global::Context(), M().dm);
  }

  static std::shared_ptr<Object> Obj(int64_t sid) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    return o;
  }

  Ids Find(const ObjectList& list, bool descendants = true) {
    return database::ExecReadTX(
        ctx_, [&](database::Tx& tx) { return FindSystemObjectIdsToIndex(tx, list, descendants); });
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

std::set<int64_t> SetOf(const Ids& ids) { return {ids.begin(), ids.end()}; }

TEST_P(DependentsTest, ChildMovedBetweenParents) {
  // X 3 moved from A 1 to B 2, as the parent of a hierarchical table and
  // as one of the parents of a polyhierarchical one.
  for (const bool poly : {false, true}) {
    SCOPED_TRACE(poly ? "polyhierarchical" : "hierarchical");
    auto x = Obj(3);
    x->CurrentObject = Obj(3);
    if (poly) {
      x->PolyParents.push_back(Obj(2));
      x->CurrentObject->PolyParents.push_back(Obj(1));
    } else {
      x->Parent = Obj(2);
      x->CurrentObject->Parent = Obj(1);
    }
    const Ids got = Find({x});
    // The new and the old parent first, then the ancestors, the descendant.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(Ids(got.begin(), got.begin() + 2), (Ids{2, 1}));
    EXPECT_EQ(SetOf(got), (std::set<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(SetOf(got).size(), got.size()) << "distinct";
  }
}

TEST_P(DependentsTest, LinksEachOtherInTheStandardsAndNestedLinks) {
  struct Case {
    const char* name;
    int64_t saved;
    std::set<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           // 11 links to 10 and back: the walk ends, each once; the book
           // links to 10; the deleted 14 and the unresolved link of 21 count
           // for nothing.
           {"friends", 10, {10, 11, 20}},
           // Linked from a nested table's column only.
           {"nested link", 12, {20}},
           // The book's reverse-editable link leads to the person: the
           // person's document shows the book.
           {"reverse link", 20, {13, 20}},
       }) {
    SCOPED_TRACE(c.name);
    const Ids got = Find({Obj(c.saved)});
    EXPECT_EQ(SetOf(got), c.want);
    EXPECT_EQ(SetOf(got).size(), got.size()) << "distinct";
  }
}

TEST_P(DependentsTest, QueuesTheLatestRowsAndNothingForAnEmptyList) {
  // An empty list asks nothing: no data model is needed for it.
  database::ExecWriteTX(global::Context(), [&](database::Tx& tx) {
    EXPECT_TRUE(FindSystemObjectIdsToIndex(tx, {}, true).empty());
    IndexDependentObjects(tx, {});
  });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { IndexDependentObjects(tx, {Obj(10)}); });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND action = "
                       "'index' AND status = 0 AND priority = 0"),
            3);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE object_id IN (10, 11, 20)"), 3);
}

TEST_P(DependentsTest, ChangedFilesQueueTheirHoldersAndTheirDependents) {
  // Book 20 holds the original 500; 501 is a version of it, 502 a file no
  // object holds.
  db_->Exec(setup::testing::FileRows({500, 501, 502}));
  db_->Exec(
      "UPDATE file SET id_parent = 500, version_name = 'preview', is_original = FALSE WHERE id = "
      "501;"
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", \"bool\", "
      "text, file_id) VALUES (100, 20, 900001, 24, 6, 0, TRUE, 'cover', 500)");
  struct Case {
    const char* name;
    int64_t file;
    std::set<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           // The book, and person 13 whose document shows the book.
           {"the original", 500, {13, 20}},
           {"a version stands for its original", 501, {13, 20}},
           {"a file no object holds", 502, {}},
       }) {
    SCOPED_TRACE(c.name);
    db_->Exec("DELETE FROM index_queue");
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      baseconfig::FileList files;
      files.push_back(std::make_shared<baseconfig::File>());
      files.back()->Id = c.file;
      ReindexObjectsForFileList(tx, files);
    });
    std::vector<int64_t> queued;
    db_->db().Query(rowsmith::Context{}, queued,
                    "SELECT object_id FROM index_queue WHERE type = 'object' AND action = "
                    "'index' ORDER BY object_id");
    EXPECT_EQ(SetOf(queued), c.want);
    EXPECT_EQ(SetOf(queued).size(), queued.size()) << "queued once";
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, DependentsTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::dependents_test
