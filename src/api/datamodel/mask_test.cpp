#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"

namespace vyro::datamodel {
namespace {

using namespace testing;

// obj: title, rows nested into obj__rows (x), ref link to other with the
// link mask "other" (name, and a nested list into other__parts (p)).
class Masks : public ::testing::Test {
 protected:
  void SetUp() override {
    Table& obj = AddTable(dm_, "obj", 1);
    other_ = &AddTable(dm_, "other", 2);
    AddColumn(obj, "title", "text", 11);
    Table& rows = AddNested(obj, "rows", 12, 3);
    AddColumn(rows, "x", "text", 31);
    AddLink(obj, "ref", *other_, 13);
    AddColumn(*other_, "name", "text", 21);
    Table& parts = AddNested(*other_, "parts", 22, 4);
    AddColumn(parts, "p", "text", 41);

    Mask& om = AddMask(*other_, "other", 201, true);
    AddField(om, *other_->ColumnByApiId(21));
    Mask& partsMask = AddSubMask(AddField(om, *other_->ColumnByApiId(22)));
    AddField(partsMask, *parts.ColumnByApiId(41));

    mask_ = &AddMask(obj, "main", 101, true);
    title_ = &AddField(*mask_, *obj.ColumnByApiId(11));
    rowsField_ = &AddField(*mask_, *obj.ColumnByApiId(12));
    x_ = &AddField(AddSubMask(*rowsField_), *rows.ColumnByApiId(31));
    splitter_ = &AddSplitter(*mask_, 1);
    ref_ = &AddField(*mask_, *obj.ColumnByApiId(13));
    ref_->LinkMask = &om;
    dm_.Enrich(global::Context());
    sysId_ = &AddField(*mask_, *obj.Columns.BySystemApiName("_system_object_id"));
  }

  std::vector<std::string> Walk(bool withLinked, const FieldVisitor& inner = nullptr) {
    std::vector<std::string> seen;
    auto visit = [&](const Field& f, int64_t depth) {
      seen.push_back(std::to_string(depth) + " " + (f.Splitter ? "|" : f.FullApiName()));
      return inner ? inner(f, depth) : Walk::kContinue;
    };
    withLinked ? mask_->CrawlFieldsWithLinked(visit) : mask_->CrawlFields(visit);
    return seen;
  }

