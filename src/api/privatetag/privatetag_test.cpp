/*
 * Tests list merging, the JSON form with deferred lookups, and the storage of tag settings. The
 * first two tests work in memory on settings they build or decode themselves. The storage test
 * runs once per database driver: it inserts the rows that settings refer to, writes one pool
 * setting and one object type setting in a write transaction, then reads both back through load in
 * a separate read transaction.
 */
#include "api/privatetag/privatetag.h"

#include <gtest/gtest.h>

#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::privatetag {
namespace {

using database::testing::TestDB;
using global::Context;

// Leaves both owner ids at 0 and the default and sticky flags false, so a test that stores the
// record must set an owner first.
std::shared_ptr<Tag> Setting(int64_t tagId, bool enabled, std::string origin) {
  auto t = std::make_shared<Tag>();
  t->TagId = tagId;
  t->Enabled = enabled;
  t->Origin = std::move(origin);
  return t;
}

TEST(PrivateTagTest, ListOperations) {
  // Tag id 0 counts as an ordinary id in the list operations: ById(0) below finds this entry
  // instead of reporting a miss.
  const TagList own{Setting(3, true, "pool:1"), Setting(0, false, "pool:1")};
  const TagList merged = own.AppendIfMissing(
      TagList{Setting(3, false, "tags"), Setting(5, false, "tags"), Setting(5, true, "x")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]->String(),
            "tag: 3 enabled: true default: false sticky: false origin: pool:1");
  // Of the two settings for tag 5 the earlier, disabled one is kept; the later one meets it
  // already in the merged list.
  EXPECT_EQ(merged[2]->String(), "tag: 5 enabled: false default: false sticky: false origin: tags");
  EXPECT_EQ(merged.Ids(), (std::vector<int64_t>{3, 0, 5}));
  // Compares pointers, not field values: the merged list must hold the very record that own holds.
  EXPECT_EQ(merged.ById(0), own[1]);
  EXPECT_EQ(merged.ById(9), nullptr);
  EXPECT_EQ(merged.Filter([](const Tag& t) { return t.Enabled; }).Ids(), std::vector<int64_t>{3});
  EXPECT_TRUE(TagList().Ids().empty());
}

TEST(PrivateTagTest, JsonFormAndLookups) {
  // The second entry has no _id, so its id stays 0 until a lookup sets it.
  TagApiList posted;
  json::Decode(json::ParseStrict(R"([{"_id": 4, "enabled": true, "_origin": "ignored"},
    {"lookup:_id": {"reference": "ref"}, "sticky": true}])"),
               posted, json::kStrict);
  // Without a lookup set the reference is ignored.
  EXPECT_EQ(ApiToObject(posted, nullptr).Ids(), (std::vector<int64_t>{4, 0}));

  tag::TagLookups lookups;
  const TagList settings = ApiToObject(posted, &lookups);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(settings[0]->Origin, "");
  tag::Tag found;
  found.Id = 12;
  // Runs the callback by hand in place of a real lookup. It writes 12 into the record that
  // settings already holds, so the ids change from 4, 0 to 4, 12 without a second conversion.
  lookups[0]->AfterLoad(found);
  EXPECT_EQ(settings.Ids(), (std::vector<int64_t>{4, 12}));

  // Only this entry gets an origin, so the other one shows that an empty origin is left out of the
  // JSON.
  settings[1]->Origin = "tags";
  EXPECT_EQ(json::Write(json::Encode(ObjectToApi(settings))),
            R"([{"_id":4,"enabled":true,"is_default":false,"sticky":false},)"
            R"({"_id":12,"enabled":false,"is_default":false,"sticky":true,"_origin":"tags"}])");
}

class PrivateTagStoreTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PrivateTagStoreTest, OneRecordServesBothTables) {
  TestDB db(GetParam(), setup::testing::DriverSchema(GetParam()));
  db.Exec(
      "INSERT INTO taggroup (id, created_at, displayname, type) VALUES (1, CURRENT_TIMESTAMP, "
      "'{}', 'checkbox');"
      "INSERT INTO tag (id, created_at, taggroup_id, displayname, description, type, "
      "displaytype, frontend_prefs) VALUES (7, CURRENT_TIMESTAMP, 1, '{}', '{}', 'individual', "
      "'facet', '{}'), (8, CURRENT_TIMESTAMP, 1, '{}', '{}', 'individual', 'facet', '{}');"
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u1', "
      "'login1', 1);"
      "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
      "owner_user_id, private_transitions, private_tags, private_acl) VALUES (2, 1, "
      "CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE)");
  // The object type that the setting belongs to.
  db.Exec("INSERT INTO objecttype (id, version, created_at) VALUES (3, 1, CURRENT_TIMESTAMP)");
  database::ExecWriteTX(Context(), [](database::Tx& tx) {
    auto p = Setting(7, true, "");
    // With ObjecttypeId still 0, the insert into pool_tag leaves out the objecttype_id column; the
    // second record does the reverse.
    p->PoolId = 2;
    auto o = Setting(8, false, "");
    o->ObjecttypeId = 3;
    o->Sticky = true;
    tx.InsertBulk("pool_tag", std::vector<Tag*>{p.get()});
    tx.InsertBulk("objecttype_tag", std::vector<Tag*>{o.get()});
  });
  database::ExecReadTX(Context(), [](database::Tx& tx) {
    // Owner 5 has no settings and adds nothing, so two ids give one entry.
    const TagList pools = load(tx, "pool_id", "pool_tag", std::vector<int64_t>{2, 5});
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0]->PoolId, 2);
    EXPECT_EQ(pools[0]->String(), "tag: 7 enabled: true default: false sticky: false origin: ");
    const TagList types = load(tx, "objecttype_id", "objecttype_tag", std::vector<int64_t>{3});
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0]->ObjecttypeId, 3);
    EXPECT_TRUE(types[0]->Sticky);
    EXPECT_TRUE(load(tx, "pool_id", "pool_tag", {}).empty());
  });
  // One setting per owner and tag.
  EXPECT_THROW(db.Exec("INSERT INTO pool_tag (pool_id, tag_id, enabled, is_default, sticky) "
                       "VALUES (2, 7, FALSE, FALSE, FALSE)"),
               std::exception);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PrivateTagStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::privatetag
