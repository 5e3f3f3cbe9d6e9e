/*
 * Runs the tag tree through save, reload, lookup and request cache against a test database, and
 * checks separately which bodies the conversion refuses. A body goes from JSON text through Posted
 * and ApiToObject to TagGroupList::Update, and Tree reads the committed result back as a short
 * string to compare. The store tests run once per database driver. Steps inside a test build on
 * each other: later bodies name ids and versions that earlier saves produced, so adding or moving
 * a save shifts what the following ones must send.
 */
#include "api/tag/tag.h"

#include <gtest/gtest.h>

#include "api/tag/cache_load.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::tag {
namespace {

using database::testing::TestDB;
using global::Context;

TagGroupApiList Posted(std::string_view text) {
  TagGroupApiList list;
  json::Decode(json::ParseStrict(text), list, json::kStrict);
  return list;
}

// The stored tree in a short form: "group-ref: tag-ref(acl rows) ..." per
// group, groups and tags in id order.
std::string Tree() {
  // Opens its own read transaction, so it shows only what earlier writes have committed. A group
  // without tags prints as "g1:;", and a missing reference as "?".
  return database::ExecReadTX(Context(), [](database::Tx& tx) {
    std::string out;
    for (const auto& g : LoadTagGroups(tx)) {
      out += g->Reference.value_or("?") + ":";
      for (const auto& t : g->Tags) {
        out += " " + t->Reference.value_or("?") + "(" + std::to_string(t->RightList.size()) + ")";
      }
      out += ";";
    }
    return out;
  });
}

// The test parameter is the driver name, which selects both the database and the matching schema.
// Each test starts with a new database, which is why some bodies can count on the first group
// having id 1.
class TagStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    // User 1 has to exist before any save: kAcl grants rights to it, and the pool row in
    // DatabaseGuardsTagsInUse is owned by it.
    db_->Exec(setup::testing::UserRows({1}));
  }

  // Converts and replaces the tree in one write transaction, as the tags
  // endpoint does.
  void Replace(std::string_view text) {
    const TagGroupApiList posted = Posted(text);
    // Conversion and update share one transaction because ApiToObject looks up posted ids in the
    // database. An exception from either leaves the stored tree as it was.
    database::ExecWriteTX(Context(), [&](database::Tx& tx) {
      TagGroupList groups = ApiToObject(tx, posted);
      groups.Update(tx);
    });
  }
  int64_t TagId(const std::string& ref) {
    // Count returns the number the query selects, so here it yields the id itself and not a number
    // of rows.
    return db_->Count("SELECT id FROM tag WHERE reference = ?", {ref});
  }

  std::unique_ptr<TestDB> db_;
};

// One ACL row giving user 1 the read right. A tag posted with it shows as "(1)" in Tree.
constexpr std::string_view kAcl =
    R"([{"who": {"_basetype": "user", "user": {"_id": 1}}, "rights": {"read": {}}}])";

