/*
 * Exercises the right checks against one small instance built by Instance, without a database or
 * server. Fault turns a thrown base::Error into text, so refusals and successes are compared the
 * same way. The table test runs each input through both the refusing and the normalising entry
 * point and expects one normal form. The other tests cover items shared between maps, and presets
 * with their context and tag filter.
 */
#include "api/acl/right_check.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "api/acl/rights.h"
#include "api/datamodel/test_support.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::acl {
namespace {

using right::RightContext;

// An instance with object type 5 (masks 40 and 41), pools 1 and 2, columns
// 12 and 14, file class "image" whose "preview" is under rights management.
global::Context Instance() {
  static const std::vector<std::string> kClasses{"image"};
  auto dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Table& t = datamodel::testing::AddTable(*dm, "book", 5);
  // Leaves 13 out on purpose of the table's ids, so the upload case has a column to lose: [12,13]
  // becomes [12].
  datamodel::testing::AddColumn(t, "title", "text", 12);
  datamodel::testing::AddColumn(t, "pages", "integer", 14);
  auto lookups = std::make_shared<CheckLookups>();
  // Both masks belong to type 5, so in the mask case 40 is kept, 42 is refused, and type 8 is
  // dropped as a whole.
  lookups->ObjecttypeMasks = {{5, {40, 41}}};
  lookups->PoolIds = {1, 2};
  // The false entry still makes "image" a known class, while "image.original" itself is refused as
  // a version. "image.big" and "video" have no entry at all.
  lookups->FileVersions = {{"image.original", false}, {"image.preview", true}};
  // The catalogue is required by the checker. The data model and the lookups are optional to it,
  // and without them the ids in the cases would be refused.
  return global::Context()
      .With(kRightsKey, std::make_shared<Rights>(LoadRights(kClasses)))
      .With(datamodel::kCurrentKey, dm)
      .With(kCheckLookupsKey, lookups);
}

// The first fault as "<code>: <message>", empty without one.
std::string Fault(const std::function<void()>& fn) {
  // Other exception types pass through and fail the test, so they cannot be mistaken for an
  // expected refusal.
  try {
    fn();
  } catch (const base::Error& e) {
    // Presets are refused with a plain base::Error that has no code, which is why the prefix is
    // conditional.
    return e.ErrorCode().empty() ? e.Message() : e.ErrorCode() + ": " + e.Message();
  }
  return "";
}

// For [0,5,7] as object type ids, keepIds keeps 5 and reports 0 and then 7; the expected fault
// names 0 because FirstFault ignores later ones. The expected JSON shows the filled defaults too,
// such as "_grantable" false or an empty id list.
TEST(CheckRightItems, CleansAndReportsTheFirstFault) {
  struct Case {
    const char* name;
    RightContext context;
    const char* in;
    // Compared as serialized text, so the order of the keys matters as well as their values.
    const char* want;
    // Empty text stands for a check that throws nothing.
    const char* fault;
  } cases[] = {
      {"pool read gets empty object types and _grantable false", RightContext::kPool,
       R"({"read":{}})", R"({"read":{"_grantable":false,"objecttype_ids":[]}})", ""},
      {"two rights of one choice: the second reported, kept unfilled", RightContext::kObject,
       R"({"read":{},"write":{}})", R"({"read":{"_grantable":false},"write":{}})",
       R"(ChoiceNotUnique: Only one right in choice "access[write]" can be set)"},
      {"bag rights of a pool", RightContext::kPool, R"({"bag_read":{},"bag_write":{}})",
       R"({"bag_read":{},"bag_write":{}})",
       R"(ChoiceNotUnique: Only one right in choice "bag_access[bag_write]" can be set)"},
      {"unknown right removed", RightContext::kTag, R"({"fly":{},"acl":{}})", R"({"acl":{}})",
       R"(UnknownRight: The right "fly" is not known in context "tag"".)"},
      {"_grantable on a collection right is cleared", RightContext::kCollection,
       R"({"read":{"_grantable":true}})", R"({"read":{}})",
       R"(UnknownRightParam: The right "collection.read" has no parameter "_grantable".)"},
      {"extensions cleared, versions reported yet trimmed and kept", RightContext::kPool,
       R"({"read":{"extensions":["jpg"],"versions":["image.preview","image.big"]}})",
       R"({"read":{"_grantable":false,"versions":["image.preview"],"objecttype_ids":[]}})",
       R"(UnknownRightParam: The right "pool.read" has no parameter "extensions".)"},
      {"unknown object type ids dropped, 0 too", RightContext::kPool,
       R"({"create":{"objecttype_ids":[0,5,7]}})", R"({"create":{"objecttype_ids":[5]}})",
       R"(UnknownRightValue: The right "create.objecttype_ids" has an unknown value "0")"},
      {"upload: columns, classes, limit and the update flag", RightContext::kPool,
       R"({"asset_upload":{"column_ids":[12,13],"classes":["image","video"]}})",
       R"({"asset_upload":{"_grantable":false,"allow_update_and_remove":false,"classes":["image"],"limit":"0B","column_ids":[12]}})",
       R"(UnknownRightValue: The right "asset_upload.classes" has an unknown value "video")"},
      {"only versions under rights management", RightContext::kObject,
       R"({"asset_show":{"versions":["image.original","image.preview"]}})",
       R"({"asset_show":{"_grantable":false,"versions":["image.preview"],"column_ids":[]}})",
       R"(UnknownRightValue: The right "asset_show.versions" has an unknown value "image.original")"},
      {"collection link: pools checked", RightContext::kCollection,
       R"({"link":{"pool_ids":[2,9]}})", R"({"link":{"objecttype_ids":[],"pool_ids":[2]}})",
       R"(UnknownRightValue: The right "link.pool_ids" has an unknown value "9")"},
      {"masks: standard and known ids kept, unknown object type left out", RightContext::kPool,
       R"({"mask":{"mask_ids":{"5":["standard",3.5,40,"x",42],"8":[40]}}})",
       R"({"mask":{"mask_ids":{"5":["standard",40]}}})",
       R"(UnknownRightValue: The right "mask.mask_ids[mask]" has an unknown value "3.5[float64]")"},
      {"masks: an object type keeps its entry when nothing is kept",
       RightContext::kObjecttypeWithoutPool, R"({"mask":{"mask_ids":{"5":[true]}}})",
       R"({"mask":{"mask_ids":{"5":[]}}})",
       R"(UnknownRightValue: The right "mask.mask_ids[mask]" has an unknown value "true[bool]")"},
      {"masks absent: an empty mapping", RightContext::kPool, R"({"mask":{}})",
       R"({"mask":{"mask_ids":{}}})", ""},
  };
  const global::Context ctx = Instance();
  for (const Case& c : cases) {
    auto rights = boost::json::value_to<AclItemRights>(boost::json::parse(c.in));
    // Changes rights in place, so the comparison of the JSON has to follow it. It also proves that
    // a refused map has been cleaned.
    EXPECT_EQ(Fault([&] { CheckRightItems(ctx, c.context, rights); }), c.fault) << c.name;
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(rights)), c.want) << c.name;
    // A read wants the same normal form and no refusal.
    auto read = boost::json::value_to<AclItemRights>(boost::json::parse(c.in));
    EXPECT_EQ(Fault([&] { NormaliseRightItems(ctx, c.context, read); }), "") << c.name;
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(read)), c.want) << c.name;
  }
}

