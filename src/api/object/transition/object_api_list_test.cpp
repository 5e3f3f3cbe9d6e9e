/*
 * Tests the way of posted objects up to the save list: ApiToObject resolves JSON entries and pairs
 * them with their stored versions, and ExpandForSave then checks versions, fills in owners and
 * pools and adds reverse-linked objects. A shared data model of four tables and a small set of
 * stored rows back the database tests, which run on SQLite and on PostgreSQL. Run stops after the
 * resolving step, while Expand does both steps in one write transaction and can alter the objects
 * in between. Statement counts are compared to show that the reads do not grow with the list.
 */
#include "api/object/store/object_api_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/value.h"
#include "api/object/rights/save_rights.h"
#include "api/object/store/expand_save.h"
#include "api/object/transition/transitions.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_store.h"
#include "api/pool/pool_testing.h"
#include "api/user/user.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::object::api_list_test {
namespace {

using database::testing::TestDB;
using pool::testing::SessionOf;

using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddReverse;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;

// book (1): title (11), note (12). film (2, pools): title (21), clips
// (22, the reverse of clip.film). clip (3, pools): film (31), name (32).
// place (4, hierarchical): name (41), children (42, reverse hierarchical).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *book = nullptr, *film = nullptr, *clip = nullptr, *place = nullptr;
  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "book", 1);
    AddColumn(t, "title", "text", 11);
    AddColumn(t, "note", "text", 12);
    // Each table's main mask carries the table's name, because Posted uses one name for both the
    // object type and the mask.
    book = &AddMask(t, "book", 101, true);
    AddField(*book, *t.ColumnByApiId(11));
    AddField(*book, *t.ColumnByApiId(12));
    datamodel::Table& f = AddTable(*dm, "film", 2);
    datamodel::Table& c = AddTable(*dm, "clip", 3);
    f.Pool = c.Pool = true;
    AddColumn(f, "title", "text", 21);
    // The link column has to exist before the reverse column is added, since the reverse is
    // defined by it.
    datamodel::Column& filmLink = AddLink(c, "film", f, 31);
    AddColumn(c, "name", "text", 32);
    AddReverse(f, filmLink, 22);
    film = &AddMask(f, "film", 201, true);
    AddField(*film, *f.ColumnByApiId(21));
    // The mask of the nested clips shows only the name and not the film link. A clip posted inside
    // a film therefore has no link of its own, and the expansion has to supply it.
    datamodel::Mask& clips = AddSubMask(AddField(*film, *f.ColumnByApiId(22)));
    AddField(clips, *c.ColumnByApiId(32));
    // The same with the clips shown read-only.
    datamodel::Mask& shown = AddMask(f, "film_shown", 202);
    AddField(shown, *f.ColumnByApiId(21));
    datamodel::Field& shownClips = AddField(shown, *f.ColumnByApiId(22));
    shownClips.EditMode = "show";
    AddField(AddSubMask(shownClips), *c.ColumnByApiId(32));
    clip = &AddMask(c, "clip", 301, true);
    AddField(*clip, *c.ColumnByApiId(31));
    AddField(*clip, *c.ColumnByApiId(32));
    datamodel::Table& p = AddTable(*dm, "place", 4);
    AddColumn(p, "name", "string", 41);
    // The children of a place are places again, so the column points back to its own table.
    AddColumn(p, "children", "reverse_hierarchical", 42).OtherTable = &p;
    p.Hierarchical = true;
    place = &AddMask(p, "place", 401, true);
    place->ParentEditMode = "edit";
    AddField(*place, *p.ColumnByApiId(41));
    AddField(AddSubMask(AddField(*place, *p.ColumnByApiId(42))), *p.ColumnByApiId(41));
    dm->Enrich(global::Context());
    place->ParentMask = place;
  }
};
// Built on first use and kept until the program ends, so the tests share one model and the raw
// mask and table pointers into it stay valid between them.
const Model& M() {
  static const Model m;
  return m;
}

// Posted({"_id":10}) becomes {"_objecttype":"book","_mask":"book","book":{"_id":10}}. The level
// must be a complete JSON object, since it is pasted in as it is.
ObjectApi Posted(const std::string& level, const std::string& table = "book") {
  ObjectApi api;
  api.UnmarshalJSON(R"({"_objecttype":")" + table + R"(","_mask":")" + table + R"(",")" + table +
                    R"(":)" + level + "}");
  return api;
}

// An entry from its whole JSON form.
ObjectApi Raw(const std::string& json) {
  ObjectApi api;
  api.UnmarshalJSON(json);
  return api;
}

// The result points into the object's record and is valid only as long as that record. Null covers
// both a missing record and a column without a value.
const Value* ValueAt(const Object& o, int64_t column) {
  if (o.Record == nullptr) return nullptr;
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId == column) return v.get();
  }
  return nullptr;
}

// The three placeholders keep apart what a plain empty string would hide: no record at all, a
// value that is present but null, and no value for the column.
std::string TextOf(const Object& o, int64_t column) {
  if (o.Record == nullptr) return "<no record>";
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId == column) return v->ValueText.value_or("<null>");
  }
  return "<none>";
}

