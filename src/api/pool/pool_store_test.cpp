/*
 * Runs the pool store against a real test database, from posted JSON to stored rows and back. A
 * test usually creates pools through Post, which decodes the text, converts it, checks the session
 * user's rights and saves, all in one write transaction; it then reads them back through Loaded or
 * counts rows with plain SQL. The fixture gives each test a database holding the users, group 7,
 * object type 4 and the system pools, and the tests refer to those fixed ids. As supplies the
 * matching session and data model, and the suite is run once per database driver.
 */
#include "api/pool/pool_store.h"

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_rights.h"
#include "api/pool/pool_testing.h"
#include "api/user/user.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::pool {
namespace {

using database::testing::TestDB;
using global::Context;

// Session users: root (1), user 2 in group 7, user 3 alone, with object
// type 4 of the masks 40 and 41 in the committed data model.
Context As(int64_t id) {
  // Each call builds a new model, so no test can change another's. Its type 4 and masks 40 and 41
  // correspond to the objecttype and current_mask rows inserted by SetUp.
  auto model = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& t = datamodel::testing::AddTable(*model, "book", 4);
  datamodel::testing::AddMask(t, "first", 40);
  datamodel::testing::AddMask(t, "second", 41);
  return datamodel::ContextCurrent(testing::SessionOf(id), model);
}

// Turns a thrown exception into text for comparison. ErrorGen has to be caught before
// std::exception, since the first matching handler wins and this one adds the error code in front,
// as in "VersionMismatch: ...". An empty result means that fn threw nothing.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const verrors::ErrorGen& e) {
    return e.ErrorCode() + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// An "_acl" value of one row that gives bag_read to group 7, so user 2 gets the right through
// membership and user 3 does not.
constexpr std::string_view kGroup7Reads =
    R"([{"who": {"_basetype": "group", "group": {"_id": 7}}, "rights": {"bag_read": {}}}])";

class PoolStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The order follows the references between the rows: users first, then the group owned by user
  // 1, then the object type and its masks, and the system pools last. The tests rely on the ids
  // these pools get: 2 is system:standard and 3 is system:none.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2, 3}));
    db_->Exec(
        "INSERT INTO \"group\" (id, version, created_at, owner_user_id) "
        "VALUES (7, 1, CURRENT_TIMESTAMP, 1)");
    db_->Exec(
        "INSERT INTO objecttype (id, version, created_at) VALUES (4, 1, CURRENT_TIMESTAMP);"
        "INSERT INTO current_mask (objecttype_id, mask_api_id) VALUES (4, 40), (4, 41)");
    database::ExecWriteTX(As(1), [](database::Tx& tx) {
      PoolList system = NewSystemPools(1);
      // The name is taken from the reference, which is dereferenced unchecked, so each system pool
      // must come with one.
      for (const auto& p : system) p->Name = loca::LocaValue{{"en-US", *p->Reference}};
      Save(tx, system);
    });
  }

  // Converts, checks and saves a posted list as the session user, as the
  // pool endpoint does.
  PoolList Post(const std::string& text, int64_t session = 1) {
    PoolApiList posted;
    json::Decode(json::ParseStrict(text), posted, json::kStrict);
    // Conversion runs inside the transaction because lookups and version checks need the stored
    // pools. The rights check stands before Save, and an exception from any of the three steps
    // leaves through ExecWriteTX, so a refused post stores nothing.
    return database::ExecWriteTX(As(session), [&](database::Tx& tx) {
      PoolList pools = ApiToObject(tx, posted);
      CheckPoolSaveRight(tx.Ctx(), pools);
      Save(tx, pools);
      return pools;
    });
  }
  int64_t IdOf(const std::string& ref) {
    // Count hands back the number the query selects, so it can fetch an id as well as a row count.
    return db_->Count("SELECT id FROM pool WHERE reference = ?", {ref});
  }
  std::shared_ptr<Pool> Loaded(int64_t id, int64_t session = 1) {
    return database::ExecReadTX(As(session), [id](database::Tx& tx) {
      // The same id is asked for twice on purpose: Load must fill both entries and must not take
      // the duplicate for a missing pool. An unknown id makes Load throw.
      PoolList list{std::make_shared<Pool>(), std::make_shared<Pool>()};
      list[0]->Id = id;
      list[1]->Id = id;
      Load(tx, list);
      EXPECT_EQ(list[1]->Name, list[0]->Name) << "both entries of one id are filled";
      return list[0];
    });
  }
  // A pool below "system:standard", posted by root.
  int64_t NewPool(const std::string& ref, const std::string& parentRef,
                  std::string_view extra = "") {
    // The texts are spliced in unescaped, so a reference must not contain quotes or backslashes.
    // The "pool" object is already closed where extra is inserted; extra therefore has to start
    // with a comma and carries siblings of "pool", such as "_acl" or "_standard_masks".
    Post(R"([{"pool": {"_version": 1, "reference": ")" + ref + R"(", "name": {"en-US": ")" + ref +
         R"("}, "lookup:_id_parent": {"reference": ")" + parentRef + R"("}})" + std::string(extra) +
         "}]");
    return IdOf(ref);
  }

  std::unique_ptr<TestDB> db_;
};

