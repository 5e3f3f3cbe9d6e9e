/*
 * Pins down the rules of ACL rows and lists with small hand-built data. UserWho, GroupWho, Items
 * and Filter build principals, item tables and tag filters, and Row joins them into an active pool
 * row that a test then alters. Granted turns the matched copies into "right@row id" strings, so
 * one comparison checks which rows answered, under which name and in what order. The Principals
 * tests cover identity, the Matching tests the granting, covering, filtering and mask lookup, and
 * the Lists tests the comparison of two lists and the compiling of mask ids.
 */
#include "api/acl/right_list.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::acl {
namespace {

using right::Check;

// The groups play the part of the ones compiled for a request: they matter when the result is used
// as a requester, while a row's principal is matched by UserId and GroupId alone.
std::shared_ptr<Who> UserWho(int64_t id, base::IntArr groups = {}) {
  auto w = std::make_shared<Who>();
  w->UserId = id;
  w->UserGroupIds = std::move(groups);
  return w;
}
std::shared_ptr<Who> GroupWho(int64_t id) {
  auto w = std::make_shared<Who>();
  w->GroupId = id;
  return w;
}

// Takes a whole table, right name to item, as in {"read":{}}. Text that is not valid JSON throws
// from parse, which fails the test using it.
AclItemRights Items(const char* jsonText) {
  return boost::json::value_to<AclItemRights>(boost::json::parse(jsonText));
}

tagfilter::TagfilterList Filter(const char* jsonText) {
  tagfilter::TagfilterApi api;
  json::Decode(boost::json::parse(jsonText), api);
  return api.TagfilterList();
}

// An active pool row of user 1 with its own items.
std::shared_ptr<Right> Row(int64_t id, const char* items) {
  auto r = std::make_shared<Right>();
  r->Id = id;
  // A pool target makes Context() give kPool before any other target is looked at, so a test that
  // wants another kind of row has to clear this one.
  r->PoolId = 50;
  r->Active = true;
  r->Who = UserWho(1);
  r->Rights = Items(items);
  return r;
}

// Reads RightMatched and RightName, which matching sets on its copies. The name is the one asked
// for, so row 1 answering read through write shows as read@1.
std::vector<std::string> Granted(const MatchedItems& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i->RightName + "@" + std::to_string(i->RightMatched->Id));
  return out;
}

TEST(Principals, FromIdsEqualityAndTexts) {
  EXPECT_EQ(Who::NewWhoFromId(std::nullopt, std::nullopt), nullptr);
  // An id of 0 is present but names nobody, so the result is an empty principal and not the null
  // that two absent ids give.
  auto empty = Who::NewWhoFromId(0, std::nullopt);
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(empty->UserId || empty->GroupId);
  EXPECT_THROW(Who::NewWhoFromId(1, 2), base::Panic);
  EXPECT_THROW(empty->Identifier(), base::Panic);
  EXPECT_THROW(empty->IndexValue(), base::Panic);

  auto u5 = Who::NewWhoFromId(5, std::nullopt);
  auto g5 = Who::NewWhoFromId(std::nullopt, 5);
  Who owner, contact;
  owner.Owner = true;
  contact.PoolContact = true;
  EXPECT_EQ(u5->Identifier(), "user-5");
  EXPECT_EQ(g5->IndexValue(), "group:5");
  EXPECT_EQ(u5->DbValues(), std::make_pair(std::optional<int64_t>(5), std::optional<int64_t>()));
  EXPECT_EQ(owner.String(), "owner");
  EXPECT_EQ(contact.String(), "<empty who>");

  struct Case {
    const char* name;
    const Who* p;
    const Who* q;
    bool want;
  } cases[] = {
      {"same user", u5.get(), Who::NewWhoFromId(5, std::nullopt).get(), true},
      {"user and group of one id", u5.get(), g5.get(), false},
      {"same group", g5.get(), Who::NewWhoFromId(std::nullopt, 5).get(), true},
      // Without user or group in the argument only the owner flags count.
      {"user, empty argument", u5.get(), empty.get(), true},
      {"empty, user argument", empty.get(), u5.get(), false},
      {"owner and owner", &owner, &owner, true},
      {"owner and empty", &owner, empty.get(), false},
      {"pool contact equals empty", &contact, empty.get(), true},
      {"null argument", u5.get(), nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p->Equals(c.q), c.want) << c.name;

  WhoList list;
  auto first = list.AddUnique(u5);
  auto again = list.AddUnique(Who::NewWhoFromId(5, std::nullopt));
  list.AddUnique(g5);
  // Compares pointers: the second call passed a new object for user 5 and got the first one back.
  // Group 5 is another principal despite the same number, hence two entries.
  EXPECT_EQ(first, again);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.AddUnique(nullptr), nullptr);
}