// The statements the process's handle runs while fn runs.
int Statements(const std::function<void()>& fn) {
  // Counts through the debug log of the global database handle, so statements that something else
  // sends over that handle in the meantime would be counted too.
  int n = 0;
  auto& db = *global::G().DB;
  db.DebugExec = db.DebugQuery = true;
  db.DebugLog = [&n](std::string_view line) {
    if (line.find(" SQL:\n ") != std::string_view::npos) ++n;
  };
  // The log callback refers to the local counter. The destructor removes it even when fn throws;
  // otherwise a later statement would write to a variable that no longer exists.
  struct Reset {
    rowsmith::DB& db;
    ~Reset() {
      db.DebugExec = db.DebugQuery = false;
      db.DebugLog = nullptr;
    }
  } reset{db};
  fn();
  return n;
}

class ObjectApiListTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Book 10 in versions 1 and 2 with its title and note, book 11 in
    // version 11.
    db_->Exec(setup::testing::UserRows({1, 2, 3}));
    // In these rows the version follows the row id. Book 11 is stored in version 11 and its next
    // version is 12, just as film 40 continues with 41 and clip 41 with 42.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1, false}, {2, 10, 1}, {11, 11, 1}}));
    // Only row 2, the current version of book 10, gets text values; book 11 has none.
    db_->Exec(setup::testing::TextValueRows(2, {11, 12}));
    // Film 40 (row 40, version 40) with clip 41 (row 41) linking to it.
    db_->Exec(setup::testing::ObjectRows({{40, 40, 2}, {41, 41, 3}}));
    db_->Exec(
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
        "linked_system_object_id, linked_version) SELECT 9000, 41, datamodel_id, 31, " +
        std::to_string(static_cast<int>(datamodel::types::ValueType::kLinked)) +
        ", 40, 40 FROM object WHERE id = 41");
    db_->Exec(
        "INSERT INTO objecttype (id, version, created_at) VALUES (1, 1, CURRENT_TIMESTAMP), "
        "(2, 1, CURRENT_TIMESTAMP), (3, 1, CURRENT_TIMESTAMP)");
    objecttype::ObjecttypeList ots;
    // Place 60 with the children 61, 62 and 63.
    db_->Exec(setup::testing::ObjectRows({{60, 60, 4}, {61, 61, 4}, {62, 62, 4}, {63, 63, 4}}));
    // The parent is stored as a value row without a column, told apart by its type, and not as an
    // ordinary link field.
    for (int64_t child : {61, 62, 63}) {
      db_->Exec(
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
          "linked_system_object_id, linked_version) SELECT " +
          std::to_string(9000 + child) + ", " + std::to_string(child) + ", datamodel_id, NULL, " +
          std::to_string(static_cast<int>(datamodel::types::ValueType::kIdParent)) +
          ", 60, 60 FROM object WHERE id = " + std::to_string(child));
    }
    for (int64_t api : {1, 2, 3, 4}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = M().dm->TableByApiId(api);
      ots.push_back(ot);
    }
    // Session user 3 is the default. Tests that need other rights replace only the session and
    // keep the rest of this context.
    ctx_ = ots.Context(datamodel::ContextCurrent(
        SessionOf(3).With(baseconfig::kBaseConfigKey, std::make_shared<baseconfig::BaseConfig>()),
        M().dm));
    database::ExecWriteTX(ctx_, [](database::Tx& tx) {
      pool::PoolList system = pool::NewSystemPools(1);
      for (const auto& p : system) p->Name = loca::LocaValue{{"en-US", *p->Reference}};
      pool::Save(tx, system);
    });
    // Read back after the save, so that the pools carry the ids they were stored under.
    pool::PoolList pools =
        database::ExecReadTX(ctx_, [](database::Tx& tx) { return pool::LoadAll(tx); });
    standard_ = pools.ByReference("system:standard");
    none_ = pools.ByReference("system:none");
    root_ = pools.ByReference("system:root");
    // Has to wait until the pools are saved, because the id of the standard pool is not known
    // before.
    db_->Exec("UPDATE object SET pool_id = " + std::to_string(standard_->Id) +
              " WHERE id IN (40, 41)");
    // The list is moved into the context, so the three pools the tests use have been picked out of
    // it before.
    ctx_ = ctx_.WithValue(pool::kPoolListKey, std::move(pools));
  }

  // Resolves and expands the list in one write transaction, as the save
  // does; the changes of fix run between the two.
  ObjectList Expand(ObjectApiList list, const LoadContext& lc = {},
                    const std::function<void(ObjectList&)>& fix = nullptr) {
    // The stored versions are not advanced by this, which lets a test expand film 40 as version 41
    // several times in a row.
    ObjectList out;
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      ObjectList posted = list.ApiToObject(tx, lc);
      if (fix) fix(posted);
      out = ExpandForSave(tx, posted, lc);
    });
    return out;
  }
  std::string ExpandFailure(ObjectApiList list, const LoadContext& lc = {},
                            const std::function<void(ObjectList&)>& fix = nullptr) {
    // Gives the message of the exception, or an empty text when nothing was thrown.
    return base::test::WhatOf([&] { Expand(std::move(list), lc, fix); });
  }
  std::shared_ptr<pool::Pool> standard_, none_, root_;

  ObjectList Run(ObjectApiList list, const LoadContext& lc = {}) {
    ObjectList out;
    // A read transaction is enough, as this step resolves the entries without saving them.
    database::ExecReadTX(ctx_, [&](database::Tx& tx) { out = list.ApiToObject(tx, lc); });
    return out;
  }
  std::string Failure(ObjectApiList list) {
    return base::test::WhatOf([&] { Run(std::move(list)); });
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

TEST_P(ObjectApiListTest, PairsUpdatesWithTheirStoredVersion) {
  EXPECT_TRUE(Run({}).empty());
  // Book 10 is stored in version 2, so its update is posted as 3. The second entry has no id and
  // is therefore new.
  const ObjectList out = Run({Posted(R"({"_id":10,"_version":3,"title":"New"})"),
                              Posted(R"({"_version":1,"title":"Fresh"})")});
  ASSERT_EQ(out.size(), 2u);
  const Object& update = *out[0];
  ASSERT_NE(update.CurrentObject, nullptr);
  EXPECT_EQ(update.CurrentObject->Version, 2);
  EXPECT_EQ(update.CurrentObject->Id, 2);
  // The link between the pair goes both ways: the stored version knows the posted object that
  // replaces it.
  EXPECT_EQ(update.CurrentObject->receivedObject_, out[0].get());
  EXPECT_EQ(TextOf(update, 11), "New");
  EXPECT_EQ(TextOf(update, 12), "<null>") << "a field of the mask left out is saved empty";
  EXPECT_EQ(out[1]->CurrentObject, nullptr) << "a new object stays unpaired";

  // Group mode: one object per id, each the next version of its own.
  const ObjectList group = Run({Posted(R"({"_id":[10,11],"note":"n"})")});
  // One entry with two ids becomes two objects in the order of the ids. Neither carries a posted
  // version, so each gets the one after its own: 2 becomes 3 and 11 becomes 12.
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[0]->ObjectId, 10);
  EXPECT_EQ(group[0]->Version, 3);
  EXPECT_EQ(group[1]->ObjectId, 11);
  EXPECT_EQ(group[1]->Version, 12);
  EXPECT_EQ(TextOf(*group[0], 12), "n");
}

