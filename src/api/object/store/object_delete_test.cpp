/*
 * Runs Delete against a real database per driver and checks the answer, the stored rows and the
 * hooks it calls. A shared data model and a small set of rows, rebuilt for each test, provide
 * referrers, plain links and hierarchies whose row id, version and object id are all the same
 * number, so expected values can be read off directly. Most tests go through Run, which opens a
 * write transaction for a user and records what the collection hooks receive; Count, Alive and
 * Deleted then look at the result in a transaction of their own.
 */
#include "api/object/store/object_delete.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object.h"
#include "api/object/store/dependents.h"
#include "api/object/store/object_list.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool_testing.h"
#include "api/user/session.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "db/sequence/sequence.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::object::delete_test {
namespace {

using database::testing::TestDB;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddReverse;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;
using datamodel::types::ValueType;

// doc (1): title (11), peer (12, a plain link to a doc), notes (13, reverse
//   of note.doc), refs (14, reverse of ref.doc);
// note (2): text (21), doc (22, reverse-editable, not null);
// ref (3): text (31), doc (32, reverse-editable, nullable);
// place (4, hierarchical): name (41);
// folder (5, hierarchical): name (51), kids (52, reverse_hierarchical).
struct Model {
  // Held by shared pointer, because the contexts built in SetUp and the object types refer to the
  // same model.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Model() {
    dm->Id = 9;
    Table& doc = AddTable(*dm, "doc", 1);
    Table& note = AddTable(*dm, "note", 2);
    Table& ref = AddTable(*dm, "ref", 3);
    Table& place = AddTable(*dm, "place", 4);
    AddColumn(doc, "title", "text", 11);
    AddLink(doc, "peer", doc, 12);
    AddColumn(note, "text", "text", 21);
    auto& noteDoc = AddLink(note, "doc", doc, 22);
    // This flag alone separates notes from refs: a note cannot lose its doc, so "setnull" deletes
    // it, while a ref gets a new version.
    noteDoc.NotNull = true;
    noteDoc.ReverseEdit = true;
    AddColumn(ref, "text", "text", 31);
    auto& refDoc = AddLink(ref, "doc", doc, 32);
    refDoc.ReverseEdit = true;
    // The reverse columns are what brings notes and refs along when a doc is loaded. The peer link
    // gets none, so a doc linking through it is found only by the search for forward linkers.
    AddReverse(doc, noteDoc, 13);
    AddReverse(doc, refDoc, 14);
    AddColumn(place, "name", "string", 41);
    place.Hierarchical = true;
    Table& folder = AddTable(*dm, "folder", 5);
    AddColumn(folder, "name", "string", 51);
    // The column points back at its own table, so a folder lists its child folders and Delete
    // takes them from the loaded object instead of searching by id.
    AddColumn(folder, "kids", "reverse_hierarchical", 52).OtherTable = &folder;
    folder.Hierarchical = true;

    Mask& dm1 = AddMask(doc, "doc", 101, true);
    AddField(dm1, *doc.ColumnByApiId(11));
    Field& peer = AddField(dm1, *doc.ColumnByApiId(12));
    // The mask below the reverse field shows the text but not the link back to the doc.
    AddField(AddSubMask(AddField(dm1, *doc.ColumnByApiId(13))), *note.ColumnByApiId(21));
    AddField(AddSubMask(AddField(dm1, *doc.ColumnByApiId(14))), *ref.ColumnByApiId(31));
    Mask& nm = AddMask(note, "note", 201, true);
    AddField(nm, *note.ColumnByApiId(21));
    Field& nd = AddField(nm, *note.ColumnByApiId(22));
    Mask& rm = AddMask(ref, "ref", 301, true);
    AddField(rm, *ref.ColumnByApiId(31));
    Field& rd = AddField(rm, *ref.ColumnByApiId(32));
    Mask& pm = AddMask(place, "place", 401, true);
    AddField(pm, *place.ColumnByApiId(41));
    Mask& fm = AddMask(folder, "folder", 501, true);
    AddField(fm, *folder.ColumnByApiId(51));
    AddField(AddSubMask(AddField(fm, *folder.ColumnByApiId(52))), *folder.ColumnByApiId(51));
    // All three link fields lead to docs, so they share the doc mask, which has to exist first.
    peer.LinkMask = nd.LinkMask = rd.LinkMask = &dm1;
    dm->Enrich(global::Context());
    // Parents of places and folders come from the same table, so each of these masks serves as its
    // own parent mask.
    pm.ParentMask = &pm;
    fm.ParentMask = &fm;
  }
};