TEST_P(TagStoreTest, ReplacesTheWholeTree) {
  // Taken before the save, so that the check below proves that saving tags raises the cache id.
  const int64_t cacheBefore = systemconfig::GetCacheID(Context());
  Replace(std::string(R"([
    {"_basetype": "taggroup", "taggroup": {"type": "checkbox", "reference": "g1",
      "displayname": {"de-DE": "Gruppe"}},
     "_tags": [
       {"_basetype": "tag", "tag": {"reference": "a", "displayname": {"de-DE": "Ä"},
        "frontend_prefs": {"color": "red"}, "enabled": true}, "_acl": )") +
          std::string(kAcl) + R"(},
       {"tag": {"reference": "b", "displaytype": "hidden", "type": "all_versions"}, "_acl": )" +
          std::string(kAcl) + R"(}]},
    {"taggroup": {"type": "choice", "reference": "g2"}, "_tags": [{"tag": {"reference": "c"}}]}
  ])");
  EXPECT_EQ(Tree(), "g1: a(1) b(1);g2: c(0);");
  EXPECT_GT(systemconfig::GetCacheID(Context()), cacheBefore);
  // One event for each of a, b and c; the filter on basetype keeps events of other record types
  // out of the count.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE basetype = 'tag' AND type = "
                       "'OBJECT_INSERT' AND schema = 'BASE'"),
            3);

  // The loaded objects are used after their transaction has ended. They also keep the ids of the
  // first tree for the second save.
  const TagGroupList loaded =
      database::ExecReadTX(Context(), [](database::Tx& tx) { return LoadTagGroups(tx); });
  const auto a = loaded.TagList().ById(TagId("a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->Displayname.Get("de-DE"), "Ä");
  // The body gave "a" neither type nor displaytype, so these are the values filled in for absent
  // ones. Tag "b" below sets both and keeps its own.
  EXPECT_EQ(a->Type, "individual");
  EXPECT_EQ(a->Displaytype, "facet");
  EXPECT_TRUE(a->Enabled);
  // Comparing the whole text pins the key order as well as the form of unset values: description
  // is written as null, the flags as false.
  EXPECT_EQ(
      json::Write(json::Encode(ObjectToApi(*loaded[0])).as_object().at("_tags").at(0).at("tag")),
      R"({"_id":)" + std::to_string(a->Id) +
          R"(,"type":"individual","displayname":{"de-DE":"Ä"},"description":null,)"
          R"("frontend_prefs":{"color":"red"},"enabled":true,"is_default":false,)"
          R"("sticky":false,"reference":"a","displaytype":"facet"})");
  const auto b = loaded.TagList().ById(TagId("b"));
  EXPECT_EQ(b->Displaytype, "hidden");
  EXPECT_EQ(b->Type, "all_versions");
  // The server always writes "_acl", also without rows.
  EXPECT_TRUE(json::Encode(ObjectToApi(*loaded[1]->Tags[0])).as_object().at("_acl").is_array());

  // Second tree: "a" loses its rows ("_acl": []), "b" keeps them (no
  // "_acl") and moves to g2, "c" is omitted, g1 comes without "_tags".
  const std::string g1 = std::to_string(loaded[0]->Id);
  const std::string g2 = std::to_string(loaded[1]->Id);
  // The stored rows have version 1 after the first save, so an update of a tag sends "_version" 2.
  Replace(R"([{"taggroup": {"_id": )" + g1 + R"(, "type": "checkbox", "reference": "g1"}},
    {"taggroup": {"_id": )" +
          g2 + R"(, "type": "choice", "reference": "g2"}, "_tags": [
      {"tag": {"_id": )" +
          std::to_string(a->Id) + R"(, "_version": 2, "reference": "a"}, "_acl": []},
      {"tag": {"_id": )" +
          std::to_string(b->Id) + R"(, "_version": 2, "reference": "b"}}]}])");
  EXPECT_EQ(Tree(), "g1:;g2: a(0) b(1);");
  // The same id shows that moving "b" to another group updates its row instead of deleting and
  // inserting it.
  EXPECT_EQ(TagId("b"), b->Id);
  // The single deletion is "c". Tag "b" is missing from g1 but present in g2, and must not count
  // as dropped.
  EXPECT_EQ(
      db_->Count("SELECT COUNT(*) FROM event WHERE basetype = 'tag' AND type = 'OBJECT_DELETE'"),
      1);

  // An empty list removes every group and tag. The ACL row that "b" still had must go with it,
  // hence the count on "right".
  Replace("[]");
  EXPECT_EQ(Tree(), "");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"right\""), 0);
}

TEST_P(TagStoreTest, RestoresUnderOldIdsAndRefusesUnknownIds) {
  // An unknown id is accepted together with "_version" 1 and creates the tag under that id. The
  // same situation with "_version" 2 is refused, as the case with id 999 below shows.
  Replace(R"([{"taggroup": {"type": "checkbox", "reference": "g"},
    "_tags": [{"tag": {"_id": 40, "_version": 1, "reference": "r"}}]}])");
  EXPECT_EQ(TagId("r"), 40);
  // New tags take ids above the restored one, also when the save that
  // restored it took no id.
  Replace(R"([{"taggroup": {"_id": 1, "type": "checkbox", "reference": "g"},
    "_tags": [{"tag": {"_id": 40, "_version": 2, "reference": "r"}}, {"tag": {"reference": "n"}}]}])");
  // Were the id counter left behind the restored tag, "n" would get a lower id and a later insert
  // could collide with 40.
  EXPECT_GT(TagId("n"), 40);

  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"unknown tag id",
       R"([{"taggroup": {"type": "checkbox"}, "_tags": [{"tag": {"_id": 999, "_version": 2}}]}])",
       "TagGroupApiList.ApiToObject: TagApiList.ApiToObject: Error loading: TagList.Load: Not all "
       "tags found in DB"},
      {"unknown group id", R"([{"taggroup": {"_id": 77, "type": "checkbox"}}])",
       "TagGroupApiList.ApiToObject: Error loading: TagGroupList.Load: Not all taggroups found in "
       "DB."},
  };
  // The expected texts carry a prefix for each conversion level passed, so they also pin where the
  // error arose.
  for (const Case& c : cases) {
    EXPECT_EQ(base::test::WhatOf([&] { Replace(c.body); }), c.want) << c.name;
  }
  // Both refused bodies leave out the stored group "g", so a partly applied save would show here
  // as a missing group or tag.
  EXPECT_EQ(Tree(), "g: r(0) n(0);");
}