TEST_P(ObjectApiListTest, NewChildrenGoBehindTheStoredOnes) {
  const ObjectList out =
      Run({Posted(R"({"_version":1,"_id_parent":60,"name":"a"})", "place"),
           Posted(R"({"_version":1,"_id_parent":60,"_parent_child_idx":9})", "place"),
           Posted(R"({"_version":1,"_id_parent":60,"name":"b"})", "place")});
  ASSERT_EQ(out.size(), 3u);
  // Place 60 has three stored children, at positions 0 to 2, so the first new one gets 3. The
  // posted 9 neither moves nor raises the count, and the third entry gets 4.
  EXPECT_EQ(out[0]->ParentChildIdx, 3);
  EXPECT_EQ(out[1]->ParentChildIdx, 9) << "a posted position stays";
  EXPECT_EQ(out[2]->ParentChildIdx, 4);
}

TEST_P(ObjectApiListTest, AnObjectPostedTwiceIsPairedWithItsFirstEntry) {
  ObjectList out;
  // Object 50 is not stored. Version 1 creates it and version 2 can only refer to the entry before
  // it in the same list.
  ObjectApiList twice = {Posted(R"({"_id":50,"_version":1,"title":"A"})"),
                         Posted(R"({"_id":50,"_version":2,"title":"B"})")};
  ObjectApiList once = {Posted(R"({"_id":50,"_version":1,"title":"A"})")};
  // The single entry gives the number of statements to compare with. Run takes its list by value,
  // so both lists can be reused.
  const int base = Statements([&] { Run(once); });
  const int n = Statements([&] { out = Run(twice); });
  EXPECT_EQ(n, base) << "no store read for the second entry";
  ASSERT_EQ(out.size(), 2u);
  ASSERT_NE(out[1]->CurrentObject, nullptr);
  EXPECT_EQ(out[1]->CurrentObject->Version, 1);
  EXPECT_EQ(TextOf(*out[1]->CurrentObject, 11), "A");
  // The first entry is told about the second, so the pairing can be followed in both directions.
  EXPECT_EQ(out[0]->context_.samePayloadNewerVersion, out[1].get());
}

TEST_P(ObjectApiListTest, Failures) {
  EXPECT_EQ(base::test::WhatOf([&] {
              // The list is empty here, which shows that the data model is required before any
              // entry is looked at.
              database::ExecReadTX(global::Context(),
                                   [](database::Tx& tx) { ObjectApiList().ApiToObject(tx, {}); });
            }),
            "ObjectApiList: Datamodel from Environment must be set.");
  ObjectApi noIds = Posted(R"({"_id":[10]})");
  // Posted with an id list so that the entry is parsed as group mode, then emptied, which leaves
  // the mode without any ids.
  noIds.ObjectIds.clear();
  const std::string groupErr = Failure({noIds});
  EXPECT_EQ(groupErr.rfind("ApiToObject: Error with object #0 ", 0), 0u) << groupErr;
  EXPECT_TRUE(groupErr.ends_with("No _ids in group mode.")) << groupErr;

  ObjectApi otherType = Posted(R"({"title":"x"})");
  // Changed after parsing, so the entry holds the content of a book under the name of another
  // type. The message must name it by its position, #1, and not blame the valid entry before it.
  otherType.ObjecttypeName = "film";
  EXPECT_EQ(Failure({Posted(R"({"title":"x"})"), otherType})
                .rfind("ApiToObject: Error with object #1 ", 0),
            0u);

  const std::string missing = Failure({Posted(R"({"_id":99,"_version":3})")});
  EXPECT_EQ(missing.rfind("Error loading existing objects: ", 0), 0u) << missing;
  // Without an id there is nothing to look up, and version 2 rules out a new object, so the entry
  // can be neither paired nor created.
  const std::string anonymous = Failure({Posted(R"({"_version":2})")});
  EXPECT_EQ(anonymous.rfind("ObjectList.Load: Object [0] not found: ", 0), 0u) << anonymous;

  ObjectApi negative = Posted(R"({"_id":10,"_version":3})");
  negative.Version = -1;
  EXPECT_EQ(Failure({negative}).rfind("All Ids must be positive integer: ", 0), 0u);
  ObjectApi zero = Posted(R"({"_id":10,"_version":3})");
  zero.Version = 0;
  // Zero is accepted by this step, unlike a negative number. The comparison with the stored
  // version belongs to the expansion.
  EXPECT_EQ(Failure({zero}), "");
}

