/*
 * Checks the life of a preset against a real database: insert, update with version checks, changed
 * collections and confirmed deletion. Each PresetTest runs once on SQLite and once on PostgreSQL,
 * with a database set up for that test alone. Save sends JSON through decoding, ApiToObject and
 * PresetList::Save in one write transaction, SaveError turns a failure into its text, and LoadAll
 * reads the result back. Two further tests cover context handling and the right catalogue without
 * a database.
 */
#include "api/acl/preset.h"

#include <gtest/gtest.h>

#include "api/acl/right_store.h"
#include "api/acl/rights.h"
#include "base/sprintf.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/verrors/api_error.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::acl {
namespace {

using database::testing::TestDB;
using global::Context;

// The JSON has no context, so it is set here as an endpoint would; "object" is the context whose
// presets answer with a tag filter.
PresetApiList Posted(std::string_view text) {
  PresetApiList list = boost::json::value_to<PresetApiList>(json::ParseStrict(text));
  list.SetContext("object");
  return list;
}

class PresetTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // Tags 3 and 4 are the ones named by the tag filters in the tests below.
    db_->Exec(setup::testing::TagRows({3, 4}));
  }

  // Decodes and saves in one write transaction; the saved list.
  PresetList Save(std::string_view text, bool root = false) {
    return database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      PresetList list = Posted(text).ApiToObject(tx, root);
      list.Save(tx);
      return list;
    });
  }
  // The error text of Save, "" when it succeeds.
  std::string SaveError(std::string_view text, bool root = false) {
    try {
      Save(text, root);
      return "";
    } catch (const base::Error& e) {
      // Only base::Error becomes text. Any other exception leaves the helper and fails the test.
      return e.Message();
    }
  }
  PresetList LoadAll() {
    return database::ExecReadTX(Context(),
                                [&](database::Tx& tx) { return loadPresets(tx, "", {}); });
  }
  int64_t CacheId() { return systemconfig::GetCacheID(Context()); }

  std::unique_ptr<TestDB> db_;
};

// Covers the insert path: the id is drawn from the sequence, the sent position gives way to the
// place in the list, and parts left out of the record are still answered.
TEST_P(PresetTest, NewPresetGetsAnIdAndAnswersWithItsPlace) {
  // Read before the save, so that the check below measures the raise and does not depend on the
  // starting value.
  const int64_t cache = CacheId();
  PresetList saved = Save(
      R"([{"right_preset": {"_version": 1, "_position": 9, "displayname": {"de-DE": "Lesen"},
           "preset": {"rights": {"read": {}}}}}])");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(saved[0]->Id, 0);
  EXPECT_EQ(CacheId(), cache + 1) << "a save raises the cache id after its commit";
  // The record has no tag filter, so no row is written, although the answer below shows three
  // empty arrays.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 0);
  const boost::json::value out = json::Encode(saved.ObjectToApi());
  EXPECT_EQ(out.at(0).at("_basetype"), "right_preset");
  // Sent as 9, answered as 0, the index in the list.
  EXPECT_EQ(out.at(0).at("right_preset").at("_position"), 0);
  EXPECT_EQ(out.at(0).at("right_preset").at("description"), nullptr);
  EXPECT_EQ(json::Write(out.at(0).at("right_preset").at("preset").at("tagfilter")),
            R"({"any":[],"all":[],"not":[]})");

  PresetList loaded = LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(*loaded[0]->Displayname.Get("de-DE"), "Lesen");
  EXPECT_NE(loaded[0]->Rights.Find("read"), nullptr);
}

// A given id has to pass three checks: the caller is root, the id is not negative, and the
// sequence has already handed it out.
TEST_P(PresetTest, GivenIdsOnlyFromRootAndHandedOutAlready) {
  const int64_t first =
      Save(R"([{"right_preset": {"_version": 1, "preset": {"rights": {}}}}])")[0]->Id;
  const int64_t gone =
      Save(R"([{"right_preset": {"_version": 1, "preset": {"rights": {}}}}])")[0]->Id;
  // Removes the row but not the number from the sequence, which leaves an id that is handed out
  // and free again.
  db_->Exec("DELETE FROM right_preset WHERE id = " + std::to_string(gone));
  const auto withId = [](int64_t id) {
    return R"([{"right_preset": {"_id": )" + std::to_string(id) +
           R"(, "_version": 1, "preset": {"rights": {}}}}])";
  };
  // The id itself would be usable; the refusal comes from the missing root flag alone.
  EXPECT_NE(SaveError(withId(gone)).find("system.root"), std::string::npos);
  // One above the last id handed out is the smallest that must fail, which pins the limit exactly.
  EXPECT_EQ(SaveError(withId(gone + 1), true),
            base::Sprintf("Unable to use id %d for a new right preset: ids above %d are not "
                          "handed out yet.",
                          gone + 1, gone));
  // A negative id is refused while the records are converted, before the save looks at the
  // sequence.
  EXPECT_NE(SaveError(withId(-3), true).find("Unable to use id -3"), std::string::npos);
  // Only the first preset is left: none of the three refused saves has stored a row.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_preset"), 1);

  EXPECT_EQ(Save(withId(gone), true)[0]->Id, gone);
  // The save with a given id drew no number, so the next new preset gets the one right after it.
  EXPECT_EQ(Save(R"([{"right_preset": {"_version": 1, "preset": {"rights": {}}}}])")[0]->Id,
            gone + 1)
      << "a given id leaves the sequence where it was";
  EXPECT_LT(first, gone);
}

