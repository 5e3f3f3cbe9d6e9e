/*
 * Checks the merge and its rights check against a small data model built in memory. Helpers turn
 * short literals into values, rows and objects on the fields of that shared model, and others turn
 * the merged result back into a string, so most tests are tables of cases with the wanted text.
 * The merge changes the posted object in place, so each case builds its own pair.
 */
#include "api/object/model/merge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/object_tags.h"
#include "base/error.h"
#include "core/global/context.h"

namespace vyro::object::merge_test {
namespace {

using datamodel::Field;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;

// doc (1, hierarchical): a..e texts (11..15), rows nested (16) with k (41)
// and v (42), unique on k; mask "edit" edits everything, "view" nothing.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *edit = nullptr, *view = nullptr;
  std::vector<Field*> texts;
  Field *rows = nullptr, *k = nullptr, *v = nullptr;
  Model() {
    dm->Id = 9;
    datamodel::Table& t = AddTable(*dm, "doc", 1);
    t.Hierarchical = true;
    // The letter follows from the id: 11 gives "a", 15 gives "e".
    for (int64_t api = 11; api <= 15; ++api)
      AddColumn(t, std::string(1, 'a' + (api - 11)), "text", api);
    datamodel::Table& r = AddNested(t, "rows", 16, 5);
    AddColumn(r, "k", "string", 41);
    AddColumn(r, "v", "text", 42);
    // Only this mask gets fields. Values in the tests hang on them even when their object carries
    // the "view" mask, which serves the rights checks alone.
    edit = &AddMask(t, "edit", 101, true);
    for (int64_t api = 11; api <= 15; ++api)
      texts.push_back(&AddField(*edit, *t.ColumnByApiId(api)));
    rows = &AddField(*edit, *t.ColumnByApiId(16));
    datamodel::Mask& sub = AddSubMask(*rows);
    k = &AddField(sub, *r.ColumnByApiId(41));
    v = &AddField(sub, *r.ColumnByApiId(42));
    view = &AddMask(t, "view", 102);
    dm->Enrich(global::Context());
    // The modes of "view" stay as AddMask left them; the rights tests rely on their not being
    // "edit".
    edit->ParentEditMode = edit->TagsEditMode = edit->OwnerEditMode = edit->AclEditMode = "edit";
    // Makes k decide which rows match. Without it whole rows would be compared, and a posted 2=new
    // would not replace a stored 2=b.
    r.UniqueKeys = {
        datamodel::TableUniqueKey{false, "a", {{r.ColumnByApiId(41)->Id, r.ColumnByApiId(41)}}}};
  }
};
// Built on the first call and kept until the program ends, because the values and objects of all
// tests refer to its fields and masks.
const Model& M() {
  static const Model m;
  return m;
}

// Passing nullopt makes a value that was sent without content, which is not the same as leaving
// the value out of the record. Modifiers are attached only if there are some.
std::shared_ptr<Value> Text(const Field& f, std::optional<std::string> s, Modifiers mods = {}) {
  auto v = NewValue(f.Mask, f);
  v->ValueText = std::move(s);
  if (!mods.empty()) v->modifiers_ = std::make_shared<Modifiers>(std::move(mods));
  return v;
}
// The order matters: Keys reads k at index 0 and v at index 1.
std::shared_ptr<Record> Row(const std::string& k, const std::string& v) {
  return std::make_shared<Record>(Record{Text(*M().k, k), Text(*M().v, v)});
}
// An empty mode attaches no modifier at all, the case of a nested table posted without a group
// mode.
std::shared_ptr<Value> Rows(std::vector<std::shared_ptr<Record>> rows, std::string mode = "") {
  auto v = NewValue(M().rows->Mask, *M().rows);
  v->Nested = std::move(rows);
  if (!mode.empty()) v->modifiers_ = std::make_shared<Modifiers>(Modifiers{{"group_mode", {mode}}});
  return v;
}
// Both sides of a merge get the same id and UUID, so the UUID check passes unless a test changes
// one of them. Without a mask argument the object may edit everything.
std::shared_ptr<Object> Obj(Record r, const datamodel::Mask* mask = nullptr) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = 7;
  o->Uuid = "u-7";
  o->SetMask(mask != nullptr ? mask : M().edit);
  o->Record = std::make_shared<Record>(std::move(r));
  return o;
}
std::string TextOf(const Object& o, int64_t column) {
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId == column) return v->ValueText.value_or("<empty>");
  }
  return "<none>";
}
// Writes each row as k=v with a space after it, so two rows read "1=a 2=b " and an empty table
// gives "". Both texts of a row must be set, as they are dereferenced.
std::string Keys(const Object& o) {
  std::string s;
  for (const auto& v : *o.Record) {
    if (v->ColumnApiId != 16) continue;
    for (const auto& row : v->Nested)
      s += *(*row)[0]->ValueText + "=" + *(*row)[1]->ValueText + " ";
  }
  return s;
}
// Lets a test compare the message of a failure as plain text; "<no error>" means that fn returned
// normally.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(MergeRecord, UnsentValuesKeepTheStoredContentSentEmptyStaysEmpty) {
  const auto& t = M().texts;
  auto stored = Obj(
      {Text(*t[0], "A"), Text(*t[1], "B"), Text(*t[2], "C"), Text(*t[3], "D"), Text(*t[4], "E")});
  // Columns 11, 14 and 15 are not sent, 12 is sent with text and 13 without.
  auto posted = Obj({Text(*t[1], "new"), Text(*t[2], std::nullopt)});
  MergeRecord(global::Context(), *posted, *stored);
  // Two posted values and three taken over; a higher count would mean that a sent column was added
  // again.
  EXPECT_EQ(posted->Record->size(), 5u);
  EXPECT_EQ(TextOf(*posted, 11), "A");
  EXPECT_EQ(TextOf(*posted, 12), "new");
  EXPECT_EQ(TextOf(*posted, 13), "<empty>");
  EXPECT_EQ(TextOf(*posted, 15), "E");
}

