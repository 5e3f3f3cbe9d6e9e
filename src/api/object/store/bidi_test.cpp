/*
 * Runs ExpandBidirectional against a seeded database on SQLite and on Postgres. Each test loads
 * stored objects, builds posted versions on top of them and expands the list as a chosen user. It
 * then reads the returned list, where the posted objects come first and the appended mirrors
 * follow. The expansion writes nothing, so one test can try several posts against the same stored
 * state. The datamodel is built once and shared, while the database and its rows are made anew for
 * each test.
 */
#include "api/object/store/bidi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/load_context.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_testing.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::bidi_test {
namespace {

using database::testing::TestDB;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;
using datamodel::types::ValueType;

// rel (1): a (11) and b (12) links to person, a bidirectional pair, note
// (13); person (2): name (21), friends nested (22) with a bidirectional
// link friend (41) to person and note (42).
struct Model {
  // Owns the tables, columns and masks that the fixture's object types and values refer to.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  // Enrich comes last, once all tables, columns and masks are in place. Each column gets a mask
  // field, because the helpers below dereference the result of the field lookup and need a field
  // for each column they fill.
  Model() {
    dm->Id = 9;
    datamodel::Table& rel = AddTable(*dm, "rel", 1);
    datamodel::Table& person = AddTable(*dm, "person", 2);
    AddLink(rel, "a", person, 11).Bidirectional = true;
    AddLink(rel, "b", person, 12).Bidirectional = true;
    AddColumn(rel, "note", "text", 13);
    AddColumn(person, "name", "text", 21);
    datamodel::Table& friends = AddNested(person, "friends", 22, 5);
    AddLink(friends, "friend", person, 41).Bidirectional = true;
    AddColumn(friends, "note", "text", 42);
    datamodel::Mask& rm = AddMask(rel, "rel", 101, true);
    for (int64_t api : {11, 12, 13}) AddField(rm, *rel.ColumnByApiId(api));
    datamodel::Mask& pm = AddMask(person, "person", 201, true);
    AddField(pm, *person.ColumnByApiId(21));
    datamodel::Mask& fm = AddSubMask(AddField(pm, *person.ColumnByApiId(22)));
    AddField(fm, *friends.ColumnByApiId(41));
    AddField(fm, *friends.ColumnByApiId(42));
    dm->Enrich(global::Context());
  }
};
// Built on the first call and kept until the program ends, so references to its fields stay valid
// across tests.
const Model& M() {
  static const Model m;
  return m;
}

class BidiTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The first two numbers of each row are equal, so one number can serve as object_id, as
    // linked_system_object_id and as linked_version in the value rows.
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Persons 20, 21, 22; 20 and 21 are friends; rel 30 (20, 21) and its
    // mirror 31 (21, 20), both with note "x".
    db_->Exec(setup::testing::ObjectRows(
        {{20, 20, 2}, {21, 21, 2}, {22, 22, 2}, {30, 30, 1}, {31, 31, 1}}));
    // Add just collects SQL text; the rows reach the database in the single Exec after the loops.
    Add(20, 21, ValueType::kText, {}, "'Ann'").Add(21, 21, ValueType::kText, {}, "'Bob'");
    Add(22, 21, ValueType::kText, {}, "'Cid'");
    // The friendship starts in step: person 20 gets a row linking 21, and person 21 a row linking
    // 20, both with note "hi".
    for (auto [x, y] : {std::pair{20, 21}, std::pair{21, 20}}) {
      Add(x, 22, ValueType::kRecord, 0).Add(x, 41, ValueType::kLinked, {}, "NULL", y);
      Add(x, 42, ValueType::kText, {}, "'hi'");
    }
    for (auto [o, a, b] : {std::tuple{30, 20, 21}, std::tuple{31, 21, 20}}) {
      Add(o, 11, ValueType::kLinked, {}, "NULL", a).Add(o, 12, ValueType::kLinked, {}, "NULL", b);
      Add(o, 13, ValueType::kText, {}, "'x'");
    }
    db_->Exec(sql_);
    objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 2}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      // One object type per table, under the table's own id. base_ then carries them with the
      // current datamodel for all loads and expansions.
      ot->ApiId = api;
      ot->Table = M().dm->TableByApiId(api);
      ots.push_back(ot);
    }
    base_ = ots.Context(datamodel::ContextCurrent(global::Context(), M().dm));
  }
  // Appends one INSERT and returns the fixture, so calls can be chained. The text argument goes in
  // as SQL, so a string brings its own quotes ("'Ann'") and a missing one is the bare word NULL.
  // The linked number fills both the linked object and the linked version.
  BidiTest& Add(int64_t object, int64_t column, ValueType type, std::optional<int64_t> i = {},
                std::string text = "NULL", std::optional<int64_t> linked = {}) {
    sql_ +=
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text, "
        "linked_system_object_id, linked_version) VALUES (" +
        std::to_string(++id_) + ", " + std::to_string(object) + ", 900001, " +
        std::to_string(column) + ", " + std::to_string(static_cast<int>(type)) + ", " +
        (i ? std::to_string(*i) : "NULL") + ", " + text + ", " +
        (linked ? std::to_string(*linked) : "NULL") + ", " +
        (linked ? std::to_string(*linked) : "NULL") + ");";
    return *this;
  }
  // base_ has no session of its own; this takes the session value from a test context for the user
  // and adds it, which is what the rights check on mirrors looks at.
  global::Context As(int64_t user) const {
    return base_.WithValue(user::kSessionKey,
                           *pool::testing::SessionOf(user).Find(user::kSessionKey));
  }
  // Loads one object by its system object id in a read transaction of its own, with values and
  // with a depth of 2 for what it links to.
  std::shared_ptr<Object> Stored(int64_t sid) {
    ObjectList l{std::make_shared<Object>()};
    l[0]->SystemObjectId = sid;
    LoadContext lc;
    lc.Values = true;
    lc.MaxDepth = 2;
    database::ExecReadTX(base_, [&](database::Tx& tx) { Load(tx, l, lc); });
    return l[0];
  }
  // A new version of the stored object (or a new object of the table).
  std::shared_ptr<Object> Posted(const std::shared_ptr<Object>& stored) {
    auto o = std::make_shared<Object>(*stored);
    // A stored object becomes the current version that the post is compared with; an object
    // without an id has none.
    o->CurrentObject = stored->Id > 0 ? stored : nullptr;
    // The copy still shares the stored record here. Without a record of its own, values pushed by
    // a test would land in the stored object too, and no difference would be left to find.
    o->Record = std::make_shared<Record>();
    return o;
  }
  // The deep lookup also finds fields of nested tables. The column must have a field in the mask,
  // since the result is dereferenced unchecked.
  std::shared_ptr<Value> Val(const Object& o, int64_t column) {
    return NewValue(o.Mask(), *o.Mask()->FieldByColumnApiIdDeep(column));
  }
  void Link(Object& o, int64_t column, const std::shared_ptr<Object>& target) {
    auto v = Val(o, column);
    v->LinkedObject = target;
    o.Record->push_back(v);
  }
  // Column 13 belongs to rel, so this fits rel objects and not persons.
  void Note(Object& o, const std::string& text) {
    auto v = Val(o, 13);
    v->ValueText = text;
    o.Record->push_back(v);
  }
  // The list is copied but its objects are shared: appended mirrors show up in the result alone,
  // while changes made in place also show on the test's own objects. A read transaction is enough
  // because nothing is written.
  ObjectList Expand(ObjectList list, int64_t user = 1) {
    database::ExecReadTX(As(user), [&](database::Tx& tx) { ExpandBidirectional(tx, list); });
    return list;
  }
  // Searches the top level of the record and not its nested rows. The pointer belongs to the
  // record and is valid as long as the record holds the value.
  static const Value* ValueOf(const Object& o, int64_t column) {
    for (const auto& v : *o.Record) {
      if (v->ColumnApiId == column) return v.get();
    }
    return nullptr;
  }
  // Gives 0 both for a missing value and for a value without a target.
  static int64_t LinkOf(const Object& o, int64_t column) {
    const Value* v = ValueOf(o, column);
    return v != nullptr && v->LinkedObject != nullptr ? v->LinkedObject->SystemObjectId : 0;
  }

  std::unique_ptr<TestDB> db_;
  global::Context base_;
  std::string sql_;
  // Incremented before use, so value rows are numbered from 1.
  int64_t id_ = 0;
};