TEST_P(PoolStoreTest, SavesAndLoadsWithTheWholeChainOfAncestors) {
  // The settings are spread over the chain so that inheritance shows: a has the ACL and the masks,
  // b the private tags, and c nothing of its own.
  const int64_t a = NewPool("a", "system:standard",
                            std::string(R"(, "_acl": )") + std::string(kGroup7Reads) +
                                R"(, "_standard_masks": {"4": [41, 40]})");
  const int64_t b = NewPool("b", "a", R"(, "_private_tags": true)");
  const int64_t c = NewPool("c", "b");
  ASSERT_GT(c, b);

  // Read as user 2, whose membership in group 7 makes the ACL row of a count two levels further
  // down.
  std::shared_ptr<Pool> loaded = Loaded(c, 2);
  std::string path;
  for (const Pool* p : loaded->Path()) path += p->Reference.value_or("?") + "/";
  EXPECT_EQ(path, "system:root/system:standard/a/b/c/");
  const Pool& pa = *loaded->Parent->Parent;
  EXPECT_EQ(pa.Id, a);
  EXPECT_EQ(pa.RightList.size(), 1u) << "ancestors come with their own settings";
  EXPECT_EQ(pa.StandardMasks.size(), 2u);
  EXPECT_TRUE(loaded->Parent->PrivateTags);
  // The data model lists mask 40 first, but a was posted with [41, 40], so 41 is the preferred one
  // for c as well.
  EXPECT_EQ(loaded->GetStandardMaskApiId(As(2), 4), 41) << "inherited, in the posted order";
  EXPECT_EQ(loaded->CompiledRightList.size(), 1u);
  ASSERT_TRUE(loaded->GeneratedRights);
  EXPECT_TRUE(loaded->GeneratedRights->contains("bag_read"));
  EXPECT_EQ(*loaded->Owner->UserId, 1);
  EXPECT_EQ(loaded->MappingDcExportS, "parent") << "the default below a parent";

  // A restored pool keeps its id, raises the sequence and gets no insert
  // event; a new pool of the same post gets a later id.
  Post(R"([{"pool": {"_id": 17, "_version": 1, "reference": "r17", "name": {"en-US": "r"},
             "_id_parent": 2}},
           {"pool": {"_version": 1, "reference": "n", "name": {"en-US": "n"}, "_id_parent": 2}}])");
  EXPECT_EQ(IdOf("r17"), 17);
  EXPECT_GT(IdOf("n"), 17);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE basetype = 'pool' AND object_id = 17"), 0);
  // Creating c queued one job; the later post adds pools below pool 2 and must not queue c again.
  EXPECT_EQ(
      db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'pool' AND object_id = ?", {c}), 1);

  // An update without "name", "_acl" and "_standard_masks" keeps the first
  // two and drops the masks; a blank reference removes it.
  Post(R"([{"pool": {"_id": )" + std::to_string(a) +
       R"(, "_version": 2, "reference": "  ", "comment": "x"}}])");
  std::shared_ptr<Pool> updated = Loaded(a);
  EXPECT_EQ(updated->Name.Best({}), "a");
  EXPECT_FALSE(updated->Reference);
  EXPECT_EQ(updated->RightList.size(), 1u);
  EXPECT_TRUE(updated->StandardMasks.empty());
  // The stored version was 1 and the post named 2, the one value an update accepts here.
  EXPECT_EQ(updated->Version, 2);
  // The post named no parent, which leaves the pool where it is and does not move it to the top.
  EXPECT_EQ(updated->IdParent, 2);

  EXPECT_EQ(ErrorOf([&] { Loaded(999); }), "PoolList.Load: Not all pools found in database.");
}