TEST_P(ObjectApiListTest, StatementsDoNotGrowWithTheList) {
  // One transaction a batch of statements: a commit each would sync the
  // database file thousands of times.
  std::string sql;
  // Row 100 + i holds object 1000 + i in version 100 + i, so the updates below post version 101 +
  // i. For i = 2 that is object 1002, stored as 102 and posted as 103.
  for (int64_t i = 0; i < 5000; ++i) {
    sql += setup::testing::ObjectRows({{100 + i, 1000 + i, 1}});
    // Sends the collected text once it passes a million characters, and after the last object
    // whatever is left.
    if (sql.size() > 1'000'000 || i == 4999) {
      db_->Exec("BEGIN;" + sql + "COMMIT;");
      sql.clear();
    }
  }
  std::vector<int> counts;
  for (int n : {100, 1000, 5000}) {
    ObjectApiList list;
    for (int i = 0; i < n; ++i) {
      // Half updates of stored objects, half new ones.
      list.push_back(i % 2 == 0
                         ? Posted(R"({"_id":)" + std::to_string(1000 + i) + R"(,"_version":)" +
                                  std::to_string(101 + i) + R"(,"title":"t"})")
                         : Posted(R"({"_version":1,"title":"t"})"));
    }
    ObjectList out;
    // Only the resolving is measured; the list was built before and is moved in.
    counts.push_back(Statements([&] { out = Run(std::move(list)); }));
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    // Entry 0 is an update, so a pairing here shows that the stored objects were really read and
    // the counts are not low for want of work.
    EXPECT_NE(out[0]->CurrentObject, nullptr);
  }
  RecordProperty("statements", std::to_string(counts[0]) + " " + std::to_string(counts[1]) + " " +
                                   std::to_string(counts[2]));
  EXPECT_EQ(counts[0], counts[2]) << counts[0] << " " << counts[1] << " " << counts[2];
  EXPECT_LE(counts[2], counts[0] + 4) << "object rows in statements of at most 500";
}

TEST_P(ObjectApiListTest, VersionRulesOfTheSaveList) {
  // Posting the stored version again is refused: book 10 is at 2, so only 3 is accepted. Version 4
  // below fails for skipping one.
  const std::string same = ExpandFailure({Posted(R"({"_id":10,"_version":2})")});
  EXPECT_EQ(same.rfind("ObjectList.Load: Object: ", 0), 0u) << same;
  EXPECT_TRUE(
      same.ends_with(" Version mismatch. Received: 2 Current: 2 Expected: 3: Version mismatch, got "
                     "2 but expected 3"))
      << same;
  EXPECT_TRUE(ExpandFailure({Posted(R"({"_id":10,"_version":4})")})
                  .ends_with("Received: 4 Current: 2 Expected: 3: Version mismatch, got 4 but "
                             "expected 3"));
  // The code reaches the client.
  try {
    Expand({Posted(R"({"_id":10,"_version":2})")});
    ADD_FAILURE() << "no version mismatch";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::Is(e, verrors::VersionMismatch())) << e.what();
  }

  const ObjectList out =
      Expand({Posted(R"({"_id":10,"_version":3,"title":"New"})"), Posted(R"({"_version":1})")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->SystemObjectId, 10);
  // The posted entry does not name a data model version; it takes over the one of its stored
  // version.
  EXPECT_EQ(out[0]->DatamodelId, out[0]->CurrentObject->DatamodelId);
  ASSERT_NE(out[0]->Objecttype, nullptr);
  EXPECT_EQ(out[0]->Objecttype->Table, M().dm->TableByApiId(1))
      << "object type read from the store";
  EXPECT_NE(out[0]->Owner->UserId, 3) << "a stored object keeps its owner";
  ASSERT_NE(out[1]->Owner, nullptr);
  EXPECT_EQ(out[1]->Owner->UserId, 3) << "the session user owns a new object";
  LoadContext inCollection;
  // An object created inside a collection comes out of the expansion without an owner, although a
  // session user is present.
  inCollection.CreateInCollectionID = 5;
  EXPECT_EQ(Expand({Posted(R"({"_version":1})")}, inCollection)[0]->Owner, nullptr);

  // Group mode: each id the next version of its own.
  EXPECT_EQ(Expand({Posted(R"({"_id":[10,11],"note":"n"})")}).size(), 2u);

  // Builds the object by hand and skips ApiToObject, which would refuse some of these states
  // before the expansion sees them.
  auto by = [&](const std::function<void(Object&)>& set) {
    return base::test::WhatOf([&] {
      database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
        ObjectList l{std::make_shared<Object>()};
        l[0]->TableApiId = 1;
        l[0]->SetMask(M().book);
        set(*l[0]);
        ExpandForSave(tx, l, {});
      });
    });
  };
  // An object without a stored version counts as new, and a new object can only start at 1.
  EXPECT_EQ(by([](Object& o) { o.Version = 2; }),
            "ObjectList.Load: Version for new objects needs to be 1. Received: 2");
  EXPECT_EQ(by([](Object& o) {
              o.Version = 2;
              // The same object in group mode gets another message: there the ids must name stored
              // objects, so one without a stored version was not found.
              o.context_.groupMode = true;
            }).rfind("ObjectList.Load: Object not found in group mode: ", 0),
            0u);

  // The same tag twice on the third object.
  const std::string dup = ExpandFailure(
      {Posted(R"({"_version":1})"), Posted(R"({"_version":1})"), Posted(R"({"_version":1})")}, {},
      [](ObjectList& l) {
        // The tags are added between the two steps, to the third entry, so that the message has to
        // give the position 2 counted from zero.
        for (int i = 0; i < 2; ++i) {
          auto t = std::make_shared<ObjectTag>();
          t->TagId = 5;
          l[2]->Tags.push_back(t);
        }
      });
  EXPECT_EQ(dup, "The object #2 has a duplicate tag id 5, which is not allowed");
}