TEST(MergeRecord, SearchAndReplaceModifiers) {
  struct Case {
    std::string stored;
    Modifiers mods;
    std::string want;
  };
  // The first member is the text of a modifier, the second its flag, so "on" switches an option
  // such as case_sensitive.
  const Modifier foo{"Foo"}, bar{"Bar"}, on{"", true};
  // By default both "foo" and "Foo" are replaced; case_sensitive spares the first, and full_words
  // spares "Foobar". A search for "." matches only the dot itself. In the replacement $0 and ${0}
  // stand for the match, $$ for a dollar sign and $1 for nothing, so "[$0]$$" turns "a.b" into
  // "a[.]$b".
  const std::vector<Case> cases = {
      {"foo and Foo", {{"search", foo}, {"replace", bar}}, "Bar and Bar"},
      {"foo and Foo", {{"search", foo}, {"replace", bar}, {"case_sensitive", on}}, "foo and Bar"},
      {"Foobar Foo", {{"search", foo}, {"replace", bar}, {"full_words", on}}, "Foobar Bar"},
      {"a.b a.b", {{"search", {"."}}, {"replace", {"[$0]$$"}}}, "a[.]$b a[.]$b"},
      {"x", {{"search", {"x"}}, {"replace", {"$1${0}"}}}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto stored = Obj({Text(*M().texts[0], c.stored)});
    // The value has no text, as a search requires; with one the merge throws, which the last check
    // of this test covers.
    auto posted = Obj({Text(*M().texts[0], std::nullopt, c.mods)});
    MergeRecord(global::Context(), *posted, *stored);
    EXPECT_EQ(TextOf(*posted, 11), c.want);
  }
  auto stored = Obj({Text(*M().texts[0], "foo")});
  auto posted = Obj({Text(*M().texts[0], "value", {{"search", foo}})});
  EXPECT_EQ(ErrorOf([&] { MergeRecord(global::Context(), *posted, *stored); }),
            R"(Unable to use :search together with an actual value in "a")");
}

TEST(MergeRecord, NestedGroupModesMatchRowsByUniqueKey) {
  struct Case {
    std::string mode;
    std::vector<std::shared_ptr<Record>> posted;
    bool withStored;
    std::string want;
  };
  // The stored rows are 1=a and 2=b unless withStored is false. "remove" with 1=other still drops
  // 1=a, because only the key is compared. Without a stored value "append" leaves the posted rows
  // and "remove" leaves none.
  const std::vector<Case> cases = {
      {"append", {Row("2", "new"), Row("3", "c")}, true, "1=a 2=new 3=c "},
      {"prepend", {Row("3", "c")}, true, "3=c 1=a 2=b "},
      {"prepend", {Row("2", "new")}, true, "2=new 1=a "},
      {"remove", {Row("1", "other")}, true, "2=b "},
      {"replace", {Row("9", "z")}, true, "9=z "},
      {"", {Row("9", "z")}, true, "9=z "},
      {"append", {Row("3", "c")}, false, "3=c "},
      {"remove", {Row("3", "c")}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.withStored ? "" : " without stored"));
    // An empty record, not an empty nested value, stands for the missing stored side, so the merge
    // finds no value for the column.
    auto stored = Obj(c.withStored ? Record{Rows({Row("1", "a"), Row("2", "b")})} : Record{});
    // Rows takes the list by value, so the merge moves row pointers out of a copy and the case
    // stays intact.
    auto posted = Obj({Rows(c.posted, c.mode)});
    MergeRecord(global::Context(), *posted, *stored);
    EXPECT_EQ(Keys(*posted), c.want);
  }
}