  Datamodel dm_;
  Table* other_ = nullptr;
  Mask* mask_ = nullptr;
  Field *title_, *rowsField_, *x_, *splitter_, *ref_, *sysId_;
};

TEST_F(Masks, FullApiNamesAndPaths) {
  EXPECT_EQ(title_->FullApiName(), "obj.title");
  EXPECT_EQ(rowsField_->FullApiName(), "obj._nested:obj__rows");
  EXPECT_EQ(x_->FullApiName(), "obj._nested:obj__rows.x");
  EXPECT_EQ(ref_->FullApiName(), "obj.ref");
  EXPECT_EQ(sysId_->FullApiName(), "_system_object_id");
  EXPECT_EQ(splitter_->FullApiName(), "");
  EXPECT_EQ(sysId_->FullApiNameWithoutTableName(), "");
  EXPECT_EQ(title_->FullApiNameWithoutTableName(), "title");
  EXPECT_EQ(x_->FullApiNameShort(), "obj.rows.x");
  EXPECT_THROW(sysId_->FullApiNameShort(), base::Panic);

  const Field linked = other_->Masks[0]->Fields[0]->CopyWithParent(ref_);
  EXPECT_EQ(linked.FullApiName(), "obj.ref.other.name");
  const Field linkedSys = sysId_->CopyWithParent(ref_);
  EXPECT_EQ(linkedSys.FullApiName(), "obj.ref._system_object_id");
  EXPECT_EQ(linked.Path(), (std::vector<const Field*>{ref_, &linked}));
  EXPECT_EQ(x_->Path(), (std::vector<const Field*>{rowsField_, x_}));
  EXPECT_EQ(x_->Depth(), 1);
  EXPECT_EQ(x_->PathColumnApiIDS(), (std::vector<int64_t>{12, 31}));
  EXPECT_EQ(x_->Closest([](const Field& f) { return f.IsNested(); }), rowsField_);
  EXPECT_EQ(x_->Closest([](const Field& f) { return f.IsSystemColumn(); }), nullptr);
  EXPECT_EQ(x_->debugFullName(), "obj.[main] _nested:obj__rows.x");
}

TEST_F(Masks, WalkEntersSubMasksAndLinkMasksOneLevel) {
  EXPECT_EQ(Walk(false), (std::vector<std::string>{"0 obj.title", "0 obj._nested:obj__rows",
                                                   "1 obj._nested:obj__rows.x", "0 |", "0 obj.ref",
                                                   "0 _system_object_id"}));
  // A field inside a nested sub-mask of a link mask is named after the link
  // field and its own table.
  EXPECT_EQ(Walk(true),
            (std::vector<std::string>{
                "0 obj.title", "0 obj._nested:obj__rows", "1 obj._nested:obj__rows.x", "0 |",
                "0 obj.ref", "1 obj.ref.other.name", "1 obj.ref.other._nested:other__parts",
                "2 obj.ref.other__parts.p", "0 _system_object_id"}));
}

TEST_F(Masks, SkipNestedKeepsTheWalkOutOfSubAndLinkMasks) {
  auto skipNested = [](const Field& f, int64_t) {
    return f.SubMask || f.LinkMask ? Walk::kSkipNested : Walk::kContinue;
  };
  const std::vector<std::string> flat{"0 obj.title", "0 obj._nested:obj__rows", "0 |", "0 obj.ref",
                                      "0 _system_object_id"};
  EXPECT_EQ(Walk(true, skipNested), flat);
  // Thrown and wrapped, the signal means the same.
  auto throwing = [](const Field& f, int64_t) {
    if (f.SubMask || f.LinkMask) throw base::Wrap(ErrSkipNested(), "deeper");
    return Walk::kContinue;
  };
  EXPECT_EQ(Walk(true, throwing), flat);
  // Any other error stops the walk and passes through.
  int visits = 0;
  EXPECT_THROW(mask_->CrawlFields([&](const Field& f, int64_t) -> datamodel::Walk {
    ++visits;
    if (f.IsNested()) throw base::Error("stop");
    return Walk::kContinue;
  }),
               base::Error);
  EXPECT_EQ(visits, 2);
}

TEST_F(Masks, LookupByFullApiNameUsesItsOwnCachePerVariant) {
  EXPECT_EQ(mask_->FieldByFullApiName("obj._nested:obj__rows.x", false), x_);
  EXPECT_EQ(mask_->FieldByFullApiName("obj.ref.other.name", false), nullptr);
  const Field* linked = mask_->FieldByFullApiName("obj.ref.other.name", true);
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->LinkMaskParentField, ref_);
  EXPECT_EQ(linked->Column, other_->ColumnByApiId(21));
  EXPECT_EQ(mask_->FieldByFullApiName("obj.ref.other.name", true), linked);  // cached copy
  EXPECT_EQ(other_->Masks[0]->Fields[0]->LinkMaskParentField, nullptr);      // stored unchanged
  EXPECT_EQ(mask_->FieldByFullApiName("obj.nothing", true), nullptr);
}

TEST(MaskLookup, LaterFieldOfTheSameNameWins) {
  Datamodel dm;
  Table& t = AddTable(dm, "t", 1);
  Column& a = AddColumn(t, "a", "text", 11);
  Mask& m = AddMask(t, "m", 101);
  AddField(m, a);
  Field& second = AddField(m, a);
  dm.Enrich(global::Context());
  EXPECT_EQ(m.FieldByFullApiName("t.a", false), &second);
}

TEST_F(Masks, FieldPredicates) {
  Field f;
  EXPECT_TRUE(f.IsApiVisible());  // only "off" hides
  f.EditMode = "off";
  EXPECT_FALSE(f.IsApiVisible());
  f.OutputTable = true;
  EXPECT_TRUE(f.IsApiVisible());

  rowsField_->EditMode = "show";
  x_->EditMode = "edit";
  EXPECT_FALSE(x_->IsEditable());
  EXPECT_TRUE(title_->IsEditable());
  rowsField_->OutputDetail = false;
  EXPECT_FALSE(x_->IsOutputVisible());
  EXPECT_TRUE(sysId_->IsLookupSupported());
  EXPECT_TRUE(title_->IsLookupSupported());
  EXPECT_FALSE(ref_->IsLookupSupported());
  EXPECT_FALSE(splitter_->IsLookupSupported());
  EXPECT_EQ(mask_->SplitterByIdx(1), splitter_);
  EXPECT_TRUE(x_->Mask->IsNested());
  EXPECT_EQ(x_->Mask->TopMask(), mask_);
  EXPECT_EQ(x_->Mask->ApiPathName(), "obj._nested:obj__rows");
  EXPECT_EQ(mask_->ApiPathName(), "obj");
  EXPECT_EQ(x_->Mask->DebugName(), "obj._nested:obj__rows");
  EXPECT_EQ(DebugName(nullptr), "<nil>");
  EXPECT_EQ(mask_->String(), R"([1101 "[obj 1]" "main"])");
  EXPECT_EQ(ref_->String(), "11103 obj.ref[link > other]");
  EXPECT_EQ(splitter_->String(), "[0 Splitter]");
  EXPECT_EQ(mask_->FieldByColumnApiIdDeep(31), x_);
  EXPECT_EQ(mask_->FieldByColumnId(DbId(13)), ref_);
  EXPECT_EQ(mask_->FieldByColumn(*x_->Column), nullptr);  // sub-masks not searched
  EXPECT_EQ(mask_->AllMasks(), (std::vector<Mask*>{x_->Mask}));
  mask_->AclEditMode = "edit";
  mask_->CollectionsEditMode = "edit";
  EXPECT_TRUE(mask_->AclApiRead());
  EXPECT_FALSE(mask_->CollectionsApiRead());
  x_->Inheritance = FieldInheritance{.Inherit = true};
  EXPECT_FALSE(mask_->HasInheritedFields());  // sub-masks do not count
  title_->Inheritance = FieldInheritance{.Inherit = true};
  EXPECT_TRUE(mask_->HasInheritedFields());
}

TEST_F(Masks, StandardRendering) {
  Field& second = AddField(AddMask(*dm_.Tables[0], "second", 102), *title_->Column);
  EXPECT_FALSE(title_->NeededForStandard());
  EXPECT_FALSE(title_->NeededForAnyStandard());
  second.StandardUxoOrder = 2;
  EXPECT_TRUE(second.NeededForStandard());
  EXPECT_TRUE(title_->NeededForAnyStandard());  // its counterpart in "second"
  EXPECT_FALSE(ref_->NeededForAnyStandard());   // "second" has no such field

  // A sub-field sorted by the nested field's first matching key is needed
  // exactly when the nested field itself is.
  rowsField_->NestedSort.push_back(
      {.ApiId = 31, .SubField = "", .Order = "asc", .Column = nullptr});
  EXPECT_FALSE(x_->NeededForStandard());
  rowsField_->StandardOrder = 2;
  EXPECT_TRUE(x_->NeededForStandard());
  rowsField_->StandardOrder = 0;
  x_->StandardOrder = 1;  // and a nested field is needed for a needed sub-field
  EXPECT_TRUE(rowsField_->NeededForStandard());
  EXPECT_TRUE(x_->NeededForAnyStandard());
}

TEST_F(Masks, CompileLinkMask) {
  ref_->LinkMaskString = "PREFERRED";
  EXPECT_EQ(ref_->CompileLinkMask(), other_->Masks[0].get());
  other_->Masks[0]->Preferred = false;
  try {
    ref_->CompileLinkMask();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(
        e.what(),
        R"(Datamodel.Load: Error loading PREFERRED MASK: Table.PreferredMask: Not found in table: "[other 2]" Available masks: [other]: "obj.ref")");
  }
  ref_->LinkMaskString.clear();
  ref_->LinkMaskId = other_->Masks[0]->Fields[1]->SubMask->Id = 77;
  EXPECT_EQ(ref_->CompileLinkMask(), other_->Masks[0]->Fields[1]->SubMask.get());
  ref_->LinkMaskId = 78;
  EXPECT_THROW(ref_->CompileLinkMask(), base::Error);
  ref_->LinkMaskId.reset();
  try {
    ref_->CompileLinkMask();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), R"(Unable to load link mask, no LinkMaskId set: "obj.ref")");
  }
  other_->Masks.clear();
  ref_->LinkMaskString = "PREFERRED";
  EXPECT_EQ(ref_->CompileLinkMask(), nullptr);
}

}  // namespace
}  // namespace vyro::datamodel