const Model& M() {
  // Built on first use and then shared by all tests. The const does not reach through the dm
  // pointer, so a test that changed the model would change it for the tests after it.
  static const Model m;
  return m;
}

constexpr int64_t kOwner = 900001;  // owns every stored object

// The objects, each stored in row <id> as version <id> of object <id>:
// docs 10 (note 20 and ref 30 refer to it), 11 (alone), 12 and 13 (peers of
// each other), 14 (doc 15 links to it); places 40 > 41 > 42.
class DeleteTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Gives the policy texts their counts in a form the tests can compare, such as "remove 1 doc".
  // The table is global, so the previous one is kept in saved_ before it is replaced and put back
  // when the suite ends.
  static void SetUpTestSuite() {
    auto table = std::make_shared<loca::Localization>();
    std::istringstream csv(
        "key,en-US\n"
        "object.Delete.Policy.Remove,remove %(removeCount)s\n"
        "object.Delete.Policy.SetNull,remove %(removeCount)s null %(nullCount)s\n"
        "object.Delete.Policy.CreateCollection,collect\n"
        "object.Delete.Button,Delete\n"
        "object.Delete.Collection.TopLevel,Review %(unique)s\n");
    table->Load(csv);
    table->SetDefaultLang(loca::LanguageTag::Make("en-US"));
    saved_ = global::G().Loca;
    global::G().Loca = table;
  }
  static void TearDownTestSuite() { global::G().Loca = saved_; }

  void SetUp() override {
    // Each test gets its own database for the driver named by the parameter, so rows changed by
    // one test do not reach the next.
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::ObjectRows({{10, 10, 1},
                                          {11, 11, 1},
                                          {12, 12, 1},
                                          {13, 13, 1},
                                          {14, 14, 1},
                                          {15, 15, 1},
                                          {20, 20, 2},
                                          {30, 30, 3},
                                          {40, 40, 4},
                                          {41, 41, 4},
                                          {42, 42, 4},
                                          {50, 50, 5},
                                          {51, 51, 5}}));
    // Entry names an object by its object id, so this has to equal the row id.
    db_->Exec("UPDATE object SET object_id = id");
    // These calls only append INSERT statements to sql_; they run together in one Exec below.
    Text(10, 11, "A").Text(11, 11, "B").Text(12, 11, "C").Text(13, 11, "D");
    Link(12, 12, 13).Link(13, 12, 12).Link(15, 12, 14);
    Text(20, 21, "note").Link(20, 22, 10).Text(30, 31, "ref").Link(30, 32, 10);
    // Column 0 becomes NULL: a parent is stored as a value of its own type and not under a column.
    // The two rows make 40 the parent of 41 and 41 the parent of 42.
    Value(41, 0, ValueType::kIdParent, 40).Value(42, 0, ValueType::kIdParent, 41);
    Value(51, 0, ValueType::kIdParent, 50);
    db_->Exec(sql_);

    // One object type per table of the model, with the same api ids 1 to 5.
    objecttype::ObjecttypeList ots;
    for (int64_t api : {1, 2, 3, 4, 5}) {
      auto ot = std::make_shared<objecttype::Objecttype>();
      ot->ApiId = api;
      ot->Table = M().dm->TableByApiId(api);
      ots.push_back(ot);
    }
    baseconfig::BaseConfig bc;
    bc.FrontendLanguages.push_back(loca::LanguageTag::Make("en-US"));
    base_ = ots.Context(datamodel::ContextHead(datamodel::ContextCurrent(global::Context(), M().dm),
                                               M().dm))
                .WithValue(baseconfig::kBaseConfigKey, bc);
    database::ExecWriteTX(base_, [](database::Tx& tx) {
      // The rows above were inserted with fixed ids, so the sequences are moved past them.
      // Otherwise new versions and their values would be given ids that are already taken.
      for (const char* seq : {"object.id", "value.id"}) sequence::SetMaxId(tx, seq, 100);
    });
  }

  DeleteTest& Value(int64_t object, int64_t column, ValueType type, int64_t linked,
                    const std::string& text = "NULL") {
    // A linked id is written twice, as object and as version, because both are the same number in
    // this data. With 0 both columns are NULL.
    sql_ +=
        "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text, "
        "linked_system_object_id, linked_version) VALUES (" +
        std::to_string(++id_) + ", " + std::to_string(object) + ", 900001, " +
        (column > 0 ? std::to_string(column) : "NULL") + ", " +
        std::to_string(static_cast<int>(type)) + ", " + text + ", " +
        (linked > 0 ? std::to_string(linked) + ", " + std::to_string(linked) : "NULL, NULL") + ");";
    return *this;
  }
  DeleteTest& Text(int64_t object, int64_t column, const std::string& text) {
    // The quotes are added here and the text is not escaped, so it must not contain a single
    // quote. Value itself expects finished SQL.
    return Value(object, column, ValueType::kText, 0, "'" + text + "'");
  }
  DeleteTest& Link(int64_t object, int64_t column, int64_t to) {
    return Value(object, column, ValueType::kLinked, to);
  }

  // The input entry of a stored object: its id, table and version.
  static std::shared_ptr<Object> Entry(int64_t id, int64_t table, int64_t version = 0) {
    auto o = std::make_shared<Object>();
    o->ObjectId = id;
    o->TableApiId = table;
    // Version 0 stands for the stored one, so Entry(10, 1) names version 10 and Entry(10, 1, 3) a
    // stale version 3.
    o->Version = version == 0 ? id : version;
    return o;
  }

  // Only the session is added, so the data model and languages stay those of base_.
  global::Context As(int64_t user) const {
    return base_.WithValue(user::kSessionKey,
                           *pool::testing::SessionOf(user).Find(user::kSessionKey));
  }

  // Runs Delete in a write transaction as the user (none: without session);
  // the options get recording collection hooks.
  DeleteAnswer Run(ObjectList input, const std::string& policy,
                   std::optional<int64_t> user = kOwner) {
    DeleteOpts opts;
    opts.DeletePolicy = policy;
    // Each run replaces the recorded ids, so a test with two runs must check the first before it
    // starts the second.
    opts.RemoveObjectsFromCollections = [this](database::Tx&, std::span<const int64_t> ids) {
      removedFromCollections_.assign(ids.begin(), ids.end());
    };
    opts.SaveCollectionObjects = [this](database::Tx&, std::shared_ptr<collection::Collection> c,
                                        const ObjectList& objects) {
      // Entries are added in the order of the calls, and the collection is kept by pointer so that
      // its Id and IdParent can be compared later.
      filled_.push_back({c, SystemObjectIds(objects)});
    };
    // Without a user the context has no session, which leads to "User required".
    const global::Context ctx = user ? As(*user) : base_;
    return database::ExecWriteTX(ctx, [&](database::Tx& tx) { return Delete(tx, input, opts); });
  }

  int64_t Count(const std::string& sql) {
    // A query without a row gives -1, which cannot be mistaken for a count of 0.
    return database::ExecReadTX(
        base_, [&](database::Tx& tx) { return tx.Get<int64_t>(sql).value_or(-1); });
  }
  // The latest rows that are not deleted, and the deleted ones.
  int64_t Alive(int64_t sid) {
    return Count(
        "SELECT COUNT(*) FROM object WHERE latest_version AND deleted_at IS NULL AND "
        "system_object_id = " +
        std::to_string(sid));
  }
  // Also requires the deleting user to be kOwner, so the result is 1 only if Delete stored who
  // deleted the object.
  int64_t Deleted(int64_t sid) {
    return Count(
        "SELECT COUNT(*) FROM object WHERE latest_version AND deleted_at IS NOT NULL AND "
        "delete_user_id = 900001 AND system_object_id = " +
        std::to_string(sid));
  }

  std::unique_ptr<TestDB> db_;
  global::Context base_;
  std::string sql_;
  // The last value id handed out. It goes on counting when a test adds more values after SetUp.
  int64_t id_ = 0;
  std::vector<int64_t> removedFromCollections_;
  std::vector<std::pair<std::shared_ptr<collection::Collection>, std::vector<int64_t>>> filled_;
  static inline std::shared_ptr<loca::Localization> saved_;
};