TEST_P(BidiTest, TopLevelPairInsertUpdateSameAndDelete) {
  const auto ann = Stored(20), bob = Stored(21), cid = Stored(22);
  const auto stored = Stored(30);
  // A new object linking Ann and Cid: a new mirror linking Cid and Ann.
  auto fresh = Posted(stored);
  // Posted made this a version of 30. Ids, version, current object and uuid are all cleared so
  // that it counts as new and has no stored mirror.
  fresh->Id = fresh->SystemObjectId = fresh->Version = 0;
  fresh->CurrentObject = nullptr;
  fresh->Uuid.clear();
  Link(*fresh, 11, ann), Link(*fresh, 12, cid), Note(*fresh, "n");
  ObjectList out = Expand({fresh});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->Version, 1);
  // The posted pair is (20, 22), so the mirror holds (22, 20), with the note copied unchanged.
  EXPECT_EQ(LinkOf(*out[1], 11), 22);
  EXPECT_EQ(LinkOf(*out[1], 12), 20);
  EXPECT_EQ(*ValueOf(*out[1], 13)->ValueText, "n");
  EXPECT_EQ(out[1]->Comment, "<bidirectional insert>");

  // A changed note: the stored mirror 31 gets a new version.
  auto changed = Posted(stored);
  changed->Comment = "why";
  Link(*changed, 11, ann), Link(*changed, 12, bob), Note(*changed, "y");
  out = Expand({changed});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->SystemObjectId, 31);
  // The mirror keeps its system object id but has no id yet, as its new version is still to be
  // saved.
  EXPECT_EQ(out[1]->Id, 0);
  EXPECT_EQ(out[1]->Version, 32);  // the fixture stores version 31
  EXPECT_EQ(*ValueOf(*out[1], 13)->ValueText, "y");
  // The comment of the posted object is carried over behind the tag.
  EXPECT_EQ(out[1]->Comment, "<bidirectional update>: why");

  // Unchanged: no mirror.
  auto same = Posted(stored);
  Link(*same, 11, ann), Link(*same, 12, bob), Note(*same, "x");
  // The mirror worked out from this post is (21, 20, "x"), equal to stored 31, so the list stays
  // at one object.
  EXPECT_EQ(Expand({same}).size(), 1u);

  // One link cleared: the mirror is marked deleted, in whole seconds.
  auto cleared = Posted(stored);
  // With column 12 left out there is no pair to mirror, so 31 has lost its counterpart.
  Link(*cleared, 11, ann), Note(*cleared, "x");
  out = Expand({cleared});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->SystemObjectId, 31);
  ASSERT_TRUE(out[1]->DeletedAt.has_value());
  EXPECT_EQ(out[1]->DeletedAt->time_since_epoch() % std::chrono::seconds(1),
            std::chrono::system_clock::duration::zero());
  // The deletion is booked on the session user, here the default user 1 of Expand.
  EXPECT_EQ(out[1]->DeleteUserId, 1);
  EXPECT_EQ(out[1]->Comment, "<bidirectional delete>");

  // The second link moved from Bob to Cid: the stored mirror (Bob, Ann)
  // becomes (Cid, Ann).
  auto moved = Posted(stored);
  Link(*moved, 11, ann), Link(*moved, 12, cid), Note(*moved, "x");
  out = Expand({moved});
  ASSERT_EQ(out.size(), 2u);
  // Mirror 31 is reused under its own id, not deleted and replaced by a new object.
  EXPECT_EQ(out[1]->SystemObjectId, 31);
  EXPECT_EQ(LinkOf(*out[1], 11), 22);
  EXPECT_EQ(LinkOf(*out[1], 12), 20);
}

