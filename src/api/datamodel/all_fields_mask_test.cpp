/*
 * Checks how a data model is completed and which masks its tables then generate, working on small
 * in-memory models. The first two tests build bare tables and call Enrich themselves, looking at
 * the system columns and custom type mappings it adds. The others use a fixture around the
 * ready-made BookModel, or a local model where they need a special shape, and read the all-fields
 * masks, the lookups by full name and the preferred mask. Enrich comes after the last table,
 * column and link is added and before anything derived is read.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::datamodel {
namespace {

using namespace testing;

// Keeps the order of the columns, so comparing the result with a vector checks the order as well
// as the presence of system columns.
std::vector<std::string> ApiNames(const Table& t) {
  std::vector<std::string> names;
  for (const auto& c : t.Columns) {
    if (c->IsSystemColumn) names.push_back(c->ApiName);
  }
  return names;
}

// Every field of the mask must have a column here, as the pointer is followed without a check.
std::vector<std::string> FieldNames(const Mask& m) {
  std::vector<std::string> names;
  for (const auto& f : m.Fields) names.push_back(f->Column->ApiName);
  return names;
}

// One table switches on hierarchy, tags and pool, the other just polyhierarchy, so each optional
// column can be traced to its setting.
TEST(Enrich, SystemColumnsFollowTheTablesSettings) {
  Datamodel dm;
  Table& t = AddTable(dm, "place", 1);
  t.Hierarchical = t.Tags = t.Pool = true;
  Table& plain = AddTable(dm, "plain", 2);
  plain.Polyhierarchical = true;
  AddNested(plain, "rows", 21, 3);
  dm.Enrich(global::Context());
  const std::vector<std::string> always{"_global_object_id",
                                        "_uuid",
                                        "_mask",
                                        "_objecttype",
                                        "_system_object_id",
                                        "_id",
                                        "_version",
                                        "_owner",
                                        "_standard",
                                        "<search-includes>",
                                        "_changelog",
                                        "_collections",
                                        "_fulltext"};
  auto expected = always;
  // Optional columns follow the fixed ones. "_system_tags" is expected for both tables although
  // "plain" never sets Tags, so it does not depend on that switch; "_tags" does.
  expected.insert(expected.end(),
                  {"_id_parent", "_parent_child_idx", "_tags", "_system_tags", "_pool"});
  EXPECT_EQ(ApiNames(t), expected);
  expected = always;
  expected.insert(expected.end(), {"_parents", "_system_tags"});
  EXPECT_EQ(ApiNames(plain), expected);
  EXPECT_TRUE(ApiNames(*plain.ColumnByApiId(21)->OtherTable).empty());  // nested: none

  // A column that is not top level carries its table in the full name, "place._id", while the
  // top-level "_tags" stands alone.
  const Column* id = t.Columns.BySystemApiName("_id");
  EXPECT_EQ(id->FullApiName(), "place._id");
  EXPECT_FALSE(id->IsTopLevel);
  EXPECT_EQ(id->Type, "system");
  EXPECT_EQ(id->table_, &t);
  EXPECT_EQ(t.Columns.BySystemApiName("_tags")->FullApiName(), "_tags");
  EXPECT_EQ(t.Columns.BySystemApiName("_changelog")->ApiId, -16);
  EXPECT_EQ(t.Columns.BySystemApiName("_pool")->SystemColumnType, types::SystemColumnType::kPool);
  EXPECT_EQ(static_cast<int>(t.Columns.BySystemApiName("_system_tags")->SystemColumnType), -18);
}

// Knows a single type and throws for every other, which gives the test one column that maps and
// one that fails.
class FakePlugins : public CustomTypeSource {
 public:
  CustomMappings CustomMapping(std::string_view type) const override {
    if (type == "custom:base.geo.point") return {{"lat", "number"}, {"label", "text"}};
    throw base::Error(base::Sprintf("CustomType %q not found in loaded plugins.", type));
  }
};

TEST(Enrich, CustomColumnsTakeThePluginsMappings) {
  // Enrich writes into the model, so each run gets a freshly built one.
  auto build = [] {
    auto dm = std::make_shared<Datamodel>();
    Table& t = AddTable(*dm, "spot", 1);
    AddColumn(t, "point", "custom:base.geo.point", 11);
    AddColumn(t, "odd", "custom:base.geo.odd", 12);
    return dm;
  };
  auto dm = build();
  std::ostringstream log;
  auto logger =
      std::make_shared<logging::Logger>(logging::NewConsoleWriter(log), logging::Level::kDebug);
  auto ctx = global::WithLog(global::Context(), logger)
                 .With(kCustomTypesKey,
                       std::shared_ptr<CustomTypeSource>(std::make_shared<FakePlugins>()));
  dm->Enrich(ctx);
  const Table& t = *dm->Tables[0];
  EXPECT_EQ(t.ColumnByApiId(11)->CustomMappings.at("lat"), "number");
  // The exception for "odd" does not leave Enrich: the column keeps an empty mapping, and the log
  // names both the column and the cause.
  EXPECT_TRUE(t.ColumnByApiId(12)->CustomMappings.empty());
  EXPECT_NE(log.str().find("datamodel: no mapping support in column \"odd\""), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("not found in loaded plugins"), std::string::npos) << log.str();

  // Without a type source in the context the mappings stay empty, and that is not logged even at
  // debug level.
  auto bare = build();
  std::ostringstream quiet;
  bare->Enrich(global::WithLog(
      global::Context(),
      std::make_shared<logging::Logger>(logging::NewConsoleWriter(quiet), logging::Level::kDebug)));
  EXPECT_TRUE(bare->Tables[0]->ColumnByApiId(11)->CustomMappings.empty());
  EXPECT_EQ(quiet.str(), "");
}

// The references point into the model, so dm_ has to be declared before them. GoogleTest creates a
// new fixture object for each test, so a test may change the model without affecting the next.
// Tables[2], used directly below, is "review".
class Generated : public ::testing::Test {
 protected:
  std::shared_ptr<Datamodel> dm_ = BookModel();
  Table& book_ = *dm_->Tables[0];
  Table& place_ = *dm_->Tables[1];
};

TEST_F(Generated, MaskWithoutSystemColumns) {
  const Mask& m = book_.AllFieldsMask();
  EXPECT_EQ(&m, &book_.AllFieldsMask());  // built once
  EXPECT_EQ(m.Name, "_all_fields");
  EXPECT_TRUE(m.IsAllFieldsMask);
  EXPECT_EQ(m.Table, &book_);
  EXPECT_EQ(FieldNames(m), (std::vector<std::string>{"title", "_nested:book__authors", "place",
                                                     "_reverse_nested:review:book"}));
  // Modes of a table with tags and a pool and a reverse column.
  EXPECT_EQ(m.TagsOutputMode + m.TagsEditMode, "showedit");
  EXPECT_EQ(m.AclOutputMode, "");
  EXPECT_EQ(m.PoolOutputMode, "show");
  EXPECT_EQ(m.PoolEditMode, "reverse_pool_changed_never");
  EXPECT_FALSE(m.ParentMaskSame);
  // Four modes joined in one comparison: "show", "show", "edit", "show".
  EXPECT_EQ(m.ObjectIdOutputMode + m.ObjectIdEditMode + m.OwnerEditMode + m.PublishOutputMode,
            "showshoweditshow");

  const Field& title = *m.Fields[0];
  EXPECT_EQ(title.EditMode, "edit");
  EXPECT_TRUE(title.OutputDetail && title.OutputText && title.OutputTable && title.SearchExpert &&
              title.SearchFulltext && title.SearchFacet);
  EXPECT_FALSE(title.SearchNested || title.EditAppendOnly);
  EXPECT_EQ(title.StandardFormat, "comma");
  EXPECT_EQ(title.StandardOrder, 1);
  EXPECT_EQ(title.Mask, &m);

  const Field& nested = *m.Fields[1];
  ASSERT_TRUE(nested.SubMask);
  EXPECT_EQ(nested.SubMask->ParentField, &nested);
  EXPECT_EQ(nested.SubMask->Name, "");
  EXPECT_EQ(nested.SubMask->Fields[0]->StandardOrder, 0);  // no standard order in sub-masks
  // The full name spells the whole path: outer table, nested column, then the column inside it.
  EXPECT_EQ(nested.SubMask->Fields[0]->FullApiName(), "book._nested:book__authors.name");

  const Field& link = *m.Fields[2];
  EXPECT_EQ(link.LinkInline, "standard");
  EXPECT_EQ(link.LinkMaskString, "PREFERRED");
  // The text "PREFERRED" is resolved to a mask object of the linked table, compared here by
  // address.
  EXPECT_EQ(link.LinkMask, place_.Masks[0].get());
}

TEST_F(Generated, ReverseSubMaskLeavesOutTheBackLinkStandardAndOwner) {
  const Mask& m = book_.AllFieldsMaskWithSystemColumns();
  EXPECT_EQ(m.Name, "_all_fields_with_system_column");
  const Field* reverse = m.FieldByFullApiName("book._reverse_nested:review:book", false);
  ASSERT_NE(reverse, nullptr);
  const auto names = FieldNames(*reverse->SubMask);
  // The sub-mask lists the columns of "review"; its link "book" leads back to where the path came
  // from and is therefore absent.
  EXPECT_EQ(std::count(names.begin(), names.end(), "book"), 0) << "back link";
  EXPECT_EQ(std::count(names.begin(), names.end(), "_standard"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "_owner"), 0);
  EXPECT_EQ(names.front(), "text");
  // "_uuid" is still there, so system columns are not dropped from the sub-mask as a group.
  EXPECT_EQ(std::count(names.begin(), names.end(), "_uuid"), 1);
  EXPECT_EQ(reverse->SubMask->Table, dm_->Tables[2].get());
  // Found through the table and the version as well.
  EXPECT_EQ(book_.FieldByFullApiName("book._id", false)->Column->ApiName, "_id");
  EXPECT_EQ(dm_->FieldByFullApiName("book._reverse_nested:review:book.text", false)->Column->Name,
            "text");
  EXPECT_EQ(dm_->FieldByFullApiName("_tags", false)->Column->table_, &book_);
  EXPECT_EQ(dm_->FieldByFullApiName("place._id_parent", false)->Column->table_, &place_);
  // The table part has to match as a whole: "placeX" begins with "place" but finds nothing.
  EXPECT_EQ(dm_->FieldByFullApiName("placeX._id", false), nullptr);
  // The search goes down into sub-masks, as the match lies in the nested authors table.
  EXPECT_EQ(
      book_.FieldByFunc([](const Field& f) { return f.Column->Name == "name"; })->FullApiName(),
      "book._nested:book__authors.name");
}

TEST_F(Generated, StandardOrderGoesToTheFirstTextLikeAndFilesColumns) {
  Datamodel dm;
  Table& t = AddTable(dm, "t", 1);
  AddColumn(t, "n", "number", 11);
  AddColumn(t, "s", "string", 12);
  AddColumn(t, "x", "text", 13);
  AddColumn(t, "f1", "files", 14);
  AddColumn(t, "f2", "files", 15);
  dm.Enrich(global::Context());
  std::vector<std::pair<int64_t, int64_t>> orders;
  for (const auto& f : t.AllFieldsMask().Fields)
    orders.emplace_back(f->StandardOrder, f->StandardUxoOrder);
  // Each pair is StandardOrder, StandardUxoOrder, in column order. The number column gets {0, 0},
  // "s" takes {1, 0}, and "x" is left at {0, 0} because "s" came first. The two orders are counted
  // separately, so "f1" gets {0, 1} and "f2" nothing.
  EXPECT_EQ(orders,
            (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 0}}));
}

TEST_F(Generated, ReverseHierarchicalDivesInsideItsSubMask) {
  const Mask& m = place_.AllFieldsMask();
  EXPECT_TRUE(m.ParentMaskSame);
  // The table is its own parent, so the mask refers to itself instead of to a copy.
  EXPECT_EQ(m.ParentMask, &m);
  EXPECT_EQ(m.ParentInline + m.ParentOutputMode + m.ParentEditMode, "standardshowedit");
  EXPECT_EQ(m.PoolEditMode, "reverse_pool_changed_never");
  const Field& children = *m.Fields[1];
  ASSERT_TRUE(children.SubMask);
  EXPECT_EQ(children.SubMask->Table, &place_);
  // The same column turns up again one level down, now with Dive set and no sub-mask. That ends
  // what would otherwise be an endless nesting of children in children.
  const Field& inner = *children.SubMask->Fields[1];
  EXPECT_EQ(inner.Column, children.Column);
  EXPECT_TRUE(inner.Dive);
  EXPECT_FALSE(inner.SubMask);
  EXPECT_TRUE(place_.IsReverseHierarchical());
  EXPECT_FALSE(book_.IsReverseHierarchical());
  EXPECT_TRUE(book_.HasReverse());
}

// Tables "a" and "b" link to each other and "a" also links to itself, so following reverse columns
// blindly would never finish.
TEST_F(Generated, MutuallyReverseLinkedTypesBuildTheirMasks) {
  Datamodel dm;
  Table& a = AddTable(dm, "a", 1);
  Table& b = AddTable(dm, "b", 2);
  // The links come first because AddReverse takes the link column it is the reverse of.
  Column& aToB = AddLink(a, "to_b", b, 11);
  Column& bToA = AddLink(b, "to_a", a, 21);
  AddReverse(a, bToA, 12);
  AddReverse(b, aToB, 22);
  Column& self = AddLink(a, "self", a, 13);
  AddReverse(a, self, 14);
  dm.Enrich(global::Context());
  for (bool withSystem : {false, true}) {
    SCOPED_TRACE(withSystem);
    const Mask& m = withSystem ? a.AllFieldsMaskWithSystemColumns() : a.AllFieldsMask();
    // a -> reverse into b -> reverse into a: a is on the way already.
    const Field* fromB =
        m.FieldByFullApiName("a._reverse_nested:b:to_a._reverse_nested:a:to_b", false);
    ASSERT_NE(fromB, nullptr);
    ASSERT_TRUE(fromB->SubMask);
    // The cycle is cut by an empty sub-mask, not a missing one: it still exists and names its
    // table.
    EXPECT_TRUE(fromB->SubMask->Fields.empty());
    EXPECT_EQ(fromB->SubMask->Table, &a);
    // A self link is cut at the first step, since "a" is already the table being built.
    const Field* selfReverse = m.FieldByFullApiName("a._reverse_nested:a:self", false);
    ASSERT_NE(selfReverse, nullptr);
    EXPECT_TRUE(selfReverse->SubMask->Fields.empty());
  }
  // Seen from "b", table "a" is not yet on the path, so its columns, including "self", appear.
  EXPECT_NE(b.AllFieldsMask().FieldByFullApiName("b._reverse_nested:a:to_b.self", false), nullptr)
      << "one level into another table is kept";
}

TEST_F(Generated, PreferredMaskAndObjecttypeRow) {
  EXPECT_EQ(book_.PreferredMask()->Name, "standard");
  // No preferred mask gives null for "review", but an exception for "book" once none of its masks
  // is marked.
  EXPECT_EQ(dm_->Tables[2]->PreferredMask(), nullptr);
  book_.Masks[0]->Preferred = false;
  try {
    book_.PreferredMask();
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        R"(Table.PreferredMask: Not found in table: "[book 1]" Available masks: [standard short])");
  }
  const auto row = book_.ObjecttypeMinimal();
  EXPECT_EQ(row.Id, 1);
  EXPECT_EQ(row.Version, 1);
  EXPECT_FALSE(row.CreatedAt);
}

TEST_F(Generated, StandardColumnIdsOfTheVersion) {
  EXPECT_TRUE(dm_->GetStandardColApiIds().empty());
  auto dm = BookModel();
  // A mask may hold fields without a column, hence the null check.
  for (auto& f : dm->Tables[0]->Masks[0]->Fields) {
    if (f->Column != nullptr && f->Column->Type == "link") f->StandardOrder = 2;
  }
  // The fixture's model yields no ids; giving the link field of the first mask an order is enough
  // to list its column, id 13.
  EXPECT_EQ(dm->GetStandardColApiIds(), (std::vector<int64_t>{13}));
}

}  // namespace
}  // namespace vyro::datamodel
