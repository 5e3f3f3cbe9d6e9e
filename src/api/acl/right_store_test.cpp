/*
 * Runs the ACL row store against a real schema on each database driver, checking both the
 * constraints of the tables and what a save followed by a load gives back. The fixture opens a
 * database and seeds the tags, users and preset that the rows refer to. Tests build rows in
 * memory, hand them to the store as a map of target id to list, and read them back in a separate
 * transaction. Raw SQL is used where the store itself would get in the way: to insert refused
 * rows, to delete referenced things and to count what is left.
 */
#include "api/acl/right_store.h"

#include <gtest/gtest.h>

#include "api/acl/right_api.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::acl {
namespace {

using database::testing::TestDB;
using global::Context;

// Builds a row without a target, since saveType writes the map key into the target column. An
// empty list of names still sets an item table, which is empty but not null; a row that takes its
// items from a preset must therefore reset Rights, as right_c3 refuses a row with both.
std::shared_ptr<Right> Row(std::optional<int64_t> whoUser, std::optional<int64_t> whoGroup,
                           std::vector<std::string> rights) {
  auto r = std::make_shared<Right>();
  r->Who = Who::NewWhoFromId(whoUser, whoGroup);
  r->Active = true;
  AclItemRights items;
  for (auto& name : rights) items[name] = std::make_shared<RightItemApi>();
  r->Rights = std::move(items);
  return r;
}

// Goes through the API form, so that the split into one stored row per tag is done by the code
// under test's own conversion. The ids must be among the tags seeded in SetUp.
tagfilter::TagfilterList AnyOf(std::initializer_list<int64_t> ids) {
  tagfilter::TagfilterApi api;
  api.Any = base::IntArr(ids);
  return api.TagfilterList();
}

class RightStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The fixture object is new for each test, so ids and counts never carry over from one test to
  // the next.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::TagRows({3, 4, 5, 8, 11}));
    // Each user is its own owner, so deleting user 1 does not depend on user 2.
    for (int id : {1, 2}) {
      db_->Exec(
          "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
          "owner_user_id) VALUES (" +
          std::to_string(id) + ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u" +
          std::to_string(id) + "', 'login" + std::to_string(id) + "', " + std::to_string(id) + ")");
    }
    // The preset holds the single item "write", which a row with preset 7 must show after loading
    // although its own item table is null.
    db_->Exec(
        "INSERT INTO right_preset (id, version, position, created_at, context, "
        "displayname, rights) VALUES (7, 1, 0, CURRENT_TIMESTAMP, 'pool', '{}', "
        "'{\"write\":{}}')");
  }

  // The map is a copy but its rows are shared pointers, so the save still writes ids, times and
  // targets into the caller's rows.
  void Save(RightListMap m, const RightTarget& target = kTargetPool) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { m.saveType(tx, target); });
  }
  RightListMap Load(std::vector<int64_t> ids, const RightTarget& target = kTargetPool) {
    return database::ExecReadTX(Context(),
                                [&](database::Tx& tx) { return byTypeId(tx, target, ids); });
  }
  // The error text of a statement, "" when it succeeds.
  std::string ExecError(const std::string& sql) {
    try {
      db_->Exec(sql);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::unique_ptr<TestDB> db_;
};

TEST_P(RightStoreTest, ChecksRefuseRowsWithoutOnePrincipalTargetOrSource) {
  // The columns fix the order of the values in each case below: pool and tag are the targets, the
  // user and group after them the principals, then preset and items.
  const std::string cols =
      "INSERT INTO \"right\" (id, created_at, position, sticky, active, pool_id, tag_id, "
      "who_user_id, who_group_id, preset_id, rights) VALUES ";
  struct Case {
    const char* name;
    std::string values;
    const char* check;  // nullptr: accepted
  } cases[] = {
      {"valid", "(1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, NULL, 1, NULL, NULL, '{}')", nullptr},
      {"two principals", "(2, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, NULL, 1, 3, NULL, '{}')",
       "right_c1"},
      {"no principal", "(3, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, NULL, NULL, NULL, NULL, '{}')",
       "right_c1"},
      {"two targets", "(4, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, 5, 1, NULL, NULL, '{}')",
       "right_c2"},
      {"no target", "(5, CURRENT_TIMESTAMP, 0, FALSE, TRUE, NULL, NULL, 1, NULL, NULL, '{}')",
       "right_c2"},
      {"preset and items", "(6, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, NULL, 1, NULL, 7, '{}')",
       "right_c3"},
      {"neither", "(7, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, NULL, 1, NULL, NULL, NULL)",
       "right_c3"},
  };
  // Only the constraint's name is searched for, as the rest of the message is worded by the
  // driver. The valid row has to be accepted, because the tag filter inserts further down refer to
  // right 1.
  for (const Case& c : cases) {
    const std::string err = ExecError(cols + c.values);
    if (c.check == nullptr) {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.check), std::string::npos) << c.name << ": " << err;
    }
  }
  const std::string tf =
      "INSERT INTO right_tagfilter (preset_id, right_id, tag_id, type_any, type_all, type_not) "
      "VALUES ";
  // A filter row needs exactly one of the three types and exactly one owner, a preset or a right.
  // The first insert meets both rules; the next two break the type rule with two types and with
  // none, the last two the owner rule in the same way.
  EXPECT_EQ(ExecError(tf + "(NULL, 1, 3, TRUE, FALSE, FALSE)"), "");
  EXPECT_NE(ExecError(tf + "(NULL, 1, 3, TRUE, TRUE, FALSE)").find("right_tag_c1"),
            std::string::npos);
  EXPECT_NE(ExecError(tf + "(NULL, 1, 3, FALSE, FALSE, FALSE)").find("right_tag_c1"),
            std::string::npos);
  EXPECT_NE(ExecError(tf + "(7, 1, 3, TRUE, FALSE, FALSE)").find("right_tag_c2"),
            std::string::npos);
  EXPECT_NE(ExecError(tf + "(NULL, NULL, 3, TRUE, FALSE, FALSE)").find("right_tag_c2"),
            std::string::npos);
}