// An empty result means that nothing was thrown, so a comparison with an expected message fails
// instead of passing unnoticed.
std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_P(DeleteTest, Errors) {
  // Prepares the "already deleted" case; the other cases leave doc 11 alone.
  db_->Exec("UPDATE object SET deleted_at = '2024-03-05 10:20:30' WHERE id = 11");
  struct Case {
    std::string name;
    ObjectList input;
    std::string policy;
    std::optional<int64_t> user;
    std::string want;  // the start of the message
  };
  // The triple number in a message is the position in the input, counted from 0: for {10, 10} and
  // for {10, 11} the first entry passes and triple 1 is refused. Doc 14 is held by doc 15, which
  // "setnull" cannot release, as a peer link has no reverse field.
  const std::vector<Case> cases = {
      {"no session", {Entry(10, 1)}, "remove", std::nullopt, "User required"},
      {"unknown object",
       {Entry(99, 1)},
       "remove",
       kOwner,
       "Loading objects for delete failed: Object not found: triple 0, object id 99"},
      // Neither the object nor its current version shows to who may not
      // read it.
      {"unreadable, stale version",
       {Entry(10, 1, 3)},
       "remove",
       5,
       "Loading objects for delete failed: Object not found: triple 0, object id 10"},
      {"named twice",
       {Entry(10, 1), Entry(10, 1)},
       "remove",
       kOwner,
       "Unable to delete duplicate object triple 1. SystemObjectID: 10"},
      {"stale version",
       {Entry(10, 1, 3)},
       "remove",
       kOwner,
       "Unable to delete object triple 0. Wrong version 3. Expected 10"},
      {"already deleted",
       {Entry(10, 1), Entry(11, 1)},
       "remove",
       kOwner,
       "Unable to delete object triple 1. SystemObjectID 11 already deleted: "
       "\"2024-03-05T10:20:30Z\""},
      {"still linked",
       {Entry(14, 1)},
       "remove",
       kOwner,
       "Unable to deleted objects, 1 other objects still link to them"},
      {"still linked, setnull",
       {Entry(14, 1)},
       "setnull",
       kOwner,
       "Unable to deleted objects, 1 other objects still link to them"},
  };
  for (const Case& c : cases) {
    const std::string got = Thrown([&] { Run(c.input, c.policy, c.user); });
    // Only the beginning is compared, so text that follows the expected part does not matter.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event"), 0);
  // The one row is doc 11, marked at the start of the test.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE deleted_at IS NOT NULL"), 1);
}

TEST_P(DeleteTest, ConfirmationOffersThePolicies) {
  struct Opt {
    std::string value;
    std::string text;
    bool disabled;
  };
  struct Case {
    std::string name;
    ObjectList input;
    std::string policy;
    std::vector<Opt> want;
  };
  // An empty policy and an unknown one both lead to the question. For doc 10 "remove" counts the
  // doc, note 20 and ref 30, while "setnull" deletes the first two and changes only the ref. For
  // place 40 "remove" counts 40, 41 and 42, but "setnull" only 40 and its child 41, since 42 keeps
  // its parent. Where nothing can be set null the option is missing.
  const std::vector<Case> cases = {
      {"nothing depends on it",
       {Entry(11, 1)},
       "",
       {{"remove", "remove 1 doc", false}, {"create_collection", "collect", false}}},
      {"referrers: a not-null and a nullable one",
       {Entry(10, 1)},
       "unknown",
       {{"remove", "remove 1 doc, 1 note, 1 ref", false},
        {"setnull", "remove 1 doc, 1 note null 1 ref", false},
        {"create_collection", "collect", false}}},
      {"a plain link from outside blocks",
       {Entry(14, 1)},
       "",
       {{"remove", "remove 1 doc", true}, {"create_collection", "collect", false}}},
      {"linking each other does not block",
       {Entry(12, 1), Entry(13, 1)},
       "",
       {{"remove", "remove 2 doc", false}, {"create_collection", "collect", false}}},
      {"hierarchy: a child and a descendant",
       {Entry(40, 4)},
       "",
       {{"remove", "remove 3 place", false},
        {"setnull", "remove 1 place null 1 place", false},
        {"create_collection", "collect", false}}},
      {"hierarchy through a reverse_hierarchical field",
       {Entry(50, 5)},
       "",
       {{"remove", "remove 2 folder", false},
        {"setnull", "remove 1 folder null 1 folder", false},
        {"create_collection", "collect", false}}},
  };
  for (const Case& c : cases) {
    try {
      Run(c.input, c.policy);
      ADD_FAILURE() << c.name << ": no confirmation";
    } catch (const verrors::Response202& r) {
      // The size checks are assertions because the lines after them index into the lists; a wrong
      // size ends the test there.
      ASSERT_EQ(r.Tasks.size(), 1u) << c.name;
      const verrors::Task& t = r.Tasks[0];
      ASSERT_EQ(t.Form.size(), 1u) << c.name;
      EXPECT_EQ(t.Form[0].Name, "delete_policy") << c.name;
      EXPECT_EQ(t.Form[0].Type, "options") << c.name;
      ASSERT_EQ(t.Form[0].Options.size(), c.want.size()) << c.name;
      for (size_t i = 0; i < c.want.size(); i++) {
        const verrors::TaskOpt& o = t.Form[0].Options[i];
        EXPECT_EQ(o.Value, c.want[i].value) << c.name;
        EXPECT_EQ(o.Text, c.want[i].text) << c.name << " " << o.Value;
        EXPECT_EQ(o.Disabled, c.want[i].disabled) << c.name << " " << o.Value;
      }
      ASSERT_EQ(t.Buttons.size(), 1u);
      EXPECT_EQ(t.Buttons[0].ConfirmKey, "confirm");
      EXPECT_EQ(t.Buttons[0].ConfirmValue, "delete");
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE deleted_at IS NOT NULL"), 0);
}

TEST_P(DeleteTest, RemoveDeletesTheReferrers) {
  ObjectList input{Entry(10, 1)};
  input[0]->CommentDeleted = "gone";
  const DeleteAnswer a = Run(input, "remove");
  // The requested doc comes first, then the nullable ref 30, then the not-null note 20. The fields
  // that stay empty are missing from the JSON.
  EXPECT_EQ(json::Write(json::Encode(a)), R"({"policy":"remove","removed":[10,30,20]})");
  for (int64_t sid : {10, 20, 30}) EXPECT_EQ(Deleted(sid), 1) << sid;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE comment_deleted = 'gone'"), 3)
      << "the referrers deleted with it carry its comment";
  // SetUp stores 13 rows, and a deletion marks the latest row instead of adding one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object"), 13) << "no new versions";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DELETE'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND object_id IN "
                  "(10, 20, 30)"),
            3);
  EXPECT_EQ(removedFromCollections_, (std::vector<int64_t>{10, 30, 20}));
}

TEST_P(DeleteTest, RemoveDeletesTheWholeHierarchy) {
  const DeleteAnswer a = Run({Entry(40, 4)}, "remove");
  // Descendant 42 stands before child 41, because Delete lists descendants ahead of children.
  EXPECT_EQ(json::Write(json::Encode(a)), R"({"policy":"remove","removed":[40,42,41]})");
  for (int64_t sid : {40, 41, 42}) EXPECT_EQ(Deleted(sid), 1) << sid;
}

TEST_P(DeleteTest, SetNullGivesNewVersionsAndDeletesTheNotNullReferrers) {
  ObjectList input{Entry(10, 1)};
  input[0]->CommentDeleted = "gone";
  const DeleteAnswer a = Run(input, "setnull");
  EXPECT_EQ(json::Write(json::Encode(a)),
            R"({"policy":"setnull","removed":[10,20],"setnull":[30]})");
  EXPECT_EQ(Deleted(10), 1);
  EXPECT_EQ(Deleted(20), 1);
  EXPECT_EQ(Alive(30), 1);
  // Ref 30 was stored as version 30, so the version saved without its link is 31.
  EXPECT_EQ(Count("SELECT version FROM object WHERE latest_version AND system_object_id = 30"), 31)
      << "the referrer's next version";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value v JOIN object o ON o.id = v.object_id WHERE "
                  "o.latest_version AND o.system_object_id = 30 AND v.column_api_id = 32"),
            0)
      << "without its link";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value v JOIN object o ON o.id = v.object_id WHERE "
                  "o.latest_version AND o.system_object_id = 30 AND v.column_api_id = 31"),
            1)
      << "its other values kept";
  // The doc and the note give the two delete events, the new version of the ref the single update.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DELETE'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_UPDATE'"), 1);
  EXPECT_EQ(removedFromCollections_, (std::vector<int64_t>{10, 20}));

  // A hierarchy: the child loses its parent, the descendant stays as it is.
  const DeleteAnswer h = Run({Entry(40, 4)}, "setnull");
  EXPECT_EQ(json::Write(json::Encode(h)), R"({"policy":"setnull","removed":[40],"setnull":[41]})");
  EXPECT_EQ(Deleted(40), 1);
  // This is object 41 in its next version, 41 + 1, and not object 42.
  EXPECT_EQ(Count("SELECT version FROM object WHERE latest_version AND system_object_id = 41"), 42);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value_latest WHERE type = 7 AND system_object_id = 41"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value_latest WHERE type = 7 AND system_object_id = 42"), 1);
}

