/*
 * Pins down how masks and their fields behave: full names, walks, lookups, predicates, standard
 * rendering, link mask compilation and alignment with a changed table. The fixture builds two
 * linked tables with masks in memory, runs Enrich and keeps raw pointers to the fields, which the
 * tests then alter directly before asking again. The SyncedMask tests set up their own Datamodels
 * instead, because they compare a mask built on one table with its copy for another. Expected
 * names and messages are compared as literal strings, so a change of wording in the tested code
 * shows up here.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::datamodel {
namespace {

using namespace testing;

// obj: title, rows nested into obj__rows (x), ref link to other with the
// link mask "other" (name, and a nested list into other__parts (p)).
class Masks : public ::testing::Test {
 protected:
  // The API ids tie the tests to this setup: 11 title, 12 rows, 13 ref in obj, 21 name and 22
  // parts in other, 31 and 41 the columns of the two nested tables.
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

    // The mask of the linked table is built first, since ref_ is pointed at it further down.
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
    // The link mask is set by hand, so the walk tests do not depend on CompileLinkMask.
    ref_->LinkMask = &om;
    dm_.Enrich(global::Context());
    // The system column is looked up after Enrich has run and its field goes last into the mask,
    // which is why it ends the expected walk lists.
    sysId_ = &AddField(*mask_, *obj.Columns.BySystemApiName("_system_object_id"));
  }

  // Runs a walk over the main mask and returns one entry per visited field, its depth and its full
  // name, with "|" for a splitter. The optional inner visitor decides how the walk goes on.
  std::vector<std::string> Walk(bool withLinked, const FieldVisitor& inner = nullptr) {
    std::vector<std::string> seen;
    auto visit = [&](const Field& f, int64_t depth) {
      // Recorded before inner is asked, so a field whose inner visitor skips or throws is still in
      // the list.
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

// A name starts with the table and takes in the enclosing nested field, so x becomes
// "obj._nested:obj__rows.x". System fields carry no table name and splitters have no name at all.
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
  // A system field has no short form; asking for it is a Panic, not an empty string.
  EXPECT_THROW(sysId_->FullApiNameShort(), base::Panic);

  // A copy with a parent is named as seen through the link: the path of ref_, "obj.ref", comes
  // before the field's own "other.name".
  const Field linked = other_->Masks[0]->Fields[0]->CopyWithParent(ref_);
  EXPECT_EQ(linked.FullApiName(), "obj.ref.other.name");
  const Field linkedSys = sysId_->CopyWithParent(ref_);
  EXPECT_EQ(linkedSys.FullApiName(), "obj.ref._system_object_id");
  // The path ends in the copy itself, not in the stored field it was made from, hence the address
  // of the local variable.
  EXPECT_EQ(linked.Path(), (std::vector<const Field*>{ref_, &linked}));
  EXPECT_EQ(x_->Path(), (std::vector<const Field*>{rowsField_, x_}));
  EXPECT_EQ(x_->Depth(), 1);
  // API ids from the outermost field inwards: 12 for rows, then 31 for x.
  EXPECT_EQ(x_->PathColumnApiIDS(), (std::vector<int64_t>{12, 31}));
  EXPECT_EQ(x_->Closest([](const Field& f) { return f.IsNested(); }), rowsField_);
  EXPECT_EQ(x_->Closest([](const Field& f) { return f.IsSystemColumn(); }), nullptr);
  EXPECT_EQ(x_->debugFullName(), "obj.[main] _nested:obj__rows.x");
}

TEST_F(Masks, WalkEntersSubMasksAndLinkMasksOneLevel) {
  // The plain walk goes into the sub-mask of rows at depth 1 but treats ref as a leaf.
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

// Two ways to keep a walk from descending, the return value kSkipNested and a thrown
// ErrSkipNested, must give the same list.
TEST_F(Masks, SkipNestedKeepsTheWalkOutOfSubAndLinkMasks) {
  auto skipNested = [](const Field& f, int64_t) {
    return f.SubMask || f.LinkMask ? Walk::kSkipNested : Walk::kContinue;
  };
  // The fields that own a sub-mask or link mask are still listed; the skip drops just what lies
  // below them.
  const std::vector<std::string> flat{"0 obj.title", "0 obj._nested:obj__rows", "0 |", "0 obj.ref",
                                      "0 _system_object_id"};
  EXPECT_EQ(Walk(true, skipNested), flat);
  // Thrown and wrapped, the signal means the same.
  auto throwing = [](const Field& f, int64_t) {
    // The signal is wrapped on purpose of the test: it has to be recognised by its code inside
    // another error, not by the outermost type.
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
  // Title is the first visit and rows, which throws, the second; nothing after it is visited.
  EXPECT_EQ(visits, 2);
}

// The flag selects between two sets of names. The linked name is first looked up without links and
// not found, and that miss must not spoil the following lookup with links.
TEST_F(Masks, LookupByFullApiNameUsesItsOwnCachePerVariant) {
  EXPECT_EQ(mask_->FieldByFullApiName("obj._nested:obj__rows.x", false), x_);
  EXPECT_EQ(mask_->FieldByFullApiName("obj.ref.other.name", false), nullptr);
  const Field* linked = mask_->FieldByFullApiName("obj.ref.other.name", true);
  ASSERT_NE(linked, nullptr);
  // The field found through a link is a copy that knows ref_ as its parent while sharing the
  // column of the linked table.
  EXPECT_EQ(linked->LinkMaskParentField, ref_);
  EXPECT_EQ(linked->Column, other_->ColumnByApiId(21));
  EXPECT_EQ(mask_->FieldByFullApiName("obj.ref.other.name", true), linked);  // cached copy
  EXPECT_EQ(other_->Masks[0]->Fields[0]->LinkMaskParentField, nullptr);      // stored unchanged
  EXPECT_EQ(mask_->FieldByFullApiName("obj.nothing", true), nullptr);
}

// The same column may appear twice in a mask; both fields are then called "t.a" and the lookup
// returns the one added last.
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
  // A bare field with an empty EditMode and no column or mask is enough for these checks.
  Field f;
  EXPECT_TRUE(f.IsApiVisible());  // only "off" hides
  f.EditMode = "off";
  EXPECT_FALSE(f.IsApiVisible());
  // One output flag makes the field visible again although its edit mode stays "off".
  f.OutputTable = true;
  EXPECT_TRUE(f.IsApiVisible());

  // The enclosing field limits its sub-fields: x is "edit" itself, but "show" on rows makes it not
  // editable. Output visibility is inherited in the same way below.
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
  // The deep lookup by API id goes into sub-masks, in contrast to FieldByColumn two checks further
  // on.
  EXPECT_EQ(mask_->FieldByColumnApiIdDeep(31), x_);
  EXPECT_EQ(mask_->FieldByColumnId(DbId(13)), ref_);
  EXPECT_EQ(mask_->FieldByColumn(*x_->Column), nullptr);  // sub-masks not searched
  // The list holds the masks below this one: neither the mask itself nor the link mask of ref is
  // in it.
  EXPECT_EQ(mask_->AllMasks(), (std::vector<Mask*>{x_->Mask}));
  // The same mode "edit" gives a different answer for the two settings: it counts as API read for
  // the ACL but not for collections.
  mask_->AclEditMode = "edit";
  mask_->CollectionsEditMode = "edit";
  EXPECT_TRUE(mask_->AclApiRead());
  EXPECT_FALSE(mask_->CollectionsApiRead());
  x_->Inheritance = FieldInheritance{.Inherit = true};
  EXPECT_FALSE(mask_->HasInheritedFields());  // sub-masks do not count
  title_->Inheritance = FieldInheritance{.Inherit = true};
  EXPECT_TRUE(mask_->HasInheritedFields());
}

// Being needed for the standard is asked per field and, with NeededForAnyStandard, across the
// masks of the table. The orders start at zero, which means not needed.
TEST_F(Masks, StandardRendering) {
  // A second mask on the same table that shows just title, so title has a counterpart there and
  // ref has none.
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
  // With rows still at order 0, the sort key alone does not make x needed.
  EXPECT_FALSE(x_->NeededForStandard());
  rowsField_->StandardOrder = 2;
  EXPECT_TRUE(x_->NeededForStandard());
  // Reset to zero so that the next checks rest on the order of x alone, testing the opposite
  // direction.
  rowsField_->StandardOrder = 0;
  x_->StandardOrder = 1;  // and a nested field is needed for a needed sub-field
  EXPECT_TRUE(rowsField_->NeededForStandard());
  EXPECT_TRUE(x_->NeededForAnyStandard());
}

// Goes through the sources of a link mask in turn: the word PREFERRED, a numeric id, and neither
// of the two.
TEST_F(Masks, CompileLinkMask) {
  ref_->LinkMaskString = "PREFERRED";
  EXPECT_EQ(ref_->CompileLinkMask(), other_->Masks[0].get());
  // The table still has a mask, but none is preferred, which is an error naming the table and the
  // masks it offers.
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
  // Both ids become 77 in one assignment. The match is a sub-mask of "other", which shows that the
  // id search is not limited to top-level masks.
  ref_->LinkMaskId = other_->Masks[0]->Fields[1]->SubMask->Id = 77;
  EXPECT_EQ(ref_->CompileLinkMask(), other_->Masks[0]->Fields[1]->SubMask.get());
  // No mask has id 78, so the lookup has to throw.
  ref_->LinkMaskId = 78;
  EXPECT_THROW(ref_->CompileLinkMask(), base::Error);
  ref_->LinkMaskId.reset();
  try {
    ref_->CompileLinkMask();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), R"(Unable to load link mask, no LinkMaskId set: "obj.ref")");
  }
  // A linked table without masks gives null and no error, unlike a table with masks but no
  // preferred one. Datamodel::MaskApiToObject turns this null into ErrLinkMaskNotFound.
  other_->Masks.clear();
  ref_->LinkMaskString = "PREFERRED";
  EXPECT_EQ(ref_->CompileLinkMask(), nullptr);
}

// The old obj (title, rows{x}, ref link, gone) against a changed obj of the
// same API id: gone removed, ref turned text, rows gained y, new column.
TEST(SyncedMask, AlignsFieldsWithTheChangedTable) {
  // Two separate versions; API ids are the link between them, so column 13 is the same column
  // although its type differs.
  Datamodel oldDm, newDm;
  Table& oldObj = AddTable(oldDm, "obj", 1);
  Table& other = AddTable(oldDm, "other", 2);
  AddColumn(oldObj, "title", "text", 11);
  Table& oldRows = AddNested(oldObj, "rows", 12, 3);
  AddColumn(oldRows, "x", "text", 31);
  AddLink(oldObj, "ref", other, 13);
  AddColumn(oldObj, "gone", "text", 14);
  Mask& m = AddMask(oldObj, "main", 101, true);
  m.ParentMaskPreferred = true;
  AddField(m, *oldObj.ColumnByApiId(11));
  AddField(AddSubMask(AddField(m, *oldObj.ColumnByApiId(12))), *oldRows.ColumnByApiId(31));
  AddSplitter(m, 1);
  Field& ref = AddField(m, *oldObj.ColumnByApiId(13));
  ref.LinkInline = "standard";
  ref.LinkMaskString = "PREFERRED";
  AddField(m, *oldObj.ColumnByApiId(14));

  Table& obj = AddTable(newDm, "obj", 1);
  AddColumn(obj, "title", "text", 11);
  Table& rows = AddNested(obj, "rows", 12, 3);
  AddColumn(rows, "x", "text", 31);
  AddColumn(rows, "y", "text", 32);
  AddColumn(obj, "ref", "text", 13);
  AddColumn(obj, "fresh", "text", 15);

  std::ostringstream log;
  auto logger =
      std::make_shared<logging::Logger>(logging::NewConsoleWriter(log), logging::Level::kDebug);
  // The log goes to a string stream because the removal of a column is reported there and checked
  // below.
  auto m2 = m.syncedMask(global::WithLog(global::Context(), logger), obj, nullptr);

  std::vector<std::string> fields;
  for (const auto& f : m2->Fields) {
    EXPECT_EQ(f->Mask, m2.get());
    fields.push_back(std::to_string(f->Position) + " " +
                     (f->Splitter ? "|" : f->Column->Name + " " + f->EditMode));
  }
  // Positions are renumbered without gaps: gone drops out, and fresh, which the old mask did not
  // know, is appended at 4 with edit mode "off".
  EXPECT_THAT(fields, ::testing::ElementsAre("0 title edit", "1 rows edit", "2 |", "3 ref edit",
                                             "4 fresh off"));
  EXPECT_EQ(m2->Table, &obj);
  EXPECT_EQ(m2->Fields[0]->Column, obj.ColumnByApiId(11));
  EXPECT_FALSE(m2->ParentMaskPreferred);  // obj is not hierarchical
  const Field& ref2 = *m2->Fields[3];
  // Column 13 is text now, so the link settings it had as a link are cleared.
  EXPECT_EQ(ref2.LinkInline, "");
  EXPECT_EQ(ref2.LinkMaskString, "");
  const Field& fresh = *m2->Fields[4];
  EXPECT_FALSE(fresh.OutputDetail || fresh.OutputText || fresh.OutputTable);
  EXPECT_FALSE(fresh.SearchExpert || fresh.SearchFulltext || fresh.SearchFacet ||
               fresh.SearchNested);

  // The sub-mask is aligned by the same rules with the new nested table: x is kept, y is appended
  // as "off", and its parent is the new field, not the old one.
  const Mask& sub = *m2->Fields[1]->SubMask;
  EXPECT_EQ(sub.Table, &rows);
  EXPECT_EQ(sub.ParentField, m2->Fields[1].get());
  ASSERT_EQ(sub.Fields.size(), 2u);
  EXPECT_EQ(sub.Fields[0]->Column, rows.ColumnByApiId(31));
  EXPECT_EQ(sub.Fields[1]->EditMode, "off");

  EXPECT_NE(log.str().find("SyncMasksWithDatamodel: Column was removed:"), std::string::npos)
      << log.str();
  // The old mask is left as it was.
  EXPECT_EQ(m.Fields.size(), 5u);
  EXPECT_EQ(m.Fields[0]->Mask, &m);

  // Once the table is hierarchical, a mask that does not ask for the preferred parent comes out
  // with itself as parent.
  obj.Hierarchical = true;
  m.ParentMaskPreferred = false;
  EXPECT_TRUE(m.syncedMask(global::Context(), obj, nullptr)->ParentMaskSame);
}

// A reverse sub-mask never offers the link back to the object.
TEST(SyncedMask, LeavesOutTheBackLinkOfAReverseSubMask) {
  Datamodel dm;
  Table& book = AddTable(dm, "book", 1);
  Table& review = AddTable(dm, "review", 2);
  Column& link = AddLink(review, "book", book, 21);
  AddColumn(review, "text", "text", 22);
  Column& reverse = AddReverse(book, link, 11);
  Mask& m = AddMask(book, "main", 101, true);
  // The sub-mask starts empty, so whatever it holds after the sync was added there. Of the two
  // columns of review, "book" is the link that the reverse column stands for and is left out.
  AddSubMask(AddField(m, reverse));

  auto m2 = m.syncedMask(global::Context(), book, nullptr);
  ASSERT_EQ(m2->Fields.size(), 1u);
  const Mask& sub = *m2->Fields[0]->SubMask;
  ASSERT_EQ(sub.Fields.size(), 1u);
  EXPECT_EQ(sub.Fields[0]->Column->Name, "text");
}

}  // namespace
}  // namespace vyro::datamodel