TEST_P(TagStoreTest, DatabaseGuardsTagsInUse) {
  Replace(std::string(R"([{"taggroup": {"type": "checkbox", "reference": "g"},
    "_tags": [{"tag": {"reference": "used"}, "_acl": )") +
          std::string(kAcl) + R"(}, {"tag": {"reference": "free"}, "_acl": )" + std::string(kAcl) +
          "}]}]");
  const int64_t used = TagId("used");
  // The two tags are tied crosswise: the ACL row of "free" gets a tag filter that names "used".
  // Dropping "used" is therefore blocked, while dropping "free" removes that filter along with its
  // owner.
  const int64_t freeTag = TagId("free");
  // An ACL tag filter names "used"; pool settings name both.
  db_->Exec(
      "INSERT INTO right_tagfilter (right_id, tag_id, type_any, type_all, type_not) "
      "SELECT id, " +
      std::to_string(used) +
      ", TRUE, FALSE, FALSE FROM \"right\" WHERE tag_id = " + std::to_string(freeTag));
  db_->Exec(
      "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
      "owner_user_id, private_transitions, private_tags, private_acl) VALUES (1, 1, "
      "CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 1, FALSE, FALSE, FALSE)");
  db_->Exec("INSERT INTO pool_tag (pool_id, tag_id, enabled, is_default, sticky) VALUES (1, " +
            std::to_string(used) + ", TRUE, FALSE, FALSE), (1, " + std::to_string(freeTag) +
            ", TRUE, FALSE, FALSE)");

  // Dropping "used" fails and leaves everything: PostgreSQL refuses the
  // deletion, SQLite (foreign keys checked at commit) the commit.
  const std::string err = base::test::WhatOf([&] {
    // Only "free" is posted, so "used" counts as omitted and the save tries to delete it.
    Replace(R"([{"taggroup": {"_id": 1, "type": "checkbox", "reference": "g"},
      "_tags": [{"tag": {"_id": )" +
            std::to_string(freeTag) + R"(, "_version": 2, "reference": "free"}}]}])");
  });
  // With start position 0, rfind can match only at the beginning, which makes this a prefix test.
  // The SQLite error comes from the commit, after Update has returned, so it lacks the Update
  // prefix.
  if (db_->pg()) {
    EXPECT_EQ(err.rfind("TagGroupList.Update: Failed to delete tag list: ", 0), 0u) << err;
  } else {
    EXPECT_NE(err.find("FOREIGN KEY constraint failed"), std::string::npos) << err;
  }
  // The failed save also leaves the versions unchanged, which is why the next body still sends
  // "_version" 2 for "used".
  EXPECT_EQ(Tree(), "g: used(1) free(1);");

  // A group with tags cannot be deleted.
  EXPECT_NE(base::test::WhatOf([&] { db_->Exec("DELETE FROM taggroup"); }), "");

  // Dropping "free" takes its ACL rows (and their tag filters) and its pool
  // setting along.
  Replace(R"([{"taggroup": {"_id": 1, "type": "checkbox", "reference": "g"},
    "_tags": [{"tag": {"_id": )" +
          std::to_string(used) + R"(, "_version": 2, "reference": "used"}}]}])");
  EXPECT_EQ(Tree(), "g: used(1);");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM right_tagfilter"), 0);
  // The row left over is the pool setting of "used".
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM pool_tag"), 1);
}

TEST_P(TagStoreTest, LookupsAndRequestCache) {
  Replace(R"([{"taggroup": {"type": "checkbox", "reference": "g"},
    "_tags": [{"tag": {"reference": "x"}}, {"tag": {"reference": "y"}}]}])");
  const int64_t x = TagId("x");

  std::vector<int64_t> seen;
  // The callback holds a reference to seen, which therefore has to outlive the lookups.
  auto lookup = [&](std::string ref) {
    auto l = std::make_shared<TagLookup>();
    l->Reference = std::move(ref);
    l->AfterLoad = [&seen](const Tag& t) { seen.push_back(t.Id); };
    return l;
  };
  database::ExecReadTX(Context(), [&](database::Tx& tx) {
    // Two lookups for the same tag are both served: each callback runs, giving {x, x}.
    TagLookups both{lookup("x"), lookup("x")};
    both.Find(tx);
    EXPECT_EQ(seen, (std::vector<int64_t>{x, x}));
    // The error names only the lookup that failed, not the one for "x" that has a match.
    TagLookups missing{lookup("x"), lookup("nope")};
    EXPECT_EQ(base::test::WhatOf([&] { missing.Find(tx); }),
              R"(TagLookups: Did not find lookup: {"reference":"nope"})");
  });

  // The cache load fills the request's tag list.
  const global::CacheLoad load = TagsCacheLoad();
  EXPECT_EQ(load.name, "tags");
  EXPECT_EQ(load.failureMessage, "Loading Tags failed");
  // The load hands back a context that carries the list. Later steps must use this returned
  // context, since a fresh Context() has no tags in it.
  const Context cached =
      database::ExecReadTX(Context(), [&](database::Tx& tx) { return load.load(tx.Ctx(), tx); });
  ASSERT_EQ(cached.Get(kTagListKey).size(), 2u);

  auto mine = std::make_shared<Tag>();
  mine->Id = x;
  TagList wanted{mine};
  // Fills the existing Tag object in place, found by its id alone, so the results can be read
  // through mine.
  wanted.LoadFromCache(cached);
  EXPECT_EQ(mine->Reference, "x");
  EXPECT_EQ(mine->TagGroupId, db_->Count("SELECT id FROM taggroup"));
  // A new Tag has id 0, which no cached tag has, so the load throws instead of leaving the object
  // unfilled.
  TagList zero{std::make_shared<Tag>()};
  EXPECT_EQ(base::test::WhatOf([&] { zero.LoadFromCache(cached); }),
            "Tag.LoadFromCache: Tag 0 not found.");
  // Without a cached list the same tag is reported as not found; there is no fallback to the
  // database.
  EXPECT_EQ(base::test::WhatOf([&] { wanted.LoadFromCache(Context()); }),
            "Tag.LoadFromCache: Tag " + std::to_string(x) + " not found.");
}

INSTANTIATE_TEST_SUITE_P(Drivers, TagStoreTest, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

// Uses the ApiToObject overload without a transaction, so it needs neither fixture nor driver.
// Type names are matched with their case: "checkbox" is accepted elsewhere, "Checkbox" is refused.
TEST(TagApiTest, ConversionRefusals) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"([{"taggroup": {}}])", "TagGroupApiList.ApiToObject: Taggroup type needs to be set."},
      {R"([{"taggroup": {"type": "Checkbox"}}])",
       R"(TagGroupApiList.ApiToObject: Unknown type for taggroup: "Checkbox")"},
      // A faulty tag is reported before the missing group type.
      {R"([{"taggroup": {}, "_tags": [{"tag": {"type": "x"}}]}])",
       R"(TagGroupApiList.ApiToObject: TagApiList.ApiToObject: Unknown type for tag: "x")"},
      {R"([{"taggroup": {"type": "choice"}, "_tags": [{"tag": {"displaytype": "Facet"}}]}])",
       "TagGroupApiList.ApiToObject: TagApiList.ApiToObject: Unknown displaytype for tag: Facet"},
  };
  // The conversion alone reads nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(base::test::WhatOf([&] { ApiToObject(Posted(c.body)); }), c.want) << c.body;
  }
  const TagGroupList ok = ApiToObject(
      Posted(R"([{"taggroup": {"type": "choice", "reference": ""}, "_tags": [{"tag": {}}]}])"));
  // An empty reference in the body is stored as no reference at all.
  EXPECT_FALSE(ok[0]->Reference.has_value());
  // "_acl": null is read like an absent "_acl": the stored rows stay.
  EXPECT_FALSE(Posted(R"([{"taggroup": {}, "_tags": [{"tag": {}, "_acl": null}]}])")[0]
                   .Tags->at(0)
                   .Acl.has_value());
  // The tag refers back to its group through a weak pointer, so the group list must stay alive for
  // lock() to succeed.
  EXPECT_EQ(ok[0]->Tags[0]->tagGroup.lock(), ok[0]);
  // An unsaved tag has id 0, and the expected text ends with a space.
  EXPECT_EQ(ok[0]->Tags[0]->String(), "tag: 0 name:  enabled: false default: false sticky: false ");
}

}  // namespace
}  // namespace vyro::tag
