/*
 * Saves objects through Save into a fresh database per test and judges the outcome by SQL counts;
 * the tests of unique values, value checks and word splitting work in memory alone. One shared
 * datamodel supplies the masks and fields from which small helpers build prepared objects. The
 * fixture seeds one stored book, raises the sequences and keeps the context in which its helpers
 * save in a write transaction and count in a read transaction. A failed save rolls back its rows,
 * yet the ids it drew stay on the objects, and some tests read them afterwards. The concurrency
 * tests open and commit their transactions by hand so that two saves overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/worker.h"
#include "api/object/codec/terms.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/value_check.h"
#include "api/object/store/object_save.h"
#include "api/object/store/unique.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "db/sequence/sequence.h"
#include "db/setup/schema_testing.h"

namespace vyro::object::save_test {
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
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;

// book (1): title (11, unique, at most 10 bytes), link to a book (12),
// notes nested (13) with note (41, unique in the object, at most 3 bytes),
// code (14, string, not null, at least 3 bytes), label (15, localized, at
// most 4 bytes), flag (16, boolean; unique with the title); the mask
// "strict" holds them all; shelf (2): pool managed, name (21).
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  // The mask and field pointers point into dm, so they stay usable just as long as the Model
  // lives.
  Mask *book = nullptr, *shelf = nullptr, *strict = nullptr;
  const Field *title = nullptr, *link = nullptr, *notes = nullptr, *note = nullptr;
  // The same columns seen through the "strict" mask. Its fields are separate from those of "book",
  // so a value made for one mask is not interchangeable with the other by pointer.
  const Field *sTitle = nullptr, *sCode = nullptr, *sLabel = nullptr, *sFlag = nullptr,
              *sNotes = nullptr, *sNote = nullptr;

  // Tables and columns come first because masks refer to them, and Enrich follows once both are
  // complete. Pool, the unique keys and the checks are then set directly on the tables and
  // columns.
  Model() {
    dm->Id = 900001;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& shelfT = AddTable(*dm, "shelf", 2);
    AddColumn(bookT, "title", "text", 11);
    AddLink(bookT, "link", bookT, 12);
    Table& notesT = AddNested(bookT, "notes", 13, 5);
    AddColumn(notesT, "note", "string", 41);
    AddColumn(bookT, "code", "string", 14);
    AddColumn(bookT, "label", "text_l10n", 15);
    AddColumn(bookT, "flag", "boolean", 16);
    AddColumn(shelfT, "name", "text", 21);
    book = &AddMask(bookT, "book", 101, true);
    title = &AddField(*book, *bookT.ColumnByApiId(11));
    Field& l = AddField(*book, *bookT.ColumnByApiId(12));
    link = &l;
    Field& n = AddField(*book, *bookT.ColumnByApiId(13));
    notes = &n;
    note = &AddField(AddSubMask(n), *notesT.ColumnByApiId(41));
    // The link column points back to its own table, so the field can reuse the mask under
    // construction; book was assigned above.
    l.LinkMask = book;
    strict = &AddMask(bookT, "strict", 102);
    sTitle = &AddField(*strict, *bookT.ColumnByApiId(11));
    sCode = &AddField(*strict, *bookT.ColumnByApiId(14));
    sLabel = &AddField(*strict, *bookT.ColumnByApiId(15));
    sFlag = &AddField(*strict, *bookT.ColumnByApiId(16));
    Field& sn = AddField(*strict, *bookT.ColumnByApiId(13));
    sNotes = &sn;
    sNote = &AddField(AddSubMask(sn), *notesT.ColumnByApiId(41));
    shelf = &AddMask(shelfT, "shelf", 201, true);
    AddField(*shelf, *shelfT.ColumnByApiId(21));
    dm->Enrich(global::Context());
    shelfT.Pool = true;
    // Builds a unique key by hand, including its back pointer and its position. idx_ is the size
    // before the push: the third key of book gets 2, and UniqueValueTest finds it again in the
    // prefix "1:2".
    auto key = [](Table& t, std::vector<int64_t> cols) {
      datamodel::TableUniqueKey k;
      for (int64_t api : cols) k.Columns.push_back({0, t.ColumnByApiId(api)});
      k.table_ = &t;
      k.idx_ = static_cast<int64_t>(t.UniqueKeys.size());
      t.UniqueKeys.push_back(k);
    };
    // The order of these calls fixes the key numbers that tests expect: 0 for title, 1 for label,
    // 2 for title with flag. A book with just a title fills keys 0 and 2, hence the two
    // object_unique rows counted further down.
    key(bookT, {11});
    key(bookT, {15});
    key(bookT, {11, 16});
    key(notesT, {41});
    bookT.ColumnByApiId(11)->CheckLengthMax = 10;
    bookT.ColumnByApiId(14)->NotNull = true;
    // A minimum without a maximum; the message then prints the range as "3-0", where 0 stands for
    // no upper limit.
    bookT.ColumnByApiId(14)->CheckLengthMin = 3;
    bookT.ColumnByApiId(15)->CheckLengthMax = 4;
    notesT.ColumnByApiId(41)->CheckLengthMax = 3;
  }
};

// Built on the first call and kept until the process ends, so the raw pointers that objects and
// values take from it outlive each test. It is shared by all tests, hence const.
const Model& M() {
  static const Model m;
  return m;
}

// The save reaches the table through this wrapper: assignIdentity reads Table->Pool to decide
// whether a pool is required or refused.
std::shared_ptr<objecttype::Objecttype> Ot(const Mask* mask) {
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = mask->Table->ApiId;
  ot->Table = mask->Table;
  return ot;
}

// Builds an object ready for Save as a first version. Row id, object id, system object id and UUID
// stay unset, so the save draws or makes them unless a test fills them in.
std::shared_ptr<Object> New(const std::string& title, const Mask* mask = M().book) {
  auto o = std::make_shared<Object>();
  o->SetMask(mask);
  o->Objecttype = Ot(mask);
  o->TableApiId = mask->Table->ApiId;
  o->DatamodelId = 900001;
  // Version 1 lets drawNumbers assign object and system object ids. A test that raises it must
  // supply both ids and a CurrentObject itself.
  o->Version = 1;
  o->Owner = acl::Who::NewWhoFromId(900001, std::nullopt);
  o->Record = std::make_shared<Record>();
  // The first field of a mask is its text column: title in both book masks, name in "shelf". An
  // empty title leaves the record without values, so such an object writes no value row for it.
  if (!title.empty()) {
    auto v = NewValue(mask, *mask->Fields[0]);
    v->ValueText = title;
    o->Record->push_back(v);
  }
  return o;
}

// The message of what fn throws, "" when it does not throw.
std::string Thrown(const std::function<void()>& fn) {
  // Exceptions outside std::exception pass through. The concurrency tests also call this inside
  // their threads, where an escaping exception would end the process.
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The value holds the target object, not its numbers. The target may therefore still be unsaved
// and sit in the same list: collectRows syncs links after the ids are assigned.
void LinkTo(Object& from, std::shared_ptr<Object> to) {
  auto v = NewValue(M().book, *M().link);
  v->LinkedObject = std::move(to);
  from.Record->push_back(v);
}

// The test parameter is the driver name. The database and context are set up anew for each test,
// so row counts start from the one seeded book.
class SaveTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Book 10, stored as version 1 in row 1; table 2 for the shelves.
    db_->Exec(setup::testing::ObjectRows({{1, 10, 1}}));
    db_->Exec(
        "INSERT INTO \"table\" (id, datamodel_id, api_id, position, name, pool, acl, tags, "
        "hierarchical, polyhierarchical, main_search, unique_keys) VALUES (900002, 900001, 2, 2, "
        "'shelf', TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, '[]')");
    // These are the numbers that Stored() claims for row 1, so versions 2 and 3 continue a
    // consistent history.
    db_->Exec("UPDATE object SET version = 1, object_id = 10 WHERE id = 1");
    objecttype::ObjecttypeList ots;
    for (const Mask* m : {M().book, M().shelf}) ots.push_back(Ot(m));
    // The context carries the current datamodel and both object types to the code under test,
    // which receives no other reference to them.
    ctx_ = ots.Context(datamodel::ContextCurrent(global::Context(), M().dm));
    database::ExecWriteTX(ctx_, [](database::Tx& tx) {
      // Tests insert low ids by hand, such as object row 1 and value rows 1 and 2. Starting the
      // sequences at 100 keeps drawn ids clear of them.
      for (const char* seq :
           {"object.id", "object.system_object_id", "object.table_id.1", "value.id"}) {
        sequence::SetMaxId(tx, seq, 100);
      }
    });
  }
  // One write transaction per save: it commits when Save returns and rolls back when Save throws,
  // and the exception reaches the caller.
  void Run(ObjectList& list, SaveContext sc = {}) {
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { Save(tx, list, sc); });
  }
  // Also used to read a single id or column. A query that finds no row gives -1, which keeps "no
  // such row" apart from a count of 0.
  int64_t Count(const std::string& sql) {
    return database::ExecReadTX(
        ctx_, [&](database::Tx& tx) { return tx.Get<int64_t>(sql).value_or(-1); });
  }
  // The stored row 1 as the save would find it.
  static std::shared_ptr<Object> Stored() {
    // Nothing is read from the database. With Id 1 the object takes the in-place update when it is
    // saved itself, and as a CurrentObject it names the row that loses its latest mark.
    auto o = New("");
    o->Id = 1;
    o->SystemObjectId = 10;
    o->ObjectId = 10;
    o->LatestVersion = true;
    o->Uuid = "uuid-10";
    // Set by hand because a row with an id skips assignIdentity, which fills the owner columns and
    // the creation time for new rows.
    o->OwnerUserId = 900001;
    o->CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return o;
  }

  std::unique_ptr<TestDB> db_;
  global::Context ctx_;
};

// One list mixes given and drawn numbers, a link between two of its members, two successive
// versions of the stored book and nested values, so the order of the steps inside one save
// matters.
TEST_P(SaveTest, NewObjectsVersionsAndLinks) {
  // A link stored earlier by UUID to an object that did not exist yet.
  db_->Exec(
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, text, "
      "linked_system_object_id) VALUES (1, 1, 900001, 12, 3, 'uuid-new', 0)");
  // And one by system object id without version.
  db_->Exec(
      "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, "
      "linked_system_object_id) VALUES (2, 1, 900001, 12, 3, 700)");
  auto a = New("Alpha");
  // A given UUID may already be named by a stored link, so collectRows passes it on to
  // ResolveUuidLinks. UUIDs made during the save are left out there.
  a->Uuid = "uuid-new";
  // The table's sequence stands at 100. drawNumbers first raises it to the given 500, so Beta,
  // which needs a number from the same sequence, gets one above 500.
  a->ObjectId = 500;
  // A tag and an ACL row, both stored against the new row id.
  db_->Exec(
      "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
      "'g', 'checkbox'); INSERT INTO tag (id, created_at, taggroup_id, displayname, "
      "description, type, displaytype, frontend_prefs) VALUES (3, CURRENT_TIMESTAMP, 1, 't', "
      "'', 'individual', '', '{}')");
  auto tag = std::make_shared<ObjectTag>();
  tag->TagId = 3;
  a->Tags.push_back(tag);
  auto right = std::make_shared<acl::Right>();
  right->Who = acl::Who::NewWhoFromId(900001, std::nullopt);
  right->Active = true;
  right->Rights = acl::AclItemRights{};
  a->RightList.push_back(right);
  auto b = New("Beta");
  // This given system object id is the one that value row 2 links to without a version;
  // resolveLinks sets linked_version to 1 for it.
  b->SystemObjectId = 700;
  LinkTo(*b, a);  // saved in the same list
  auto v2 = New("Ten two");
  v2->Version = 2;
  v2->CurrentObject = Stored();
  auto v3 = New("Ten three");
  v3->Version = 3;
  v3->CurrentObject = v2;
  // The link to v3 makes the save store v2 without the latest mark and hand v2's newly made UUID
  // on to v3. It is a plain pointer; v3 and the list keep the object alive.
  v2->context_.samePayloadNewerVersion = v3.get();
  // Both versions bring their numbers along, since drawNumbers assigns them to version 1 alone.
  v2->SystemObjectId = v3->SystemObjectId = 10;
  v2->ObjectId = v3->ObjectId = 10;
  auto nested = New("With notes");
  auto notes = NewValue(M().book, *M().notes);
  // Each nested row is stored as a record head and a note. With the title that makes 1 + 2 * 2 = 5
  // value rows, as counted below.
  for (const char* t : {"x", "y"}) {
    auto row = std::make_shared<Record>();
    auto n = NewValue(M().notes->SubMask.get(), *M().note);
    n->ValueText = t;
    row->push_back(n);
    notes->Nested.push_back(row);
  }
  nested->Record->push_back(notes);
  ObjectList list{a, b, v2, v3, nested};
  Run(list);

  EXPECT_EQ(a->ObjectId, 500);
  EXPECT_GT(b->ObjectId, 500) << "new numbers come after the given ones";
  EXPECT_NE(a->SystemObjectId, b->SystemObjectId);
  EXPECT_FALSE(v2->LatestVersion);
  EXPECT_TRUE(v3->LatestVersion);
  EXPECT_FALSE(v2->Uuid.empty());
  EXPECT_EQ(v3->Uuid, v2->Uuid) << "the newer version takes the UUID made for the older";
  // Row 1 was the stored version behind v2, so it has to be retired before the rows of v2 and v3
  // go in.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE id = 1 AND NOT latest_version AND "
                  "updated_at IS NOT NULL"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE system_object_id = 10 AND latest_version "
                  "AND version = 3"),
            1);
  // The old UUID link and the link within the list carry numbers now.
  EXPECT_EQ(Count("SELECT linked_system_object_id FROM value WHERE id = 1 AND text IS NULL AND "
                  "linked_version = 1"),
            a->SystemObjectId);
  EXPECT_EQ(Count("SELECT linked_system_object_id FROM value WHERE column_api_id = 12 AND "
                  "object_id = " +
                  std::to_string(b->Id) + " AND linked_version = 1"),
            a->SystemObjectId);
  EXPECT_EQ(Count("SELECT linked_version FROM value WHERE id = 2"), 1);
  EXPECT_EQ(Count("SELECT object_id FROM object_tag WHERE tag_id = 3"), a->Id);
  EXPECT_EQ(Count("SELECT object_id FROM \"right\" WHERE who_user_id = 900001"), a->Id);
  // A nested value: its record head before each row's values.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value WHERE object_id = " + std::to_string(nested->Id)), 5);
  // Alpha, Beta and the object with notes are at version 1 and count as inserts; v2 and v3 give
  // the two updates.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INSERT'"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_UPDATE' AND schema = 'USER'"),
            2);
  // Beta links to Alpha, so it is queued once more as a dependent of it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND priority = 0"), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE object_id = " + std::to_string(b->Id)),
            2);
}

// A list without new rows ends after updatePresentRows and queueAndEvents: the row is marked, its
// unique rows go, and an event and an index row are written.
TEST_P(SaveTest, DeletionUpdatesThePresentRowOnly) {
  db_->Exec("INSERT INTO object_unique (system_object_id, value) VALUES (10, 'k')");
  auto o = Stored();
  o->DeletedAt = o->CreatedAt;
  ObjectList list{o};
  const int64_t before = database::ExecWriteTX(
      ctx_, [&](database::Tx& tx) { return sequence::Current(tx, "object.id"); });
  Run(list);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE id = 1 AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_unique"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DELETE' AND object_db_id = 1"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND object_id = 1"), 1);
  // An unchanged sequence shows that the save returned before drawNumbers.
  EXPECT_EQ(database::ExecWriteTX(
                ctx_, [&](database::Tx& tx) { return sequence::Current(tx, "object.id"); }),
            before);

  // An empty list takes the same early return. The event count stays at the 1 left by the deletion
  // above.
  ObjectList empty;
  Run(empty);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event"), 1);
}

TEST_P(SaveTest, SkipIndexWritesNoQueueRows) {
  ObjectList list{New("Quiet")};
  // The acting user creates and updates the version the system writes.
  user::Session session;
  // New sets no CreateUser, so assignIdentity falls back to the session's user for creation and
  // uses it for the update column too. A user id of 0 or below would count as no session user.
  session.UserId = 900001;
  // Run takes its context from ctx_, so the session is swapped in for this one save and taken out
  // again before the counts.
  const global::Context plain = ctx_;
  ctx_ = session.Context(ctx_);
  Run(list, {.SkipIndex = true});
  ctx_ = plain;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE create_user_id = 900001 AND update_user_id "
                  "= 900001"),
            1);
  // The event keeps its own queue row; the object and its words get none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type <> 'event'"), 0);
  // SkipIndex holds back queue rows, not the word links: "Quiet" is still stored as one term.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_term"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event"), 1);
}

// A new version of book 10 queues the object that links to it, in the
// same transaction; with SkipIndex nothing is queued.
TEST_P(SaveTest, ObjectsLinkingToTheSavedOnesAreQueued) {
  auto linking = New("Linking");
  LinkTo(*linking, Stored());
  ObjectList first{linking};
  Run(first);
  // The order matters: the skipping round stores version 2, and the second round builds version 3
  // on top of it.
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    db_->Exec("DELETE FROM index_queue");
    auto v = New("Ten");
    v->SystemObjectId = v->ObjectId = 10;
    v->Version = skip ? 2 : 3;
    v->CurrentObject = Stored();
    v->CurrentObject->Version = v->Version - 1;
    // Stored() names row 1, which the first round has already retired. The row now marked latest
    // must be looked up, or it would keep its mark beside version 3.
    if (!skip) {
      v->CurrentObject->Id = Count(
          "SELECT id FROM object WHERE system_object_id = 10 AND "
          "latest_version");
    }
    ObjectList list{v};
    Run(list, {.SkipIndex = skip});
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM index_queue WHERE object_id = " + std::to_string(linking->Id)),
        skip ? 0 : 1);
    // Without SkipIndex there are two rows: the new version of book 10 and the object linking to
    // it.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object'"), skip ? 0 : 2);
  }
}

// The first part provokes the typed errors of assignIdentity, which Save passes on without a step
// text. The second part makes the database refuse rows and checks the texts put in front of its
// message.
TEST_P(SaveTest, Errors) {
  // make builds the object when its case runs; want needs to be just a part of the message.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Object>()> make;
    std::string want;
  };
  auto pool = std::make_shared<pool::Pool>();
  pool->Id = 5;
  const std::vector<Case> cases = {
      {"no current object",
       [] {
         auto o = New("x");
         o->Version = 2;
         return o;
       },
       "Object with version 2 has no current object"},
      {"current object without id",
       [] {
         auto o = New("x");
         o->Version = 2;
         // "old" has no row id and no newer-version link, so it is neither a stored version nor
         // one superseded within the same list.
         o->CurrentObject = New("old");
         return o;
       },
       "Object with version 2 has no Id set"},
      {"pool table without pool", [] { return New("x", M().shelf); },
       R"(Objecttype "shelf" has pool management, unable to save without _pool)"},
      {"pool on a table without pools",
       [pool] {
         auto o = New("x");
         o->Pool = pool;
         return o;
       },
       R"(Objecttype "book" has no pool management, unable to accept _pool)"},
      {"no owner",
       [] {
         auto o = New("x");
         o->Owner = nullptr;
         return o;
       },
       "needs an _owner set"},
  };
  for (const Case& c : cases) {
    ObjectList list{c.make()};
    try {
      Run(list);
      ADD_FAILURE() << c.name << ": saved";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object"), 1) << "every failed save rolled back";

  // Tables that refuse every row: the unique rows' insert and the word
  // inserts, retried until the tries run out.
  db_->Exec(
      "DROP TABLE object_unique; CREATE TABLE object_unique (system_object_id INTEGER NOT NULL, "
      "value TEXT NOT NULL CHECK (value = ''))");
  // The new table holds no rows, so no stored key can be in the way: the failure arises at the
  // insert of the unique rows.
  ObjectList refused{New("Refused")};
  const std::string dbErr = Thrown([&] { Run(refused, {}); });
  EXPECT_EQ(dbErr.rfind("Insert caused a unique key to violation: ", 0), 0) << dbErr;
  db_->Exec(
      "DROP TABLE object_term; DROP TABLE term; CREATE TABLE term (id INTEGER NOT NULL PRIMARY "
      "KEY, term TEXT NOT NULL UNIQUE CHECK (term = '')); CREATE TABLE object_term "
      "(system_object_id INTEGER)");
  // Save writes the words before it reaches the unique keys, so this failure comes from the term
  // step and carries that step's text.
  ObjectList words{New("Words")};
  const std::string termErr = Thrown([&] { Run(words, {.SkipConstraints = true}); });
  EXPECT_EQ(termErr.rfind("Unable to sync terms: Maximum numbers of tries (5) exceeded. Inserting "
                          "terms failed: ",
                          0),
            0)
      << termErr;
}

// More rows and ids than one statement may bind, in one transaction.
TEST_P(SaveTest, LargeSavesStayWithinTheBindLimits) {
  ObjectList list;
  // Both counts exceed the bind limits. resolveLinks passes n + 1 system ids and ForIdChunks
  // reserves 8 parameters: on PostgreSQL 66001 ids split into 65527 and 474, on SQLite 33001 into
  // 32758 and 243.
  const int n = GetParam() == "postgres" ? 66000 : 33000;
  // The titles must differ, because title is a unique key and this save checks constraints.
  for (int i = 0; i < n; ++i) list.push_back(New("t" + std::to_string(i)));
  auto big = New("");
  auto notes = NewValue(M().book, *M().notes);
  for (int i = 0; i < 10000; ++i) {
    auto row = std::make_shared<Record>();
    auto v = NewValue(M().notes->SubMask.get(), *M().note);
    // The texts differ because note is unique within an object. Save does not run the length
    // check, so "1000" is stored although the column allows 3 bytes.
    v->ValueText = std::to_string(i);
    row->push_back(v);
    notes->Nested.push_back(row);
  }
  big->Record->push_back(notes);
  list.push_back(big);
  Run(list);
  // 10000 nested rows with a head and a note each; the empty title adds none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM value WHERE object_id = " + std::to_string(big->Id)),
            20000);
  // The n titled objects, the one with notes and the seeded book.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object WHERE latest_version"), n + 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object'"), n + 1);
}

// Makes one nested row per text. Passing a text twice sets up a violation of the note key inside a
// single object.
std::shared_ptr<Object> WithNotes(const std::string& title, std::vector<std::string> texts) {
  auto o = New(title);
  auto notes = NewValue(M().book, *M().notes);
  for (const auto& t : texts) {
    auto row = std::make_shared<Record>();
    auto n = NewValue(M().notes->SubMask.get(), *M().note);
    n->ValueText = t;
    row->push_back(n);
    notes->Nested.push_back(row);
  }
  o->Record->push_back(notes);
  return o;
}

TEST_P(SaveTest, UniqueKeysInTheListStoredAndNested) {
  auto a = New("Same"), b = New("Same");
  ObjectList twins{a, b};
  const std::string twinErr = Thrown([&] { Run(twins); });
  // b received its system object id before the unique check failed and keeps it after the
  // rollback, so the message can be compared with it. In "0:Same" the 0 is the column's position
  // in the key.
  EXPECT_NE(twinErr.find("The object #" + std::to_string(b->SystemObjectId) +
                         " violates unique value 0:Same"),
            std::string::npos)
      << twinErr;

  auto kept = New("Kept");
  ObjectList one{kept};
  Run(one);
  // The title key and the key of title and flag.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_unique WHERE system_object_id = " +
                  std::to_string(kept->SystemObjectId)),
            2);
  // A first version with its own new system object id, so the stored "Kept" belongs to another
  // object and collides.
  auto rival = New("Kept");
  ObjectList second{rival};
  const std::string storedErr = Thrown([&] { Run(second); });
  EXPECT_NE(storedErr.find("#" + std::to_string(rival->SystemObjectId) + " violates"),
            std::string::npos)
      << storedErr;

  // Its own stored value does not count against a new version.
  auto again = New("Kept");
  again->Version = 2;
  again->SystemObjectId = kept->SystemObjectId;
  again->ObjectId = kept->ObjectId;
  again->Uuid = kept->Uuid;
  // kept has its row id from the first save; that row is retired, and the unique rows under the
  // shared system object id are replaced.
  again->CurrentObject = kept;
  ObjectList next{again};
  EXPECT_EQ(Thrown([&] { Run(next); }), "");

  // Nested rows: equal values in one object collide, in two objects not.
  ObjectList dup{WithNotes("N1", {"n", "n"})};
  EXPECT_NE(Thrown([&] { Run(dup); }).find("violates unique value 0:n"), std::string::npos);
  ObjectList apart{WithNotes("N2", {"n"}), WithNotes("N3", {"n"})};
  EXPECT_EQ(Thrown([&] { Run(apart); }), "");
}

// Follows violations through their life: a save with SkipConstraints lets them in, ConstraintCheck
// records them as system tags, and a later version that gives up the value clears the tags on the
// other side.
TEST_P(SaveTest, SkipConstraintsThenConstraintCheck) {
  auto stored = New("Kept");
  auto b = New("Kept");
  auto nested = WithNotes("Nested", {"n", "n"});
  // The title is 11 bytes long against a limit of 10.
  auto tooLong = New("Elevenbytes");
  // The check reads every field of the table: the not-null code is given.
  for (const auto& o : {stored, b, nested, tooLong}) {
    auto code = NewValue(M().strict, *M().sCode);
    code->ValueText = "abc";
    o->Record->push_back(code);
  }
  ObjectList first{stored};
  Run(first);
  ObjectList list{b, nested, tooLong};
  Run(list, {.SkipConstraints = true});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_unique"), 2) << "only the first save's rows";

  // stored is left out on purpose: the check has to find a collision with an object outside the
  // ids it was given.
  std::vector<int64_t> ids{b->SystemObjectId, nested->SystemObjectId, tooLong->SystemObjectId};
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { ConstraintCheck(tx, ids); });
  SystemTags tags;
  database::ExecReadTX(ctx_, [&](database::Tx& tx) {
    std::vector<int64_t> all = ids;
    all.push_back(stored->SystemObjectId);
    tags = LoadSystemTags(tx, all);
  });
  std::map<int64_t, std::vector<SystemTagType>> kinds;
  std::vector<int64_t> others;
  for (const auto& t : tags) {
    kinds[t->SystemObjectID].push_back(t->Kind);
    // Both tags of b name the same rival, so it makes no difference which of them is kept here.
    if (t->SystemObjectID == b->SystemObjectId) others = t->OtherUniqueKeyViolatingSystemIds();
  }
  // B collides with the stored object outside the list, which it names.
  // Both keys that hold the title.
  EXPECT_EQ(kinds[b->SystemObjectId], std::vector(2, SystemTagType::kUniqueKeyViolation));
  EXPECT_EQ(others, std::vector<int64_t>{stored->SystemObjectId});
  EXPECT_EQ(kinds[nested->SystemObjectId], std::vector{SystemTagType::kNestedUniqueKeyViolation});
  EXPECT_EQ(kinds[tooLong->SystemObjectId], std::vector{SystemTagType::kCheckViolation});
  // The object outside the given ids is named as the other side but gets no tag itself.
  EXPECT_TRUE(kinds[stored->SystemObjectId].empty());
  // One row comes from the save and at least one more from the check, since tagging changes the
  // object's document.
  EXPECT_GE(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND object_id = " +
                  std::to_string(b->Id)),
            2);
  // An empty id list must pass without an error.
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { ConstraintCheck(tx, {}); });

  // Both sides tagged; a new version of B that leaves the value clears the
  // other side's tags and queues it.
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    // With both ids given, stored is tagged as well, once for each of the two keys that hold the
    // title.
    ConstraintCheck(tx, {stored->SystemObjectId, b->SystemObjectId});
    // The next save learns whom to recheck from the system tags of its CurrentObject. Without this
    // load b would name no other object and stored would keep its tags.
    b->SystemTags = LoadSystemTags(tx, {b->SystemObjectId});
  });
  const std::string storedTags =
      "SELECT COUNT(*) FROM object_system_tag WHERE system_object_id = " +
      std::to_string(stored->SystemObjectId);
  EXPECT_EQ(Count(storedTags), 2);
  // Empties the queue so that the final count sees just what the next save adds.
  db_->Exec("DELETE FROM index_queue");
  auto b2 = New("Changed");
  b2->Version = 2;
  b2->SystemObjectId = b->SystemObjectId;
  b2->ObjectId = b->ObjectId;
  b2->Uuid = b->Uuid;
  b2->CurrentObject = b;
  ObjectList changed{b2};
  // recheckOtherViolations deletes the violation tags of stored and looks for violations again.
  // "Changed" no longer equals "Kept", so none return.
  Run(changed, {.SkipIndex = true});
  EXPECT_EQ(Count(storedTags), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object' AND object_id = " +
                  std::to_string(stored->Id)),
            1)
      << "queued whatever SkipIndex says";
}

TEST(UniqueValueTest, ValueAndParts) {
  ObjectUnique u;
  u.valuePrefix = "5:0";
  u.AddString(0, "abc");
  u.Compute();
  // Value keeps the prefix readable in front of "::". It is compared before the further parts are
  // added, which appear in DisplayValue as position:value joined by semicolons.
  EXPECT_EQ(u.Value, "5:0::" + std::string("925175ff430aafcb912a73d875debb7f"));
  u.AddBool(1, true);
  u.AddInt64(2, -7);
  EXPECT_EQ(u.DisplayValue(), "0:abc;1:true;2:-7");
  // Localized texts: one row per language; a false flag adds no part.
  auto o = New("T", M().strict);
  o->SystemObjectId = 3;
  auto label = NewValue(M().strict, *M().sLabel);
  // Equal texts in two languages must not collide: the language becomes part of the prefix, giving
  // two rows that differ there alone.
  label->ValueLoca = loca::LocaValue{{"de-DE", "ab"}, {"en-US", "ab"}};
  auto flag = NewValue(M().strict, *M().sFlag);
  flag->ValueBool = false;
  o->Record->push_back(label);
  o->Record->push_back(flag);
  ObjectUniques rows = ObjectUniquesOf(global::Context(), *o, SaveContext{});
  std::vector<std::string> prefixes;
  for (const auto& r : rows) prefixes.push_back(r.valuePrefix + "=" + r.DisplayValue());
  // Sorted because the order of the rows is not part of the expectation. A prefix such as
  // "1:1:de-DE" reads as table 1, key 1 and language.
  std::sort(prefixes.begin(), prefixes.end());
  EXPECT_EQ(prefixes,
            (std::vector<std::string>{"1:0=0:T", "1:1:de-DE=0:ab", "1:1:en-US=0:ab", "1:2=0:T"}));
}

// Calls Check directly on objects that are not stored. Each case starts from an object with no
// values and adds what it needs.
TEST(ValueCheckTest, Table) {
  struct Case {
    const char* name;
    std::function<void(Object&)> set;
    std::string want;  // part of the message; "" passes
  };
  // Returns a setter that captures field and text by value, since the cases run it after this call
  // has ended.
  auto text = [](const Field* f, std::string t) {
    return [f, t](Object& o) {
      auto v = NewValue(M().strict, *f);
      v->ValueText = t;
      o.Record->push_back(v);
    };
  };
  // Joins two setters. Cases about other columns add a valid code first; otherwise the missing
  // not-null value would be an error of its own.
  auto both = [](auto a, auto b) {
    return [a, b](Object& o) {
      a(o);
      b(o);
    };
  };
  auto code = text(M().sCode, "abc");
  // Limits are inclusive and count bytes: ten ASCII characters pass for the title, eleven fail,
  // and five two-byte letters make exactly 10 and pass.
  const std::vector<Case> cases = {
      {"ten bytes", both(code, text(M().sTitle, "0123456789")), ""},
      {"eleven bytes", both(code, text(M().sTitle, "0123456789x")),
       "length 11 not matching the required length 0-10"},
      {"five two-byte letters",
       both(code, text(M().sTitle, "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4")), ""},
      {"below the minimum", text(M().sCode, "ab"), "length 2 not matching the required length 3-0"},
      {"no value in a not-null column", [](Object&) {}, "cannot have no value in"},
      {"blanks are a value", text(M().sCode, "   "), ""},
      {"localized per language",
       both(code,
            [](Object& o) {
              auto v = NewValue(M().strict, *M().sLabel);
              // Languages are checked one by one: "zu lang" has 7 bytes against the limit of 4,
              // while "ok" fits, so the message must name de-DE.
              v->ValueLoca = loca::LocaValue{{"de-DE", "zu lang"}, {"en-US", "ok"}};
              o.Record->push_back(v);
            }),
       ".de-DE with a value of length 7"},
      {"nested row",
       both(code,
            [](Object& o) {
              auto v = NewValue(M().strict, *M().sNotes);
              auto row = std::make_shared<Record>();
              auto n = NewValue(M().sNotes->SubMask.get(), *M().sNote);
              // Four bytes against the note's limit of 3; the check has to descend into the nested
              // row to find it.
              n->ValueText = "long";
              row->push_back(n);
              v->Nested.push_back(row);
              o.Record->push_back(v);
            }),
       "#7 has a"},
  };
  for (const Case& c : cases) {
    auto o = New("", M().strict);
    // The id that the nested case expects in its message as "#7".
    o->SystemObjectId = 7;
    c.set(*o);
    const std::string got = Thrown([&] { Check(global::Context(), *o); });
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
  // This object lacks the not-null code and would fail like the case above; with the skip flag in
  // the context Check lets it pass.
  auto bad = New("", M().strict);
  EXPECT_EQ(Thrown([&] { Check(global::WithSkipApiErrors(global::Context(), true), *bad); }), "");
}

TEST(TermsTest, SplitAndNormalise) {
  // Punctuation and blanks separate words and are dropped, while numbers count as words. Splitting
  // keeps the case; lowering it is left to NormalizeTerm.
  EXPECT_EQ(splitTerms("Hello, World 42!"), (std::vector<std::string>{"Hello", "World", "42"}));
  EXPECT_TRUE(splitTerms("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e").empty()) << "ideographs";
  EXPECT_EQ(NormalizeTerm("\xc3\x84RGER"), "\xc3\xa4rger");
  // 300 letters exceed the limit: the term keeps the first 256, lowered, and ends in three dots.
  const std::string longWord(300, 'A');
  EXPECT_EQ(NormalizeTerm(longWord), std::string(256, 'a') + "...");
  auto s = NewValue(M().book, *M().title);
  // A value of type string is not split: the whole text becomes one term with its case and
  // punctuation.
  s->Type = datamodel::types::ValueType::kString;
  s->ValueText = "Hello, World 42!";
  Terms whole = TermsOf(*s);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0]->Word, "Hello, World 42!");
}

// Encodes one code point in one to four bytes, six bits in each byte after the first. U+00F7 is
// below 0x800: 0xC0 | 3 gives 0xC3 and 0x80 | 0x37 gives 0xB7.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every word splitTerms finds is one of the segments the Unicode word-break
// test data expects, in order.
TEST(TermsTest, UnicodeWordBreakTestData) {
  // The Unicode 15 data, of the version the ICU in use implements.
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/tests/unicode/WordBreakTest.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    // Drops the remark behind "#"; lines that hold nothing else are skipped next.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // ICU's root rules keep the colon out of the letter-joining
    // punctuation, so "a:b" is two words there.
    if (line.find("003A") != std::string::npos) continue;
    // What remains is a list of boundary marks and hexadecimal code points, separated by blanks.
    std::istringstream toks(line);
    std::string tok, text, segment;
    std::vector<std::string> segments;
    while (toks >> tok) {
      if (tok == "\xc3\xb7") {  // ÷ a boundary
        // A line begins and ends with a boundary mark. The first meets an empty segment and adds
        // nothing; the last closes the final segment.
        if (!segment.empty()) segments.push_back(segment);
        segment.clear();
      } else if (tok != "\xc3\x97") {  // × no boundary
        const std::string cp = Utf8(static_cast<char32_t>(std::stoul(tok, nullptr, 16)));
        segment += cp;
        text += cp;
      }
    }
    ++cases;
    // at only moves forward. Expected segments without a word, such as blanks, may be passed over,
    // but a word that is no segment, or comes out of order, runs it to the end and fails.
    size_t at = 0;
    for (const std::string& w : splitTerms(text)) {
      while (at < segments.size() && segments[at] != w) ++at;
      EXPECT_LT(at, segments.size()) << "line: " << line << " word: " << w;
      // Steps past the match so that one segment cannot serve two words.
      ++at;
    }
  }
  // Guards against a file in which no line was recognised, where the loop would pass without
  // testing anything.
  EXPECT_GT(cases, 1000);
}

TEST_P(SaveTest, TermsPerColumnPoolAndLanguage) {
  // Column 11 gets three distinct words: "hello", "world" and "42". The comment set below adds
  // "checked", the fourth term, under its own column number -16.
  auto a = New("Hello, World 42! hello");
  a->Comment = "Checked";
  ObjectList list{a};
  Run(list);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM term WHERE term IN ('hello', 'world', '42', 'checked')"),
            4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_term WHERE column_api_id = 11"), 3)
      << "a word twice in one column is linked once";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_term WHERE column_api_id = -16 AND pool_id = 0"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue WHERE type = 'term'"), 4);
  const int64_t hello = Count("SELECT id FROM term WHERE term = 'hello'");
  // Lowered, this is the stored word "hello", so the object is linked to the existing term id, as
  // the last check confirms.
  auto b = New("HELLO");
  ObjectList again{b};
  Run(again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM term"), 4) << "a known word is not inserted again";
  // A localized text: one link per language.
  auto c = New("", M().strict);
  auto label = NewValue(M().strict, *M().sLabel);
  label->ValueLoca = loca::LocaValue{{"de-DE", "Haus"}, {"en-US", "house"}};
  c->Record->push_back(label);
  ObjectList loc{c};
  Run(loc);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_term WHERE column_api_id = 15 AND ((lang = "
                  "'de-DE' AND term_id = (SELECT id FROM term WHERE term = 'haus')) OR (lang = "
                  "'en-US' AND term_id = (SELECT id FROM term WHERE term = 'house')))"),
            2);
  EXPECT_EQ(Count("SELECT term_id FROM object_term WHERE system_object_id = " +
                  std::to_string(b->SystemObjectId)),
            hello);
}

// The objects of a save are claimed before the words that the save queued
// with them, and before the words of earlier saves.
TEST_P(SaveTest, TheWorkersClaimASavesObjectsBeforeItsTerms) {
  std::vector<std::string> built;  // the type of each builder call, in call order
  // Returns a builder that builds no documents and notes its type once per claimed id, so the list
  // shows the order of the claims.
  auto record = [&](std::string type) {
    return [&built, type](const global::Context&, std::span<const int64_t> ids, int64_t,
                          const indexer::IndexJobFunc&) {
      built.insert(built.end(), ids.size(), type);
      return indexer::IndexDocsStat{};
    };
  };
  // Registrations are shared by the whole process, so they are cleared before the test and again
  // after it.
  indexer::ClearRegistrations();
  indexer::RegisterBuilder("object", record("object"));
  indexer::RegisterBuilder("term", record("term"));
  ObjectList list{New("Alpha beta"), New("Gamma delta")};
  Run(list);
  ObjectList second{New("Epsilon")};
  Run(second);
  indexer::WorkerEnv env;
  // One object per job makes the order visible row by row.
  env.ObjectsPerJob = 1;
  // Runs after both saves, so that the words of the first save compete with the object of the
  // second.
  indexer::RunIndexer(ctx_, env);
  indexer::ClearRegistrations();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM index_queue"), 0) << "every row was claimed and done";
  // Three saved objects, then the five words alpha, beta, gamma, delta and epsilon.
  const std::vector<std::string> want{"object", "object", "object", "term",
                                      "term",   "term",   "term",   "term"};
  EXPECT_EQ(built, want);
}

// Two transactions save the same new word: the second insert waits for the
// first's row in the unique index, leaves the word to it once it committed
// and links the committed word, with no retry.
// SQLite has one writer at a time: PostgreSQL only.
class ConcurrentSaveTest : public SaveTest {};

TEST_P(ConcurrentSaveTest, NewWord) {
  // This transaction stays open across the start of the second save and is committed further down.
  const global::Context first = database::WriteTX(ctx_);
  auto a = New("Zebra");
  ObjectList la{a};
  {
    database::Tx tx = database::TX(first);
    Save(tx, la, {});
  }
  std::string secondErr;
  // Both spellings lower to "zebra", so the two saves want the same term row, while the titles
  // themselves differ.
  auto b = New("zebra");
  // The second transaction's statements, to see it roll back and retry.
  std::atomic<int> rollbacks = 0;
  // The log hook is set on the shared database object and runs on the other thread too, hence the
  // atomic counter.
  auto& db = *global::G().DB;
  db.DebugExec = true;
  db.DebugLog = [&rollbacks](std::string_view line) {
    if (line.find("ROLLBACK TO SAVEPOINT terms") != std::string_view::npos) ++rollbacks;
  };
  std::thread other([&] {
    secondErr = Thrown([&] {
      const global::Context second = database::WriteTX(ctx_);
      ObjectList lb{b};
      database::Tx tx = database::TX(second);
      Save(tx, lb, {});
      database::CommitTX(second);
    });
  });
  // Gives the second save time to reach the insert that waits for the first transaction; the
  // commit then releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  database::CommitTX(first);
  // secondErr has no lock of its own, so it may be read only after the join.
  other.join();
  // The hook refers to the local counter and must be removed before the test returns.
  db.DebugExec = false;
  db.DebugLog = nullptr;
  EXPECT_EQ(secondErr, "");
  EXPECT_EQ(rollbacks.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM term WHERE term = 'zebra'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT term_id) FROM object_term WHERE column_api_id = 11"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_term WHERE column_api_id = 11"), 2);
}

// Concurrent saves that each hold one of a save's new words, committing one
// after the other: a save must not fail however many of them it meets
// (a retry per conflict ran out of tries after five, and the save failed).
TEST_P(ConcurrentSaveTest, NewWordsHeldByManySaves) {
  // Seven words, more than the five tries of the term insert, so one retry per conflict would not
  // be enough.
  const std::vector<std::string> words = {"wa", "wb", "wc", "wd", "we", "wf", "wg"};
  std::vector<global::Context> holders;
  for (const std::string& w : words) {
    // Each holder keeps its own transaction open with one uncommitted word.
    holders.push_back(database::WriteTX(ctx_));
    ObjectList l{New(w)};
    database::Tx tx = database::TX(holders.back());
    Save(tx, l, {});
  }
  std::string err;
  std::thread other([&] {
    err = Thrown([&] {
      const global::Context c = database::WriteTX(ctx_);
      ObjectList l{New("wa wb wc wd we wf wg")};
      database::Tx tx = database::TX(c);
      Save(tx, l, {});
      database::CommitTX(c);
    });
  });
  for (const global::Context& h : holders) {
    // The pauses make the holders commit one at a time, so the waiting save meets the next held
    // word after each release.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    database::CommitTX(h);
  }
  other.join();
  EXPECT_EQ(err, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM term WHERE term IN ('wa','wb','wc','wd','we','wf','wg')"),
            7);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT term_id) FROM object_term WHERE column_api_id = 11"), 7);
  // Seven links from the holders and seven from the title that contains all the words.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM object_term WHERE column_api_id = 11"), 14);
}

// Runs each SaveTest case once per driver; GetParam() yields the name used for the schema and for
// the size of the large save.
INSTANTIATE_TEST_SUITE_P(Databases, SaveTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Databases, ConcurrentSaveTest, ::testing::Values("postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::object::save_test