TEST_P(RightStoreTest, DeletingPrincipalTargetOrPresetDeletesItsRows) {
  RightListMap pools;
  pools[4] = {Row(1, std::nullopt, {"read"}), Row(2, std::nullopt, {"read"})};
  pools[4][0]->TagfilterList = AnyOf({3});
  auto viaPreset = Row(2, std::nullopt, {});
  viaPreset->Rights.reset();
  viaPreset->PresetId = 7;
  pools[5] = {viaPreset};
  Save(pools);
  RightListMap users;
  // User 1 is the target here and user 2 the principal, so this row can only disappear through its
  // target column.
  users[1] = {Row(2, std::nullopt, {"read"})};
  Save(users, kTargetUser);
  db_->Exec(
      "INSERT INTO right_tagfilter (preset_id, tag_id, type_any, type_all, type_not) "
      "VALUES (7, 3, FALSE, TRUE, FALSE)");
  // Two rows of pool 4, one of pool 5 and one of user 1 make four; the filters are one on a row of
  // pool 4 and one on the preset.
  ASSERT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\""), 4);
  ASSERT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 2);

  // User 1 is the principal of a row of pool 4 and the target of a row.
  db_->Exec("DELETE FROM \"user\" WHERE id = 1");
  // What remains is user 2's row on pool 4 and the preset row on pool 5. Deleting the preset then
  // takes the latter and the preset's own filter.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\""), 2);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter WHERE right_id IS NOT NULL"), 0)
      << "the deleted row's tag filter goes with it";
  db_->Exec("DELETE FROM right_preset WHERE id = 7");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\""), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 0);
}

TEST_P(RightStoreTest, LoadGivesEachIdItsRowsInPositionOrder) {
  RightListMap m;
  auto first = Row(1, std::nullopt, {"read"});
  first->TagfilterList = AnyOf({3, 8});
  auto second = Row(std::nullopt, 6, {});
  second->Rights.reset();
  second->PresetId = 7;
  second->Sticky = true;
  m[4] = {first, second};
  Save(m);

  // Id 9 has no rows but still gets a key, so the map has two entries and a caller can tell an
  // empty ACL from an id it did not ask for.
  const RightListMap loaded = Load({4, 9});
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.Get(9).empty());
  const RightList l = loaded.Get(4);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]->Who->UserId, 1);
  EXPECT_EQ(l[0]->Position, 0);
  EXPECT_EQ(l[0]->TagfilterList.TagfilterApi().String(), "Any: 3,8");
  EXPECT_EQ(l[1]->Who->GroupId, 6);
  EXPECT_TRUE(l[1]->Sticky);
  ASSERT_NE(l[1]->Preset, nullptr);
  EXPECT_NE(l[1]->GetRight("write"), nullptr) << "the preset's items are loaded";
  EXPECT_EQ(json::Write(json::Encode(ObjectToApi(*l[1]).TagfilterApi)),
            R"({"any":[],"all":[],"not":[]})");
  // With no ids byTypeId returns before any query, so no empty IN list reaches the database.
  EXPECT_TRUE(Load({}).empty());
}

TEST_P(RightStoreTest, RowsOfOneItemTextEachGetTheirOwnItems) {
  // The same grant on three pools, another one on a fourth.
  RightListMap m;
  for (int64_t pool : {1, 2, 3}) {
    auto r = Row(1, std::nullopt, {"read", "write"});
    r->Rights->at("write")->Grantable = true;
    m[pool] = {r};
  }
  m[4] = {Row(2, std::nullopt, {"mask"})};
  Save(m);

  const RightListMap loaded = Load({1, 2, 3, 4});
  for (int64_t pool : {1, 2, 3}) {
    SCOPED_TRACE(pool);
    const RightList l = loaded.Get(pool);
    ASSERT_EQ(l.size(), 1u);
    ASSERT_NE(l[0]->GetRight("read"), nullptr);
    ASSERT_NE(l[0]->GetRight("write"), nullptr);
    EXPECT_EQ(l[0]->GetRight("write")->Grantable, true);
    EXPECT_EQ(l[0]->GetRight("mask"), nullptr);
  }
  ASSERT_EQ(loaded.Get(4).size(), 1u);
  EXPECT_NE(loaded.Get(4)[0]->GetRight("mask"), nullptr);
  EXPECT_EQ(loaded.Get(4)[0]->GetRight("read"), nullptr);
  // A change to one row's item leaves the rows of the same text alone.
  loaded.Get(1)[0]->Rights->at("write")->Grantable = false;
  // Get copies the list but not the rows, so the change above reaches the row held in the map.
  // Pool 2 keeps true because loadRights decodes the shared text once and copies every item for
  // each row.
  EXPECT_EQ(loaded.Get(2)[0]->GetRight("write")->Grantable, true);
}

