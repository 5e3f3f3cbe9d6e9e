/*
 * Checks the vocabulary of rights in memory, on small hand-made values. Ladders and context
 * restrictions run from tables in which each row holds one question and its expected answer, and a
 * failure names the row. The other tests cover context texts, lookups by name and the text form of
 * a Check.
 */
#include "api/right/right.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vyro::right {
namespace {

// Copies the views into strings, so the result compares directly with the expected lists and no
// longer depends on the ladder or on the name asked for.
std::vector<std::string> Names(const Ladder& l) { return {l.begin(), l.end()}; }

// The cases take each step of both ladders, then names outside them. "Read" differs from "read"
// only in case and so comes back alone.
TEST(Right, LaddersNameWhatSatisfiesAQuestion) {
  struct Case {
    const char* asked;
    std::vector<std::string> satisfiedBy;
  } const cases[] = {
      {"read", {"read", "write", "delete"}},
      {"write", {"write", "delete"}},
      {"delete", {"delete"}},
      {"bag_read", {"bag_read", "bag_write", "bag_delete"}},
      {"bag_write", {"bag_write", "bag_delete"}},
      {"bag_delete", {"bag_delete"}},
      {"acl", {"acl"}},
      {"asset_upload", {"asset_upload"}},
      {"Read", {"Read"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(EqualOrHigher(c.asked)), c.satisfiedBy) << c.asked;
  }
}

// The answer depends on name and context together: "link" restricts by object type in a pool, by
// object type and pool in a collection, and by neither in a group.
TEST(Right, ObjecttypeAndPoolRestrictionsPerContext) {
  struct Case {
    const char* name;
    RightContext context;
    bool objecttypes;
    bool pools;
  } const cases[] = {
      {"read", RightContext::kPool, true, false},
      {"change_owner", RightContext::kPool, true, false},
      {"link", RightContext::kPool, true, false},
      {"mask", RightContext::kPool, false, false},
      {"asset_upload", RightContext::kPool, false, false},
      {"read", RightContext::kObject, false, false},
      {"read", RightContext::kTag, false, false},
      {"read", RightContext::kCollection, false, false},
      {"link", RightContext::kCollection, true, true},
      {"unlink", RightContext::kCollection, true, true},
      {"link", RightContext::kGroup, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::string(String(c.context)));
    EXPECT_EQ(SupportObjecttypeIds(c.name, c.context), c.objecttypes);
    EXPECT_EQ(SupportPoolIds(c.name, c.context), c.pools);
  }
}

TEST(Right, ContextTexts) {
  EXPECT_EQ(String(RightContext::kObjecttypeWithoutPool), "objecttype-without-pool");
  EXPECT_EQ(String(RightContext::kUnknown), "<unknown>");
  EXPECT_EQ(String(RightContext::kTag), "tag");
  // Caught by hand because the message is checked as well as the type. FAIL leaves the test at
  // once if String returns for the undefined value 9.
  try {
    (void)String(static_cast<RightContext>(9));
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "RightContext unknown.");
  }
}

TEST(Right, LookupsByName) {
  Param exportParam{.Name = "metadata_export",
                    .Type = "string-list-one-or-zero",
                    .Choices = {"standard_only", "standard", "keep", "remove"}};
  EXPECT_EQ(exportParam.ChoiceIdx("standard"), 1);
  EXPECT_EQ(exportParam.ChoiceIdx("Standard"), -1);
  EXPECT_EQ(exportParam.ChoiceIdx("remove"), 3);

  // Two parameters share the name "a"; the lookup must return the first, whose type is bool.
  const Params params = {
      {.Name = "a", .Type = "bool"}, {.Name = "b"}, {.Name = "a", .Type = "int"}};
  ASSERT_TRUE(ByName(params, "a"));
  EXPECT_EQ(ByName(params, "a")->Type, "bool");
  EXPECT_FALSE(ByName(params, "c"));

  // Has to stay alive while the results are used, because write->Choice points to the first
  // element of this vector.
  const Rights section = {
      {.Type = "choice",
       .Name = "access",
       .Rights = {{.Type = "right", .Name = "read"}, {.Type = "right", .Name = "write"}}},
      {.Type = "right", .Name = "acl"},
      {.Name = "mask"},
      {.Type = "other", .Name = "link"},
  };
  const auto write = ByName(section, "write");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->Name, "write");
  ASSERT_NE(write->Choice, nullptr);
  EXPECT_EQ(write->Choice->Name, "access");
  EXPECT_FALSE(ByName(section, "access")) << "a choice matches only through its members";
  ASSERT_TRUE(ByName(section, "acl"));
  EXPECT_EQ(ByName(section, "acl")->Choice, nullptr);
  EXPECT_TRUE(ByName(section, "mask")) << "an empty type counts as right";
  EXPECT_FALSE(ByName(section, "link")) << "other types are skipped";
  EXPECT_FALSE(ByName(section, "delete"));
}

TEST(Right, CheckTextShowsPresentFields) {
  Check c{.RightName = "read"};
  EXPECT_EQ(c.String(), "read<>");
  // Sets every field. The expected text follows the order in which String appends its parts, not
  // the order of declaration: object type 5 appears twice, and Class and Size leave no trace.
  c = Check{.AllowUpdateAndRemove = true,
            .Class = "image",
            .ColumnApiId = 4,
            .Grantable = true,
            .MaskApiId = 3,
            .ObjecttypeId = 5,
            .PoolId = 6,
            .RightName = "asset_upload",
            .Size = 100,
            .TagIds = std::vector<int64_t>{1, 2},
            .Version = "image.preview"};
  EXPECT_EQ(c.String(),
            "asset_upload<ot-id:5,grantable,allow_update_and_remove,objecttype-id:5,pool-id:6,"
            "mask-id:3,column-api-id:4,version:image.preview,tag-ids: [1 2]>");
  // False and empty are treated differently: Grantable false is left out like an absent flag,
  // while an empty TagIds still prints its brackets because it is present.
  c = Check{.Grantable = false, .RightName = "read", .TagIds = std::vector<int64_t>{}};
  EXPECT_EQ(c.String(), "read<tag-ids: []>");
}

}  // namespace
}  // namespace vyro::right