// A pool's watermark comes with its file record and versions, for the
// pool's answer to carry the file's name and URLs.
TEST_P(PoolStoreTest, LoadsTheWatermarkFileWithItsVersions) {
  const std::string row =
      "INSERT INTO file (id, id_parent, created_at, filename, filesize, extension, mimetype, "
      "hash, version_name, produce_hash, status, status_message, object_ids, metadata, "
      "is_original, location_id, location_key) VALUES ";
  db_->Exec(row +
            "(70, NULL, '2026-01-01 00:00:00', 'mark.png', 1, 'png', 'image/png', 'h', '', '', "
            "'done', '', '', '{}', TRUE, NULL, 'k70')");
  // File 71 becomes a version of file 70 through id_parent, and its version_name "preview" is the
  // key looked up in the answer below.
  db_->Exec(row +
            "(71, 70, '2026-01-01 00:00:00', 'mark-preview.jpg', 1, 'jpg', 'image/jpeg', 'h2', "
            "'preview', '', 'done', '', '', '{}', FALSE, NULL, 'k71')");
  const int64_t a = NewPool("a", "system:standard");
  // The columns are set by SQL, past Post, so the pool stays at version 1 and the test covers just
  // loading and encoding.
  db_->Exec("UPDATE pool SET watermark_image = 70, watermark_params = '{\"gravity\": \"c\"}' "
            "WHERE id = " +
            std::to_string(a));
  const std::shared_ptr<Pool> loaded = Loaded(a);
  // An assertion that ends the test, because the next lines dereference the pointer.
  ASSERT_NE(loaded->Watermark, nullptr);
  EXPECT_EQ(loaded->Watermark->Filename, "mark.png");
  EXPECT_TRUE(loaded->Watermark->HasChildren());
  const boost::json::value api = json::Encode(ObjectToApi(*loaded));
  const boost::json::value& image = api.at("pool").at("watermark").at("image");
  EXPECT_EQ(image.at("original_filepath"), "mark.png");
  EXPECT_TRUE(image.at("versions").as_object().contains("preview")) << image;
}