TEST_P(ObjectApiListTest, AMaskWithATagFilterIsReadOnly) {
  db_->Exec(setup::testing::TagRows({5}));
  db_->Exec(
      "INSERT INTO current_mask (objecttype_id, mask_api_id) VALUES (1, 101);"
      "INSERT INTO objecttype_tagfilter (objecttype_id, mask_api_id, tag_id, type_any, type_all, "
      "type_not) VALUES (1, 101, 5, TRUE, FALSE, FALSE)");
  // The save reads object types from the request's cache, which an object
  // type change rebuilds.
  ctx_ = database::ExecReadTX(
      ctx_, [&](database::Tx& tx) { return objecttype::LoadAll(tx).Context(ctx_); });
  EXPECT_EQ(ExpandFailure({Posted(R"({"_version":1})")}),
            "The mask book has a configured tagfilter and thus is read-only.");
  // The film mask has no filter in the same context, so the refusal depends on the mask and does
  // not hit every type.
  EXPECT_EQ(Expand({Posted(R"({"_version":1})", "film")}).size(), 1u);
}

TEST_P(ObjectApiListTest, TheRoadUpToTheSaveRights) {
  auto as = [&](int64_t user) {
    // Takes over only the session of the other user; model, types, pools and base configuration
    // stay those of the fixture.
    return ctx_.WithValue(user::kSessionKey, *SessionOf(user).Find(user::kSessionKey));
  };
  // Runs the steps in the order resolve, check transitions, expand, check rights. The rights come
  // last because they are checked on the expanded save list and not on the posted one.
  auto road = [&](int64_t user, ObjectApiList list) {
    database::ExecWriteTX(as(user), [&](database::Tx& tx) {
      const global::Context& c = tx.Ctx();
      ObjectList posted = list.ApiToObject(tx, {});
      // An empty transition list, so that no transition can reject the save and the rights check
      // is reached.
      const global::Context withTransitions = transition::TransitionList().Context(c);
      TransitionCheck check = CheckTransitions(withTransitions, posted, "");
      // A failed assertion leaves only this lambda; the comparison of the message outside still
      // runs.
      ASSERT_FALSE(check.Reject.has_value());
      ObjectList save = ExpandForSave(tx, posted, {});
      CheckSaveRights(c, save);
    });
  };
  ObjectApi creator = Posted(R"({"_version":1,"title":"c"})");
  creator.CreateUser = json::ParseStrict(R"({"_basetype":"user","user":{"_id":1}})");
  // The new object has no id yet, so the message calls it object 0. Naming another creator needs
  // more than the right to create.
  EXPECT_EQ(base::test::WhatOf([&] { road(3, {creator}); }),
            R"(The object 0 needs right "system.root for _create_user")");
  EXPECT_EQ(base::test::WhatOf([&] { road(3, {Posted(R"({"_id":10,"_version":3})")}); }),
            R"(The object 10 needs right "write")");

  // The same two entries that failed for user 3 pass together for user 1.
  EXPECT_EQ(base::test::WhatOf([&] {
              road(1, {Posted(R"({"_id":10,"_version":3,"title":"New"})"), creator});
            }),
            "")
      << "root passes every step";
}