// Walks one preset through versions 1, 2 and 3. The refused updates come first and must leave
// version 1 stored, or the update to version 2 would fail.
TEST_P(PresetTest, UpdatesCheckVersionsAndKeepWhatTheyLeaveOut) {
  const int64_t id = Save(R"([{"right_preset": {"_version": 1, "displayname": {"en-US": "A"},
      "description": {"en-US": "d"}, "preset": {"rights": {"read": {}},
      "tagfilter": {"any": [3], "all": [], "not": [4]}}}}])")[0]
                         ->Id;
  const std::string sid = std::to_string(id);
  // Each tag of the filter has a row of its own: 3 under "any" and 4 under "not" make two.
  ASSERT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter WHERE preset_id = ?", {id}), 2);

  // Each case gets past the checks of the one before: version 0 fails at once, version 2 fails on
  // the missing id, id 77 fails only when loading, hence the longer prefix, and the known id fails
  // on its version, as 1 is stored and 3 was sent.
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  } errors[] = {
      {"version 0", R"({"_version": 0})", "Unable to load Preset #0 with version <= 0."},
      {"no id", R"({"_version": 2})", "Unable to load Preset #0 with version 2 and id 0."},
      {"unknown id", R"({"_id": 77, "_version": 2})",
       "PresetApiList.ApiToObject: Error loading: PresetList.Load: Not all Presets found in DB."},
      {"mismatch", R"({"_id": )" + sid + R"(, "_version": 3})",
       "Version mismatch, got 3 but expected 2"},
  };
  for (const Case& c : errors) {
    EXPECT_EQ(SaveError("[{\"right_preset\": " + c.body + "}]"), c.want) << c.name;
  }

  // Left out: names, rights and tag filter stay as stored.
  Save(R"([{"right_preset": {"_id": )" + sid + R"(, "_version": 2}}])");
  // Read back from the tables, so the values show what was written and not what the saved objects
  // still held.
  PresetList p = LoadAll();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]->Version, 2);
  EXPECT_EQ(*p[0]->Displayname.Get("en-US"), "A");
  EXPECT_EQ(*p[0]->Description.Get("en-US"), "d");
  EXPECT_NE(p[0]->Rights.Find("read"), nullptr);
  // Save deletes and rewrites the filter rows of an updated preset, so the filter survives only
  // because ApiToObject copied the stored one into the update.
  EXPECT_EQ(p[0]->TagfilterList->TagfilterApi().String(), "Any: 3; Not: 4");

  // An empty tag filter clears the rows.
  Save(R"([{"right_preset": {"_id": )" + sid +
       R"(, "_version": 3, "preset": {"tagfilter": {"any": [], "all": [], "not": []}}}}])");
  // The filter was sent, though empty, so it replaces the stored one. Compare the update before,
  // which left it out and kept both rows.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 0);
}

// Sets up a collection with one ACL row that uses the preset, then compares an update of the name
// with an update of the rights.
TEST_P(PresetTest, ChangedCollectionsOnlyForChangedRights) {
  const int64_t id =
      Save(R"([{"right_preset": {"_version": 1, "preset": {"rights": {"read": {}}}}}])")[0]->Id;
  // The collection and the ACL row below both refer to user 1, so the user is inserted first.
  db_->Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u', "
      "'l', 1)");
  db_->Exec(
      "INSERT INTO \"collection\" (id, created_at, version, children_allowed, objects_allowed, "
      "is_system_collection, owner_user_id, private_acl, pin_code, uuid) VALUES (12, "
      "CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, 1, FALSE, '', 'c12')");
  // This row links the preset to collection 12, the id expected at the end.
  db_->Exec(
      "INSERT INTO \"right\" (id, created_at, position, sticky, active, collection_id, "
      "who_user_id, preset_id) VALUES (1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 12, 1, " +
      std::to_string(id) + ")");
  // Converts the update but does not save it, so version 1 stays stored and both calls can send
  // version 2.
  auto changed = [&](const std::string& body) {
    return database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      PresetList list = Posted(body).ApiToObject(tx, false);
      return list.ChangedCollectionIDs(tx, nullptr);
    });
  };
  const std::string sid = std::to_string(id);
  auto [none, noneFlag] = changed(R"([{"right_preset": {"_id": )" + sid +
                                  R"(, "_version": 2, "displayname": {"x": "y"}}}])");
  // The display name is not part of the comparison, so no collection is looked up and the flag
  // stays false.
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(noneFlag);
  auto [ids, flag] = changed(R"([{"right_preset": {"_id": )" + sid +
                             R"(, "_version": 2, "preset": {"rights": {"write": {}}}}}])");
  EXPECT_EQ(ids, base::IntArr({12}));
  EXPECT_TRUE(flag);
}