// A row without a key value takes part with all its values; a posted row
// replaces the first of several stored rows it matches.
TEST(MergeRecord, NestedRowsWithoutKeyOrWithRepeatedKeys) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::shared_ptr<Record>> stored, posted;
    std::string want;
  };
  // A row with an empty k is compared by k and v together, so =x matches =x but not =y, and not
  // 1=x, whose part is k alone. With key 1 stored twice, "append" replaces only the first row, as
  // Find returns the lowest position; "remove" looks up each stored row and so drops both.
  const std::vector<Case> cases = {
      {"whole row matches", "prepend", {Row("1", "a"), Row("", "x")}, {Row("", "x")}, "=x 1=a "},
      {"whole row differs", "append", {Row("1", "a"), Row("", "x")}, {Row("", "y")}, "1=a =x =y "},
      {"key against whole row", "append", {Row("", "x")}, {Row("1", "x")}, "=x 1=x "},
      {"first of repeated keys",
       "append",
       {Row("1", "a"), Row("1", "b")},
       {Row("1", "new")},
       "1=new 1=b "},
      {"remove every match",
       "remove",
       {Row("1", "a"), Row("2", "b"), Row("1", "c")},
       {Row("1", "z")},
       "2=b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = Obj({Rows(c.stored)});
    auto posted = Obj({Rows(c.posted, c.mode)});
    MergeRecord(global::Context(), *posted, *stored);
    EXPECT_EQ(Keys(*posted), c.want);
  }
}

// Sets only the id, the one field by which the merge compares tags.
std::shared_ptr<ObjectTag> Tag(int64_t id) {
  auto t = std::make_shared<ObjectTag>();
  t->TagId = id;
  return t;
}
std::string TagIds(const Object& o) {
  std::string s;
  for (const auto& t : o.Tags) s += std::to_string(t->TagId) + " ";
  return s;
}
std::shared_ptr<acl::Right> Right(int64_t id) {
  auto r = std::make_shared<acl::Right>();
  r->Id = id;
  return r;
}

TEST(MergeSystemFields, TagAndAclGroupModes) {
  struct Case {
    std::string mode;
    std::vector<int64_t> sent;
    bool sentList;
    std::string want;
  };
  // The stored tags are 1 2 3. Removing 9, which is not among them, changes nothing. An empty list
  // that was sent without a mode clears the tags, while an unsent one keeps them even though a
  // mode is given.
  const std::vector<Case> tagCases = {
      {"tag_add", {2, 5}, true, "1 2 3 5 "},
      {"tag_remove", {2, 9}, true, "1 3 "},
      {"tag_replace", {5}, true, "5 "},
      {"tag_remove_all", {}, false, ""},
      {"", {}, true, ""},
      {"tag_add", {}, false, "1 2 3 "},
  };
  for (const Case& c : tagCases) {
    SCOPED_TRACE(c.mode);
    auto stored = Obj({});
    stored->Tags = {Tag(1), Tag(2), Tag(3)};
    auto posted = Obj({});
    for (int64_t id : c.sent) posted->Tags.push_back(Tag(id));
    // Set by hand, because the merge goes by this flag and not by whether the list has entries.
    posted->TagsSent = c.sentList;
    posted->TagsGroupMode = c.mode;
    MergeSystemFields(*posted, *stored);
    EXPECT_EQ(TagIds(*posted), c.want);
  }
  // The tag added again is the posted entry, in the stored place.
  auto stored = Obj({});
  stored->Tags = {Tag(1), Tag(2)};
  auto posted = Obj({});
  auto again = Tag(1);
  posted->Tags = {again};
  posted->TagsSent = true;
  posted->TagsGroupMode = "tag_add";
  MergeSystemFields(*posted, *stored);
  // Compares the pointers, since the id is 1 for the stored and the posted tag alike and would not
  // show which one was kept.
  EXPECT_EQ(posted->Tags[0], again);

  auto rights = [](const acl::RightList& l) {
    std::string s;
    for (const auto& r : l) s += std::to_string(r->Id) + " ";
    return s;
  };
  // The stored rights are 1 2. "acl_add" does not look for equal ids, so 1 appears twice in the
  // first case.
  const std::vector<Case> aclCases = {
      {"acl_add", {1, 4}, true, "1 2 1 4 "},
      {"acl_replace", {4}, true, "4 "},
      {"acl_remove_all", {4}, true, ""},
      {"acl_add", {}, false, "1 2 "},
  };
  for (const Case& c : aclCases) {
    SCOPED_TRACE(c.mode);
    auto s = Obj({});
    s->RightList = acl::RightList{Right(1), Right(2)};
    auto p = Obj({});
    for (int64_t id : c.sent) p->RightList.push_back(Right(id));
    p->RightListSent = c.sentList;
    p->RightListGroupMode = c.mode;
    MergeSystemFields(*p, *s);
    EXPECT_EQ(rights(p->RightList), c.want);
  }
}

