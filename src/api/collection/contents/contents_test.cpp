/*
 * Runs the contents operations on a real test database: paging, converting posted entries,
 * splicing, removing, link rights, ACL validity, and saving or deleting objects that belong to
 * collections. World seeds users, notes, collections and rights, and runs an operation in a
 * transaction under the session of a chosen user. Failures come back as text from Fault or as the
 * question itself from Asked; the effects are mostly read back from the tables, index_queue
 * included. The parameterized tests get a new World each, but the cases within one test share its
 * database, so they roll back, clear or account for what earlier cases left.
 */
#include "api/collection/contents/contents.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include <boost/json.hpp>

#include "api/acl/rights.h"
#include "api/baseconfig/base_config.h"
#include "api/collection/collection_store.h"
#include "api/collection/contents/create.h"
#include "api/collection/contents/splice.h"
#include "api/collection/contents/validity.h"
#include "api/collection/members.h"
#include "api/collection/test_model.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"
#include "db/sequence/sequence.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::collection::contents {
namespace {

using database::testing::TestDB;
using global::Context;

// Goes into the system configuration, so the canonical form of a local id in the expectations is,
// for example, "17@inst-uuid".
constexpr const char* kUUID = "inst-uuid";

// The text of fn's failure; "" when it passes.
std::string Fault(const std::function<void()>& fn) {
  // Response202 is handled first so that a question to the user can be told from an error. It
  // becomes "202 " and the confirm key of the first button of its first task, such as "202
  // allow_invalid_acl", or "202 ?" if there is no such button.
  try {
    fn();
    return "";
  } catch (const verrors::Response202& r) {
    return "202 " + (r.Tasks.empty() || r.Tasks[0].Buttons.empty()
                         ? std::string("?")
                         : r.Tasks[0].Buttons[0].ConfirmKey);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The Response202 that fn throws; none when it throws nothing or another
// failure.
std::optional<verrors::Response202> Asked(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const verrors::Response202& r) {
    return r;
  } catch (const std::exception&) {
  }
  // Reached both when nothing was thrown and when another failure was swallowed, so a caller has
  // to assert that there is a value before it reads the tasks.
  return std::nullopt;
}

// An instance with root (1), ada (3, in group 10), bob (4) and carl (5),
// both in group 30, and dave (6, in group 30). Notes 11 to 17 are owned by
// ada and readable by group 30; note 21 is ada's, 22 to 24 are root's: 22
// lets ada grant "read", 23 lets ada only read, 24 is owned by group 10.
// Collections: the root (1), ada's C (2), E (3) and D (4), whose ACL
// grants group 30 "read"; on C bob has "link" and "unlink", dave "link"
// only.
class World {
 public:
  // Most tests leave maxOpen at 0; the test with two concurrent pushes asks for 4, because two
  // transactions are open at the same time there.
  explicit World(const std::string& driver, int maxOpen = 0)
      : db_(std::make_unique<TestDB>(driver, setup::testing::DriverSchema(driver), maxOpen)) {
    for (int64_t id : {1, 3, 4, 5, 6}) User(id, id == 1);
    db_->Exec(R"(INSERT INTO "group" (id, version, type, name, owner_user_id, created_at) VALUES
                 (10, 1, 'ambrel', 'g10', 1, CURRENT_TIMESTAMP),
                 (30, 1, 'ambrel', 'g30', 1, CURRENT_TIMESTAMP))");
    db_->Exec(R"(INSERT INTO "user_group" (created_at, user_id, group_id, type) VALUES
                 (CURRENT_TIMESTAMP, 3, 10, 'api'), (CURRENT_TIMESTAMP, 4, 30, 'api'),
                 (CURRENT_TIMESTAMP, 5, 30, 'api'), (CURRENT_TIMESTAMP, 6, 30, 'api'))");
    // Each note has the same number as id and as system object id, which is why the updates below
    // may select by either column.
    db_->Exec(setup::testing::ObjectRows({{11, 11, 4},
                                          {12, 12, 4},
                                          {13, 13, 4},
                                          {14, 14, 4},
                                          {15, 15, 4},
                                          {16, 16, 4},
                                          {17, 17, 4},
                                          {21, 21, 4},
                                          {22, 22, 4},
                                          {23, 23, 4},
                                          {24, 24, 4}}));
    db_->Exec("UPDATE object SET owner_user_id = 3 WHERE system_object_id < 22");
    // Both owner columns change in one statement, so that the note moves from a user owner to a
    // group owner and never has two.
    db_->Exec("UPDATE object SET owner_user_id = NULL, owner_group_id = 10 WHERE id = 24");
    // This plain "read" carries no _grantable. The two rows for user 3 that follow differ in just
    // that point: with it on 22 ada may pass "read" on, without it on 23 she may not.
    for (int64_t o = 11; o <= 24; ++o) Right("object_id", o, "who_group_id", 30, R"({"read":{}})");
    Right("object_id", 22, "who_user_id", 3, R"({"read":{"_grantable":true}})");
    Right("object_id", 23, "who_user_id", 3, R"({"read":{}})");
    Collection(1, std::nullopt, 1, "root");
    Collection(2, 1, 3, "C");
    Collection(3, 1, 3, "E");
    Collection(4, 1, 3, "D");
    Right("collection_id", 2, "who_user_id", 4,
          R"({"link":{"objecttype_ids":[4]},"unlink":{"objecttype_ids":[4]}})");
    Right("collection_id", 2, "who_user_id", 6, R"({"link":{"objecttype_ids":[4]}})");
    for (int64_t c : {2, 4}) Right("collection_id", c, "who_group_id", 30, R"({"read":{}})");

    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->FrontendLanguages = {loca::LanguageTag::Parse("de-DE")};
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->ApiId = 4;
    ot->Table = dm_->TableByApiId(4);
    objecttype::ObjecttypeList ots{ot};
    systemconfig::Config sc;
    sc.UUID = kUUID;
    // Sessions are built on top of base_, so the data model, base configuration, rights and system
    // configuration have to be in it before the first transaction or call of As.
    base_ = ots.Context(datamodel::ContextCurrent(Context(), dm_))
                .With(baseconfig::kBaseConfigKey, bc)
                .With(acl::kRightsKey, std::make_shared<acl::Rights>(acl::LoadRights({})));
    base_ = sc.Context(base_);
    // Raises the sequences to 100, above the seeded notes, so that objects saved by a test get
    // numbers that collide with none of them.
    database::ExecWriteTX(base_, [](database::Tx& tx) {
      for (const char* seq : {"object.id", "object.system_object_id", "object.table_id.4"}) {
        sequence::SetMaxId(tx, seq, 100);
      }
    });
  }

  TestDB& db() { return *db_; }
  const Context& base() const { return base_; }

  // Loads the user from the database on each call and wraps it into a session on base_. The id has
  // to be one of the seeded users, as the first loaded record is taken as it is.
  Context As(int64_t id) {
    return database::ExecReadTX(base_, [&](database::Tx& tx) {
      user::UserList l = user::LoadUsersByIds(tx, std::vector<int64_t>{id});
      return user::SessionWithUser(base_, l.front());
    });
  }
  // Passes on whatever fn returns. An exception leaving fn rolls the transaction back, which
  // SplicePositionsAndCounts uses to run all its cases on the same five members.
  template <class Fn>
  auto Write(const Context& ctx, Fn&& fn) {
    return database::ExecWriteTX(ctx, [&](database::Tx& tx) { return fn(tx); });
  }
  // The rows of the local objects, as a push or splice request posts them.
  static CollectionObjectsApi Entries(const std::vector<int64_t>& sysIds) {
    CollectionObjectsApi api;
    // Set even when no ids are given, so {} posts an empty list of objects, not a missing one.
    api.Objects.emplace();
    for (int64_t id : sysIds) {
      CollectionObjectApi e;
      // "local" stands for this instance; the conversion replaces it with the UUID, as
      // PostedEntriesBecomeLocalOrForeignRows shows.
      e.GlobalObjectId = std::to_string(id) + "@local";
      api.Objects->push_back(e);
    }
    return api;
  }
  // The splice endpoint's road: load with a row lock, convert, splice.
  std::string Splice(int64_t as, int64_t col, const std::vector<int64_t>& sysIds, int64_t index,
                     int64_t count, const base::UrlValues& query = {}) {
    return Fault([&] {
      Write(As(as), [&](database::Tx& tx) {
        LoadContext lc;
        // The lock on the collection row is held until the transaction ends, so a second push into
        // the same collection waits and then continues from the positions the first one left.
        lc.ForUpdate = true;
        CollectionObjects co = ApiToObject(tx, Entries(sysIds), LoadById(tx, col, lc));
        SpliceObjects(tx, co, index, count, query);
      });
    });
  }
  // Index -1 appends, and count 0 takes nothing out.
  std::string Push(int64_t as, int64_t col, const std::vector<int64_t>& sysIds,
                   const base::UrlValues& query = {}) {
    return Splice(as, col, sysIds, -1, 0, query);
  }
  std::string Remove(int64_t as, int64_t col, const std::vector<int64_t>& sysIds) {
    return Fault([&] {
      Write(As(as), [&](database::Tx& tx) {
        CollectionObjects co = ApiToObject(tx, Entries(sysIds), LoadById(tx, col));
        // The qualification is needed: inside this class a plain Remove would name the member
        // function, not the operation under test. The same goes for Splice in Seed.
        contents::Remove(tx, co, false);
      });
    });
  }
  // Adds members without any check, as stored data may hold them.
  void Seed(int64_t col, const std::vector<int64_t>& sysIds) {
    // Runs as the root user, so the read check during conversion does not hang on the rights a
    // test has set up. The notes must exist all the same, since their entries are still looked up.
    Write(As(1), [&](database::Tx& tx) {
      CollectionObjects co = ApiToObject(tx, Entries(sysIds), LoadById(tx, col));
      contents::Splice(tx, co, -1, 0, true);
    });
  }

  // The members' system object ids in position order.
  std::vector<int64_t> Members(int64_t col) {
    // Reads outside the transaction of the operation, so it shows committed rows. A case that is
    // rolled back has to query through its own tx instead.
    std::vector<int64_t> out;
    db_->db().Query(rowsmith::Context{}, out,
                    "SELECT system_object_id FROM collection_object WHERE collection_id = ? "
                    "ORDER BY position",
                    {col});
    return out;
  }
  std::vector<int64_t> Positions(int64_t col) {
    std::vector<int64_t> out;
    db_->db().Query(rowsmith::Context{}, out,
                    "SELECT position FROM collection_object WHERE collection_id = ? ORDER BY "
                    "position",
                    {col});
    return out;
  }
  int64_t Count(int64_t col) {
    return db_->Count("SELECT object_count FROM collection WHERE id = ?", {col});
  }
  bool Invalid(int64_t col) {
    // CASE turns the flag into a number that can be counted, whichever way the driver represents a
    // boolean.
    return db_->Count("SELECT CASE WHEN invalid_acl THEN 1 ELSE 0 END FROM collection WHERE id = ?",
                      {col}) == 1;
  }
  // Counts queue rows, not distinct ids: a collection queued for its count and again for its flag
  // gives 2, and several tests rely on that.
  int64_t Queued(const std::string& type, const std::string& action, int64_t id) {
    return db_->Count(
        "SELECT COUNT(*) FROM index_queue WHERE type = ? AND action = ? AND object_id = ?",
        {type, action, id});
  }
  void ClearQueue() { db_->Exec("DELETE FROM index_queue"); }

 private:
  void User(int64_t id, bool root) {
    const std::string n = std::to_string(id);
    db_->Exec(
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
        "displayname, owner_user_id, system_rights) VALUES (" +
        n + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'ambrel', 'u" + n + "', 'login" + n +
        "', 'User " + n + "', 1, '" + (root ? R"({"system.root":{}})" : "{}") + "')");
  }
  // The name goes in under "de-DE", the one frontend language configured above, which is how error
  // texts come to say "D" or "C" for a collection.
  void Collection(int64_t id, std::optional<int64_t> parent, int64_t owner,
                  const std::string& name) {
    const std::string n = std::to_string(id);
    db_->Exec(
        "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
        "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
        "displayname, description, webfrontend_props, type, object_count) VALUES (" +
        n + ", " + (parent ? std::to_string(*parent) : "NULL") +
        ", CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, FALSE, '', 'col-" + n + "', " +
        std::to_string(owner) + R"(, '{"de-DE":")" + name + R"("}', '{}', '{}', '', 0))");
  }
  void Right(const std::string& target, int64_t id, const std::string& whoColumn, int64_t who,
             const std::string& rights) {
    // One counter supplies both the id and the position, so rows keep the order in which they were
    // added. Tests that insert right rows themselves use ids above 800 to stay clear of it.
    const std::string n = std::to_string(++rightId_);
    db_->Exec("INSERT INTO \"right\" (id, created_at, position, " + target + ", sticky, active, " +
              "rights, " + whoColumn + ") VALUES (" + n + ", CURRENT_TIMESTAMP, " + n + ", " +
              std::to_string(id) + ", FALSE, TRUE, '" + rights + "', " + std::to_string(who) + ")");
  }

  std::unique_ptr<TestDB> db_;
  // Declared before base_ and so destroyed after it: the object type held in that context points
  // to a table of this model.
  std::shared_ptr<datamodel::Datamodel> dm_ = collection::testing::Model();
  Context base_;
  int64_t rightId_ = 0;
};

class ContentsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { w_ = std::make_unique<World>(GetParam()); }
  void TearDown() override { w_.reset(); }
  World& W() { return *w_; }
  std::unique_ptr<World> w_;
};

TEST_P(ContentsTest, PagesAnswerTheStoredCountAndCanonicalIds) {
  ASSERT_EQ(W().Push(3, 2, {11, 12, 13}), "");
  const Context ctx = W().As(3);
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> ids;
  };
  // Offset 3 lies just past the last member. The page is then empty, while "count" still says 3.
  const std::vector<Case> cases = {
      {0, 100, {"11@inst-uuid", "12@inst-uuid", "13@inst-uuid"}},
      {1, 1, {"12@inst-uuid"}},
      {3, 100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const boost::json::value doc = W().Write(ctx, [&](database::Tx& tx) {
      return json::Encode(
          ObjectToApi(LoadCollectionObjects(tx, LoadById(tx, 2), c.offset, c.limit)));
    });
    const boost::json::object& o = doc.as_object();
    EXPECT_EQ(o.at("count").as_int64(), 3) << "the collection's count, not the page's";
    EXPECT_FALSE(o.contains("index"));
    std::vector<std::string> ids;
    for (const auto& e : o.at("objects").as_array()) {
      ids.emplace_back(e.at("_global_object_id").as_string());
      EXPECT_TRUE(e.at("webfrontend_props").is_null());
    }
    EXPECT_EQ(ids, c.ids);
  }
  // A negative limit would read the whole collection on SQLite.
  EXPECT_EQ(Fault([&] {
              W().Write(ctx, [&](database::Tx& tx) {
                LoadCollectionObjects(tx, LoadById(tx, 2), 0, -1);
              });
            }),
            "LoadCollectionObjects: offset and limit must not be negative");
  // Loading a page's objects fills the local members only.
  W().Write(ctx, [&](database::Tx& tx) {
    CollectionObjects page = LoadCollectionObjects(tx, LoadById(tx, 2), 0, 100);
    // This row exists in the page alone and is never stored. It puts a foreign member behind three
    // local ones, so that one load meets both kinds.
    auto foreign = std::make_shared<CollectionObject>();
    foreign->ForeignGlobalObjectId = "9@elsewhere";
    page.Objects.push_back(foreign);
    object::LoadContext lc;
    lc.MaxDepth = 1;
    LoadObjects(tx, page.Objects, lc);
    // A page load gives the stub just its system object id, so an Id of 11 proves that the load
    // wrote into the row's own object.
    EXPECT_EQ(page.Objects[0]->Object->Id, 11);
    EXPECT_EQ(page.Objects[3]->Object, nullptr);
    EXPECT_EQ(page.Objects[3]->String(), "9@elsewhere");
  });
}

TEST_P(ContentsTest, PostedEntriesBecomeLocalOrForeignRows) {
  struct Case {
    std::string name;
    std::string body;  // one entry
    int64_t as;
    std::string fault;            // "" when accepted
    std::string globalOrForeign;  // the canonical id, or the foreign text
    bool local = false;
  };
  // The entries are posted by bob, who reads note 17 through group 30. Both spellings of this
  // instance lead to the canonical id, while another instance's UUID and a text without any
  // instance are kept word for word as foreign ids.
  const std::vector<Case> cases = {
      {"local by name", R"({"_global_object_id":"17@local"})", 4, "", "17@inst-uuid", true},
      {"local by uuid", R"({"_global_object_id":"17@inst-uuid"})", 4, "", "17@inst-uuid", true},
      {"other instance", R"({"_global_object_id":"17@other-uuid"})", 4, "", "17@other-uuid"},
      {"no instance", R"({"_global_object_id":"just text"})", 4, "", "just text"},
      {"both",
       R"({"_global_object_id":"17@local","lookup:_global_object_id":{"_system_object_id":17}})", 4,
       "CollectionObjectApi.ApiToObject: Unable to accept global object id and lookup.", ""},
      {"neither", R"({"webfrontend_props":{"a":"b"}})", 4,
       "CollectionObjectApi.ApiToObject: Unable to accept empty global object id.", ""},
      {"lookup", R"({"lookup:_global_object_id":{"_system_object_id":17}})", 4, "", "17@inst-uuid",
       true},
      {"lookup finds nothing", R"({"lookup:_global_object_id":{"_system_object_id":99}})", 4,
       "Object <lookup> was not found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectionObjectApiList list;
    CollectionObjectApi e;
    json::Decode(json::ParseStrict(c.body), e);
    list.push_back(e);
    CollectionObjectList rows;
    const std::string fault = Fault(
        [&] { W().Write(W().As(c.as), [&](database::Tx& tx) { rows = ApiToObject(tx, list); }); });
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    if (!c.fault.empty() || !fault.empty()) continue;
    ASSERT_EQ(rows.size(), 1u);
    if (c.local) {
      EXPECT_EQ(rows[0]->GlobalObjectId, c.globalOrForeign);
      ASSERT_NE(rows[0]->Object, nullptr);
      EXPECT_EQ(rows[0]->Object->SystemObjectId, 17);
      EXPECT_FALSE(rows[0]->ForeignGlobalObjectId);
    } else {
      EXPECT_EQ(rows[0]->ForeignGlobalObjectId.value_or(""), c.globalOrForeign);
      EXPECT_EQ(rows[0]->Object, nullptr);
    }
  }
  // Both objects exist, but carl may not read 23 once group 30 lost it:
  // for him it is not there.
  W().db().Exec("DELETE FROM \"right\" WHERE object_id = 23");
  CollectionObjectApiList list = *World::Entries({17, 23}).Objects;
  // Carl still reads 17 through group 30, so the one unreadable note is enough to fail the whole
  // list. The text equals the one for a lookup that matches nothing.
  EXPECT_EQ(Fault([&] { W().Write(W().As(5), [&](database::Tx& tx) { ApiToObject(tx, list); }); }),
            "Object <lookup> was not found");
}

TEST_P(ContentsTest, SplicePositionsAndCounts) {
  W().Seed(2, {11, 12, 13, 14, 15});
  struct Case {
    std::string name;
    int64_t index, count;
    std::vector<int64_t> posted;
    std::vector<int64_t> members;
    std::vector<int64_t> positions;  // empty: not checked
  };
  // Positions are 1 to 5 at the start of each case. Index 1 with count -1 keeps 11 and drops the
  // other four, so 16 and 17 get 2 and 3. Taking out two members from index 1 removes positions 2
  // and 3, and with nothing to insert the rest stays at 1, 4 and 5. Pushing member 12 again frees
  // position 2 and puts it at 6.
  const std::vector<Case> cases = {
      {"in front", 0, 0, {16, 17}, {16, 17, 11, 12, 13, 14, 15}, {1, 2, 3, 4, 5, 6, 7}},
      {"the rest from the second", 1, -1, {16, 17}, {11, 16, 17}, {1, 2, 3}},
      {"count past the end", 2, 10, {16}, {11, 12, 16}, {1, 2, 3}},
      {"index at the end appends", 5, 3, {16}, {11, 12, 13, 14, 15, 16}, {}},
      {"index past the end appends", 9, 3, {16}, {11, 12, 13, 14, 15, 16}, {}},
      {"index -1 appends", -1, 3, {16}, {11, 12, 13, 14, 15, 16}, {1, 2, 3, 4, 5, 6}},
      {"take out without objects", 1, 2, {}, {11, 14, 15}, {1, 4, 5}},
      {"a member pushed again moves", -1, 0, {12}, {11, 13, 14, 15, 12}, {1, 3, 4, 5, 6}},
      {"a member spliced in front moves", 0, 0, {15}, {15, 11, 12, 13, 14}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on the same five members: the change is rolled back.
    std::vector<int64_t> members, positions;
    int64_t count = -1;
    const std::string fault = Fault([&] {
      W().Write(W().As(3), [&](database::Tx& tx) {
        CollectionObjects co = ApiToObject(tx, World::Entries(c.posted), LoadById(tx, 2));
        SpliceObjects(tx, co, c.index, c.count, {});
        // Queried through tx, inside the transaction, because the change is gone once the throw
        // below has rolled it back.
        tx.Query(members,
                 "SELECT system_object_id FROM collection_object WHERE collection_id = 2 ORDER "
                 "BY position");
        tx.Query(positions,
                 "SELECT position FROM collection_object WHERE collection_id = 2 ORDER BY "
                 "position");
        count = tx.Get<int64_t>("SELECT object_count FROM collection WHERE id = 2").value_or(-1);
        // The splice has to update the loaded collection along with its table row, or an answer
        // built from the record would report an outdated count.
        EXPECT_EQ(co.Collection->ObjectCount, count);
        throw base::Error("roll back");
      });
    });
    EXPECT_EQ(fault, "roll back");
    EXPECT_EQ(members, c.members);
    if (!c.positions.empty()) {
      EXPECT_EQ(positions, c.positions);
    }
    // The stored count must equal the number of members in every case, also where a member merely
    // moves and is both taken out and added.
    EXPECT_EQ(count, static_cast<int64_t>(c.members.size()));
  }

  // Push onto an empty collection, then queued: the objects and the
  // collection.
  W().ClearQueue();
  ASSERT_EQ(W().Push(3, 3, {11, 12, 13}), "");
  EXPECT_EQ(W().Members(3), (std::vector<int64_t>{11, 12, 13}));
  EXPECT_EQ(W().Positions(3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(W().Count(3), 3);
  EXPECT_EQ(W().Queued("collection", "index", 3), 1);
  EXPECT_EQ(W().Queued("object", "index", 12), 1);
  // One object posted twice fails the insert.
  EXPECT_NE(W().Push(3, 3, {14, 14}).find("CollectionObjectList.InsertBulk"), std::string::npos);
  // The failed insert rolls back the whole push, so the collection keeps its three members and its
  // count.
  EXPECT_EQ(W().Count(3), 3);
}

TEST_P(ContentsTest, RemoveLeavesGapsAndRefusesWhatIsNotThere) {
  W().Seed(2, {11, 12, 13, 14});
  W().ClearQueue();
  // The members at positions 2 and 3 go. Nothing is renumbered, so the remaining ones stay at 1
  // and 4.
  ASSERT_EQ(W().Remove(3, 2, {12, 13}), "");
  EXPECT_EQ(W().Members(2), (std::vector<int64_t>{11, 14}));
  EXPECT_EQ(W().Positions(2), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(W().Count(2), 2);
  for (int64_t o : {12, 13}) EXPECT_EQ(W().Queued("object", "index", o), 1);
  EXPECT_EQ(W().Queued("collection", "index", 2), 1);
  const std::string notAll = "The collection does not contain all objects requested to remove";
  EXPECT_NE(W().Remove(3, 2, {12}).find(notAll), std::string::npos) << "not a member";
  // Two rows are requested but there is one such member, so the request is refused as a whole and
  // 11 stays in the collection.
  EXPECT_NE(W().Remove(3, 2, {11, 11}).find(notAll), std::string::npos) << "listed twice";
  EXPECT_EQ(W().Members(2), (std::vector<int64_t>{11, 14}));
}

TEST_P(ContentsTest, LinkAndUnlinkRightsPerPrincipal) {
  const std::string link = R"(Current user is missing permission "link".)";
  const std::string unlink = R"(Current user is missing permission "unlink".)";
  struct Case {
    std::string who;
    int64_t as;
    std::string push, remove, spliceOut;
  };
  // Root may link without being the owner but may not unlink. Taking members out by a splice asks
  // for the same right as a removal, so the last two columns agree in every case.
  const std::vector<Case> cases = {
      {"the owner", 3, "", "", ""},         {"root, not the owner", 1, "", unlink, unlink},
      {"link and unlink", 4, "", "", ""},   {"link only", 6, "", unlink, unlink},
      {"neither", 5, link, unlink, unlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Fills the collection again for each user, since the end of the loop deletes the member rows.
    W().Seed(2, {11, 12});
    EXPECT_EQ(W().Push(c.as, 2, {13}), c.push);
    EXPECT_EQ(W().Remove(c.as, 2, {11}), c.remove);
    EXPECT_EQ(W().Splice(c.as, 2, {}, 0, 1), c.spliceOut) << "taking the first member out";
    // Deletes the rows directly and leaves object_count as it is, which is why this test looks at
    // failures and not at counts.
    W().db().Exec("DELETE FROM collection_object");
  }
  // "link" for another object type admits nothing of this one.
  W().db().Exec(R"(INSERT INTO "right" (id, created_at, position, collection_id, sticky, active,
                   rights, who_user_id) VALUES (904, CURRENT_TIMESTAMP, 904, 2, FALSE, TRUE,
                   '{"link":{"objecttype_ids":[1]}}', 5))");
  // Carl's new right names object type 1, while the notes are of type 4, so his push fails as it
  // did without the row.
  EXPECT_EQ(W().Push(5, 2, {13}), link);
}

TEST_P(ContentsTest, ValidityOutcomesAndTheirAnswers) {
  // Members that the owner may grant on keep D valid; foreign ones too.
  W().ClearQueue();
  // D's ACL gives group 30 "read", so its owner ada must be able to pass "read" on for each
  // member. She can for all three: 21 is her own, 22 has a grantable row for her, and 24 belongs
  // to her group 10.
  ASSERT_EQ(W().Push(3, 4, {21, 22, 24}), "");
  W().Write(W().As(3), [&](database::Tx& tx) {
    CollectionObjectApiList foreign(1);
    foreign[0].GlobalObjectId = "5@elsewhere";
    CollectionObjectsApi api;
    api.Objects = foreign;
    CollectionObjects co = ApiToObject(tx, api, LoadById(tx, 4));
    PushObjects(tx, co, {});
  });
  EXPECT_FALSE(W().Invalid(4));
  EXPECT_EQ(W().Queued("collection", "index", 4), 2) << "one per count change, none for a flag";

  // 23 does not let ada grant "read": refused with a question for ada, who
  // may edit the ACL; with the error for bob, who may not.
  EXPECT_EQ(W().Push(3, 4, {23}), "202 allow_invalid_acl");
  // Bob needs "link" on D first; without it his push would fail on that right and never get to the
  // validity check.
  W().db().Exec(R"(INSERT INTO "right" (id, created_at, position, collection_id, sticky, active,
                   rights, who_user_id) VALUES (900, CURRENT_TIMESTAMP, 900, 4, FALSE, TRUE,
                   '{"link":{"objecttype_ids":[4]}}', 4))");
  EXPECT_EQ(W().Push(4, 4, {23}),
            R"(The collection "D" owned by "User 3" needs grantable right "read" for object #23)");
  // Who may not edit the ACL can't accept an invalid one either, so the parameter itself is
  // refused.
  EXPECT_EQ(W().Push(4, 4, {23}, {{"allow_invalid_acl", {"yes"}}}),
            R"(The URL parameter "allow_invalid_acl" is not supported)");
  EXPECT_FALSE(W().Invalid(4));

  // Flagged instead, for any letter case; the flag change is queued.
  W().ClearQueue();
  ASSERT_EQ(W().Push(3, 4, {23}, {{"allow_invalid_acl", {"TRUE"}}}), "");
  EXPECT_TRUE(W().Invalid(4));
  EXPECT_EQ(W().Queued("collection", "index", 4), 2) << "the count and the flag";
  // A re-check that changes no flag writes and queues nothing.
  W().ClearQueue();
  W().Write(W().As(3), [&](database::Tx& tx) {
    // With false as the last argument a failing collection is flagged; with true the failure is
    // thrown, as MembersAreAskedByTheirOwnRights shows for bob.
    CheckCollectionObjectsGrantRights(tx, std::vector<int64_t>{4}, false);
  });
  EXPECT_EQ(W().Queued("collection", "index", 4), 0);
  // Removing the offender clears the flag and queues the collection.
  ASSERT_EQ(W().Remove(3, 4, {23}), "");
  // What is left, 21, 22, 24 and the foreign entry, passes, so the flag goes with the member that
  // caused it.
  EXPECT_FALSE(W().Invalid(4));
  EXPECT_EQ(W().Queued("collection", "index", 4), 2) << "the count and the flag";

  // Only the six rights count: an ACL that grants others link and
  // bag_read alone stays valid with 23.
  W().db().Exec("DELETE FROM \"right\" WHERE collection_id = 4");
  W().db().Exec(R"(INSERT INTO "right" (id, created_at, position, collection_id, sticky, active,
                   rights, who_group_id) VALUES (901, CURRENT_TIMESTAMP, 901, 4, FALSE, TRUE,
                   '{"bag_read":{},"link":{}}', 30))");
  EXPECT_EQ(W().Push(3, 4, {23}), "");
  EXPECT_FALSE(W().Invalid(4));
  // A root owner may grant everything.
  W().db().Exec("UPDATE \"right\" SET rights = '{\"read\":{}}' WHERE id = 901");
  // Note 23 is still a member and row 901 grants "read" again, which under ada as owner would make
  // D invalid. The change of owner to root is what keeps it valid.
  W().db().Exec("UPDATE collection SET owner_user_id = 1 WHERE id = 4");
  W().Write(W().As(3), [&](database::Tx& tx) {
    CheckCollectionObjectsGrantRights(tx, std::vector<int64_t>{4}, true);
  });
  EXPECT_FALSE(W().Invalid(4));
}

// Members whose objects carry the same rights share one answer: each case
// puts a member whose rights differ from the first member's in one point
// behind it, and that member decides alone.
TEST_P(ContentsTest, MembersAreAskedByTheirOwnRights) {
  struct Row {
    std::string who;  // "who_user_id" or "who_group_id"
    int64_t id;
    std::string rights;
    bool active;
  };
  struct Case {
    std::string name;
    int64_t first;  // a member ahead of note 31
    std::string owner;
    std::vector<Row> rows;
    bool fails;
  };
  const std::string grant = R"({"read":{"_grantable":true}})";
  const Row readers{"who_group_id", 30, R"({"read":{}})", true};
  // The first two columns name a member that passes. Note 22 passes through ada's grantable row,
  // so the copy of its rows passes too, and another user, an inactive row or a missing _grantable
  // makes note 31 fail. Note 24 passes through its owner, group 10; the same row under another
  // owner fails, so the owner counts as part of the rights that members share.
  const std::vector<Case> cases = {
      {"the rows of 22",
       22,
       "owner_user_id = 1, owner_group_id = NULL",
       {readers, {"who_user_id", 3, grant, true}},
       false},
      {"the grant for another user",
       22,
       "owner_user_id = 1, owner_group_id = NULL",
       {readers, {"who_user_id", 4, grant, true}},
       true},
      {"the grant inactive",
       22,
       "owner_user_id = 1, owner_group_id = NULL",
       {readers, {"who_user_id", 3, grant, false}},
       true},
      {"the grant without grantable",
       22,
       "owner_user_id = 1, owner_group_id = NULL",
       {readers, {"who_user_id", 3, R"({"read":{}})", true}},
       true},
      {"owned by ada's group as 24",
       24,
       "owner_user_id = NULL, owner_group_id = 10",
       {readers},
       false},
      {"the rows of 24, owned by root",
       24,
       "owner_user_id = 1, owner_group_id = NULL",
       {readers},
       true},
  };
  W().db().Exec(setup::testing::ObjectRows({{31, 31, 4}}));
  const std::string notGrantable =
      R"(The collection "D" owned by "User 3" needs grantable right "read" for object #31)";
  int64_t rightId = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W().db().Exec("DELETE FROM collection_object");
    W().db().Exec("DELETE FROM \"right\" WHERE object_id = 31");
    // Sets both owner columns at once, so that nothing remains of the owner from the case before.
    W().db().Exec("UPDATE object SET " + c.owner + " WHERE id = 31");
    for (const Row& r : c.rows) {
      const std::string n = std::to_string(++rightId);
      W().db().Exec(
          "INSERT INTO \"right\" (id, created_at, position, object_id, sticky, active, "
          "rights, " +
          r.who + ") VALUES (" + n + ", CURRENT_TIMESTAMP, " + n + ", 31, FALSE, " +
          (r.active ? "TRUE" : "FALSE") + ", '" + r.rights + "', " + std::to_string(r.id) + ")");
    }
    // Seeded without the validity check, because an ordinary push would answer with a question in
    // the failing cases and leave nothing to check.
    W().Seed(4, {c.first, 31});
    // This run writes the flag in either direction, so a case that expects a valid collection also
    // clears what the failing case before it has set.
    W().Write(W().As(3), [&](database::Tx& tx) {
      CheckCollectionObjectsGrantRights(tx, std::vector<int64_t>{4}, false);
    });
    EXPECT_EQ(W().Invalid(4), c.fails);
    // bob, who may not edit D's ACL, is told which member fails.
    EXPECT_EQ(Fault([&] {
                W().Write(W().As(4), [&](database::Tx& tx) {
                  // The same check now throws. The text names object 31, although a member that
                  // passes stands ahead of it.
                  CheckCollectionObjectsGrantRights(tx, std::vector<int64_t>{4}, true);
                });
              }),
              c.fails ? notGrantable : "");
  }
}

// One object in two collections of one check: note 24 belongs to group 10,
// which covers ada (D's owner) but not bob, the owner of B, whose ACL also
// grants group 30 "read". Whichever of the two member rows comes first,
// only B becomes invalid.
TEST_P(ContentsTest, AMemberIsAskedForTheOwnerOfItsCollection) {
  // Collection B differs from D in its owner, bob, and carries the same kind of ACL, so the owner
  // alone decides the result for the shared note.
  W().db().Exec(
      "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
      "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
      "displayname, description, webfrontend_props, type, object_count) VALUES (5, 1, "
      "CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, FALSE, '', 'col-5', 4, '{\"de-DE\":\"B\"}', "
      "'{}', '{}', '', 0)");
  W().db().Exec(
      "INSERT INTO \"right\" (id, created_at, position, collection_id, sticky, active, rights, "
      "who_group_id) VALUES (900, CURRENT_TIMESTAMP, 1, 5, FALSE, TRUE, '{\"read\":{}}', 30)");
  for (const std::vector<int64_t>& order : {std::vector<int64_t>{4, 5}, {5, 4}}) {
    SCOPED_TRACE(::testing::PrintToString(order));
    W().db().Exec("DELETE FROM collection_object");
    // The member rows are made in this order. An answer remembered for note 24 alone would be
    // carried from the first owner to the second: ada's pass would hide that B is invalid, or
    // bob's failure would flag D.
    for (int64_t col : order) W().Seed(col, {24});
    W().Write(W().As(1), [&](database::Tx& tx) {
      CheckCollectionObjectsGrantRights(tx, std::vector<int64_t>{4, 5}, false);
    });
    EXPECT_FALSE(W().Invalid(4));
    EXPECT_TRUE(W().Invalid(5));
    // Reset by hand, so that the second order starts with two valid collections as well.
    W().db().Exec("UPDATE collection SET invalid_acl = FALSE");
  }
}

TEST_P(ContentsTest, ReCheckRunsNowUnderALimitOrInTheBackground) {
  // Nothing has checked D after this seeding, so it holds an offending member while its flag is
  // still clear.
  W().Seed(4, {23});
  auto run = [&](const base::UrlValues& q, bool timeLimited) {
    return Fault([&] {
      W().Write(W().As(3), [&](database::Tx& tx) {
        CheckCollectionValidity(tx, ChangedIdsLister({4}, timeLimited), q);
      });
    });
  };
  W().ClearQueue();
  // The request puts a check into the queue and succeeds, though the same check run at once would
  // ask a question, as the next call shows.
  EXPECT_EQ(run({{"background_invalid_acl", {"1"}}}, true), "");
  EXPECT_EQ(W().Queued("system", "collection_acl_check", 4), 1);
  EXPECT_FALSE(W().Invalid(4)) << "nothing checked in the request";

  EXPECT_EQ(run({}, true), "202 allow_invalid_acl");
  EXPECT_EQ(run({{"allow_invalid_acl", {"maybe"}}}, false), "202 allow_invalid_acl")
      << "any other text is no flag";
  // Past its limit a check answers with the time-limit question, whatever
  // it found.
  W().db().Exec("DELETE FROM collection_object");
  // D is empty by now, so the check has nothing to object to; a limit of one nanosecond is over
  // before it ends, and that alone brings up the question. Its button offers the background run
  // tested above.
  const auto timeout = Asked([&] {
    W().Write(W().As(3), [&](database::Tx& tx) {
      CheckCollectionValidity(tx, ChangedIdsLister({4}, true),
                              {{"background_invalid_acl_timelimit", {"1ns"}}});
    });
  });
  ASSERT_TRUE(timeout);
  ASSERT_EQ(timeout->Tasks.size(), 1u);
  ASSERT_EQ(timeout->Tasks[0].Buttons.size(), 1u);
  EXPECT_EQ(timeout->Tasks[0].Buttons[0].ConfirmKey, "background_invalid_acl");
  EXPECT_EQ(timeout->Tasks[0].Buttons[0].ConfirmValue, "true");
  EXPECT_NE(
      run({{"background_invalid_acl_timelimit", {"soon"}}}, true).find("time: invalid duration"),
      std::string::npos);
  // With enough time, or with no limit as in the next call, the empty collection passes without a
  // question.
  EXPECT_EQ(run({{"background_invalid_acl_timelimit", {"10s"}}}, true), "");
  EXPECT_EQ(run({}, false), "");
}

TEST_P(ContentsTest, CollectionPolicyAfterAnObjectSave) {
  W().Seed(2, {11, 23});
  W().Seed(4, {23});
  // Ada's C now grants group 30 "read" as D does.
  W().db().Exec(R"(INSERT INTO "right" (id, created_at, position, collection_id, sticky, active,
                   rights, who_group_id) VALUES (902, CURRENT_TIMESTAMP, 902, 2, FALSE, TRUE,
                   '{"read":{}}', 30))");
  // The object save endpoint's step after saving and reloading 11 and 23.
  auto run = [&](int64_t as, const base::UrlValues& q) {
    W().Write(W().As(as), [&](database::Tx& tx) {
      object::ObjectList saved;
      for (int64_t id : {11, 23}) {
        // The record starts with nothing but its system object id; the load below brings the
        // remaining data, as after a real save.
        auto o = std::make_shared<object::Object>();
        o->SystemObjectId = id;
        saved.push_back(o);
      }
      object::LoadContext lc;
      lc.MaxDepth = 1;
      object::Load(tx, saved, lc);
      CheckObjectsInCollections(tx, saved, q);
    });
  };
  auto check = [&](int64_t as, const base::UrlValues& q) { return Fault([&] { run(as, q); }); };
  // A question leaves run as an exception, so the transaction is rolled back and each later call
  // finds the same members and flags.
  const auto asked = Asked([&] { run(3, {}); });
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->Tasks.size(), 1u);
  const verrors::Task& t = asked->Tasks[0];
  ASSERT_EQ(t.Form.size(), 1u);
  EXPECT_EQ(t.Form[0].Name, "collection_policy");
  ASSERT_EQ(t.Form[0].Options.size(), 2u) << "ada may edit both ACLs";
  EXPECT_EQ(t.Form[0].Options[1].Value, "setinvalid");
  ASSERT_EQ(t.Buttons.size(), 1u);
  EXPECT_EQ(t.Buttons[0].ConfirmKey, "confirm_collection_policy");
  // The counts reach the message's parameters.
  auto table = std::make_shared<loca::Localization>();
  table->SetKey("object.Save.InvalidCollectionMsg",
                loca::LocaValue{{"de-DE", "%(objectCount)i in %(collectionCount)i"}});
  auto old = global::G().Loca;
  // The table of texts is shared by the whole process. It is replaced for a single call and
  // restored before the assertions, so that a failing one can't leave it behind for other tests.
  global::G().Loca = table;
  const auto counted = Asked([&] { run(3, {}); });
  global::G().Loca = old;
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->Tasks[0].Msg, "2 in 2");

