/*
 * Exercises rights items from JSON in to JSON out: matching against a question, the upload limit,
 * reading and writing, table comparison and the debug texts. Many items are built from literal
 * JSON through the real reader, so its handling of absent and empty members is tested along the
 * way. Compiled mask ids and the matching members have no JSON key and are set on the object by
 * hand. The tests share nothing but the Item helper.
 */
#include "api/acl/item.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/acl/errors.h"
#include "api/acl/right_list.h"
#include "json/codec.h"

namespace vyro::acl {
namespace {

using right::Check;
using right::RightContext;

// Text that does not parse or decode throws out of here, which the EXPECT_THROW lines further down
// depend on.
RightItemApi Item(const char* jsonText) {
  return RightItemApi::FromJson(boost::json::parse(jsonText));
}

// A row asks about at most one parameter, so a failure points at a single condition of
// MatchesCheck. The list parameters go through the same situations, with different outcomes:
// column 4 is refused by [3], admitted by [] and refused when the list is missing, while an object
// type is refused by [] as well.
TEST(ItemRights, MatchesCheckPerParameter) {
  struct Case {
    const char* name;
    // Together with the right name this decides whether object types and pools count. Type 6
    // against [5] passes for read on an object, because the types are not consulted there; pool 3
    // against [2] blocks unlink on a collection but not read.
    RightContext context;
    // An item of {} has every parameter absent, which is a different case from a parameter sent as
    // [].
    const char* item;
    // Members a row does not name keep their defaults, and the matching condition is skipped.
    // Designated initializers have to follow the declaration order of Check, hence RightName after
    // ObjecttypeId but before Size; keep that order in new rows.
    Check check;
    bool grants;
  } const cases[] = {
      // object types restrict where the right supports them
      {"pool read, type in list",
       RightContext::kPool,
       R"({"objecttype_ids":[5,7]})",
       {.ObjecttypeId = 7, .RightName = "read"},
       true},
      {"pool read, type not in list",
       RightContext::kPool,
       R"({"objecttype_ids":[5,7]})",
       {.ObjecttypeId = 6, .RightName = "read"},
       false},
      {"pool read, empty list grants no type",
       RightContext::kPool,
       R"({"objecttype_ids":[]})",
       {.ObjecttypeId = 7, .RightName = "read"},
       false},
      {"pool read, no type asked",
       RightContext::kPool,
       R"({"objecttype_ids":[]})",
       {.RightName = "read"},
       true},
      {"pool read, list missing",
       RightContext::kPool,
       R"({})",
       {.ObjecttypeId = 7, .RightName = "read"},
       false},
      {"object read ignores the type",
       RightContext::kObject,
       R"({"objecttype_ids":[5]})",
       {.ObjecttypeId = 6, .RightName = "read"},
       true},
      {"pool mask ignores the type",
       RightContext::kPool,
       R"({"objecttype_ids":[5]})",
       {.ObjecttypeId = 6, .RightName = "mask"},
       true},
      // columns: empty admits all, missing admits none
      {"column in list",
       RightContext::kPool,
       R"({"column_ids":[3]})",
       {.ColumnApiId = 3, .RightName = "asset_show"},
       true},
      {"column not in list",
       RightContext::kPool,
       R"({"column_ids":[3]})",
       {.ColumnApiId = 4, .RightName = "asset_show"},
       false},
      {"column, empty list",
       RightContext::kPool,
       R"({"column_ids":[]})",
       {.ColumnApiId = 4, .RightName = "asset_show"},
       true},
      {"column, list missing",
       RightContext::kPool,
       R"({})",
       {.ColumnApiId = 4, .RightName = "asset_show"},
       false},
      // grantable: absent counts as false
      {"grantable asked, item without flag",
       RightContext::kObject,
       R"({})",
       {.Grantable = true, .RightName = "read"},
       false},
      {"not grantable asked, item without flag",
       RightContext::kObject,
       R"({})",
       {.Grantable = false, .RightName = "read"},
       true},
      {"not grantable asked, grantable item",
       RightContext::kObject,
       R"({"_grantable":true})",
       {.Grantable = false, .RightName = "read"},
       false},
      {"grantable asked, grantable item",
       RightContext::kObject,
       R"({"_grantable":true})",
       {.Grantable = true, .RightName = "read"},
       true},
      // update and remove: must be equal, missing grants nothing
      {"update asked, allowed",
       RightContext::kPool,
       R"({"allow_update_and_remove":true})",
       {.AllowUpdateAndRemove = true, .RightName = "asset_upload"},
       true},
      {"no update asked, allowed",
       RightContext::kPool,
       R"({"allow_update_and_remove":true})",
       {.AllowUpdateAndRemove = false, .RightName = "asset_upload"},
       false},
      {"update asked, flag missing",
       RightContext::kPool,
       R"({})",
       {.AllowUpdateAndRemove = false, .RightName = "asset_upload"},
       false},
      // size against the limit
      {"size at the limit",
       RightContext::kPool,
       R"({"limit":100})",
       {.RightName = "asset_upload", .Size = 100},
       true},
      {"size above the limit",
       RightContext::kPool,
       R"({"limit":100})",
       {.RightName = "asset_upload", .Size = 101},
       false},
      {"limit 0 is none",
       RightContext::kPool,
       R"({"limit":0})",
       {.RightName = "asset_upload", .Size = int64_t(1) << 40},
       true},
      {"limit missing",
       RightContext::kPool,
       R"({})",
       {.RightName = "asset_upload", .Size = 1},
       false},
      // pools only for collection link and unlink
      {"collection link, pool in list",
       RightContext::kCollection,
       R"({"pool_ids":[2]})",
       {.PoolId = 2, .RightName = "link"},
       true},
      {"collection link, pool not in list",
       RightContext::kCollection,
       R"({"pool_ids":[2]})",
       {.PoolId = 3, .RightName = "unlink"},
       false},
      {"collection link, empty pool list",
       RightContext::kCollection,
       R"({"pool_ids":[]})",
       {.PoolId = 3, .RightName = "link"},
       true},
      {"collection read ignores pools",
       RightContext::kCollection,
       R"({"pool_ids":[2]})",
       {.PoolId = 3, .RightName = "read"},
       true},
      {"pool link ignores pools",
       RightContext::kPool,
       R"({"objecttype_ids":[]})",
       {.PoolId = 3, .RightName = "link"},
       true},
      // versions and classes: exact texts, empty admits all
      {"version in list",
       RightContext::kTag,
       R"({"versions":["image.preview"]})",
       {.RightName = "asset_show", .Version = "image.preview"},
       true},
      {"version differs in case",
       RightContext::kTag,
       R"({"versions":["image.preview"]})",
       {.RightName = "asset_show", .Version = "image.Preview"},
       false},
      {"version, empty list",
       RightContext::kTag,
       R"({"versions":[]})",
       {.RightName = "asset_show", .Version = "video.x"},
       true},
      {"version, list missing",
       RightContext::kTag,
       R"({})",
       {.RightName = "asset_show", .Version = "video.x"},
       false},
      {"class in list",
       RightContext::kPool,
       R"({"classes":["image"]})",
       {.Class = "image", .RightName = "asset_upload"},
       true},
      {"class not in list",
       RightContext::kPool,
       R"({"classes":["image"]})",
       {.Class = "video", .RightName = "asset_upload"},
       false},
      {"class, empty list",
       RightContext::kPool,
       R"({"classes":[]})",
       {.Class = "video", .RightName = "asset_upload"},
       true},
  };
  for (const auto& c : cases) {
    // The rows share this one source line, so the name is what identifies a failing one. EXPECT
    // lets the remaining rows run.
    EXPECT_EQ(Item(c.item).MatchesCheck(c.context, c.check), c.grants) << c.name;
  }
}

// The item and the question stay the same while the compiled list goes from absent to empty, to
// [12, 14] and to [14]. Only the last one refuses mask 12.
TEST(ItemRights, MatchesCheckOnCompiledMasks) {
  RightItemApi item;
  const Check mask12{.MaskApiId = 12, .RightName = "mask"};
  // The reverse of the column rule, where a missing list refuses.
  EXPECT_TRUE(item.MatchesCheck(RightContext::kPool, mask12)) << "absent compiled list";
  item.CompiledMaskIds = base::IntArr{};
  EXPECT_TRUE(item.MatchesCheck(RightContext::kPool, mask12))
      << "empty compiled list, e.g. only \"standard\" without a standard mask";
  item.CompiledMaskIds = base::IntArr{12, 14};
  EXPECT_TRUE(item.MatchesCheck(RightContext::kPool, mask12));
  item.CompiledMaskIds = base::IntArr{14};
  EXPECT_FALSE(item.MatchesCheck(RightContext::kPool, mask12));
}

TEST(ItemRights, UploadLimitOverTheItemsOfAClass) {
  // Both arguments keep absent apart from present: nullopt leaves the member unset, while an empty
  // vector or a 0 is stored as such.
  auto item = [](std::optional<std::vector<std::string>> classes, std::optional<uint64_t> limit) {
    auto i = std::make_shared<RightItemApi>();
    i->Classes = std::move(classes);
    if (limit) i->Limit = datasize::ByteSize(*limit);
    return std::shared_ptr<const RightItemApi>(i);
  };
  using Items = std::vector<std::shared_ptr<const RightItemApi>>;
  const auto image100 = item(std::vector<std::string>{"image"}, 100);
  // Has neither classes nor a limit, so it admits every class and turns the result into 0 wherever
  // it stands in the list.
  const auto anyUnlimited = item(std::nullopt, std::nullopt);
  const auto video500 = item(std::vector<std::string>{"video"}, 500);
  // The empty class list admits images too, so this item competes with image100: 50 against 100
  // gives 100.
  const auto any50 = item(std::vector<std::string>{}, 50);
  const auto image0 = item(std::vector<std::string>{"image"}, 0);
  struct Case {
    const char* name;
    // nullopt and Items{} are opposites here: the first means no restriction and gives 0, the
    // second admits nothing and throws.
    UploadRight upload;
    // Signed, so that -1 can mark the throwing rows; 0 is already taken as the result for no
    // limit.
    int64_t limit;  // -1: FileNotAllowed
  } const cases[] = {
      {"absent list", std::nullopt, 0},
      {"empty list", Items{}, -1},
      {"limited, then unlimited", Items{image100, anyUnlimited}, 0},
      {"unlimited, then limited", Items{anyUnlimited, image100}, 0},
      {"other class ignored", Items{image100, video500}, 100},
      {"other class only", Items{video500}, -1},
      {"largest wins", Items{any50, image100}, 100},
      {"largest wins in any order", Items{image100, any50}, 100},
      {"limit 0 is none", Items{image100, image0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.limit < 0) {
      // Written as try and catch instead of EXPECT_THROW because the class carried by the error is
      // checked as well.
      try {
        (void)Allows(c.upload, "image");
        // Records the failure and goes on with the next row, where FAIL would leave the test.
        ADD_FAILURE() << "allowed";
      } catch (const ErrFileNotAllowedError& e) {
        EXPECT_EQ(e.GetClass(), "image");
      }
    } else {
      EXPECT_EQ(Allows(c.upload, "image"), static_cast<uint64_t>(c.limit));
    }
  }
}

TEST(ItemRights, JsonKeepsAbsentApartFromEmpty) {
  // Two entries are there to be passed over: the key "unknown" has no field, and true in the mask
  // list is neither a number nor a text.
  const auto item = Item(
      R"({"_grantable":true,"versions":[],"limit":"2MB","mask_ids":{"3":[12,"standard",true]},"extensions":["jpg"],"unknown":1})");
  // The unit counts in powers of 1024: 2 * 1024 * 1024 = 2097152.
  EXPECT_EQ(item.Limit->Bytes(), 2097152u);
  // The item is const, so a copy is sorted to get a comparable order. The key without a field is
  // expected among the names.
  std::vector<std::string> sent = item.SentParams;
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"_grantable", "extensions", "limit", "mask_ids",
                                            "unknown", "versions"}));
  // The key was not sent, so the member is absent, not an empty list.
  EXPECT_FALSE(item.ColumnApiIds);
  // The output follows the order of Fields(), not of the input, so extensions now stands before
  // versions. The empty versions list is still written, since omitempty leaves out absent members
  // and not empty ones. The key without a field is gone, but true inside the mask list is carried
  // through.
  EXPECT_EQ(
      boost::json::serialize(json::Encode(item)),
      R"({"_grantable":true,"extensions":["jpg"],"versions":[],"limit":"2MB","mask_ids":{"3":[12,"standard",true]}})");
  // From [12, "standard", true] under object type 3, the first function takes the number, the
  // second the object type and the third prints both. None of them reacts to true.
  EXPECT_EQ(MaskApiIds(*item.MaskApiIds), base::IntArr({12}));
  EXPECT_EQ(StandardObjecttypeIds(*item.MaskApiIds), base::IntArr({3}));
  EXPECT_EQ(String(*item.MaskApiIds), "3:12,standard");