TEST(CheckRightItems, SharedItemsStayUntouched) {
  const global::Context ctx = Instance();
  // Type 5 is known and 9 is not, so a check has exactly one id to drop.
  auto shared = std::make_shared<RightItemApi>(
      RightItemApi::FromJson(boost::json::parse(R"({"objecttype_ids":[5,9]})")));
  auto row = std::make_shared<Right>();
  row->Rights = AclItemRights{{"read", shared}};
  auto presetRow = std::make_shared<Right>();  // a row with a preset has no items
  RightList rows{presetRow, row};
  EXPECT_NE(Fault([&] { CheckRightList(ctx, RightContext::kPool, rows); }), "");
  // The row now points to a cleaned copy holding just 5, while the item it was copied from still
  // has both ids.
  EXPECT_EQ(row->Rights->Find("read")->ObjecttypeApiIds->size(), 1u);
  EXPECT_EQ(shared->ObjecttypeApiIds->size(), 2u);

  // Puts the shared item back, since the check above replaced the row's pointer; otherwise the
  // second pass would start from clean data.
  row->Rights = AclItemRights{{"read", shared}};
  EXPECT_EQ(Fault([&] { NormaliseRightList(ctx, RightContext::kPool, rows); }), "");
  EXPECT_EQ(row->Rights->Find("read")->ObjecttypeApiIds->size(), 1u);
  EXPECT_EQ(shared->ObjecttypeApiIds->size(), 2u);
}

TEST(CheckPresets, ContextAndTagfilter) {
  const global::Context ctx = Instance();
  auto preset = [](std::string context, bool tagfilter) {
    auto p = std::make_shared<Preset>();
    p->Context = std::move(context);
    p->Rights = boost::json::value_to<AclItemRights>(boost::json::parse(R"({"read":{}})"));
    // An empty list is enough: the check asks whether a list is present, not what it contains.
    if (tagfilter) p->TagfilterList.emplace();
    return p;
  };
  // One accepted preset, then two that fail for different reasons. The expected text belongs to
  // the second, as the earliest fault in list order wins over the unknown context of the third.
  PresetList presets{preset("pool", true), preset("collection", true), preset("objects", false)};
  EXPECT_EQ(Fault([&] { CheckPresets(ctx, presets); }),
            R"(Preset in context "collection" does not support tagfilter.)");
  EXPECT_TRUE(presets[0]->TagfilterList.has_value());
  // Equality with an empty array requires the optional to be set, so this shows the default was
  // filled in although the list as a whole was refused.
  EXPECT_EQ(presets[0]->Rights.Find("read")->ObjecttypeApiIds, base::IntArr{});
  // The unsupported list is removed as well as reported.
  EXPECT_FALSE(presets[1]->TagfilterList.has_value());
  // Checked on its own because its fault was hidden behind the collection preset's in the list
  // run.
  EXPECT_EQ(Fault([&] { checkPreset(ctx, *presets[2]); }),
            R"(Preset context "objects" is unknown.)");
}

}  // namespace
}  // namespace vyro::acl