TEST_P(DeleteTest, ObjectsLinkingEachOtherAreDeletedTogether) {
  const DeleteAnswer a = Run({Entry(12, 1), Entry(13, 1)}, "remove");
  // Neither counts as a linker from outside, since both ids are in the delete list when the links
  // are searched.
  EXPECT_EQ(a.Removed, (std::vector<int64_t>{12, 13}));
  EXPECT_EQ(Deleted(12) + Deleted(13), 2);
  // Alone, each is held by the other.
  EXPECT_NE(Thrown([&] { Run({Entry(14, 1)}, "remove"); }), "");
}

TEST_P(DeleteTest, RightsAreCheckedBeforeAnythingIsWritten) {
  // A plain user who reads nothing may not delete, not even by set-null,
  // and learns nothing of the object.
  for (const char* policy : {"remove", "setnull"}) {
    EXPECT_EQ(Thrown([&] { Run({Entry(10, 1)}, policy, 5); }),
              "Loading objects for delete failed: Object not found: triple 0, object id 10")
        << policy;
  }
  // User 5 may delete the doc and its note, but not change or delete the
  // ref that "setnull" would give a new version and "remove" would delete.
  db_->Exec(setup::testing::UserRows({5}) +
            "INSERT INTO \"right\" (id, created_at, position, sticky, active, object_id, "
            "who_user_id, rights) VALUES (1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 10, 5, "
            "'{\"delete\":{}}'), (2, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 20, 5, "
            "'{\"delete\":{}}')");
  // Under "setnull" docs and notes to delete pass and ref 30 fails on "write". Under "remove" the
  // ref stands in the delete list [10, 30, 20] itself and fails on "delete".
  for (auto [policy, right] : {std::pair{"setnull", "write"}, std::pair{"remove", "delete"}}) {
    const std::string got = Thrown([&] { Run({Entry(10, 1)}, policy, 5); });
    EXPECT_EQ(got, std::string("The object 30 needs right \"") + right + "\"") << policy;
  }
  // The row count shows that no new version of the ref was saved before the refusal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object"), 13);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event"), 0);
}