  // A plain number is read as bytes and written back as text with its unit.
  EXPECT_EQ(boost::json::serialize(json::Encode(Item(R"({"limit":1500})"))),
            R"({"limit":"1500B"})");
  // A limit of 0 is a present value and has to survive, because an item without a limit is refused
  // when a size is asked.
  EXPECT_EQ(boost::json::serialize(json::Encode(Item(R"({"limit":0})"))), R"({"limit":"0B"})");
  // A value of the wrong type is an error and is not treated as an absent parameter.
  EXPECT_THROW(Item(R"({"limit":true})"), base::Error);
  EXPECT_THROW(Item(R"({"column_ids":"x"})"), base::Error);

  const auto table = boost::json::value_to<AclItemRights>(
      boost::json::parse(R"({"read":{"_grantable":false},"mask":{"mask_ids":{}}})"));
  // Stops the test before the result of Find is dereferenced on a table that was not filled.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.Find("read")->SentParams, std::vector<std::string>{"_grantable"});
  // The map sorts by name, so mask comes out before read although it was sent second. The empty
  // mask map and the false flag are both kept, because they are present.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(table)),
            R"({"mask":{"mask_ids":{}},"read":{"_grantable":false}})");
}

TEST(ItemRights, EqualityAndDiff) {
  // a and b differ in their extensions alone, which makes them the pair that must still count as
  // equal.
  const auto a = std::make_shared<RightItemApi>(Item(R"({"column_ids":[1],"extensions":["a"]})"));
  const auto b = std::make_shared<RightItemApi>(Item(R"({"column_ids":[1],"extensions":["b"]})"));
  const auto noColumns = std::make_shared<RightItemApi>(Item(R"({})"));
  const auto emptyColumns = std::make_shared<RightItemApi>(Item(R"({"column_ids":[]})"));
  EXPECT_TRUE(Equals(a.get(), b.get())) << "extensions are not compared";
  EXPECT_FALSE(Equals(noColumns.get(), emptyColumns.get())) << "absent differs from empty";
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(a.get(), nullptr));
  // Compiling just one of two otherwise equal items makes them differ, as an absent list is not
  // equal to [4].
  auto compiled = std::make_shared<RightItemApi>(*a);
  compiled->CompiledMaskIds = base::IntArr{4};
  EXPECT_FALSE(Equals(a.get(), compiled.get()));
  auto masks = std::make_shared<RightItemApi>(*a);
  masks->MaskApiIds = RightMaskApiIdsMap{{3, {4}}};
  EXPECT_TRUE(Equals(a.get(), masks.get())) << "the raw mask ids are not compared";

  // Each name stands for one outcome. read differs only in extensions and stays the same, mask
  // goes from absent to empty columns and is an update, acl is null in the second table and counts
  // as deleted, write is new, and gone is null in the first and missing from the second, so it
  // appears nowhere.
  const AclItemRights stored{{"read", a}, {"acl", a}, {"mask", noColumns}, {"gone", nullptr}};
  const AclItemRights posted{{"read", b}, {"write", a}, {"mask", emptyColumns}, {"acl", nullptr}};
  const auto d = Diff(stored, posted);
  // Iterating the map gives the names in sorted order, so the result can be compared with a fixed
  // list.
  auto names = [](const AclItemRights& t) {
    std::vector<std::string> out;
    for (const auto& kv : t) out.push_back(kv.first);
    return out;
  };
  EXPECT_EQ(names(d.New), std::vector<std::string>{"write"});
  EXPECT_EQ(names(d.Same), std::vector<std::string>{"read"});
  EXPECT_EQ(names(d.Update), std::vector<std::string>{"mask"});
  EXPECT_EQ(names(d.Delete), std::vector<std::string>{"acl"});
  // Compares pointers, not contents: the result shares the item with the input table instead of
  // holding a copy.
  EXPECT_EQ(d.Update.at("mask"), noColumns) << "updates carry the first table's item";
}