TEST_P(ObjectApiListTest, PoolsOfNewObjects) {
  auto into = [&](std::shared_ptr<pool::Pool> p) {
    return [p](ObjectList& l) {
      if (p == nullptr) return;
      // The object gets a copy, so that changes made to its pool during the expansion do not reach
      // the pool shared by the tests.
      l[0]->Pool = std::make_shared<pool::Pool>(*p);
      l[0]->PoolId = p->Id;
    };
  };
  const ObjectApiList one = {Posted(R"({"_version":1,"title":"t"})", "film")};
  LoadContext noPool;
  // Opens only system:none. The root pool stays refused with and without it, as the two calls
  // below show.
  noPool.AllowNoPool = true;
  EXPECT_EQ(ExpandFailure(one, {}, into(root_)), R"(The pool "system:root" is not allowed)");
  EXPECT_EQ(ExpandFailure(one, noPool, into(root_)), R"(The pool "system:root" is not allowed)");
  EXPECT_EQ(ExpandFailure(one, {}, into(none_)), R"(The pool "system:none" is not allowed)");
  EXPECT_EQ(Expand(one, noPool, into(none_))[0]->Pool->Id, none_->Id);
  const ObjectList landed = Expand(one, noPool);
  ASSERT_NE(landed[0]->Pool, nullptr);
  // With the flag, a film posted without a pool is put into system:none; without it, the next
  // check finds the pool still unset.
  EXPECT_EQ(landed[0]->Pool->Id, none_->Id) << "a pool table's object without pool";
  EXPECT_EQ(Expand(one)[0]->Pool, nullptr);
  const ObjectList standard = Expand(one, {}, into(standard_));
  EXPECT_EQ(standard[0]->Pool->Reference, "system:standard") << "the pool read from the store";
}

TEST_P(ObjectApiListTest, ReverseLinkedObjectsOfAStoredObject) {
  // A group-mode pool change of a film with clips: asked, moved or left.
  const ObjectApiList group = {Posted(R"({"_id":[40],"title":"g"})", "film")};
  // Film 40 and its clip are stored in the standard pool, so this is a real change of pool, which
  // raises the question of what happens to the clip.
  auto toNone = [&](ObjectList& l) {
    l[0]->Pool = std::make_shared<pool::Pool>(*none_);
    l[0]->PoolId = none_->Id;
  };
  LoadContext mode;
  mode.AllowNoPool = true;  // for the pool "system:none"
  // In this mode the expansion ends in an exception that carries the question for the user, so no
  // save list comes back.
  mode.ReversePoolChangedMode = "reverse_pool_changed_ask";
  try {
    Expand(group, mode, toNone);
    ADD_FAILURE() << "no confirmation asked";
  } catch (const verrors::Response202& r) {
    ASSERT_EQ(r.Tasks.size(), 1u);
    // The form offers the two answers that can be sent back as the mode of a second request; the
    // third mode, asking, is not among them.
    ASSERT_EQ(r.Tasks[0].Form.size(), 1u);
    EXPECT_EQ(r.Tasks[0].Form[0].Name, "reverse_pool_changed_mode");
    ASSERT_EQ(r.Tasks[0].Form[0].Options.size(), 2u);
    EXPECT_EQ(r.Tasks[0].Form[0].Options[0].Value, "reverse_pool_changed_always");
    EXPECT_EQ(r.Tasks[0].Form[0].Options[1].Value, "reverse_pool_changed_never");
    ASSERT_EQ(r.Tasks[0].Buttons.size(), 1u);
    EXPECT_EQ(r.Tasks[0].Buttons[0].ConfirmKey, "confirm");
    EXPECT_EQ(r.Tasks[0].Buttons[0].ConfirmValue, "yes");
  }
  mode.ReversePoolChangedMode = "sometimes";
  EXPECT_EQ(ExpandFailure(group, mode, toNone), R"(Unknown reverse_pool_changed_mode "sometimes")");
  // Only the film is saved and the clip remains in its old pool.
  mode.ReversePoolChangedMode = "reverse_pool_changed_never";
  EXPECT_EQ(Expand(group, mode, toNone).size(), 1u);
  mode.ReversePoolChangedMode = "reverse_pool_changed_always";
  const ObjectList moved = Expand(group, mode, toNone);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0]->SystemObjectId, 41) << "the moved clip comes first";
  // The row id is 0 because the moved clip is to be written as a new row. Its version is 42, one
  // more than the stored 41, and CurrentObject keeps the row it replaces.
  EXPECT_EQ(moved[0]->Id, 0);
  EXPECT_EQ(moved[0]->Version, 42);
  EXPECT_EQ(moved[0]->Pool->Id, none_->Id);
  ASSERT_NE(moved[0]->CurrentObject, nullptr);
  EXPECT_EQ(moved[0]->CurrentObject->Id, 41);
  EXPECT_EQ(moved[1]->SystemObjectId, 40);

  // A single-mode update that leaves the clip out of the editable reverse
  // field removes it.
  const ObjectList left = Expand({Posted(R"({"_id":40,"_version":41,"title":"s"})", "film")});
  // The payload has no clips at all, which in single mode means an empty field. Clip 41 is
  // therefore added to the list as a deletion by the session user, ahead of the film.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->SystemObjectId, 41);
  EXPECT_TRUE(left[0]->DeletedAt.has_value());
  ASSERT_NE(left[0]->DeleteUser, nullptr);
  EXPECT_EQ(left[0]->DeleteUser->UserId, 3);
  ObjectApi shown = Posted(R"({"_id":40,"_version":41,"title":"s"})", "film");
  // The other mask shows the same clips with edit mode show, so leaving them out of the payload
  // says nothing about them.
  shown.Mask = "film_shown";
  EXPECT_EQ(Expand({shown}).size(), 1u) << "a read-only reverse field keeps its objects";
}

