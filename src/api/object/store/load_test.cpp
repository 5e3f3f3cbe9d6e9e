/*
 * Tests loading objects from a real database, with the LoadTest cases run on both SQLite and
 * PostgreSQL. Each of them starts from a fresh database with a few books, persons and places, adds
 * the rows it needs, fills an ObjectList with entries that name objects, and loads it in a read
 * transaction. Many check the statements that were run as well as the result, by capturing the
 * debug log of the process's database handle. The plain tests at the end cover list lookups,
 * counting and nested sorting without a database.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/custom_data.h"
#include "api/object/codec/nested_sort.h"
#include "api/object/model/changelog.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::object::load_test {
namespace {

using database::testing::TestDB;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddReverse;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;
using datamodel::types::ValueType;

// book (1): title (11), author link to person (12), chapters nested (13)
//   with name (41) and pages nested (42) with number (51), sorted by name;
// person (2): name (21), favorite link to book (22), books reverse of
//   book.author (23);
// place (3, hierarchical): name (31), children reverse_hierarchical (32).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *book = nullptr, *person = nullptr, *place = nullptr;
  Field* chapters = nullptr;

  // The masks of book and person link to each other, and place is its own parent mask, so the
  // model holds cycles that a load has to end by itself. Columns are added before the masks, since
  // the mask fields refer to them.
  Model() {
    dm->Id = 9;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& personT = AddTable(*dm, "person", 2);
    Table& placeT = AddTable(*dm, "place", 3);
    AddColumn(bookT, "title", "text", 11);
    auto& author = AddLink(bookT, "author", personT, 12);
    Table& chaptersT = AddNested(bookT, "chapters", 13, 5);
    AddColumn(chaptersT, "name", "text", 41);
    Table& pagesT = AddNested(chaptersT, "pages", 42, 6);
    AddColumn(pagesT, "number", "number", 51);
    AddColumn(personT, "name", "text", 21);
    AddLink(personT, "favorite", bookT, 22);
    AddReverse(personT, author, 23);
    AddColumn(personT, "extra", "custom:t", 24);
    AddColumn(placeT, "name", "string", 31);
    auto& children = AddColumn(placeT, "children", "reverse_hierarchical", 32);
    children.OtherTable = &placeT;
    placeT.Hierarchical = true;

    book = &AddMask(bookT, "book", 101, true);
    AddField(*book, *bookT.ColumnByApiId(11)).StandardOrder = 1;
    Field& authorF = AddField(*book, *bookT.ColumnByApiId(12));
    Field& ch = AddField(*book, *bookT.ColumnByApiId(13));
    chapters = &ch;
    Mask& chMask = AddSubMask(ch);
    AddField(chMask, *chaptersT.ColumnByApiId(41));
    Field& pages = AddField(chMask, *chaptersT.ColumnByApiId(42));
    AddField(AddSubMask(pages), *pagesT.ColumnByApiId(51));
    // Chapters are sorted by their name, column 41. The fixture stores them in the opposite order,
    // so a load that skips the sort is noticed.
    ch.NestedSort.push_back({41, "", "asc", chaptersT.ColumnByApiId(41)});

    person = &AddMask(personT, "person", 201, true);
    AddField(*person, *personT.ColumnByApiId(21)).StandardOrder = 1;
    Field& fav = AddField(*person, *personT.ColumnByApiId(22));
    Field& books = AddField(*person, *personT.ColumnByApiId(23));
    AddField(AddSubMask(books), *bookT.ColumnByApiId(11));
    AddField(*person, *personT.ColumnByApiId(24));
    authorF.LinkMask = person;
    fav.LinkMask = book;

    place = &AddMask(placeT, "place", 301, true);
    AddField(*place, *placeT.ColumnByApiId(31));
    Field& kids = AddField(*place, *placeT.ColumnByApiId(32));
    AddField(AddSubMask(kids), *placeT.ColumnByApiId(31));
    dm->Enrich(global::Context());
    bookT.HasNestedSort = true;
    place->ParentMask = place;
  }
};

// Built once and shared by the tests, which compare masks by address. It must not be changed by a
// test.
const Model& M() {
  static const Model m;
  return m;
}

// Value rows written as the saver writes them, in id order.
class Rows {
 public:
  Rows& Add(int64_t object, std::optional<int64_t> column, ValueType type,
            std::optional<int64_t> i = {}, std::optional<std::string> text = {},
            std::optional<int64_t> linkedSys = {}, std::optional<int64_t> linkedVersion = {}) {
    // An absent value becomes NULL, a text is put in single quotes and a number is written as it
    // is. Quotes inside a text are not doubled, so the texts given here must not contain one.
    auto lit = [](const auto& o) {
      if (!o) return std::string("NULL");
      if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) {
        return "'" + *o + "'";
      } else {
        return std::to_string(*o);
      }
    };
    sql_ +=
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text, "
        "linked_system_object_id, linked_version) VALUES (" +
        std::to_string(++id_) + ", " + std::to_string(object) + ", 900001, " + lit(column) + ", " +
        std::to_string(static_cast<int>(type)) + ", " + lit(i) + ", " + lit(text) + ", " +
        lit(linkedSys) + ", " + lit(linkedVersion) + ");";
    return *this;
  }
  Rows& Text(int64_t object, int64_t column, std::string text) {
    return Add(object, column, ValueType::kText, {}, text);
  }
  Rows& Link(int64_t object, int64_t column, int64_t sys, int64_t version) {
    return Add(object, column, ValueType::kLinked, {}, {}, sys, version);
  }
  // A parent row has no column; the value type alone marks it, and the link fields name the
  // parent's system id and row.
  Rows& Parent(int64_t object, int64_t sys, int64_t version) {
    return Add(object, {}, ValueType::kIdParent, {}, {}, sys, version);
  }
  const std::string& Sql() const { return sql_; }

 private:
  std::string sql_;
  // Starts at 0 for each Rows, so the ids of a second batch collide with the fixture's 25 rows
  // unless the test shifts them.
  int64_t id_ = 0;
};

// The statements the process's handle runs while fn runs, from its debug
// log (which prints each query a second time as a table).
std::vector<std::string> Statements(const std::function<void()>& fn) {
  std::vector<std::string> out;
  auto& db = *global::G().DB;
  db.DebugExec = db.DebugQuery = true;
  // Log entries without the marker are skipped. The marker is 7 characters long, so the statement
  // starts at at + 7 and ends before its arguments; with no arguments it runs to the end of the
  // entry.
  db.DebugLog = [&out](std::string_view line) {
    const auto at = line.find(" SQL:\n ");
    if (at == std::string_view::npos) return;
    const std::string_view stmt = line.substr(at + 7);
    out.emplace_back(stmt.substr(0, stmt.find("\nARGS:")));
  };
  try {
    fn();
  } catch (...) {
    // The handle is global and the callback refers to the local vector, so both have to be reset
    // even when fn throws. Otherwise a later statement would write into a vector that is gone.
    db.DebugExec = db.DebugQuery = false;
    db.DebugLog = nullptr;
    throw;
  }
  db.DebugExec = db.DebugQuery = false;
  db.DebugLog = nullptr;
  return out;
}

// Counts the statements that contain SELECT, each once, however many subqueries it has.
int Selects(const std::vector<std::string>& stmts) {
  int n = 0;
  for (const auto& s : stmts) n += s.find("SELECT") != std::string::npos ? 1 : 0;
  return n;
}

// Looks at the top-level values only and returns the first match; rows inside nested values are
// not searched.
const Value* ValueOf(const Object& o, int64_t column) {
  if (o.Record == nullptr) return nullptr;
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId == column) return v.get();
  }
  return nullptr;
}
std::string TextOf(const Object& o, int64_t column) {
  const Value* v = ValueOf(o, column);
  // The marker keeps a missing value apart from an empty text in the comparisons.
  return v != nullptr && v->ValueText ? *v->ValueText : "<none>";
}

// The parameter is the database driver. SetUp runs for each test, so rows a test adds or changes
// do not reach the next one.
class LoadTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Book 10 in versions 1 and 2, book 11; persons 20, 21; places 30 > 31 > 32.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1, false},
                                          {2, 10, 1},
                                          {11, 11, 1},
                                          {20, 20, 2},
                                          {21, 21, 2},
                                          {30, 30, 3},
                                          {31, 31, 3},
                                          {32, 32, 3}}));
    // The doubled quote is SQL escaping; the stored uuid is it's.
    db_->Exec("UPDATE object SET uuid = 'it''s' WHERE id = 11");
    Rows r;
    r.Text(1, 11, "Dune (draft)");
    for (int64_t row : {2, 11}) {
      r.Text(row, 11, row == 2 ? "Dune" : "Emma").Link(row, 12, 20, 20);
      // The order of the rows carries the structure: a record row opens a nested row, and the
      // values after it belong to it. The pages row therefore falls into the second chapter, "a",
      // and has to move with it when the chapters are sorted.
      r.Add(row, 13, ValueType::kRecord, 0).Text(row, 41, "b");
      r.Add(row, 13, ValueType::kRecord, 1).Text(row, 41, "a");
      r.Add(row, 42, ValueType::kRecord, 0).Add(row, 51, ValueType::kNumber, 3);
    }
    r.Text(20, 21, "Ann").Link(20, 22, 10, 2);
    // Bob has neither links nor books, which makes him the entry for tests that need a load
    // without related objects.
    r.Text(21, 21, "Bob");
    r.Add(30, 31, ValueType::kString, {}, "Earth");
    r.Parent(31, 30, 30).Add(31, 31, ValueType::kString, {}, "Europe");
    r.Parent(32, 31, 31).Add(32, 31, ValueType::kString, {}, "Paris");
    db_->Exec(r.Sql());

    // Gives the context an object type for each table. Tests that need tags, a session or other
    // object types replace ctx_ before they call Run.
    objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 2, 3}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = M().dm->TableByApiId(api);
      ots.push_back(ot);
    }
    ctx_ = ots.Context(datamodel::ContextCurrent(global::Context(), M().dm));
  }

  // Loads the list in a read transaction of its own.
  void Run(ObjectList& list, const LoadContext& lc) {
    database::ExecReadTX(ctx_, [&](database::Tx& tx) { Load(tx, list, lc); });
  }
  // MaxDepth limits how far links are followed. Values has to be asked for, as a bare LoadContext
  // does not read them.
  static LoadContext Lc(int32_t maxDepth = 1) {
    LoadContext lc;
    lc.MaxDepth = maxDepth;
    lc.Values = true;
    return lc;
  }
  // Makes a list entry that names an object through the ids the callback sets; the load then fills
  // in the rest.
  static std::shared_ptr<Object> Entry(const std::function<void(Object&)>& set) {
    auto o = std::make_shared<Object>();
    set(*o);
    return o;
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(LoadTest, EverySelectionFormFindsItsRow) {
  struct Case {
    std::string name;
    std::function<void(Object&)> set;
    int64_t rowId;
  };
  // Without a version, book 10 has to give its latest row, 2; with version 1 it gives row 1. The
  // same holds for selection by system id, by uuid and by object type and id.
  const std::vector<Case> cases = {
      {"row id", [](Object& o) { o.Id = 1; }, 1},
      {"system id", [](Object& o) { o.SystemObjectId = 10; }, 2},
      {"system id and version",
       [](Object& o) {
         o.SystemObjectId = 10;
         o.Version = 1;
       },
       1},
      {"uuid", [](Object& o) { o.Uuid = "uuid-10"; }, 2},
      {"uuid and version",
       [](Object& o) {
         o.Uuid = "uuid-10";
         o.Version = 1;
       },
       1},
      {"uuid with a quote", [](Object& o) { o.Uuid = "it's"; }, 11},
      {"object type and id",
       [](Object& o) {
         o.TableApiId = 1;
         o.ObjectId = 10;
       },
       2},
      {"object type, id and version",
       [](Object& o) {
         o.TableApiId = 1;
         o.ObjectId = 10;
         o.Version = 1;
       },
       1},
  };
  // All in one list: each entry takes only its own row.
  ObjectList list;
  for (const Case& c : cases) list.push_back(Entry(c.set));
  // The statements are captured along with the load, because the first one shows how the selection
  // is written.
  const auto stmts = Statements([&] { Run(list, Lc()); });
  // UUIDs travel as values, never as text of the statement.
  ASSERT_FALSE(stmts.empty());
  EXPECT_NE(stmts[0].find("(uuid = ?)"), std::string::npos) << stmts[0];
  // Both spellings are checked: the plain uuid and the one with its quote escaped, either of which
  // would mean that the value was written into the statement.
  EXPECT_EQ(stmts[0].find("it's"), std::string::npos) << stmts[0];
  EXPECT_EQ(stmts[0].find("it''s"), std::string::npos) << stmts[0];
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Object& o = *list[i];
    EXPECT_TRUE(o.Context().loaded);
    EXPECT_EQ(o.Id, cases[i].rowId);
    // Row 1 is the one superseded version in the fixture, so the flag is expected for the other
    // rows.
    EXPECT_EQ(o.LatestVersion, cases[i].rowId != 1);
    // No mask was asked for, so the object gets the mask with all fields of its table, compared
    // here by address.
    EXPECT_EQ(o.Mask(), &M().book->Table->AllFieldsMask());
    ASSERT_NE(o.Objecttype, nullptr);
    // The system ids here, 10 and 11, have two digits, so the first three characters are the id
    // and the @ sign.
    EXPECT_EQ(o.GlobalObjectId.substr(0, 3), std::to_string(o.SystemObjectId) + "@");
  }
  EXPECT_EQ(TextOf(*list[0], 11), "Dune (draft)");
  EXPECT_EQ(TextOf(*list[1], 11), "Dune");
  // Two entries of one object: the same row, records of their own.
  EXPECT_NE(list[1]->Record, list[3]->Record);
  EXPECT_EQ(TextOf(*list[3], 11), "Dune");
}

// Loads book 10 with its own mask, which brings the sort of the chapters. They are stored as "b",
// "a" and must come back as "a", "b".
TEST_P(LoadTest, ValuesLinksAndNestedRowsInSortedOrder) {
  ObjectList list{Entry([](Object& o) { o.SystemObjectId = 10; })};
  LoadContext lc = Lc(1);
  lc.Mask = M().book;
  Run(list, lc);
  const Object& book = *list[0];
  const Value* author = ValueOf(book, 12);
  ASSERT_NE(author, nullptr);
  ASSERT_NE(author->LinkedObject, nullptr);
  EXPECT_EQ(TextOf(*author->LinkedObject, 21), "Ann");
  // The person is at link depth 1 = MaxDepth: only what its standard
  // display needs is read, its favorite is not.
  EXPECT_EQ(ValueOf(*author->LinkedObject, 22), nullptr);
  const Value* ch = ValueOf(book, 13);
  ASSERT_NE(ch, nullptr);
  ASSERT_EQ(ch->Nested.size(), 2u);
  EXPECT_EQ(*(*ch->Nested[0])[0]->ValueText, "a");
  EXPECT_EQ(*(*ch->Nested[1])[0]->ValueText, "b");
  // The second level moved with its row.
  EXPECT_EQ((*ch->Nested[0]).size(), 2u);
}

TEST_P(LoadTest, LinkedObjectsKeepWhetherTheUserMayReadThem) {
  // The fixture's rows are owned by user 900001.
  auto as = [this](int64_t userId) {
    auto u = std::make_shared<user::User>();
    u->Id = userId;
    user::Session session;
    session.UserId = userId;
    session.User = u;
    ObjectList list{Entry([](Object& o) { o.SystemObjectId = 10; })};
    const global::Context saved = ctx_;
    // A session user's languages come from the base configuration.
    ctx_ = ctx_.WithValue(user::kSessionKey, std::move(session))
               .WithValue(baseconfig::kBaseConfigKey, baseconfig::BaseConfig{});
    Run(list, Lc(2));
    ctx_ = saved;
    return list[0];
  };
  // The owner may read and user 5 may not. The linked author is loaded for both; only the recorded
  // right differs, so a caller has to check mayRead before it shows the object.
  for (const auto& [user, readable] :
       std::vector<std::pair<int64_t, bool>>{{900001, true}, {5, false}}) {
    SCOPED_TRACE(user);
    auto book = as(user);
    const Value* author = ValueOf(*book, 12);
    ASSERT_NE(author, nullptr);
    ASSERT_TRUE(author->LinkedObject->Context().loaded);
    EXPECT_EQ(author->LinkedObject->Context().mayRead, readable);
    EXPECT_EQ(book->GeneratedRights.contains("read"), readable);
  }
}

// Ann's favorite is Dune and Dune's author is Ann. The load has to end in spite of the cycle, and
// the author reached on the way back still has to carry its name.
TEST_P(LoadTest, MutuallyLinkedObjectsLoadOncePerTree) {
  ObjectList list{Entry([](Object& o) { o.SystemObjectId = 20; })};
  Run(list, Lc(3));
  const Object& ann = *list[0];
  const Value* fav = ValueOf(ann, 22);
  ASSERT_NE(fav, nullptr);
  ASSERT_TRUE(fav->LinkedObject->Context().loaded);
  EXPECT_EQ(TextOf(*fav->LinkedObject, 11), "Dune");
  const Value* back = ValueOf(*fav->LinkedObject, 12);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->LinkedObject, nullptr);
  EXPECT_EQ(TextOf(*back->LinkedObject, 21), "Ann");
}

// Covers three directions: objects that link to an entry, its children down the hierarchy, and its
// parents up to the root.
TEST_P(LoadTest, ReverseLinksAndHierarchy) {
  LoadContext lc = Lc();
  lc.Reverse = true;
  ObjectList persons{Entry([](Object& o) { o.SystemObjectId = 20; }),
                     Entry([](Object& o) { o.SystemObjectId = 21; })};
  Run(persons, lc);
  std::vector<std::string> titles;
  for (const auto& b : persons[0]->ReverseChildren()) titles.push_back(TextOf(*b, 11));
  // Dune and Emma name Ann as their author. The draft in row 1 has no author value, so it is not
  // among her books.
  EXPECT_EQ(titles, (std::vector<std::string>{"Dune", "Emma"}));
  EXPECT_TRUE(persons[1]->ReverseChildren().empty());
  // Loaded values keep the reverse values attached before them.
  EXPECT_EQ(TextOf(*persons[0], 21), "Ann");

  LoadContext down = Lc();
  down.Children = true;
  ObjectList root{Entry([](Object& o) { o.SystemObjectId = 30; })};
  Run(root, down);
  EXPECT_TRUE(root[0]->HasChildren);
  auto kids = root[0]->ReverseHierarchyChildren();
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(TextOf(*kids[0], 31), "Europe");
  // Paris is two levels below the root although MaxDepth is 1, so that limit does not cut the
  // hierarchy. The upward load below shows the same for parents.
  auto grandkids = kids[0]->ReverseHierarchyChildren();
  ASSERT_EQ(grandkids.size(), 1u);
  EXPECT_EQ(TextOf(*grandkids[0], 31), "Paris");

  LoadContext up = Lc();
  up.Parent = true;
  ObjectList leaf{Entry([](Object& o) { o.SystemObjectId = 32; })};
  Run(leaf, up);
  ASSERT_NE(leaf[0]->Parent, nullptr);
  EXPECT_EQ(TextOf(*leaf[0]->Parent, 31), "Europe");
  ASSERT_NE(leaf[0]->Parent->Parent, nullptr);
  EXPECT_EQ(TextOf(*leaf[0]->Parent->Parent, 31), "Earth");
}

TEST_P(LoadTest, ChildCheckRightsRowsAndTheReverseCallDepth) {
  // HasChildren asks only whether there are children: Earth gets the flag, and its list of
  // children stays empty.
  LoadContext check = Lc();
  check.HasChildren = true;
  ObjectList places{Entry([](Object& o) { o.SystemObjectId = 30; }),
                    Entry([](Object& o) { o.SystemObjectId = 32; })};
  Run(places, check);
  EXPECT_TRUE(places[0]->HasChildren);
  EXPECT_FALSE(places[1]->HasChildren);
  EXPECT_TRUE(places[0]->ReverseHierarchyChildren().empty());

  // Tells whether a load reads the rights table, judged by the statements it runs.
  auto readsRights = [this](LoadContext lc) {
    // A person without links: no nested load reads rights of its own.
    ObjectList list{Entry([](Object& o) { o.Id = 21; })};
    for (const auto& s : Statements([&] { Run(list, lc); })) {
      if (s.find("FROM \"right\"") != std::string::npos) return true;
    }
    return false;
  };
  LoadContext noAcl = Lc();
  // Leaving "_acl" out saves reading the rights, but GenerateRights needs them and wins over the
  // exclusion.
  noAcl.ExcludeFields.Append("_acl");
  EXPECT_TRUE(readsRights(Lc()));
  EXPECT_FALSE(readsRights(noAcl));
  noAcl.GenerateRights = true;
  EXPECT_TRUE(readsRights(noAcl));

  // From the twentieth nested call on, reverse-linked objects are attached
  // with their row only.
  for (const auto& [callDepth, loaded] :
       std::vector<std::pair<int32_t, bool>>{{19, true}, {20, false}}) {
    LoadContext lc = Lc();
    lc.Reverse = true;
    lc.callDepth = callDepth;
    ObjectList person{Entry([](Object& o) { o.SystemObjectId = 20; })};
    Run(person, lc);
    auto books = person[0]->ReverseChildren();
    ASSERT_EQ(books.size(), 2u) << callDepth;
    EXPECT_EQ(books[0]->Id, 2);
    EXPECT_EQ(books[0]->Context().loaded, loaded) << callDepth;
    EXPECT_EQ(books[0]->Record != nullptr && ValueOf(*books[0], 11) != nullptr, loaded);
  }
}

// The context holds the current data model but no list of object types. The table found is named
// "objects_2" and not "person", which shows that it comes from the stored model the row belongs
// to.
TEST_P(LoadTest, ObjecttypeOutsideTheRequestCacheComesFromItsDataModel) {
  // The fixture's rows live in the stored data model version 900001.
  ctx_ = datamodel::ContextCurrent(global::Context(), M().dm);
  ObjectList list{Entry([](Object& o) { o.Id = 21; })};
  Run(list, Lc());
  ASSERT_NE(list[0]->Objecttype, nullptr);
  ASSERT_NE(list[0]->Objecttype->Table, nullptr);
  EXPECT_EQ(list[0]->Objecttype->Table->Name, "objects_2");
  EXPECT_TRUE(list[0]->Mask()->IsAllFieldsMask);
}

TEST_P(LoadTest, CustomDataValuesAreFilledFromTheirRows) {
  // The value row points to its data by value_custom_data_id. Its id of 900 lies well above those
  // of the fixture.
  db_->Exec(
      "INSERT INTO value_custom_data (id, uuid, created_at, updated_at, type, data) VALUES (3, "
      "'custom:t:x', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'custom:t', '{}');"
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
      "value_custom_data_id) VALUES (900, 21, 900001, 24, 10, 3);");
  ObjectList list{Entry([](Object& o) { o.SystemObjectId = 21; })};
  Run(list, Lc());
  const Value* v = ValueOf(*list[0], 24);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v->ValueCustomData, nullptr);
  EXPECT_EQ(v->ValueCustomData->UUID, "custom:t:x");
  EXPECT_EQ(v->ValueCustomData->Type, "custom:t");
}

TEST_P(LoadTest, TagsSystemTagsAndPublications) {
  db_->Exec(setup::testing::TagRows({5}));
  // Tags hang on a row id, so both versions of book 10 need an entry of their own. System tags and
  // publications hang on the system id and are written once.
  db_->Exec(
      "INSERT INTO object_tag (object_id, tag_id) VALUES (1, 5), (2, 5);"
      "INSERT INTO object_system_tag (system_object_id, system_tag, created_at, info) VALUES "
      "(10, 3, CURRENT_TIMESTAMP, 'null');"
      "INSERT INTO object_publish (id, system_object_id, version, created_at, exact_version, "
      "collector, publish_uri, ambrel_uri) VALUES (1, 10, 2, CURRENT_TIMESTAMP, FALSE, 'c', 'u', "
      "'a');");
  // The tag's type is read from this cached list, so an object tag whose tag pointer is set shows
  // that the load joined the two.
  tag::TagList cached;
  auto t = std::make_shared<tag::Tag>();
  t->Id = 5;
  t->Type = "individual";
  cached.push_back(t);
  ctx_ = cached.Context(ctx_);
  ObjectList list{Entry([](Object& o) { o.Id = 1; }),
                  Entry([](Object& o) { o.SystemObjectId = 10; })};
  Run(list, Lc());
  for (const auto& o : list) {
    SCOPED_TRACE(o->Id);
    ASSERT_EQ(o->Tags.size(), 1u);
    ASSERT_NE(o->Tags[0]->tag, nullptr);
    EXPECT_EQ(o->Tags[0]->tag->Type, "individual");
    // The publication names version 2, but both versions of the object list it.
    EXPECT_EQ(o->PublishList.size(), 1u);
  }
  // System tags belong to the latest version only.
  EXPECT_TRUE(list[0]->SystemTags.empty());
  EXPECT_EQ(list[1]->SystemTags.size(), 1u);
}

// Loads the same entries with and without RightsOnly and expects the same access rows, owner and
// tags, while the lean load has to leave out masks, publications and system tags. A third load
// selects by condition and is checked for how it reads the rows beside the objects.
TEST_P(LoadTest, RightsOnlyCompilesTheSameAclAndReadsLess) {
  // Tag 5 (cached with a row of its own) on rows 2 and 20; object rows on
  // 2 and 20 (one sticky, 20 with a private ACL); the book type's compiled
  // row; a publication and a system tag that only the full load reads.
  db_->Exec(setup::testing::TagRows({5}));
  db_->Exec(
      "INSERT INTO object_tag (object_id, tag_id) VALUES (2, 5), (20, 5);"
      "UPDATE object SET private_acl = TRUE WHERE id = 20;"
      R"(INSERT INTO "right" (id, created_at, position, object_id, sticky, active, rights,
         who_user_id) VALUES (1, CURRENT_TIMESTAMP, 1, 2, FALSE, TRUE, '{"read":{}}', 900001),
         (2, CURRENT_TIMESTAMP, 2, 20, TRUE, TRUE, '{"write":{"_grantable":true}}', 900001),
         (3, CURRENT_TIMESTAMP, 3, 20, FALSE, TRUE, '{"read":{}}', 900001);)"
      // Object 10 is in collection 50, whose row reaches its ACL.
      R"(INSERT INTO "collection" (id, created_at, version, children_allowed, objects_allowed,
         is_system_collection, owner_user_id, private_acl, pin_code, uuid, object_count)
         VALUES (50, '2021-01-01 00:00:00', 1, FALSE, TRUE, FALSE, 900001, FALSE, '', 'c50', 1);
         INSERT INTO collection_object (id, collection_id, system_object_id, version, position)
         SELECT 1, 50, system_object_id, version, 1 FROM object
         WHERE system_object_id = 10 AND latest_version;
         INSERT INTO "right" (id, created_at, position, collection_id, sticky, active, rights,
         who_user_id) VALUES (4, CURRENT_TIMESTAMP, 4, 50, FALSE, TRUE, '{"read":{}}', 900001);)"
      "INSERT INTO object_system_tag (system_object_id, system_tag, created_at, info) VALUES "
      "(10, 3, CURRENT_TIMESTAMP, 'null');"
      "INSERT INTO object_publish (id, system_object_id, version, created_at, exact_version, "
      "collector, publish_uri, ambrel_uri) VALUES (1, 10, 2, CURRENT_TIMESTAMP, FALSE, 'c', 'u', "
      "'a');");
  // Makes an active read row with the given id and user. The ids 500 and 100 are not in the
  // database, so such a row in a result can only come from the cached tag or object type.
  auto row = [](int64_t id, int64_t who) {
    auto r = std::make_shared<acl::Right>();
    r->Id = id;
    r->Active = true;
    r->Who = acl::Who::NewWhoFromId(std::nullopt, who);
    r->Rights = acl::AclItemRights{{"read", std::make_shared<acl::RightItemApi>()}};
    return r;
  };
  tag::TagList tags;
  auto t = std::make_shared<tag::Tag>();
  t->Id = 5;
  t->RightList.push_back(row(500, 30));
  tags.push_back(t);
  objecttype::ObjecttypeList ots;
  for (int64_t api : {1, 2, 3}) {
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = api;
    ot->Table = M().dm->TableByApiId(api);
    if (api == 1) ot->CompiledRightList.push_back(row(100, 31));
    ots.push_back(ot);
  }
  ctx_ = tags.Context(ots.Context(ctx_));

  // A load fills its entries in place, so each one needs a list of its own. System id 99 does not
  // exist and may be deferred, which covers a missing object in both modes.
  auto entries = [] {
    ObjectList list{Entry([](Object& o) { o.SystemObjectId = 10; }),
                    Entry([](Object& o) { o.Id = 1; }),
                    Entry([](Object& o) { o.SystemObjectId = 11; }),
                    Entry([](Object& o) { o.SystemObjectId = 20; }),
                    Entry([](Object& o) { o.Id = 21; }),
                    Entry([](Object& o) { o.SystemObjectId = 99; })};
    list[5]->context_.allowDefer = true;
    return list;
  };
  LoadContext full;
  full.MaxDepth = 1;
  LoadContext lean = full;
  lean.RightsOnly = true;
  ObjectList a = entries(), b = entries();
  const auto fullStmts = Statements([&] { Run(a, full); });
  const auto leanStmts = Statements([&] { Run(b, lean); });

  // Keeps the order of the rows, so the comparisons below check the order of an access list as
  // well as its content.
  auto ids = [](const acl::RightList& l) {
    std::vector<int64_t> out;
    for (const auto& r : l) out.push_back(r->Id);
    return out;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i]->String());
    EXPECT_EQ(b[i]->Context().deferred, a[i]->Context().deferred);
    // A deferred entry was not found, so there is nothing further to compare.
    if (a[i]->Context().deferred) continue;
    EXPECT_EQ(b[i]->Id, a[i]->Id);
    EXPECT_EQ(ids(b[i]->CompiledRightList), ids(a[i]->CompiledRightList));
    ASSERT_NE(b[i]->Owner, nullptr);
    EXPECT_EQ(b[i]->Owner->String(), a[i]->Owner->String());
    EXPECT_EQ(b[i]->Tags.size(), a[i]->Tags.size());
    EXPECT_EQ(b[i]->Mask(), nullptr);
    EXPECT_TRUE(b[i]->PublishList.empty());
  }
  // The order is the tag's row, the object type's, the collection's and then the object's own.
  EXPECT_EQ(ids(b[0]->CompiledRightList), (std::vector<int64_t>{500, 100, 4, 1}));
  // Persons have no object type row here, and Ann is in no collection. Her private access list
  // still takes the tag's row before her own two.
  EXPECT_EQ(ids(b[3]->CompiledRightList), (std::vector<int64_t>{500, 2, 3}));
  EXPECT_EQ(b[3]->Owner->String(), "user:900001");
  EXPECT_EQ(a[0]->PublishList.size(), 1u) << "the full load reads what the lean one leaves";

  // By a condition its side rows are read by the row ids it found as one
  // parameter, never by a list of them, nor by the condition again (which
  // PostgreSQL may answer by joining the side table in full).
  LoadContext byWhere = lean;
  byWhere.Where = "system_object_id IN ? AND latest_version = TRUE";
  byWhere.WhereArgs = {std::vector<int64_t>{10, 20}};
  ObjectList c;
  const auto whereStmts = Statements([&] { Run(c, byWhere); });
  ASSERT_EQ(c.size(), 2u);
  for (const auto& o : c) {
    SCOPED_TRACE(o->String());
    // Finds the matching entry of the first list: system id 10 is at index 0 and 20 at index 3.
    const size_t at = o->SystemObjectId == 10 ? 0 : 3;
    EXPECT_EQ(ids(o->CompiledRightList), ids(a[at]->CompiledRightList));
    EXPECT_EQ(o->Tags.size(), 1u);
  }
  int sideReads = 0;
  // Picks the statements that read access or tag rows, then checks that each goes by object ids
  // passed as a single parameter: an array in PostgreSQL, a JSON list in SQLite.
  for (const auto& stmt : whereStmts) {
    if (stmt.find("\"right\"") == std::string::npos &&
        stmt.find("object_tag") == std::string::npos) {
      continue;
    }
    // The collections' rows go by the collections, not by the objects.
    if (stmt.find("WHERE collection_id") != std::string::npos ||
        stmt.find("WHERE \"collection_id\"") != std::string::npos) {
      continue;
    }
    ++sideReads;
    EXPECT_NE(
        stmt.find(db_->pg() ? "object_id = ANY (" : "object_id IN (SELECT value FROM json_each("),
        std::string::npos)
        << stmt;
    EXPECT_EQ(stmt.find("system_object_id IN"), std::string::npos) << stmt;
  }
  // Guards the loop above, which would pass without checking anything if no statement matched.
  EXPECT_GE(sideReads, 2) << "the ACL and tag rows";

  auto reads = [](const std::vector<std::string>& stmts, const std::string& table) {
    return std::any_of(stmts.begin(), stmts.end(),
                       [&](const std::string& s) { return s.find(table) != std::string::npos; });
  };
  for (const std::string table : {"object_publish", "object_system_tag"}) {
    // The full load has to read these tables, otherwise their absence from the lean one would
    // prove nothing.
    EXPECT_TRUE(reads(fullStmts, table)) << table;
    EXPECT_FALSE(reads(leanStmts, table)) << table;
  }
  // It loads no related objects: asking for them with it is a fault.
  for (auto set : std::vector<std::function<void(LoadContext&)>>{
           [](LoadContext& lc) { lc.Values = true; }, [](LoadContext& lc) { lc.Parent = true; },
           [](LoadContext& lc) { lc.AllVersions = true; },
           [](LoadContext& lc) { lc.Reverse = true; }}) {
    LoadContext bad = lean;
    set(bad);
    ObjectList one{Entry([](Object& o) { o.Id = 1; })};
    database::Tx none(ctx_, nullptr);  // refused before any statement
    EXPECT_THROW(Load(none, one, bad), base::Panic);
  }
}

TEST_P(LoadTest, RightsOnlyTakesTheAncestorsAclInAHierarchy) {
  // Earth 30 > Europe 31 > Paris 32: a row on Earth, a sticky and a plain
  // one on Europe, Paris with a private ACL and a row of its own.
  db_->Exec(
      "UPDATE object SET private_acl = TRUE WHERE id = 32;"
      R"(INSERT INTO "right" (id, created_at, position, object_id, sticky, active, rights,
         who_user_id) VALUES (1, CURRENT_TIMESTAMP, 1, 30, FALSE, TRUE, '{"read":{}}', 900001),
         (2, CURRENT_TIMESTAMP, 2, 31, TRUE, TRUE, '{"read":{}}', 900001),
         (3, CURRENT_TIMESTAMP, 3, 31, FALSE, TRUE, '{"write":{}}', 900001),
         (4, CURRENT_TIMESTAMP, 4, 32, FALSE, TRUE, '{"read":{}}', 900001);)");
  auto ids = [](const acl::RightList& l) {
    std::vector<int64_t> out;
    for (const auto& r : l) out.push_back(r->Id);
    return out;
  };
  struct Case {
    // Earth has its own row 1. Europe takes row 1 from Earth and adds 2 and 3. Paris is private,
    // so of the rows above it just the sticky row 2 comes through, followed by its own row 4.
    int64_t id;
    std::vector<int64_t> rows;
  } cases[] = {{30, {1}}, {31, {1, 2, 3}}, {32, {2, 4}}};
  auto entries = [&] {
    ObjectList list;
    for (const Case& c : cases) list.push_back(Entry([&](Object& o) { o.Id = c.id; }));
    return list;
  };
  // The full load needs Parent to reach the ancestors. The lean one must not set it, and takes
  // their rows all the same.
  LoadContext full = Lc();
  full.Parent = true;
  LoadContext lean;
  lean.MaxDepth = 1;
  lean.RightsOnly = true;
  ObjectList a = entries(), b = entries();
  Run(a, full);
  Run(b, lean);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(ids(a[i]->CompiledRightList), cases[i].rows);
    EXPECT_EQ(ids(b[i]->CompiledRightList), cases[i].rows);
  }
  // The lean parents are read level by level, not once per object.
  ObjectList c = entries();
  const auto stmts = Statements([&] { Run(c, lean); });
  int valueReads = 0;
  // The three entries have chains of one, two and three objects, six in all, but these lie on
  // three levels. Three reads therefore mean one for each level.
  for (const auto& s : stmts) valueReads += s.find("\"value\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(valueReads, 3) << "Paris, Europe, Earth";
}
// All versions come in ascending order. With FirstVersion the same list holds a single entry, row
// 1, although the object itself was selected by its system id.
TEST_P(LoadTest, VersionsAllAndFirst) {
  LoadContext all = Lc();
  all.AllVersions = true;
  ObjectList list{Entry([](Object& o) { o.SystemObjectId = 10; })};
  Run(list, all);
  std::vector<int64_t> versions;
  for (const auto& v : list[0]->AllVersions) versions.push_back(v->Version);
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 2}));

  LoadContext first = Lc();
  first.FirstVersion = true;
  ObjectList one{Entry([](Object& o) { o.SystemObjectId = 10; })};
  Run(one, first);
  ASSERT_EQ(one[0]->AllVersions.size(), 1u);
  EXPECT_EQ(one[0]->AllVersions[0]->Id, 1);
}

// The light read of the versions gives the change log, "_created" and the
// tags of all versions that a load with AllVersions gives: for book 10
// read from its two version rows, for book 11, its only version, taken
// from its loaded row and tags.
TEST_P(LoadTest, ChangelogVersionsReadWhatAFullLoadGives) {
  db_->Exec(setup::testing::TagRows({5, 6}));
  // Version 1 of book 10 has tags 5 and 6, version 2 just 6, and book 11 has both. Tag 5 is the
  // one of type "all_versions", so the two books differ in whether their newest version carries
  // it.
  db_->Exec(
      "INSERT INTO object_tag (object_id, tag_id) VALUES (1, 5), (1, 6), (2, 6), (11, 5), (11, 6);"
      "UPDATE object SET comment = 'second', deleted_at = CURRENT_TIMESTAMP, "
      "comment_deleted = 'gone' WHERE id = 2;"
      "UPDATE object SET comment = 'only', deleted_at = CURRENT_TIMESTAMP, "
      "comment_deleted = 'removed' WHERE id = 11");
  tag::TagList cached;
  for (auto [id, type] : {std::pair<int64_t, const char*>{5, "all_versions"}, {6, "individual"}}) {
    auto t = std::make_shared<tag::Tag>();
    t->Id = id;
    t->Type = type;
    cached.push_back(t);
  }
  ctx_ = cached.Context(ctx_);
  // The full and the light load each need fresh entries, since loading changes them.
  auto books = [] {
    return ObjectList{Entry([](Object& o) { o.SystemObjectId = 10; }),
                      Entry([](Object& o) { o.SystemObjectId = 11; })};
  };
  LoadContext all = Lc();
  all.AllVersions = true;
  ObjectList full = books();
  Run(full, all);
  ObjectList light = books();
  Run(light, Lc());
  // Runs on a list that is already loaded, as the single version of book 11 is taken from its
  // loaded row and tags.
  database::ExecReadTX(ctx_, [&](database::Tx& tx) { LoadChangelogVersions(tx, light); });

  auto tagIds = [](const ObjectTagList& tags) {
    std::vector<int64_t> ids;
    for (const auto& t : tags) ids.push_back(t->TagId);
    return ids;
  };
  // A missing user gives -1 and one without a user id gives 0, so the two cases do not count as
  // equal.
  auto userId = [](const std::shared_ptr<const acl::Who>& w) {
    return w != nullptr ? w->UserId.value_or(0) : -1;
  };
  for (size_t b = 0; b < full.size(); ++b) {
    SCOPED_TRACE(full[b]->SystemObjectId);
    ASSERT_EQ(light[b]->AllVersions.size(), full[b]->AllVersions.size());
    // The texts are compared as written JSON, which covers the fields of the change log without
    // naming them one by one.
    EXPECT_EQ(json::Write(boost::json::value_from(ChangelogAPI(*light[b], {}))),
              json::Write(boost::json::value_from(ChangelogAPI(*full[b], {}))));
    EXPECT_EQ(json::Write(boost::json::value_from(ChangelogIndex(*light[b]))),
              json::Write(boost::json::value_from(ChangelogIndex(*full[b]))));
    for (size_t i = 0; i < full[b]->AllVersions.size(); ++i) {
      const Object& f = *full[b]->AllVersions[i];
      const Object& l = *light[b]->AllVersions[i];
      SCOPED_TRACE(f.Version);
      EXPECT_EQ(l.Id, f.Id);
      EXPECT_EQ(l.Version, f.Version);
      EXPECT_EQ(l.LatestVersion, f.LatestVersion);
      EXPECT_EQ(l.CreatedAt, f.CreatedAt);
      EXPECT_EQ(l.DeletedAt, f.DeletedAt);
      EXPECT_EQ(l.Comment, f.Comment);
      EXPECT_EQ(l.CommentDeleted, f.CommentDeleted);
      EXPECT_EQ(userId(l.CreateUser), userId(f.CreateUser));
      EXPECT_EQ(userId(l.UpdateUser), userId(f.UpdateUser));
      EXPECT_EQ(userId(l.DeleteUser), userId(f.DeleteUser));
      EXPECT_EQ(tagIds(l.Tags), tagIds(f.Tags));
      EXPECT_EQ(tagIds(l.TagsAllVersions), tagIds(f.TagsAllVersions));
    }
    EXPECT_EQ(tagIds(light[b]->TagsAllVersions), tagIds(full[b]->TagsAllVersions));
  }
  // Without this fixed expectation the comparison above would also pass if both loads were wrong
  // in the same way.
  EXPECT_EQ(tagIds(light[0]->TagsAllVersions), (std::vector<int64_t>{6}))
      << "the newest version has no \"all_versions\" tag";
  EXPECT_EQ(tagIds(light[1]->TagsAllVersions), (std::vector<int64_t>{6, 5}));
  EXPECT_EQ(light[1]->AllVersions.size(), 1u);
}

// An entry that may be deferred does not stop the load: it stays without a record, and the one
// after it is loaded. The cases below fail with an ordinary error, not a Panic.
TEST_P(LoadTest, MissingDeferredAndRefusedEntries) {
  ObjectList list{Entry([](Object& o) { o.SystemObjectId = 99; }),
                  Entry([](Object& o) { o.SystemObjectId = 11; })};
  list[0]->context_.allowDefer = true;
  Run(list, Lc());
  EXPECT_TRUE(list[0]->Context().deferred);
  EXPECT_EQ(list[0]->Record, nullptr);
  EXPECT_TRUE(list[1]->Context().loaded);

  struct Case {
    std::function<void(Object&)> set;
    LoadContext lc;
    std::string message;
  };
  LoadContext allVersions = Lc();
  allVersions.AllVersions = true;
  // The first case is a missing object that may not be deferred. The second names an object type
  // without an id, which selects nothing definite. The third may be deferred, but its versions are
  // asked for and cannot be found.
  const std::vector<Case> cases = {
      {[](Object& o) { o.SystemObjectId = 99; }, Lc(), "ObjectList.Load: Object not found: "},
      {[](Object& o) { o.TableApiId = 1; }, Lc(), "Not enough information to build select clause."},
      {[](Object& o) {
         o.SystemObjectId = 99;
         o.context_.allowDefer = true;
       },
       allVersions, "Unable to load objects: No version found for obj "},
  };
  for (const Case& c : cases) {
    ObjectList one{Entry(c.set)};
    // Versions are read once an entry was loaded.
    if (c.lc.AllVersions) one.push_back(Entry([](Object& o) { o.SystemObjectId = 10; }));
    try {
      Run(one, c.lc);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const base::Panic& e) {
      ADD_FAILURE() << "panic " << e.what();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  ObjectList empty;
  // The two faults of the arguments reach the caller as they are, before
  // any statement.
  database::Tx none(ctx_, nullptr);
  // A default LoadContext differs from Lc() in MaxDepth and Values and is refused even for an
  // empty list. With Lc() an empty list is accepted and runs no SELECT.
  EXPECT_THROW(Load(none, empty, LoadContext{}), base::Panic);
  ObjectList some{Entry([](Object& o) { o.Id = 1; })};
  LoadContext where = Lc();
  where.Where = "id = ?";
  // Entries and a condition are two ways to select objects, and giving both is refused.
  EXPECT_THROW(Load(none, some, where), base::Panic);
  EXPECT_EQ(Selects(Statements([&] { Run(empty, Lc()); })), 0);
}

TEST_P(LoadTest, LinkChainBeyondTheLimitIsRefused) {
  // Book k links person k, person k favours book k+1: 2 * 60 link levels.
  std::vector<setup::testing::ObjectRow> rows;
  Rows r;
  // Pair k is book 1000 + 2k and the person with the next number, so k = 0 gives 1000 and 1001 and
  // k = 59 gives 1118 and 1119.
  for (int64_t k = 0; k < 60; ++k) {
    const int64_t b = 1000 + 2 * k, p = b + 1;
    db_->Exec(setup::testing::ObjectRows({{b, b, 1}, {p, p, 2}}));
  }
  for (int64_t k = 0; k < 60; ++k) {
    const int64_t b = 1000 + 2 * k, p = b + 1;
    r.Link(b, 12, p, p);
    // The last person has no favorite, which ends the chain there.
    if (k + 1 < 60) r.Link(p, 22, b + 2, b + 2);
  }
  db_->Exec("DELETE FROM value WHERE object_id >= 1000");
  std::string sql = r.Sql();
  // Row ids above the fixture's.
  for (size_t at = 0; (at = sql.find("VALUES (", at)) != std::string::npos; at += 8) {
    // The marker has 8 characters, so the text goes right before the id: VALUES (1, becomes VALUES
    // (10000 + 1, and the ids no longer collide with the fixture's.
    sql.insert(at + 8, "10000 + ");
  }
  db_->Exec(sql);
  ObjectList list{Entry([](Object& o) { o.SystemObjectId = 1000; })};
  try {
    // The depth allowed by the caller, 500, is far above the length of the chain, so the failure
    // has to come from the loader's own limit.
    Run(list, Lc(500));
    ADD_FAILURE() << "no failure";
  } catch (const base::Panic& e) {
    ADD_FAILURE() << "panic " << e.what();
  } catch (const std::exception& e) {
    const std::string m = e.what();
    EXPECT_NE(m.find("Unable to load objects: *** Object.Load: recursion protection ***"),
              std::string::npos)
        << m.substr(m.size() > 300 ? m.size() - 300 : 0);
  }
  // Within the limit the chain loads.
  ObjectList shortChain{Entry([](Object& o) { o.SystemObjectId = 1060; })};
  EXPECT_NO_THROW(Run(shortChain, Lc(500)));
}

// A load of 40 books has to run as many SELECT statements as one of 3. A query made per object or
// per link would raise the count.
TEST_P(LoadTest, StatementsDoNotGrowWithTheList) {
  // Books 100.. each with author, chapters and pages, as the fixture's.
  Rows r;
  std::vector<setup::testing::ObjectRow> rows;
  std::string objects;
  for (int64_t k = 0; k < 40; ++k) {
    const int64_t b = 100 + k;
    db_->Exec(setup::testing::ObjectRows({{b, b, 1}}));
    // The authors alternate between Ann and Bob, so the short list of three books already reaches
    // both of them, and the two loads meet the same kinds of related objects.
    r.Text(b, 11, "t").Link(b, 12, 20 + k % 2, 20 + k % 2);
    r.Add(b, 13, ValueType::kRecord, 0).Text(b, 41, "n");
    r.Add(b, 42, ValueType::kRecord, 0).Add(b, 51, ValueType::kNumber, k);
  }
  std::string sql = r.Sql();
  for (size_t at = 0; (at = sql.find("VALUES (", at)) != std::string::npos; at += 8) {
    sql.insert(at + 8, "20000 + ");
  }
  // The ids were shifted by 20000 above, clear of the rows the fixture wrote.
  db_->Exec(sql);
  LoadContext lc = Lc(2);
  lc.Reverse = true;
  auto count = [&](int n) {
    ObjectList list;
    for (int k = 0; k < n; ++k)
      list.push_back(Entry([k](Object& o) { o.SystemObjectId = 100 + k; }));
    auto stmts = Statements([&] { Run(list, lc); });
    for (const auto& o : list) EXPECT_TRUE(o->Context().loaded);
    return Selects(stmts);
  };
  const int few = count(3);
  // Keeps the comparison below from passing with no statements captured at all.
  EXPECT_GT(few, 0);
  EXPECT_EQ(count(40), few);

  // More than 500 clauses: two statements on the object rows, each with
  // its own values.
  ObjectList many;
  // One more than 500 entries, so the clauses split into 500 and 1. Each clause has two values,
  // uuid and version, so a wrong split of the values would make an entry miss its row.
  for (int k = 0; k < 501; ++k) {
    many.push_back(Entry([](Object& o) {
      o.Uuid = "uuid-10";
      o.Version = 1;
    }));
  }
  LoadContext bare;
  bare.MaxDepth = 1;
  auto stmts = Statements([&] { Run(many, bare); });
  int objectStatements = 0;
  for (const auto& s : stmts)
    objectStatements += s.find("FROM \"object\" WHERE") != std::string::npos;
  EXPECT_EQ(objectStatements, 2);
  for (const auto& o : many) EXPECT_EQ(o->Id, 1);
}

// The suite runs once for each driver, with the driver's name in the test name.
INSTANTIATE_TEST_SUITE_P(Databases, LoadTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

// ---- lists

std::shared_ptr<Object> Obj(int64_t sys, const Mask* mask = nullptr) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sys;
  o->SetMask(mask);
  return o;
}

// AppendUnique goes by identity and ignores the mask, so it returns the first of the two entries
// with id 2 and adds nothing. AppendUniqueSameMask also compares the mask, so the same id with the
// person mask becomes a fourth entry.
TEST(ObjectListTest, IdentityLookups) {
  ObjectList list{Obj(1), Obj(2, M().book), Obj(2, M().book)};
  auto [first, found] = list.AppendUnique(Obj(2));
  EXPECT_TRUE(found);
  EXPECT_EQ(first, list[1]);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.Find(*Obj(2)).size(), 2u);
  auto [other, same] = list.AppendUniqueSameMask(Obj(2, M().person));
  EXPECT_FALSE(same);
  EXPECT_EQ(list.size(), 4u);
  // An id an entry gains after it was indexed counts after Reindex.
  list[0]->Uuid = "u-1";
  // The list finds entries through an index, so an id set on an entry afterwards stays unknown
  // until the entry is indexed again.
  list.Reindex(*list[0]);
  auto byUuid = std::make_shared<Object>();
  byUuid->Uuid = "u-1";
  EXPECT_EQ(list.Find(*byUuid).size(), 1u);
  // No entry has the system id 0, so nothing is found. The row ids were not set here, and looking
  // for row id 0 gives the first entry.
  EXPECT_EQ(GetBySystemObjectId(list, 0), nullptr);
  EXPECT_EQ(GetById(list, 0), list[0]);

  // Delivered and top-level selections.
  ObjectList mixed{Obj(5), Obj(6), Obj(7)};
  // Object 7 was added for the sake of object 5, so it does not count as delivered. It still
  // counts as top level below, where object 6 drops out for its nesting depth.
  mixed[2]->SetAutoAdded(mixed[0].get());
  EXPECT_EQ(Delivered(mixed).size(), 2u);
  mixed[1]->context_.reverseNestedDepth = 1;
  EXPECT_EQ(TopLevel(mixed).size(), 2u);
}

// Adds 20000 objects and then offers each again. Comparing with each earlier entry would take
// about 200 million steps for the first loop alone, so a lost index shows as a very slow test.
TEST(ObjectListTest, AppendUniqueStaysLinear) {
  ObjectList list;
  for (int64_t i = 1; i <= 20000; ++i) list.AppendUnique(Obj(i));
  for (int64_t i = 1; i <= 20000; ++i) EXPECT_TRUE(list.AppendUnique(Obj(i)).second);
  EXPECT_EQ(list.size(), 20000u);
}

TEST(ObjectListTest, CountMapCountsPerTable) {
  auto a = Obj(1, M().person), b = Obj(2, M().person), child = Obj(3, M().book);
  // Field 2 of the person mask is the reverse field for books, which is where the child belongs.
  a->AppendReverseChild(*M().person->Fields[2], child);
  CountMap m({});
  auto counted = m.AddToCountMap(ObjectList{a, b}, true);
  EXPECT_EQ(counted.size(), 3u);
  EXPECT_EQ(m.Counts().at("person"), 2);
  EXPECT_EQ(m.Counts().at("book"), 1);
  // A child comes right after its parent, so 3 stands between 1 and 2.
  EXPECT_EQ(m.SysIds(), (std::vector<int64_t>{1, 3, 2}));
}

// ---- nested sort

std::shared_ptr<Record> RowOf(std::vector<std::shared_ptr<Value>> values) {
  auto r = std::make_shared<Record>();
  for (auto& v : values) r->push_back(std::move(v));
  return r;
}
std::shared_ptr<Value> Val(int64_t column, ValueType type) {
  auto v = std::make_shared<Value>();
  v->ColumnApiId = column;
  v->Type = type;
  return v;
}
// Texts are put on column 1, the column the sorts below refer to.
std::shared_ptr<Value> TextVal(const std::string& s) {
  auto v = Val(1, ValueType::kText);
  v->ValueText = s;
  return v;
}
std::shared_ptr<Value> NumVal(int64_t column, std::optional<int64_t> n) {
  auto v = Val(column, ValueType::kNumber);
  v->ValueInt = n;
  return v;
}

// The row positions after a stable sort by the keys.
std::vector<size_t> Sorted(const std::vector<std::shared_ptr<Record>>& rows,
                           const datamodel::NestedSorts& sorts) {
  // The keys are computed once per row, and the positions are sorted instead of the rows. A result
  // of 1, 2, 0 means that row 1 comes first. The sort is stable, so rows with equal keys keep
  // their order.
  std::vector<std::vector<std::string>> keys;
  for (const auto& r : rows) keys.push_back(SortBy(global::Context(), *r, sorts, -1, {}));
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return NestedLess(keys[a], keys[b], sorts); });
  return order;
}

TEST(NestedSortTest, KeysAndOrder) {
  const std::vector<std::shared_ptr<Record>> texts = {RowOf({TextVal("b")}), RowOf({TextVal("A")}),
                                                      RowOf({TextVal("a")}), RowOf({})};
  // "A" and "a" compare as equal: they keep their order, 1 before 2, in both directions. A row
  // without the value comes last when ascending and first when descending.
  EXPECT_EQ(Sorted(texts, {{1, "", "asc"}}), (std::vector<size_t>{1, 2, 0, 3}));
  EXPECT_EQ(Sorted(texts, {{1, "", "desc"}}), (std::vector<size_t>{3, 0, 1, 2}));

  const std::vector<std::shared_ptr<Record>> numbers = {
      RowOf({NumVal(2, 10)}), RowOf({NumVal(2, -3)}), RowOf({NumVal(2, 2)})};
  EXPECT_EQ(Sorted(numbers, {{2, "", "asc"}}), (std::vector<size_t>{1, 2, 0}));
  // The key of -3 is 4611686018427387903, which is 2^62 - 1, less 3, padded with zeros to 22
  // digits. A negative number thus gets a positive key of fixed width, and comparing keys as text
  // gives the numeric order.
  EXPECT_EQ(SortBy(global::Context(), *numbers[1], {{2, "", "asc"}}, -1, {})[0],
            "0004611686018427387900");

  auto yes = Val(3, ValueType::kBoolean);
  yes->ValueBool = true;
  datamodel::Column boolColumn;
  boolColumn.Type = "boolean";
  // The sort names its column here, which lets a row without the value count as false. Its key is
  // "0", so it comes before the row that is true.
  const datamodel::NestedSorts byBool = {{3, "", "asc", &boolColumn}};
  const std::vector<std::shared_ptr<Record>> bools = {RowOf({yes}), RowOf({})};
  EXPECT_EQ(SortBy(global::Context(), *bools[1], byBool, -1, {})[0], "0");
  EXPECT_EQ(Sorted(bools, byBool), (std::vector<size_t>{1, 0}));

  const std::vector<std::shared_ptr<Record>> two = {RowOf({TextVal("x"), NumVal(2, 2)}),
                                                    RowOf({TextVal("x"), NumVal(2, 1)})};
  // The texts are equal, so the second key decides, and the row with 1 comes before the row with
  // 2.
  EXPECT_EQ(Sorted(two, {{1, "", "asc"}, {2, "", "asc"}}), (std::vector<size_t>{1, 0}));

  // A link with an empty sub-field keeps the order.
  auto link = Val(4, ValueType::kLinked);
  link->LinkedObject = Obj(9);
  const std::vector<std::shared_ptr<Record>> links = {RowOf({link}), RowOf({link})};
  EXPECT_EQ(Sorted(links, {{4, "", "desc"}}), (std::vector<size_t>{0, 1}));

  // A localized text gives no sort key; the error names the value's type.
  const auto loca = RowOf({Val(5, ValueType::kTextLoca)});
  try {
    SortBy(global::Context(), *loca, {{5, "", "asc"}}, -1, {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Unsupported value type for nested_sort: \"TEXT_LOCA\"");
  }
}

// The person mask defines no nested sort, so the call has nothing to order and must not fail on a
// record built by hand.
TEST(NestedSortTest, ObjectWithoutNestedSortIsLeftAlone) {
  auto o = Obj(1, M().person);
  o->Record = RowOf({TextVal("z")});
  EXPECT_NO_THROW(SortNested(global::Context(), *o, {}));
  EXPECT_EQ(o->Record->size(), 1u);
}

}  // namespace
}  // namespace vyro::object::load_test