TEST_P(DeleteTest, DeletedObjectsLeaveTheirCollections) {
  db_->Exec(R"(INSERT INTO "collection" (id, created_at, version, children_allowed, objects_allowed,
          is_system_collection, owner_user_id, private_acl, pin_code, uuid, object_count)
          VALUES (50, '2021-01-01 00:00:00', 1, FALSE, TRUE, FALSE, )" +
            std::to_string(kOwner) + R"(, FALSE, '', 'c50', 1))");
  // The version is copied from the stored row, so the entry refers to the object exactly as it is
  // stored.
  db_->Exec(
      R"(INSERT INTO collection_object (id, collection_id, system_object_id, version, position)
          SELECT 1, 50, system_object_id, version, 1 FROM object
          WHERE system_object_id = 10 AND latest_version)");
  DeleteOpts opts;  // no collection hook: the collection contents themselves
  opts.DeletePolicy = "remove";
  const ObjectList input{Entry(10, 1)};
  database::ExecWriteTX(As(kOwner), [&](database::Tx& tx) { Delete(tx, input, opts); });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_object"), 0);
  // The stored count started at 1, so it has to go down together with the entry.
  EXPECT_EQ(Count("SELECT object_count FROM collection WHERE id = 50"), 0);
}

TEST_P(DeleteTest, TransitionCallbackSeesTheDeleteList) {
  DeleteOpts opts;
  opts.DeletePolicy = "remove";
  opts.RemoveObjectsFromCollections = [](database::Tx&, std::span<const int64_t>) {};
  std::vector<int64_t> seen;
  opts.TransitionCallback = [&](const ObjectList& list) {
    seen = SystemObjectIds(list);
    // Throwing from the callback has to stop the deletion before the save, and the message arrives
    // without a prefix, because the call is not wrapped in a context.
    throw base::Error("refused by a transition");
  };
  const ObjectList input{Entry(10, 1)};
  EXPECT_EQ(Thrown([&] {
              database::ExecWriteTX(As(kOwner), [&](database::Tx& tx) { Delete(tx, input, opts); });
            }),
            "refused by a transition");
  // The callback gets the full list with the referrers the policy added, not only the requested
  // doc.
  EXPECT_EQ(seen, (std::vector<int64_t>{10, 30, 20}));
  EXPECT_EQ(Alive(10), 1);
}