TEST_P(PoolStoreTest, RefusedPosts) {
  const int64_t a = NewPool("a", "system:standard");
  const int64_t b = NewPool("b", "a");
  const std::string sa = std::to_string(a), sb = std::to_string(b);
  // Gives group 7 bag_write and bag_create on a, and by inheritance on b. User 2 can thus edit
  // both pools but lacks bag_acl, which the cases about handing on and moving depend on.
  db_->Exec(
      "INSERT INTO \"right\" (id, created_at, position, pool_id, sticky, active, rights, "
      "who_group_id) VALUES (100, CURRENT_TIMESTAMP, 0, " +
      sa +
      ", false, true, "
      "'{\"bag_write\": {}, \"bag_create\": {}}', 7)");
  struct Case {
    const char* name;
    std::string body;
    int64_t session;
    // The start of the expected text, so a case may give the code alone. Versions show the rule: a
    // is stored with 1, so 2 is an update, 3 is a mismatch, and 1 means a new pool even with a
    // known id, which then fails for want of a parent.
    std::string error;
  } cases[] = {
      {"one post moving a under b and b under a",
       R"([{"pool": {"_id": )" + sa + R"(, "_version": 2, "_id_parent": )" + sb +
           R"(}}, {"pool": {"_id": )" + sb + R"(, "_version": 2, "_id_parent": )" + sa + "}}]",
       1, "IllegalPathForPool: The pool #" + sa + " contains itself as parent"},
      {"a under its own child",
       R"([{"pool": {"_id": )" + sa + R"(, "_version": 2, "_id_parent": )" + sb + "}}]", 1,
       "IllegalPathForPool"},
      {"a pool its own parent",
       R"([{"pool": {"_id": )" + sa + R"(, "_version": 2, "_id_parent": )" + sa + "}}]", 1,
       "IllegalPathForPool"},
      {"version 1 on a stored id: a new pool, without parent",
       R"([{"pool": {"_id": )" + sa + R"(, "_version": 1}}])", 1, "Pool needs a parent pool"},
      {"a version not one above the stored", R"([{"pool": {"_id": )" + sa + R"(, "_version": 3}}])",
       1, "VersionMismatch: Version mismatch, got 3 but expected 2"},
      {"a new pool without parent", R"([{"pool": {"_version": 1, "name": {"en": "x"}}}])", 1,
       "Pool needs a parent pool"},
      {"a blank name", R"([{"pool": {"_version": 1, "_id_parent": 2, "name": {"en": "  "}}}])", 1,
       "Pool name must not be empty"},
      {"an unknown mapping word",
       R"([{"pool": {"_version": 1, "_id_parent": 2, "name": {"en": "x"},
                      "mapping_dc_export": "inherit"}}])",
       1, "Int64OrString: inherit Accepted: [objecttype parent none]"},
      {"a mask of no object type",
       R"([{"pool": {"_version": 1, "_id_parent": 2, "name": {"en": "x"}},
            "_standard_masks": {"5": [7]}}])",
       1, "PoolApiList.ApiToObject: Pool: Objecttype 5 not found in Datamodel"},
      {"an empty mask list",
       R"([{"pool": {"_version": 1, "_id_parent": 2, "name": {"en": "x"}},
            "_standard_masks": {"4": []}}])",
       1, "PoolNeedsStandardMask"},
      {"handing the pool on with bag_write only",
       R"([{"pool": {"_id": )" + sa + R"(, "_version": 2},
            "_owner": {"_basetype": "user", "user": {"_id": 2}}}])",
       2, "RightRequired: Current user is missing permission \"bag_acl\"."},
      {"moving it with bag_write and bag_create only",
       R"([{"pool": {"_id": )" + sb + R"(, "_version": 2, "_id_parent": 2}}])", 2, "RightRequired"},
      {"a new pool below system:none, even for root",
       R"([{"pool": {"_version": 1, "_id_parent": 3, "name": {"en": "x"}}}])", 1,
       "RightRequired: Current user is missing permission \"bag_create\"."},
      {"an unknown lookup",
       R"([{"pool": {"_version": 1, "name": {"en": "x"}, "lookup:_id_parent": {"reference": "q"}}}])",
       1, R"(PoolLookups: Did not find lookup: {"reference":"q"})"},
  };
  // All cases share one database. They keep posting version 2 for a and b, which is right only as
  // long as no earlier case was stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrorOf([&] { Post(c.body, c.session); });
    // If a post is accepted, got is empty and the prefix test fails.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
  EXPECT_EQ(Loaded(a)->IdParent, 2) << "nothing of the refused posts was stored";
  EXPECT_EQ(Loaded(a)->Version, 1);

  // With bag_write the name may change, and the owner stays.
  Post(R"([{"pool": {"_id": )" + sa + R"(, "_version": 2, "name": {"en": "renamed"}}}])", 2);
  // User 2 made this change without naming an owner; the owner is still user 1 and not the one who
  // posted.
  EXPECT_EQ(*Loaded(a)->Owner->UserId, 1);
}

