// The read filters in memory: who keys and presets per context and ladder,
// the read-giving entries of right lists, the grouping by tag filter and
// the engine clauses they write.
#include "api/search/read_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/preset.h"
#include "api/group/group.h"
#include "api/user/user.h"
#include "base/error.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"
#include "json/json.h"

namespace vyro::search {
namespace {

using right::RightContext;

// Entries for `any` come before those for `no`, and each call allocates its own Tagfilter objects,
// so two lists made from the same ids are alike in content but share no pointers. `AnyOf({}, {5})`
// gives a pure exclusion, which the object query writes as a `must_not` on tag 5.
tagfilter::TagfilterList AnyOf(std::vector<int64_t> any, std::vector<int64_t> no = {}) {
  tagfilter::TagfilterList l;
  for (int64_t id : any) {
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = id;
    f->Any = true;
    l.push_back(f);
  }
  for (int64_t id : no) {
    auto f = std::make_shared<tagfilter::Tagfilter>();
    f->TagId = id;
    f->Not = true;
    l.push_back(f);
  }
  return l;
}

// Each name gets an item object of its own, which lets the right list test tell items apart by
// address.
acl::AclItemRights Items(std::vector<std::string> names) {
  acl::AclItemRights out;
  for (auto& n : names) out.emplace(std::move(n), std::make_shared<acl::RightItemApi>());
  return out;
}

// Leaving `filter` out keeps `TagfilterList` an empty optional, which is a different state from a
// filter list that is set but has no entries.
std::shared_ptr<acl::Preset> Preset(int64_t id, std::string context, std::vector<std::string> names,
                                    std::optional<tagfilter::TagfilterList> filter = {}) {
  auto p = std::make_shared<acl::Preset>();
  p->Id = id;
  p->Context = std::move(context);
  p->Rights = Items(std::move(names));
  p->TagfilterList = std::move(filter);
  return p;
}

// User 7 in the groups 3 and 9, in that order.
global::Context User7() {
  auto u = std::make_shared<user::User>();
  u->Id = 7;
  user::GroupList groups;
  // The order matters: the expected keys name the user first and then the groups in list order, so
  // swapping 3 and 9 would break the exact comparisons below.
  for (int64_t id : {3, 9}) {
    auto g = std::make_shared<group::Group>();
    g->Id = id;
    groups.push_back(g);
  }
  u->CompiledGroupList = groups;
  user::Session s;
  s.UserId = 7;
  s.User = u;
  return global::Context().WithValue(user::kSessionKey, std::move(s));
}

// Queries are compared as JSON text, so clause order counts, and so does the form of a lone
// clause, which is written as a bare object instead of a one-element array.
std::string W(const std::shared_ptr<elastic::BoolQuery>& q) { return json::Write(q->Source()); }

// Gives one string per pair of principal and preset, in the order the filter holds them and with
// repeats kept: "group:3:1" is preset 1 held by group 3.
std::vector<std::string> Keys(const WhoReadFilter& f) {
  std::vector<std::string> out;
  for (const auto& p : f.WhoPresets) out.push_back(p.IndexValue());
  return out;
}

TEST(ReadFilter, WhoKeysAndPresetsOfTheContext) {
  // Every preset here tests one way of being taken or passed over. Preset 6 grants nothing, so its
  // tag 6 must not turn up in the query either.
  const acl::PresetList presets{
      Preset(1, "object", {"read"}, AnyOf({5})), Preset(2, "object", {"delete"}),  // delete reads
      Preset(3, "collection", {"read"}),          // another context
      Preset(4, "object", {"read", "write"}),     // once per name
      Preset(5, "object", {"mask", "bag_read"}),  // nothing that reads
      Preset(6, "object", {}, AnyOf({6})),
  };
  const WhoReadFilter f = compileWhoReadFilter(User7(), RightContext::kObject, "read", presets);
  EXPECT_EQ(f.WhoKeys, (std::vector<std::string>{"user:7", "group:3", "group:9"}));
  // Four matches (preset 1 by read, 2 by delete, 4 by read and again by write) times three
  // principals make twelve keys. The repeated keys of preset 4 are expected and also reach the
  // `terms` clause.
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"user:7:1", "group:3:1", "group:9:1", "user:7:2",
                                               "group:3:2", "group:9:2", "user:7:4", "group:3:4",
                                               "group:9:4", "user:7:4", "group:3:4", "group:9:4"}));
  // The tag-filtered preset has a clause per principal; the others share one.
  EXPECT_EQ(
      W(f.ElasticQuery()),
      R"({"bool":{"should":[{"terms":{"__who_read":["user:7","group:3","group:9"]}},)"
      R"({"bool":{"must":[{"term":{"__who_preset":"user:7:1"}},{"bool":{"must":{"terms":{"_tags._id":[5]}}}}]}},)"
      R"({"bool":{"must":[{"term":{"__who_preset":"group:3:1"}},{"bool":{"must":{"terms":{"_tags._id":[5]}}}}]}},)"
      R"({"bool":{"must":[{"term":{"__who_preset":"group:9:1"}},{"bool":{"must":{"terms":{"_tags._id":[5]}}}}]}},)"
      R"({"terms":{"__who_preset":["user:7:2","group:3:2","group:9:2","user:7:4","group:3:4","group:9:4","user:7:4","group:3:4","group:9:4"]}}],)"
      R"("minimum_should_match":"1"}})");

  // "write" is read only through write and delete.
  EXPECT_EQ(Keys(compileWhoReadFilter(User7(), RightContext::kObject, "write", presets)),
            (std::vector<std::string>{"user:7:2", "group:3:2", "group:9:2", "user:7:4", "group:3:4",
                                      "group:9:4"}));
}