TEST_P(RightStoreTest, SaveKeepsStoredRowsReplacesTheRestAndNeverTouchesOtherTargets) {
  RightListMap m;
  m[4] = {Row(1, std::nullopt, {"read"}), Row(2, std::nullopt, {"read"})};
  m[5] = {Row(2, std::nullopt, {"write"})};
  Save(m);
  const RightListMap stored = Load({4, 5});
  const int64_t keptId = stored.Get(4)[0]->Id;
  const int64_t otherId = stored.Get(5)[0]->Id;

  // Pool 4 keeps its first row (now with a tag filter), drops its second,
  // and a row that carries the id of pool 5's row.
  auto kept = stored.Get(4)[0];
  kept->Rights = AclItemRights{{"write", std::make_shared<RightItemApi>()}};
  kept->TagfilterList = AnyOf({11});
  auto foreign = Row(1, std::nullopt, {"delete"});
  // The stored rows are looked up for pool 4 only, so this id is not found, is reset to 0 and
  // replaced by a new one from the sequence.
  foreign->Id = otherId;
  RightListMap next;
  // Only pool 4 is a key, so the deletes cover its rows alone. Its old second row goes because its
  // id is not among those kept.
  next[4] = {kept, foreign};
  Save(next);

  const RightListMap after = Load({4, 5});
  const RightList four = after.Get(4);
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(four[0]->Id, keptId);
  EXPECT_NE(four[0]->GetRight("write"), nullptr);
  EXPECT_EQ(four[0]->TagfilterList.TagfilterApi().String(), "Any: 11");
  EXPECT_NE(four[1]->Id, otherId) << "another thing's row id is stored as a new row";
  const RightList five = after.Get(5);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0]->Id, otherId);
  EXPECT_NE(five[0]->GetRight("write"), nullptr) << "pool 5's row is untouched";

  RightListMap empty;
  // The key with an empty list is what clears the pool: the kept ids are then just -1, which
  // matches no stored row of it. A map without the key would delete nothing.
  empty[4] = {};
  Save(empty);
  EXPECT_TRUE(Load({4}).Get(4).empty());
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 0);
  EXPECT_EQ(Load({5}).Get(5).size(), 1u);
}

TEST_P(RightStoreTest, PostedAclRoundTrip) {
  const boost::json::value posted = json::ParseStrict(R"([
    {"who": {"_basetype": "user", "user": {"_id": 2}}, "rights": {"read": {}}},
    {"who": {"_basetype": "group", "group": {"_id": 6}}, "active": false, "_right_preset": 7,
     "tagfilter": {"any": [4], "all": [], "not": [5], "changed": [6]}}])");
  RightApiList api;
  json::Decode(posted, api);
  RightList rows = ApiToObject(api);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]->Active) << "a row without \"active\" is active";
  // The position comes from the place in the posted list, and the load orders by it, which makes
  // the indexes used below reliable.
  EXPECT_EQ(rows[1]->Position, 1);
  RightListMap m;
  m[4] = rows;
  Save(m);
  const RightApiList back = ObjectToApi(Load({4}).Get(4));
  const boost::json::value out = json::Encode(back);
  EXPECT_EQ(out.at(0).at("active"), true);
  EXPECT_EQ(out.at(1).at("active"), false);
  EXPECT_EQ(out.at(1).at("_right_preset"), 7);
  // A row has no place for a change of tags: "changed" is dropped.
  EXPECT_EQ(json::Write(out.at(1).at("tagfilter")), R"({"any":[4],"all":[],"not":[5]})");
  EXPECT_EQ(json::Write(out.at(0).at("who")), R"({"_basetype":"user","user":{"_id":2}})");

  // A posted ACL that names another thing's row fails the list check.
  RightApiList otherApi;
  json::Decode(json::ParseStrict(R"([{"_id": 999, "who": {"_owner": true}, "rights": {}}])"),
               otherApi);
  // This check works on the two lists without a transaction. It is needed apart from the save,
  // which would not refuse id 999 but store the row under a new id.
  RightList other = ApiToObject(otherApi);
  try {
    other.CanUpdate(rows);
    ADD_FAILURE() << "CanUpdate accepted a foreign row id";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(),
              "The new ACL contains updated ACL rows which are not available in the old list.");
  }
}

// Every test runs once per name; the name selects both the database and the schema in SetUp.
INSTANTIATE_TEST_SUITE_P(Drivers, RightStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::acl