TEST_P(DeleteTest, CreateCollectionFilesThePlansForReview) {
  // Collection 2 is the user's top level, found by its reference, and lies below the system root
  // 1.
  db_->Exec(
      "INSERT INTO \"collection\" (id, id_parent, created_at, version, children_allowed, "
      "objects_allowed, is_system_collection, reference, owner_user_id, private_acl, pin_code, "
      "uuid) VALUES (1, NULL, CURRENT_TIMESTAMP, 1, TRUE, FALSE, TRUE, 'system:root', 900001, "
      "FALSE, '', 'c1'), (2, 1, CURRENT_TIMESTAMP, 1, TRUE, TRUE, TRUE, 'user:id900001', "
      "900001, FALSE, '', 'c2')");
  // New collections are numbered above 100, clear of the two inserted by hand; the check on the
  // answer below relies on this.
  database::ExecWriteTX(base_,
                        [](database::Tx& tx) { sequence::SetMaxId(tx, "collection.id", 100); });
  const DeleteAnswer a = Run({Entry(10, 1)}, "create_collection");
  EXPECT_GT(a.CreateCollection, 100);
  EXPECT_TRUE(a.Removed.empty());
  EXPECT_EQ(Alive(10) + Alive(20) + Alive(30), 3) << "nothing is deleted";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object"), 13);
  // Six collections, each filled with its plan, also when empty: the
  // requested objects, what "remove" adds and what stops it, what "setnull"
  // deletes, gives new versions and what stops it.
  struct Want {
    int64_t parentIdx;  // into filled_, -1 for the user's top level
    std::vector<int64_t> objects;
  };
  // In the order of the calls: the requested doc, then under it what "remove" adds and its empty
  // list of blockers, then again under the first what "setnull" deletes, with the changed ref and
  // its blockers below that. An index of 0 therefore means the first collection and 3 the fourth.
  const std::vector<Want> want = {{-1, {10}}, {0, {30, 20}}, {1, {}},
                                  {0, {20}},  {3, {30}},     {3, {}}};
  ASSERT_EQ(filled_.size(), want.size());
  EXPECT_EQ(filled_[0].first->Id, a.CreateCollection);
  for (size_t i = 0; i < want.size(); i++) {
    // The value 2 is the id of the user's collection inserted above.
    const int64_t parent = want[i].parentIdx < 0 ? 2 : filled_[want[i].parentIdx].first->Id;
    EXPECT_EQ(filled_[i].first->IdParent, parent) << i;
    EXPECT_EQ(filled_[i].second, want[i].objects) << i;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM \"collection\" WHERE owner_user_id = 900001 AND "
                    "children_allowed AND objects_allowed AND id = " +
                    std::to_string(filled_[i].first->Id)),
              1)
        << i;
  }
  const std::string* text = filled_[0].first->Displayname.Get("en-US");
  ASSERT_NE(text, nullptr);
  const std::string name = *text;
  EXPECT_EQ(name.substr(0, 7), "Review ");
  // "Review " has 7 characters and the stamp 19, so the name has 26. The time itself depends on
  // the clock and is not compared.
  EXPECT_EQ(name.size(), 7 + std::string("2006-01-02 15:04:05").size()) << name;

  // Without the user's top-level collection.
  db_->Exec("DELETE FROM \"collection\" WHERE id <> 1");
  EXPECT_EQ(Thrown([&] { Run({Entry(10, 1)}, "create_collection"); }).substr(0, 15),
            "error loading: ");
}