TEST(Principals, OwnerAndPoolContactMatchNothing) {
  Who owner, contact;
  owner.Owner = true;
  contact.PoolContact = true;
  const auto requester = UserWho(5, {7});
  EXPECT_FALSE(owner.MatchesWho(*requester));
  EXPECT_FALSE(contact.MatchesWho(*requester));
  EXPECT_TRUE(GroupWho(7)->MatchesWho(*requester));
  EXPECT_FALSE(UserWho(5)->MatchesWho(Who{})) << "an empty requester matches nothing";
}

TEST(Matching, LaddersActivityAndCopies) {
  const RightList list = {
      Row(1, R"({"write":{"objecttype_ids":[]}})"),
      Row(2, R"({"read":{"objecttype_ids":[]},"delete":{"objecttype_ids":[]}})"),
      Row(3, R"({"acl":{"objecttype_ids":[]}})")};
  const auto read = list.MatchingRights({.RightName = "read"});
  // Row 1 answers through write. Row 2 appears twice because its read and its delete item both
  // answer, and row 3 is missing because acl is not on the ladder of read.
  EXPECT_EQ(Granted(read), (std::vector<std::string>{"read@1", "read@2", "read@2"}));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]->RightMatched, list[0]);
  // The copies are new records.
  read[0]->ObjecttypeApiIds->push_back(9);
  // read[0] came from the write item of row 1, so that is where the 9 would show if the copy
  // shared its list.
  EXPECT_TRUE(list[0]->GetRight("write")->ObjecttypeApiIds->empty());

  // The ladder only goes upwards: delete answers write, while the read item of row 2 does not.
  EXPECT_EQ(Granted(list.MatchingRights({.RightName = "write"})),
            (std::vector<std::string>{"write@1", "write@2"}));
  EXPECT_EQ(Granted(list.MatchingRights({.RightName = "acl"})), std::vector<std::string>{"acl@3"});
  EXPECT_TRUE(list.MatchingRights({.RightName = "bag_read"}).empty());
  // Parameters of the question go through each item (pool rows restrict by type).
  EXPECT_TRUE(list.MatchingRights({.ObjecttypeId = 4, .RightName = "read"}).empty());

  // The list is const, but its pointers lead to mutable rows, so a row can be switched off in
  // place.
  list[1]->Active = false;
  EXPECT_EQ(Granted(list.MatchingRights({.RightName = "read"})),
            std::vector<std::string>{"read@1"});
  EXPECT_EQ(RightList().MatchesFirstRight({.RightName = "read"}), nullptr);
  EXPECT_EQ(list.MatchesFirstRight({.RightName = "delete"}), nullptr);
  EXPECT_EQ(list.MatchesFirstRight({.RightName = "read"})->RightMatched->Id, 1);
}