  const auto bobAsked = Asked([&] { run(4, {}); });
  ASSERT_TRUE(bobAsked);
  EXPECT_EQ(bobAsked->Tasks[0].Form[0].Options.size(), 1u) << "bob may edit neither ACL";
  EXPECT_EQ(check(4, {{"collection_policy", {"setinvalid"}}}),
            R"(The URL parameter "collection_policy=setinvalid" is not supported)");
  // Removal from other users' collections needs the right to unlink there.
  EXPECT_EQ(check(5, {{"collection_policy", {"remove"}}}),
            R"(The collection "C" needs right unlink)");
  // The refusal undoes the transaction, so C still has both members, including the one that was to
  // be removed.
  EXPECT_EQ(W().Members(2), (std::vector<int64_t>{11, 23}));

  // "setinvalid" keeps the members and flags both collections, as each of them holds note 23.
  EXPECT_EQ(check(3, {{"collection_policy", {"setinvalid"}}}), "");
  EXPECT_TRUE(W().Invalid(2));
  EXPECT_TRUE(W().Invalid(4));
  // "remove" takes out just the offending note 23. Note 11 stays in C, D ends up empty, and both
  // flags set by the step before are cleared.
  EXPECT_EQ(check(3, {{"collection_policy", {"remove"}}}), "");
  EXPECT_EQ(W().Members(2), (std::vector<int64_t>{11}));
  EXPECT_EQ(W().Members(4), (std::vector<int64_t>{}));
  EXPECT_FALSE(W().Invalid(2));
  EXPECT_FALSE(W().Invalid(4));
  EXPECT_EQ(W().Count(2), 1);
}