// A clip posted new, linked to a film found by its title (or, deferred, by
// an id that does not exist yet), owned by a user and placed in a pool
// both named by reference.
ObjectApi PostedClip(const std::string& filmLookup, const std::string& owner = "ref2") {
  // The lookup is pasted in as JSON and the owner as plain text inside quotes, so the first must
  // be a complete object and the second a bare reference.
  return Raw(
      R"({"_objecttype":"clip","_mask":"clip","_owner":{"_basetype":"user","user":{"lookup:_id":{"reference":")" +
      owner +
      R"("}}},"clip":{"_version":1,"_pool":{"pool":{"lookup:_id":{"reference":"system:standard"}}},"name":"c","film":{"_objecttype":"film","_mask":"film","film":{"lookup:_id":)" +
      filmLookup + "}}}}");
}

TEST_P(ObjectApiListTest, PostedLinksAndReferencesResolveOncePerKind) {
  // Creates the title value of film 40, whose text the next statement sets to the one that is
  // looked up.
  db_->Exec(setup::testing::TextValueRows(40, {21}));
  db_->Exec("UPDATE value SET text = 'Forty' WHERE object_id = 40 AND column_api_id = 21");
  // A lookup finds only what the session user reads: user 3 owns the target.
  db_->Exec("UPDATE object SET owner_user_id = 3 WHERE id = 40");
  // Gives the users the references ref1 to ref3, by which the owners are named.
  db_->Exec(R"(UPDATE "user" SET reference = 'ref' || CAST(id AS TEXT) WHERE id IN (1, 2, 3))");
  const std::string byTitle = R"({"title":"Forty"})";
  // No object 999 exists. The flag in the lookup allows the link to stay open instead of failing
  // the call.
  const std::string deferred = R"({"_system_object_id":999,"_allow_defer":true})";

  ObjectList out;
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    out = ObjectApiList{PostedClip(byTitle), PostedClip(deferred, "ref1")}.ApiToObject(tx, {});
  });
  ASSERT_EQ(out.size(), 2u);
  const Value* link = ValueAt(*out[0], 31);
  ASSERT_NE(link, nullptr);
  ASSERT_NE(link->LinkedObject, nullptr);
  EXPECT_EQ(link->LinkedObject->SystemObjectId, 40) << "found by its title";
  EXPECT_EQ(TextOf(*link->LinkedObject, 21), "Forty") << "the target is read with its values";
  const Value* later = ValueAt(*out[1], 31);
  ASSERT_NE(later, nullptr);
  ASSERT_NE(later->LinkedObject, nullptr);
  EXPECT_EQ(later->LinkedObject->SystemObjectId, 999);
  EXPECT_TRUE(later->LinkedObject->context_.deferred) << "resolved after the save";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(out[i]->Owner, nullptr);
    // The first clip keeps the default ref2 and the second names ref1, so a lookup that mixed up
    // the entries would show here.
    EXPECT_EQ(out[i]->Owner->UserId, i == 0 ? 2 : 1) << "the owner named by reference";
    ASSERT_NE(out[i]->Pool, nullptr);
    EXPECT_EQ(out[i]->Pool->Id, standard_->Id) << "the pool named by reference";
  }

  // Both go on into the save list, the deferred target unread.
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    ObjectList posted =
        ObjectApiList{PostedClip(byTitle), PostedClip(deferred)}.ApiToObject(tx, {});
    EXPECT_EQ(ExpandForSave(tx, posted, {}).size(), 2u);
  });

  // References that name nothing fail the call.
  EXPECT_NE(Failure({PostedClip(byTitle, "nobody")}).find("nobody"), std::string::npos);
  EXPECT_NE(Failure({PostedClip(R"({"title":"Missing"})")}), "");

  // One read per kind, whatever the number of objects.
  std::vector<int> counts;
  for (int n : {2, 40}) {
    ObjectApiList list;
    for (int i = 0; i < n; ++i) {
      // A list of 2 already holds both link forms and both owners. The list of 40 only repeats
      // them, so an equal count means one read per kind.
      list.push_back(PostedClip(i % 2 == 0 ? byTitle : deferred, i % 3 == 0 ? "ref1" : "ref2"));
    }
    counts.push_back(Statements([&] { EXPECT_EQ(Run(std::move(list)).size(), size_t(n)); }));
  }
  EXPECT_EQ(counts[0], counts[1]);
}