// The ACL row sits on a pool and has no object, so it counts as live in the first query of Delete.
// Without confirmation everything must stay; with it the dependent rows go as well.
TEST_P(PresetTest, DeleteAsksWhileLiveRowsUseThePreset) {
  const int64_t id = Save(R"([{"right_preset": {"_version": 1, "preset": {"rights": {"read": {}},
      "tagfilter": {"any": [3], "all": [], "not": []}}}}])")[0]
                         ->Id;
  db_->Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'email', 'u', "
      "'l', 1)");
  db_->Exec(
      "INSERT INTO \"right\" (id, created_at, position, sticky, active, pool_id, "
      "who_user_id, preset_id) VALUES (1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 4, 1, " +
      std::to_string(id) + ")");
  // Loads the preset anew in each transaction, as a request would.
  auto del = [&](const base::UrlValues* query) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      PresetList list{LoadPresetById(tx, id)};
      list.Delete(tx, query, {});
    });
  };
  const int64_t cache = CacheId();
  try {
    del(nullptr);
    // Reached only if Delete returns normally, which would mean it did not ask.
    ADD_FAILURE() << "deleted without confirmation";
  } catch (const verrors::Response202& ask) {
    ASSERT_EQ(ask.Tasks.size(), 1u);
    ASSERT_EQ(ask.Tasks[0].Buttons.size(), 1u);
    EXPECT_EQ(ask.Tasks[0].Buttons[0].ConfirmKey, "confirm");
    EXPECT_EQ(ask.Tasks[0].Buttons[0].ConfirmValue, "delete");
    // The test runs without a localization table, so the text is the key in its marked form.
    EXPECT_EQ(ask.Tasks[0].Title, "[!preset.Delete.Title]");
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_preset"), 1);
  // Delete threw before it registered the raise of the cache id, so the value must not move.
  EXPECT_EQ(CacheId(), cache);

  const base::UrlValues confirm{{"confirm", {"delete"}}};
  del(&confirm);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_preset"), 0);
  // Delete names only the preset table; the ACL rows and filter rows disappear through the
  // database schema, which both drivers have to enforce.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\""), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 0);
  EXPECT_EQ(CacheId(), cache + 1) << "a delete raises the cache id after its commit";
}

// "pool" is a context of its own but not one that can be posted.
TEST(PresetApiList, ContextMustBeObjectOrCollection) {
  PresetApiList list = boost::json::value_to<PresetApiList>(
      json::ParseStrict(R"([{"right_preset": {"_version": 1}}])"));
  try {
    list.SetContext("pool");
    ADD_FAILURE() << "pool accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), R"(RightPresetPOST: Context needs to be "object" or "collection")");
  }
  // The context is checked before any record is touched, so the failed call leaves it empty.
  EXPECT_EQ(list[0]->Context, "");
  EXPECT_EQ(list.SetContext("collection"), right::RightContext::kCollection);
  PresetList presets = list.ApiToObject();
  const boost::json::value out = json::Encode(presets.ObjectToApi());
  // Collection presets answer without the tag filter key, unlike object presets, which get empty
  // arrays.
  EXPECT_FALSE(out.at(0).at("right_preset").at("preset").as_object().contains("tagfilter"));
}

// Builds the presets in memory with ids 1 to 3; the one for "pool" checks that a context without a
// preset section does not receive one.
TEST(PresetCatalogue, ObjectAndCollectionSectionsListTheirPresets) {
  PresetList list;
  for (const char* context : {"object", "pool", "object"}) {
    auto p = std::make_shared<Preset>();
    p->Id = static_cast<int64_t>(list.size()) + 1;
    p->Context = context;
    list.push_back(p);
  }
  Rights rights;
  rights.SetPresets(list.ByContextMap());
  ASSERT_TRUE(rights.Object.Presets.has_value());
  EXPECT_EQ(rights.Object.Presets->size(), 2u);
  // The map has no entry for collections here, and Get turns that into an empty list.
  ASSERT_TRUE(rights.Collection.Presets.has_value()) << "an empty list, not none";
  EXPECT_TRUE(rights.Collection.Presets->empty());
  EXPECT_FALSE(rights.Pool.Presets.has_value());
}

// Runs each PresetTest once per driver and puts the driver into the test name, so a failure shows
// which database it came from.
INSTANTIATE_TEST_SUITE_P(Drivers, PresetTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::acl