TEST_P(BidiTest, MirrorThatChangesNeedsWriteOnIt) {
  const auto ann = Stored(20), bob = Stored(21);
  auto changed = Posted(Stored(30));
  Link(*changed, 11, ann), Link(*changed, 12, bob), Note(*changed, "y");
  // Caught by hand because both the error code and the text are checked; the text has to name
  // mirror 31, not the posted object 30.
  try {
    Expand({changed}, 3);
    ADD_FAILURE() << "a plain user changed the mirror";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, "ObjectInsufficientRights")) << e.what();
    EXPECT_NE(std::string(e.what()).find("31"), std::string::npos) << e.what();
  }
  // The owner of the mirror may.
  EXPECT_EQ(Expand({changed}, 900001).size(), 2u);
}

TEST_P(BidiTest, NestedRowsMirrorIntoTheLinkedObject) {
  const auto bob = Stored(21), cid = Stored(22);
  const auto ann = Stored(20);
  // Ann adds Cid with a note: Cid gets a friends table ending in Ann.
  auto posted = Posted(ann);
  const datamodel::Field& friends = *ann->Mask()->FieldByColumnApiIdDeep(22);
  auto nested = NewValue(ann->Mask(), friends);
  // Builds one row of the friends table from the fields of its sub mask: the link first, then the
  // note.
  auto row = [&](const std::shared_ptr<Object>& who, const std::string& note) {
    auto link = NewValue(friends.SubMask.get(), *friends.SubMask->FieldByColumnApiIdDeep(41));
    link->LinkedObject = who;
    auto n = NewValue(friends.SubMask.get(), *friends.SubMask->FieldByColumnApiIdDeep(42));
    n->ValueText = note;
    return std::make_shared<Record>(Record{link, n});
  };
  nested->Nested = {row(bob, "hi"), row(cid, "new")};
  posted->Record->push_back(nested);
  ObjectList out = Expand({posted});
  ASSERT_EQ(out.size(), 2u);  // Bob's row is unchanged: Bob is not appended
  const Object& c = *out[1];
  EXPECT_EQ(c.SystemObjectId, 22);
  EXPECT_EQ(c.Id, 0);
  EXPECT_EQ(c.Version, 23);  // stored as version 22
  EXPECT_EQ(c.Comment, "<bidirectional update>");
  const Value* back = ValueOf(c, 22);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->Nested.size(), 1u);
  // ValueOf and LinkOf take an object, so the nested row is wrapped in an empty one.
  Object rowOf;
  rowOf.Record = back->Nested[0];
  EXPECT_EQ(LinkOf(rowOf, 41), 20);
  EXPECT_EQ(*ValueOf(rowOf, 42)->ValueText, "new");

  // Ann drops Bob: Bob's row linking Ann goes.
  auto dropped = Posted(ann);
  // A friends value without rows says that Ann has no friends left.
  dropped->Record->push_back(NewValue(ann->Mask(), friends));
  out = Expand({dropped});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->SystemObjectId, 21);
  const Value* left = ValueOf(*out[1], 22);
  // The column value must still be there with zero rows; a missing value would fail here.
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(left->Nested.empty());
}