TEST_P(ContentsTest, DeletedObjectsLeaveEveryCollection) {
  W().Seed(2, {11, 12});
  W().Seed(3, {11});
  W().Seed(4, {11, 23});
  // Flagged directly in the table, so that one of the three collections is invalid when note 11
  // leaves it.
  W().db().Exec("UPDATE collection SET invalid_acl = TRUE WHERE id = 4");
  W().ClearQueue();
  W().Write(W().As(3),
            [&](database::Tx& tx) { RemoveObjectsFromCollections(tx, std::vector<int64_t>{11}); });
  EXPECT_EQ(W().Members(2), (std::vector<int64_t>{12}));
  EXPECT_EQ(W().Members(3), (std::vector<int64_t>{}));
  for (int64_t c : {2, 3, 4}) {
    EXPECT_EQ(W().Queued("collection", "index", c), 1);
    // Each collection loses one member: C goes from two to one, E from one to none, and D from two
    // to one.
    EXPECT_EQ(W().Count(c), c == 3 ? 0 : 1);
  }
  // The invalid one is checked again by the indexer.
  EXPECT_EQ(W().Queued("system", "collection_acl_check", 4), 1);
  EXPECT_EQ(W().Queued("system", "collection_acl_check", 2), 0);

  // Deleting a collection queues its members, whose rights change.
  W().ClearQueue();
  // D still holds 23, whose rights depended on it, so that note is queued. Note 12 is a member of
  // C and stays out of the queue.
  W().Write(W().As(1), [&](database::Tx& tx) { CollectionList{LoadById(tx, 4)}.Delete(tx); });
  EXPECT_EQ(W().Queued("object", "index", 23), 1);
  EXPECT_EQ(W().Queued("object", "index", 12), 0);
}