TEST_P(ObjectApiListTest, PostedReverseObjectsInTheSaveList) {
  // Film 44 (row 44) with no clips yet.
  db_->Exec(setup::testing::ObjectRows({{44, 44, 2}}));
  db_->Exec(setup::testing::TextValueRows(41, {32}));
  db_->Exec("UPDATE object SET pool_id = " + std::to_string(standard_->Id) + " WHERE id = 44");
  auto film = [](int64_t id, int64_t version, const std::string& clips) {
    // The key names the nested table clip and its link column film. clips must be a JSON array.
    return Posted(R"({"_id":)" + std::to_string(id) + R"(,"_version":)" + std::to_string(version) +
                      R"(,"title":"s","_reverse_nested:clip:film":)" + clips + "}",
                  "film");
  };
  // Reduces a save list to its object ids, so that order and content can be compared at once.
  auto sids = [](const ObjectList& l) {
    std::vector<int64_t> out;
    for (const auto& o : l) out.push_back(o->SystemObjectId);
    return out;
  };

  // Posted with its stored version: not saved again.
  const ObjectList unchanged = Expand({film(40, 41, R"([{"_id":41,"_version":41}])")});
  EXPECT_EQ(sids(unchanged), std::vector<int64_t>{40});

  // Changed: saved as its next version, keeping its stored link.
  const ObjectList changed =
      Expand({film(40, 41, R"([{"_id":41,"_version":42,"name":"renamed"}])")});
  // The film comes before its changed clip, whereas clips that are removed are placed ahead of it.
  ASSERT_EQ(sids(changed), (std::vector<int64_t>{40, 41}));
  EXPECT_EQ(changed[1]->Version, 42);
  EXPECT_EQ(TextOf(*changed[1], 32), "renamed");
  EXPECT_FALSE(changed[1]->DeletedAt.has_value());
  ASSERT_NE(changed[1]->CurrentObject, nullptr);
  EXPECT_EQ(changed[1]->CurrentObject->Version, 41);

  // A new clip beside the left-out stored one: the new one is saved in the
  // film's pool, the stored one removed first.
  const ObjectList replaced = Expand({film(40, 41, R"([{"_version":1,"name":"new"}])")});
  ASSERT_EQ(replaced.size(), 3u);
  EXPECT_EQ(replaced[0]->SystemObjectId, 41);
  EXPECT_TRUE(replaced[0]->DeletedAt.has_value()) << "the left-out clip is removed";
  EXPECT_EQ(replaced[1]->SystemObjectId, 40);
  const Object& fresh = *replaced[2];
  EXPECT_EQ(fresh.Version, 1);
  EXPECT_EQ(TextOf(fresh, 32), "new");
  ASSERT_NE(fresh.Pool, nullptr);
  EXPECT_EQ(fresh.Pool->Id, standard_->Id) << "the pool of its reverse parent";
  ASSERT_NE(fresh.Owner, nullptr);
  EXPECT_EQ(fresh.Owner->UserId, 3);
  // The clip was posted without its film link, since the nested mask does not show it; the
  // expansion adds the link to the film it was posted in.
  const Value* back = ValueAt(fresh, 31);
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->LinkedObject, nullptr);
  EXPECT_EQ(back->LinkedObject->SystemObjectId, 40) << "linked back to its film";

  // Moved to another film: its back link names the new film; the film it
  // left is not in the list, so nothing is removed.
  const ObjectList moved = Expand({film(44, 45, R"([{"_id":41,"_version":42,"name":"m"}])")});
  ASSERT_EQ(sids(moved), (std::vector<int64_t>{44, 41}));
  const Value* to = ValueAt(*moved[1], 31);
  ASSERT_NE(to, nullptr);
  ASSERT_NE(to->LinkedObject, nullptr);
  EXPECT_EQ(to->LinkedObject->SystemObjectId, 44);
  EXPECT_EQ(TextOf(*moved[1], 32), "m");

  // The version rules hold for reverse objects too.
  EXPECT_TRUE(
      ExpandFailure({film(40, 41, R"([{"_id":41,"_version":43}])")})
          .ends_with(
              "Received: 43 Current: 41 Expected: 42: Version mismatch, got 43 but expected 42"));
  // A group-mode edit cannot carry reverse objects: refused, not dropped.
  EXPECT_EQ(
      ExpandFailure({Posted(
          R"({"_id":[40],"title":"g","_reverse_nested:clip:film":[{"_id":41,"_version":42}]})",
          "film")}),
      "ObjectList.Load: Reverse context not allowed in group mode.");
}

TEST_P(ObjectApiListTest, AnObjectInsideItsOwnParentChain) {
  // Place 60 moved below its own child 61.
  const std::string err =
      ExpandFailure({Posted(R"({"_id":60,"_version":61,"_id_parent":61})", "place")});
  EXPECT_EQ(err, "The object #60 [_uuid: uuid-60] contains itself as parent and cannot be saved");
}

TEST(SaveListCheck, FirstFailureOfTheList) {
  datamodel::Datamodel dm;
  datamodel::Table& t = AddTable(dm, "note", 7);
  // The required column gives the check something to fail on; it works on a model of its own and
  // needs no database.
  AddColumn(t, "text", "text", 71).NotNull = true;
  datamodel::Mask& m = AddMask(t, "note", 701, true);
  AddField(m, *t.ColumnByApiId(71));
  dm.Enrich(global::Context());
  ObjectList list;
  // An empty list has nothing to check and passes.
  EXPECT_NO_THROW(Check(global::Context(), list));
  for (int64_t sid : {1, 2}) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = sid;
    o->SetMask(&m);
    // The record is present but holds no values, so both objects break the rule. The message names
    // only #1, as the check stops at the first failure.
    o->Record = std::make_shared<Record>();
    list.push_back(o);
  }
  EXPECT_EQ(base::test::WhatOf([&] { Check(global::Context(), list); }),
            "The object #1 cannot have no value in note.text");
}

INSTANTIATE_TEST_SUITE_P(Databases, ObjectApiListTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::api_list_test