TEST(ReadFilter, BagReadIgnoresPresetTagFilters) {
  // Preset 1 carries a filter on tag 5, yet its keys must land in the same plain `terms` clause as
  // those of preset 2, with no condition on `_tags._id`. Preset 2 counts because "bag_delete" also
  // gives "bag_read".
  const acl::PresetList presets{Preset(1, "collection", {"bag_read"}, AnyOf({5})),
                                Preset(2, "collection", {"bag_delete"})};
  const WhoReadFilter f =
      compileWhoReadFilter(User7(), RightContext::kCollection, "bag_read", presets);
  EXPECT_EQ(
      W(f.ElasticQuery()),
      R"({"bool":{"should":[{"terms":{"__who_bag_read":["user:7","group:3","group:9"]}},)"
      R"({"terms":{"__who_preset":["user:7:1","group:3:1","group:9:1","user:7:2","group:3:2","group:9:2"]}}],)"
      R"("minimum_should_match":"1"}})");
}

TEST(ReadFilter, WhoReadFilterRefusals) {
  // With no presets the `__who_preset` clause is left out altogether instead of being written with
  // an empty list.
  EXPECT_EQ(W(compileWhoReadFilter(User7(), RightContext::kGroup, "read", {}).ElasticQuery()),
            R"({"bool":{"should":{"terms":{"__who_read":["user:7","group:3","group:9"]}},)"
            R"("minimum_should_match":"1"}})")
      << "one who query is written alone";
  struct Case {
    RightContext context;
    std::string panic;
  };
  // The named contexts are refused with their text joined directly to the message. The numbers 0
  // and 9 fail with a different message, while `kUnknown` is a value with a text of its own.
  for (const Case& c : std::vector<Case>{
           {RightContext::kObjecttypeWithoutPool,
            "CompileWhoReadFilter: Unsupported right contextobjecttype-without-pool"},
           {RightContext::kTag, "CompileWhoReadFilter: Unsupported right contexttag"},
           {RightContext::kUnknown, "CompileWhoReadFilter: Unsupported right context<unknown>"},
           {static_cast<RightContext>(0), "RightContext unknown."},
           {static_cast<RightContext>(9), "RightContext unknown."},
       }) {
    SCOPED_TRACE(c.panic);
    try {
      compileWhoReadFilter(User7(), c.context, "read", {});
      ADD_FAILURE() << "no panic";
    } catch (const base::Panic& e) {
      EXPECT_EQ(std::string(e.what()), c.panic);
    }
  }
  // Covers both ways to lack a user: a context without a session, and a session whose `User` was
  // not set. Both must end in the same ordinary error.
  user::Session noUser;
  const global::Context anonymous = global::Context().WithValue(user::kSessionKey, noUser);
  for (const global::Context& ctx : {global::Context(), anonymous}) {
    // The Panic handler stands before the Error handler so that a panic is reported as a failure
    // and its message is not checked as if it were the expected error.
    try {
      compileWhoReadFilter(ctx, RightContext::kObject, "read", {});
      ADD_FAILURE() << "no error";
    } catch (const base::Panic&) {
      ADD_FAILURE() << "a panic";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "User required for read filter");
    }
  }
}