// The posted "is_system_pool" has no effect in either direction: false does not clear it on
// system:standard, and true does not set it on a new pool.
TEST_P(PoolStoreTest, TheSystemFlagIsTheServers) {
  const int64_t standard = IdOf("system:standard");
  Post(R"([{"pool": {"_id": )" + std::to_string(standard) +
       R"(, "_version": 2, "is_system_pool": false}}])");
  EXPECT_TRUE(Loaded(standard)->IsSystemPool);
  Post(R"([{"pool": {"_version": 1, "_id_parent": 2, "reference": "s", "name": {"en": "s"},
                     "is_system_pool": true}}])");
  EXPECT_FALSE(Loaded(IdOf("s"))->IsSystemPool);
}

TEST_P(PoolStoreTest, DeletesWholeSubtreesWithTheirRowsAndJobs) {
  // The right row on a and the mask row on b are there so that the deletion has dependent rows to
  // clear at different levels of the subtree.
  const int64_t a =
      NewPool("a", "system:standard", std::string(R"(, "_acl": )") + std::string(kGroup7Reads));
  const int64_t b = NewPool("b", "a", R"(, "_standard_masks": {"4": [40]})");
  const int64_t c = NewPool("c", "b");
  const int64_t other = NewPool("other", "system:standard");
  // An object in the subtree and one outside it.
  db_->Exec(setup::testing::ObjectRows({{1, 10, 1}, {2, 11, 1}}));
  db_->Exec("UPDATE object SET pool_id = " + std::to_string(c) +
            " WHERE id = 1; UPDATE object SET pool_id = " + std::to_string(other) +
            " WHERE id = 2");
  // Creating the pools has filled both tables. They are emptied here, after the setup and before
  // Delete, so that the counts below belong to the deletion alone.
  db_->Exec("DELETE FROM index_queue; DELETE FROM event");

  database::ExecWriteTX(As(1), [a, b, c](database::Tx& tx) {
    PoolList tree = LoadByIdWithChildren(tx, a);
    const std::vector<int64_t> listed = tree.Ids();
    // Compared as a set, because the order of the loaded subtree is not part of what is checked.
    const std::set<int64_t> ids(listed.begin(), listed.end());
    EXPECT_EQ(ids, (std::set<int64_t>{a, b, c}));
    // The starting pool itself is left out, while grandchildren are included: a gives b and c.
    EXPECT_EQ(findChildIds(tx, {a}), (std::vector<int64_t>{b, c}));
    // Unlike Load, an unknown id gives an empty list here and no exception.
    EXPECT_TRUE(LoadByIdWithChildren(tx, 999).empty());
    Delete(tx, tree);
  });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM pool WHERE id IN (?, ?, ?)", {a, b, c}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM pool WHERE id = ?", {other}), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\" WHERE pool_id IS NOT NULL"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM pool_standard_mask"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'pool' AND action = "
                       "'delete'"),
            3);
  // This selects the id, not a count, so the value must be that of system:standard.
  EXPECT_EQ(db_->Count("SELECT object_id FROM index_queue WHERE type = 'pool' AND action = "
                       "'index'"),
            IdOf("system:standard"))
      << "the parent of the deleted subtree is reindexed";
  EXPECT_EQ(db_->Count("SELECT object_id FROM index_queue WHERE type = 'object'"), 1)
      << "so are the objects of the subtree, and only they";
  // The object outlives its pool: its row stays and just loses the pool id.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM object WHERE id = 1 AND pool_id IS NULL"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE basetype = 'pool'"), 3)
      << "each deleted pool is logged once";
}

// Each test runs once per name listed; the name reaches SetUp through GetParam and picks both the
// database and its schema.
INSTANTIATE_TEST_SUITE_P(Drivers, PoolStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::pool