TEST(Matching, TagFiltersApplyOnlyWithTagsInTheQuestion) {
  auto anyFive = Row(1, R"({"read":{}})");
  anyFive->ObjectId = 3;
  // Context() tests the pool first, so without this reset the row would still count as a pool row
  // in spite of its ObjectId.
  anyFive->PoolId.reset();
  anyFive->TagfilterList = Filter(R"({"any":[5]})");
  auto notFive = Row(2, R"({"read":{}})");
  notFive->TagfilterList = Filter(R"({"not":[5]})");
  const RightList list = {anyFive, notFive};
  struct Case {
    const char* name;
    // Absent and empty are separate cases. Without a list both rows grant; with an empty one
    // any:[5] refuses and not:[5] accepts, leaving row 2; with 5 and 8 it is the other way round.
    std::optional<std::vector<int64_t>> tags;
    std::vector<std::string> granted;
  } const cases[] = {
      {"no tag list ignores filters", std::nullopt, {"read@1", "read@2"}},
      {"empty tag list", std::vector<int64_t>{}, {"read@2"}},
      {"tag 5", std::vector<int64_t>{5, 8}, {"read@1"}},
      {"other tags", std::vector<int64_t>{8}, {"read@2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Granted(list.MatchingRights({.RightName = "read", .TagIds = c.tags})), c.granted)
        << c.name;
  }
}

TEST(Matching, PresetRowsUseThePresetsItemsAndFilter) {
  auto preset = std::make_shared<Preset>();
  preset->Id = 7;
  preset->Rights = Items(R"({"write":{"_grantable":true}})");
  preset->TagfilterList = Filter(R"({"all":[2]})");
  auto row = std::make_shared<Right>();
  row->Id = 4;
  row->ObjectId = 11;
  row->Active = true;
  row->Who = GroupWho(3);
  row->PresetId = 7;
  // The items are reached through this pointer; PresetId alone would leave GetRights() empty.
  row->Preset = preset;
  row->TagfilterList = Filter(R"({"not":[2]})");  // not consulted
  const RightList list = {row};
  // Tag 2 satisfies the preset's all:[2] and would fail the row's own not:[2], so the grant shows
  // which filter was used.
  EXPECT_EQ(Granted(list.MatchingRights(
                {.Grantable = true, .RightName = "read", .TagIds = std::vector<int64_t>{2}})),
            std::vector<std::string>{"read@4"});
  EXPECT_TRUE(list.MatchingRights({.RightName = "read", .TagIds = std::vector<int64_t>{}}).empty());
  preset->TagfilterList.reset();
  EXPECT_EQ(list.MatchingRights({.RightName = "read", .TagIds = std::vector<int64_t>{}}).size(), 1u)
      << "a preset without filter admits any tags";

  auto bare = std::make_shared<Right>();
  bare->Active = true;
  EXPECT_TRUE(bare->GetRights().empty()) << "neither own items nor preset";
  EXPECT_TRUE(RightList{bare}.MatchingRights({.RightName = "read"}).empty());
}

TEST(Matching, MatchesRequiresAHeldItemThatCoversTheRequest) {
  // requested holds the parameters of one item, with its name kept apart in requestedName, while
  // held is a whole table. For column and pool lists [] is a value of its own: as a request it is
  // covered by [] alone, and when held it does not cover a list with entries.
  struct Case {
    const char* name;
    const char* requestedName;
    const char* requested;
    const char* held;
    bool covered;
  } const cases[] = {
      {"columns contained", "asset_show", R"({"column_ids":[1,2]})",
       R"({"asset_show":{"column_ids":[1,2,3]}})", true},
      {"columns not contained", "asset_show", R"({"column_ids":[1,2]})",
       R"({"asset_show":{"column_ids":[1]}})", false},
      {"columns against all columns", "asset_show", R"({"column_ids":[1,2]})",
       R"({"asset_show":{"column_ids":[]}})", false},
      {"all columns against all", "asset_show", R"({"column_ids":[]})",
       R"({"asset_show":{"column_ids":[]}})", true},
      {"all columns against some", "asset_show", R"({"column_ids":[]})",
       R"({"asset_show":{"column_ids":[1]}})", false},
      {"columns against none held", "asset_show", R"({"column_ids":[1]})", R"({"asset_show":{}})",
       false},
      {"read by delete", "read", R"({})", R"({"delete":{}})", true},
      {"delete by read", "delete", R"({})", R"({"read":{}})", false},
      {"grantable by not grantable", "read", R"({"_grantable":true})",
       R"({"read":{"_grantable":false}})", false},
      {"grantable by grantable", "read", R"({"_grantable":true})",
       R"({"read":{"_grantable":true}})", true},
      {"not grantable by anything", "read", R"({"_grantable":false})", R"({"read":{}})", true},
      {"update and remove missing", "asset_upload", R"({"allow_update_and_remove":true})",
       R"({"asset_upload":{}})", false},
      {"object types contained", "read", R"({"objecttype_ids":[5]})",
       R"({"read":{"objecttype_ids":[5,6]}})", true},
      {"object types not contained", "read", R"({"objecttype_ids":[5,7]})",
       R"({"read":{"objecttype_ids":[5,6]}})", false},
      {"no limit by 100", "asset_upload", R"({"limit":0})", R"({"asset_upload":{"limit":100}})",
       false},
      {"no limit by none", "asset_upload", R"({"limit":0})", R"({"asset_upload":{"limit":0}})",
       true},
      {"50 by 100", "asset_upload", R"({"limit":50})", R"({"asset_upload":{"limit":100}})", true},
      {"50 by none", "asset_upload", R"({"limit":50})", R"({"asset_upload":{"limit":0}})", true},
      {"50 by 20", "asset_upload", R"({"limit":50})", R"({"asset_upload":{"limit":20}})", false},
      {"limit by missing", "asset_upload", R"({"limit":50})", R"({"asset_upload":{}})", false},
      {"versions", "asset_download", R"({"versions":["a.b"]})",
       R"({"asset_download":{"versions":["a.b","a.c"]}})", true},
      {"classes not contained", "asset_upload", R"({"classes":["video"]})",
       R"({"asset_upload":{"classes":["image"]}})", false},
      {"pools", "link", R"({"pool_ids":[3]})", R"({"link":{"pool_ids":[]}})", false},
  };
  for (const auto& c : cases) {
    auto requested = RightItemApi::FromJson(boost::json::parse(c.requested));
    requested.RightName = c.requestedName;
    const RightList list = {Row(1, c.held)};
    EXPECT_EQ(list.Matches(requested), c.covered) << c.name;
  }

  auto compiled = RightItemApi();
  compiled.RightName = "mask";
  compiled.CompiledMaskIds = base::IntArr{12};
  auto held = Row(2, R"({"mask":{}})");
  const RightList list = {held};
  EXPECT_FALSE(list.Matches(compiled)) << "held item without compiled masks";
  // The table hands out pointers to const items, hence the cast. The list shares the row, so the
  // same list now covers 12 through [12, 14].
  std::const_pointer_cast<RightItemApi>(held->Rights->at("mask"))->CompiledMaskIds =
      base::IntArr{12, 14};
  EXPECT_TRUE(list.Matches(compiled));
  EXPECT_THROW(list.Matches(RightItemApi()), base::Panic);
}

TEST(Matching, ReduceForWhoKeepsActiveRowsOfTheRequester) {
  auto row = [](int64_t id, std::shared_ptr<Who> who, bool active) {
    auto r = std::make_shared<Right>();
    r->Id = id;
    r->Who = std::move(who);
    r->Active = active;
    return r;
  };
  // Rows 5 and 6 repeat the principals of rows 1 and 2 but are inactive, so they show that
  // activity alone excludes a row. Row 7 has no principal and must match nobody.
  const RightList list = {row(1, UserWho(7), true),  row(2, GroupWho(3), true),
                          row(3, UserWho(8), true),  row(4, GroupWho(4), true),
                          row(5, UserWho(7), false), row(6, GroupWho(3), false),
                          row(7, nullptr, true)};
  auto ids = [](const RightList& l) {
    std::vector<int64_t> out;
    for (const auto& r : l) out.push_back(r->Id);
    return out;
  };
  EXPECT_EQ(ids(list.ReduceForWho(*UserWho(7, {3}))), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ids(list.ReduceForWho(*GroupWho(4))), std::vector<int64_t>{4});
  EXPECT_EQ(ids(list.ReduceForWho(*UserWho(9))), std::vector<int64_t>{});
  // Row 6 is inactive and still kept, because Filter applies nothing but the predicate.
  EXPECT_EQ(ids(list.Filter([](const Right& r) { return r.Id % 2 == 0; })),
            (std::vector<int64_t>{2, 4, 6}));
  EXPECT_EQ(list.Filter(nullptr).size(), list.size());
}

TEST(Matching, AppendWithTagfilter) {
  auto a = Row(1, R"({"read":{}})");
  a->TagfilterList = Filter(R"({"any":[5]})");
  auto b = Row(2, R"({"read":{}})");
  b->Active = false;  // not looked at
  RightList out = {Row(9, "{}")};
  // No tags fail any:[5], so row 1 is left out, and row 2 passes with its empty filter. Row 9
  // stays in front.
  out.AppendWithTagfilter(RightList{a, b}, {});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->Id, 2);
  const std::vector<int64_t> tags = {5};
  out.AppendWithTagfilter(RightList{a, b}, tags);
  // Tag 5 lets both rows in, and row 2 is appended a second time, as nothing removes repeats: 2 +
  // 2 = 4.
  EXPECT_EQ(out.size(), 4u);
}

TEST(Matching, RowTargets) {
  struct Case {
    std::optional<int64_t> Right::*target;
    right::RightContext context;
    const char* origin;
  } const cases[] = {
      {&Right::PoolId, right::RightContext::kPool, "pool:12"},
      {&Right::TagId, right::RightContext::kTag, "tag:12"},
      {&Right::CollectionId, right::RightContext::kCollection, "collection:12"},
      {&Right::ObjecttypeId, right::RightContext::kObjecttypeWithoutPool,
       "objecttype-without-pool:12"},
      {&Right::ObjectId, right::RightContext::kObject, "object:12"},
      {&Right::UserId, right::RightContext::kUser, "user:12"},
      {&Right::GroupId, right::RightContext::kGroup, "group:12"},
  };
  for (const auto& c : cases) {
    // A new row per case keeps the other six targets absent. Context() returns the first one set,
    // so a PoolId left over would hide those after it.
    Right r;
    r.*c.target = 12;
    EXPECT_EQ(r.Context(), c.context) << c.origin;
    EXPECT_EQ(r.Origin(), c.origin);
  }
  EXPECT_EQ(Right().Context(), right::RightContext::kUnknown);
  EXPECT_EQ(Right().Origin(), "<unknown>");
}

TEST(Matching, CompileMaskListResolvesLiveMasks) {
  using namespace datamodel::testing;
  auto dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& t = AddTable(*dm, "obj", 1);
  AddMask(t, "m12", 12, true);
  AddMask(t, "m14", 14, false);
  // CompileMaskList looks the model up in the context, so it must be put there first; it knows
  // masks 12 and 14 but not 20.
  const auto ctx = datamodel::ContextCurrent(global::Context(), dm);

  auto a = Row(1, R"({"mask":{},"read":{}})");
  std::const_pointer_cast<RightItemApi>(a->Rights->at("mask"))->CompiledMaskIds =
      base::IntArr{12, 14};
  auto b = Row(2, R"({"mask":{}})");
  std::const_pointer_cast<RightItemApi>(b->Rights->at("mask"))->CompiledMaskIds =
      base::IntArr{14, 20};
  // The ids arrive as 12, 14, 14, 20. The repeated 14 is kept once, 20 has no mask in the model,
  // and the third row adds nothing because its compiled list is absent.
  const auto masks = RightList{a, b, Row(3, R"({"mask":{}})")}.CompileMaskList(ctx);
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0]->ApiId, 12);
  EXPECT_EQ(masks[1]->ApiId, 14);
}