TEST(ReadFilter, ReadGivingEntriesOfARightList) {
  // The two filters use different tags, so the recorded text shows whether a row's own filter or
  // its preset's filter was passed on.
  const auto filter = AnyOf({5});
  const auto presetFilter = AnyOf({6});
  acl::RightList rows;
  auto own = std::make_shared<acl::Right>();
  // "delete" is named before "read" here although the callback must see read first. "mask" gives
  // no reading and must cause no call.
  own->Rights = Items({"delete", "read", "mask"});
  own->TagfilterList = filter;
  rows.push_back(own);
  auto viaPreset = std::make_shared<acl::Right>();
  viaPreset->Preset = Preset(3, "object", {"write"}, presetFilter);
  viaPreset->TagfilterList = filter;  // the preset's filter counts
  rows.push_back(viaPreset);
  auto none = std::make_shared<acl::Right>();
  none->Rights = Items({"bag_read"});
  rows.push_back(none);

  // In row order, and within a row read, write, delete.
  std::vector<std::pair<const acl::RightItemApi*, std::string>> seen;
  // The item is recorded by address, so the callback has to receive the very object held by the
  // row or preset; a copy would fail the comparison. The filter is kept as text and compared by
  // content.
  rangeReadRights(rows, [&](const acl::RightItemApi& item, const tagfilter::TagfilterList& f) {
    seen.emplace_back(&item, f.TagfilterApi().String());
  });
  const std::vector<std::pair<const acl::RightItemApi*, std::string>> want = {
      {own->Rights->Find("read"), filter.TagfilterApi().String()},
      {own->Rights->Find("delete"), filter.TagfilterApi().String()},
      {viaPreset->Preset->Rights.Find("write"), presetFilter.TagfilterApi().String()}};
  EXPECT_EQ(seen, want);

  // A row with neither rights nor a preset panics, unlike the "bag_read" row above, which has
  // rights and is merely passed over.
  acl::RightList broken{std::make_shared<acl::Right>()};
  try {
    rangeReadRights(broken, [](const acl::RightItemApi&, const tagfilter::TagfilterList&) {});
    ADD_FAILURE() << "no panic";
  } catch (const base::Panic& e) {
    EXPECT_EQ(std::string(e.what()), "Right.GetRights, preset is <nil>.");
  }
}

TEST(ReadFilter, ObjectClausesInOrderWithTagFilterGroups) {
  // The fields are filled by hand, so this checks only the grouping and the writing of the query,
  // without a database. `ReadRight` supplies the field name `__who_read`.
  ObjectReadFilter f;
  f.Who.ReadRight = "read";
  f.Who.WhoKeys = {"user:7"};
  EXPECT_EQ(W(f.ElasticQuery()),
            R"({"bool":{"should":{"terms":{"__who_read":["user:7"]}},"minimum_should_match":"1"}})")
      << "a user who may read nothing else keeps the who clause";
  // An empty `terms` list matches no document, so a filter without keys or other clauses finds
  // nothing.
  f.Who.WhoKeys.clear();
  EXPECT_EQ(W(f.ElasticQuery()),
            R"({"bool":{"should":{"terms":{"__who_read":[]}},"minimum_should_match":"1"}})")
      << "present also without keys";

  f.Who.WhoKeys = {"user:7"};
  f.OtPools = {"1:2", "3:0"};
  // Equal filters built apart share a group: the group key is the text.
  f.OtPoolsWithTagfilter.AppendOtPool("1:4", AnyOf({5}));
  // This entry sits between the two with tag 5 to show that grouping does not depend on
  // neighbours: "2:5" still joins "1:4" in the first group, and groups stay in order of first
  // appearance.
  f.OtPoolsWithTagfilter.AppendOtPool("2:4", AnyOf({6}));
  f.OtPoolsWithTagfilter.AppendOtPool("2:5", AnyOf({5}));
  f.TagIds = {8};
  f.TagIdsWithTagfilter.AppendTagId(9, AnyOf({}, {5}));
  // Clauses are written in a fixed order, not in the order of assignment: pools, filtered pools,
  // tags, filtered tags, collections, and the who clause last although it was set first.
  f.CollectionIds = {11, 12};
  // An ASSERT, because the next check indexes the first group and must not run on an empty list.
  ASSERT_EQ(f.OtPoolsWithTagfilter.size(), 2u);
  EXPECT_EQ(f.OtPoolsWithTagfilter[0].OtPools, (std::vector<std::string>{"1:4", "2:5"}));
  EXPECT_EQ(
      W(f.ElasticQuery()),
      R"({"bool":{"should":[{"terms":{"__ot_id_pool_id":["1:2","3:0"]}},)"
      R"({"bool":{"must":[{"terms":{"__ot_id_pool_id":["1:4","2:5"]}},{"bool":{"must":{"terms":{"_tags._id":[5]}}}}]}},)"
      R"({"bool":{"must":[{"terms":{"__ot_id_pool_id":["2:4"]}},{"bool":{"must":{"terms":{"_tags._id":[6]}}}}]}},)"
      R"({"terms":{"_tags._id":[8]}},)"
      R"({"bool":{"must":[{"terms":{"_tags._id":[9]}},{"bool":{"must_not":{"terms":{"_tags._id":[5]}}}}]}},)"
      R"({"terms":{"_collections._id":[11,12]}},)"
      R"({"terms":{"__who_read":["user:7"]}}],"minimum_should_match":"1"}})");
}

}  // namespace
}  // namespace vyro::search