TEST_P(DeleteTest, AReferrerOfSeveralObjectsIsSavedOnce) {
  // Ref 31 refers to docs 10 and 11.
  db_->Exec(setup::testing::ObjectRows({{31, 31, 3}}) + "UPDATE object SET object_id = id");
  // The statements of SetUp have already run; without the clear they would be inserted a second
  // time under the same value ids.
  sql_.clear();
  Link(31, 32, 10);
  Link(31, 32, 11);
  db_->Exec(sql_);
  const DeleteAnswer a = Run({Entry(10, 1), Entry(11, 1)}, "remove");
  // Ref 31 is met through doc 10 and again through doc 11 but listed at its first place only,
  // which gives 5 delete events and not 6.
  EXPECT_EQ(a.Removed, (std::vector<int64_t>{10, 11, 30, 31, 20}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DELETE'"), 5);
}

TEST_P(DeleteTest, Searches) {
  database::ExecReadTX(base_, [](database::Tx& tx) {
    const std::vector<int64_t> places{40};
    EXPECT_EQ(FindImmediateChildIds(tx, places), std::vector<int64_t>{41});
    // The whole subtree is returned without the starting place itself, while the search above
    // stops at the direct children.
    EXPECT_EQ(FindChildIds(tx, places), (std::vector<int64_t>{41, 42}));
    EXPECT_TRUE(FindImmediateChildIds(tx, {}).empty());
    const std::vector<int64_t> docs{10, 12, 14};
    // Note 20 and ref 30 link through reverse-editable columns.
    EXPECT_EQ(SystemObjectIds(FindLinkedForwardObjects(tx, docs)), (std::vector<int64_t>{13, 15}));
  });
}

// Runs each test once per driver and puts the driver into the test name.
INSTANTIATE_TEST_SUITE_P(Databases, DeleteTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::delete_test