TEST(Lists, DiffPairsEqualRowsByPosition) {
  auto at = [](std::shared_ptr<Right> r, int64_t pos) {
    r->Position = pos;
    return r;
  };
  const RightList ab{at(Row(1, R"({"read": {}})"), 0), at(Row(2, R"({"write": {}})"), 1)};
  const RightList ba{at(Row(3, R"({"write": {}})"), 0), at(Row(4, R"({"read": {}})"), 1)};
  // Equals compares Position, so read at 0 finds only write at 0 and read at 1, and neither stored
  // row gets a partner.
  RightListDiff swapped = ab.Diff(ba);
  EXPECT_TRUE(swapped.Same.empty()) << "a moved row counts as removed and added";
  EXPECT_EQ(swapped.Delete.size(), 2u);
  EXPECT_EQ(swapped.New.size(), 2u);
  EXPECT_FALSE(swapped.IsSame());

  const RightList a{at(Row(1, R"({"read": {}})"), 0)};
  auto c = at(Row(0, R"({"read": {}})"), 1);
  c->TagfilterList = Filter(R"({"any": [3]})");
  // The read row at position 0 pairs with row 9, while c differs in position and filter and is
  // left over as new.
  RightListDiff grown = a.Diff(RightList{at(Row(9, R"({"read": {}})"), 0), c});
  EXPECT_EQ(grown.Same.size(), 1u) << "ids play no part";
  ASSERT_EQ(grown.New.size(), 1u);
  EXPECT_EQ(grown.New[0], c);
  EXPECT_FALSE(grown.IsSame());
  EXPECT_TRUE(a.Diff(a).IsSame());
}

struct StandardMasks : TypeKnowsStandardMask {
  int64_t GetStandardMaskApiId(const global::Context&, int64_t objecttypeId) const override {
    // Type 3 has the standard mask 14; the 0 for other types means none, and CompileMaskIds must
    // leave it out.
    return objecttypeId == 3 ? 14 : 0;
  }
};

TEST(Lists, CompileMaskIdsAddsStandardMasksOnce) {
  auto r = Row(1, R"({"mask": {"mask_ids": {"3": [12, 12, "standard"], "5": ["standard"]}},
                      "read": {}})");
  r->CompileMaskIds(global::Context(), StandardMasks());
  // The second 12 is dropped, "standard" under type 3 adds 14, and under type 5 it adds nothing.
  EXPECT_EQ(*r->GetRight("mask")->CompiledMaskIds, base::IntArr({12, 14}));
  EXPECT_FALSE(r->GetRight("read")->CompiledMaskIds.has_value());
}

}  // namespace
}  // namespace vyro::acl