TEST_P(BidiTest, DeferredTargetsGetNoMirrorAndListedOnesChangeInPlace) {
  const auto ann = Stored(20), bob = Stored(21), cid = Stored(22);
  const datamodel::Field& friends = *ann->Mask()->FieldByColumnApiIdDeep(22);
  const datamodel::Mask* sub = friends.SubMask.get();
  auto row = [&](const std::shared_ptr<Object>& who) {
    auto link = NewValue(sub, *sub->FieldByColumnApiIdDeep(41));
    link->LinkedObject = who;
    auto note = NewValue(sub, *sub->FieldByColumnApiIdDeep(42));
    note->ValueText = "hi";  // Bob's stored row, unchanged
    return std::make_shared<Record>(Record{link, note});
  };
  auto withRows = [&](std::vector<std::shared_ptr<Record>> rows) {
    auto posted = Posted(ann);
    auto nested = NewValue(ann->Mask(), friends);
    nested->Nested = std::move(rows);
    posted->Record->push_back(nested);
    return posted;
  };
  // A copy of Cid under another id, marked deferred. Bob's row is unchanged and this target is
  // passed over, so nothing is appended.
  auto later = std::make_shared<Object>(*cid);
  later->SystemObjectId = 99;
  later->context_.deferred = true;
  EXPECT_EQ(Expand({withRows({row(bob), row(later)})}).size(), 1u);

  // Cid is posted too: its posted version takes the mirror row.
  auto postedCid = Posted(cid);
  const ObjectList out = Expand({withRows({row(bob), row(cid)}), postedCid});
  ASSERT_EQ(out.size(), 2u);
  // Compares pointers: the row went into the very object that was posted, and no second version of
  // Cid was added.
  EXPECT_EQ(out[1], postedCid);
  const Value* back = ValueOf(*postedCid, 22);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->Nested.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Databases, BidiTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::bidi_test