// A new note of the test model, ready for a save.
std::shared_ptr<object::Object> NewNote(const World& w) {
  // The note has neither a system object id nor an owner; saving it through CreateInCollection
  // supplies both. Its table and field mask belong to the World's data model, so the World has to
  // outlive the note.
  const auto* dm = w.base().Find(datamodel::kCurrentKey);
  const datamodel::Table* t = dm->TableByApiId(4);
  auto o = std::make_shared<object::Object>();
  o->SetMask(&t->AllFieldsMask());
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = 4;
  ot->Table = t;
  o->Objecttype = ot;
  o->TableApiId = 4;
  o->DatamodelId = 900001;
  o->Version = 1;
  o->Record = std::make_shared<object::Record>();
  return o;
}

TEST_P(ContentsTest, CreateInCollectionForOwnerLinkerAndCreator) {
  // "create_in_collection" for carl, who has neither link nor object rights.
  W().db().Exec(R"(INSERT INTO "right" (id, created_at, position, collection_id, sticky, active,
                   rights, who_user_id) VALUES (903, CURRENT_TIMESTAMP, 903, 2, FALSE, TRUE,
                   '{"create_in_collection":{}}', 5))");
  const auto passes = [](database::Tx&, const object::ObjectList&) {};
  const auto refuses = [](database::Tx&, const object::ObjectList&) {
    throw verrors::ObjectInsufficientRights().Right("create").SystemObjectID(0);
  };
  struct Case {
    std::string who;
    int64_t as;
    bool saveRights;
    std::string fault;
  };
  // If the save check passes, the user needs "link": bob has it, carl does not. If it refuses,
  // "create_in_collection" is needed instead: carl has it, bob does not. So each of them succeeds
  // in one case and fails in the other, while the owner and root hold both.
  const std::vector<Case> cases = {
      {"the owner", 3, true, ""},
      {"a linker with save rights", 4, true, ""},
      {"a linker without save rights", 4, false,
       R"(The collection "C" needs right create_in_collection)"},
      {"a creator without save rights", 5, false, ""},
      {"a creator with save rights", 5, true, R"(The collection "C" needs right link)"},
      {"root", 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    // Taken anew for each case, because accepted notes stay in the collection and the count grows
    // through the loop.
    const int64_t before = W().Count(2);
    object::ObjectList list{NewNote(W())};
    const std::string fault = Fault([&] {
      W().Write(W().As(c.as), [&](database::Tx& tx) {
        CreateInCollection(tx, list, 2, false, false,
                           c.saveRights ? SaveRightsCheck(passes) : SaveRightsCheck(refuses));
      });
    });
    EXPECT_EQ(fault, c.fault);
    if (!fault.empty()) continue;
    EXPECT_EQ(W().Count(2), before + 1);
    // The save writes the new system object id back into the passed record, and the new member
    // stands last.
    EXPECT_EQ(W().Members(2).back(), list[0]->SystemObjectId);
    // The owner is 3 even when bob, carl or root saves the note.
    EXPECT_EQ(W().db().Count("SELECT owner_user_id FROM object WHERE system_object_id = ?",
                             {list[0]->SystemObjectId}),
              3)
        << "the collection's owner";
  }

  // A new object naming an owner is refused, even for root; a member saved
  // again stays where it is, and an auto-added parent never becomes one.
  object::ObjectList owned{NewNote(W())};
  owned[0]->Owner = acl::Who::NewWhoFromId(4, std::nullopt);
  EXPECT_EQ(Fault([&] {
              W().Write(W().As(1), [&](database::Tx& tx) {
                CreateInCollection(tx, owned, 2, false, false, passes);
              });
            }),
            R"(Unable to set owner "User 4" in create_in_collection)");
  const std::vector<int64_t> members = W().Members(2);
  object::ObjectList again{NewNote(W()), NewNote(W())};
  // Marks the second note as one that was added automatically because of the first. Both are
  // saved, but the collection grows by one member.
  again[1]->SetAutoAdded(again[0].get());
  W().Write(W().As(3),
            [&](database::Tx& tx) { CreateInCollection(tx, again, 2, false, false, passes); });
  EXPECT_EQ(W().Members(2).size(), members.size() + 1);
  EXPECT_GT(again[1]->SystemObjectId, 0) << "saved";
  EXPECT_EQ(W().db().Count("SELECT COUNT(*) FROM collection_object WHERE system_object_id = ?",
                           {again[1]->SystemObjectId}),
            0);
  // An empty list saves nothing; a missing collection fails.
  object::ObjectList none;
  EXPECT_EQ(Fault([&] {
              W().Write(W().As(3), [&](database::Tx& tx) {
                CreateInCollection(tx, none, 2, false, false, passes);
              });
            }),
            "");
  EXPECT_NE(Fault([&] {
              W().Write(W().As(3), [&](database::Tx& tx) {
                // The collection is loaded even though there is nothing to save, so an unknown id
                // fails with an empty list too.
                CreateInCollection(tx, none, 99, false, false, passes);
              });
            }).find("Collection not found: 99: Error: "),
            std::string::npos);
}