TEST(ItemRights, DebugTexts) {
  auto item = Item(
      R"({"_grantable":true,"classes":["image","video"],"mask_ids":{"3":[12]},"objecttype_ids":[5,7]})");
  // Decoding does not fill the compiled list, so without this line its part would be missing from
  // the text.
  item.CompiledMaskIds = base::IntArr{12};
  EXPECT_EQ(item.String(),
            "<grantable,[classes:image,video],[maks_ids:3:12],[compiled_maks_ids:12],[objecttype_"
            "ids:[5,7]>");
  // The header under test only forward-declares Right, so creating one needs the definition that
  // comes with right_list.h.
  auto row = std::make_shared<Right>();
  row->Id = 9;
  item.RightMatched = row;
  item.RightName = "read";
  // The text before the first ">" is already covered above, so only the part from there on is
  // compared. No part of this item contains that sign itself.
  EXPECT_EQ(item.String().substr(item.String().find('>')), ">: Matched: read[9]");
  // An item without parts gives no text at all, not an empty pair of angle brackets.
  EXPECT_EQ(Item("{}").String(), "");
  const AclItemRights table{
      {"read", std::make_shared<RightItemApi>(Item(R"({"_grantable":true})"))},
      {"write", std::make_shared<RightItemApi>()}};
  // write has an item without parts, so its name stands alone. Entries are separated by a space,
  // the parts inside an item by commas.
  EXPECT_EQ(table.String(), "[read<grantable> write]");
}

}  // namespace
}  // namespace vyro::acl