TEST(MergeSystemFields, UnsentSystemFieldsComeFromTheStoredVersion) {
  auto stored = Obj({});
  stored->Parent = Obj({});
  stored->Parent->SystemObjectId = 3;
  stored->ParentChildIdx = 2;
  stored->PoolId = 5;
  stored->OwnerUserId = 6;
  auto posted = Obj({});
  // Obj sets a UUID, which would hide whether the stored one is taken over.
  posted->Uuid.clear();
  MergeSystemFields(*posted, *stored);
  // Equality of the pointers: the posted object shares the parent of the stored one.
  EXPECT_EQ(posted->Parent, stored->Parent);
  EXPECT_EQ(posted->Uuid, "u-7");
  EXPECT_EQ(posted->ParentChildIdx, 2);
  EXPECT_EQ(posted->PoolId, 5);
  EXPECT_EQ(posted->OwnerUserId, 6);
}

TEST(CheckUpdateRights, RefusesWhatTheMaskDoesNotEdit) {
  struct Case {
    std::string name;
    std::function<void(Object&)> change;
    std::string code;  // with the "view" mask; the "edit" mask allows all but UUID
  };
  // Each change is applied to a posted object that otherwise equals the stored one, which has no
  // parent, child position or owner, so one deviation at a time is tested.
  const std::vector<Case> cases = {
      {"nothing", [](Object&) {}, ""},
      {"other parent",
       [](Object& o) {
         // Any parent differs here from the stored side, which has none.
         o.Parent = Obj({});
         o.Parent->SystemObjectId = 4;
       },
       "ParentNotWritable"},
      {"child position", [](Object& o) { o.ParentChildIdx = 1; }, "ParentNotWritable"},
      {"empty tags", [](Object& o) { o.TagsSent = true; }, "TagsNotWritable"},
      {"owner", [](Object& o) { o.OwnerUserId = 1; }, "OwnerNotWritable"},
      {"acl", [](Object& o) { o.RightListSent = true; }, "AclNotWritable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const datamodel::Mask* mask : {M().view, M().edit}) {
      auto stored = Obj({});
      auto posted = Obj({}, mask);
      c.change(*posted);
      try {
        checkUpdateRights(*posted, *stored);
        // Reached only if nothing was thrown, which is right for each case with "edit" but for
        // "view" only where no code is expected.
        EXPECT_TRUE(mask == M().edit || c.code.empty());
      } catch (const base::Error& e) {
        // An error with the "edit" mask fails here, whatever its code.
        EXPECT_EQ(mask, M().view);
        EXPECT_TRUE(base::Is(e, c.code)) << e.what();
      }
    }
  }
  auto stored = Obj({});
  auto posted = Obj({});
  posted->RightListSent = true;
  // The object checked here is a fresh one without changes, showing that the "view" mask alone is
  // no reason to refuse.
  EXPECT_EQ(ErrorOf([&] { checkUpdateRights(*Obj({}, M().view), *stored); }), "<no error>");
  // The object keeps its sent rights list; only the mask decides that it is refused now.
  posted->SetMask(M().view);
  EXPECT_EQ(ErrorOf([&] { checkUpdateRights(*posted, *stored); }),
            R"(Object #7 with mask "view" cannot update acl.")");
  posted = Obj({});
  posted->Uuid = "other";
  const std::string err = ErrorOf([&] { checkUpdateRights(*posted, *stored); });
  // Searching backwards from position 0 tests for a prefix, which leaves the description of the
  // object at the end of the message open.
  EXPECT_EQ(err.rfind(R"(Cannot update UUID from "u-7" to "other" for object )", 0), 0u) << err;
  // A reverse-nested child is not held to its mask's parent rule.
  posted = Obj({}, M().view);
  // The same change is refused with ParentNotWritable in the cases above; the reverse parent set
  // below makes the difference.
  posted->ParentChildIdx = 1;
  // Has to live until the check has run, as the context holds only its address. The check asks no
  // more than whether that pointer is null, so an empty object will do.
  Object parent;
  posted->context_.reverseParent = &parent;
  EXPECT_EQ(ErrorOf([&] { checkUpdateRights(*posted, *stored); }), "<no error>");
}

}  // namespace
}  // namespace vyro::object::merge_test