// Every TEST_P runs once per driver, and the driver's name becomes the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, ContentsTest, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

// Two pushes into one collection at once: the row lock of the second waits
// for the first, and the positions stay unique.
TEST(ContentsPostgres, ConcurrentPushesKeepPositionsUnique) {
  // Fixed to PostgreSQL, as SQLite has no row locks for the second push to wait on. Each open
  // transaction occupies a connection, so the pool must allow more than one.
  World w("postgres", 4);
  std::barrier locked(2);
  std::string failA, failB;
  std::thread first([&] {
    failA = Fault([&] {
      w.Write(w.As(3), [&](database::Tx& tx) {
        LoadContext lc;
        lc.ForUpdate = true;
        CollectionObjects co = ApiToObject(tx, World::Entries({11, 12}), LoadById(tx, 2, lc));
        PushObjects(tx, co, {});
        // Reached when the first transaction holds the row lock and has added its members but not
        // committed. The second thread starts its push from here on.
        locked.arrive_and_wait();
        // Keeps the transaction open long enough for the second push to run into the lock; with an
        // immediate commit the two might never overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      });
    });
  });
  std::thread second([&] {
    locked.arrive_and_wait();
    // Push loads the collection with the lock, so it waits for the first commit and then counts on
    // from position 2, giving 13 and 14 the positions 3 and 4.
    failB = w.Push(3, 2, {13, 14});
  });
  // Both threads must have ended before their failure texts are read, since each text is written
  // by its own thread.
  first.join();
  second.join();
  EXPECT_EQ(failA, "");
  EXPECT_EQ(failB, "");
  EXPECT_EQ(w.Members(2), (std::vector<int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(w.Positions(2), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(w.Count(2), 4);
}

}  // namespace
}  // namespace vyro::collection::contents
