/*
 * Checks how RecordUnmarshalAPI turns posted JSON into a Record, using one small data model. M()
 * builds that model once and the tests share it; ReadLevel posts a JSON object against a mask and
 * folds the outcome, a record or an error, into a Read; Find then picks a value out of the record
 * by its column's API name. The tests go from the keys a level accepts to group mode, modifiers
 * and nested rows. Several compare whole key lists, order included, so a new system key changes
 * the expected strings here.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/model/errors.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/model/value.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/global/run.h"

#include <boost/json/parse.hpp>

namespace vyro::object::record_unmarshal_test {
namespace {

using datamodel::Field;
using datamodel::testing::AddColumn;
using datamodel::testing::AddField;
using datamodel::testing::AddLink;
using datamodel::testing::AddMask;
using datamodel::testing::AddNested;
using datamodel::testing::AddReverse;
using datamodel::testing::AddSplitter;
using datamodel::testing::AddSubMask;
using datamodel::testing::AddTable;

// doc (1): pool, hierarchy; title (text), count (number), flag (boolean),
// note (text, shown only), rows (nested: k). plain (2, tags): a, splitter, b,
// and ref linking doc; doc's mask "m" also shows plain's objects through the
// reverse of ref.
struct Model {
  // The mask and field pointers below lead into dm, so they hold only as long as this model does.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  datamodel::Mask *doc = nullptr, *plain = nullptr;
  Field *rows = nullptr, *reverse = nullptr;
  Model() {
    dm->Id = 3;
    datamodel::Table& d = AddTable(*dm, "doc", 1);
    d.Pool = d.Hierarchical = true;
    AddColumn(d, "title", "text", 11);
    AddColumn(d, "count", "number", 12);
    AddColumn(d, "flag", "boolean", 13);
    AddColumn(d, "note", "text", 14);
    datamodel::Table& r = AddNested(d, "rows", 15, 5);
    AddColumn(r, "k", "string", 41);
    datamodel::Table& p = AddTable(*dm, "plain", 2);
    p.Tags = true;
    AddColumn(p, "a", "text", 21);
    AddColumn(p, "b", "text", 22);
    datamodel::Column& ref = AddLink(p, "ref", d, 23);
    datamodel::Column& back = AddReverse(d, ref, 16);

    doc = &AddMask(d, "m", 101, true);
    // Adding columns 11 to 15 in this order fixes the positions used next: Fields[3] is column 14
    // (note) and Fields[4] is column 15 (rows). A column put in between would shift both.
    for (int64_t api = 11; api <= 15; ++api) AddField(*doc, *d.ColumnByApiId(api));
    doc->Fields[3]->EditMode = "show";
    rows = doc->Fields[4].get();
    AddField(AddSubMask(*rows), *r.ColumnByApiId(41));
    reverse = &AddField(*doc, back);
    datamodel::Mask& rsub = AddSubMask(*reverse);
    AddField(rsub, *p.ColumnByApiId(21));

    plain = &AddMask(p, "pm", 102, true);
    AddField(*plain, *p.ColumnByApiId(21));
    AddSplitter(*plain, 1);
    AddField(*plain, *p.ColumnByApiId(22));
    // Comes last, once the tables, links and masks are complete.
    dm->Enrich(global::Context());
  }
};
const Model& M() {
  // Built on the first call and kept until the program ends, so pointers taken from it stay good
  // across tests.
  static const Model m;
  return m;
}

struct Read {
  Record rec;
  // Held by pointer so that the object handed to the load context keeps its address when a Read is
  // returned or copied.
  std::shared_ptr<Object> obj = std::make_shared<Object>();
  std::string error;
  // Stays empty for an error that is no refusal, which lets a test tell a refused key from an
  // unreadable value.
  std::string code;
  std::string allowed;  // FieldsAllowed of a refusal
  std::string mask;     // Mask of a refusal
};

// Reads one posted JSON object at the level of the mask. After an error rec is whatever the call
// left in it, so tests look at error first. Text that is not a JSON object raises a Boost
// exception that neither handler takes, and the calling test fails.
Read ReadLevel(const datamodel::Mask* mask, const std::string& posted, bool groupMode = false,
               const global::Context& ctx = global::Context(), const Field* field = nullptr,
               bool allowDoubleUnderscore = false) {
  Read r;
  // Group mode belongs to the object's context, not to the load context, and has to be set before
  // the read.
  r.obj->context_.groupMode = groupMode;
  LoadContext lc;
  lc.Mask = mask;
  lc.field = field;
  lc.object = r.obj.get();
  lc.AllowDoubleUnderscore = allowDoubleUnderscore;
  try {
    RecordUnmarshalAPI(r.rec, ctx, boost::json::parse(posted).as_object(), lc);
  } catch (const ErrFieldNotAllowedError& e) {
    r.error = e.Message();
    r.code = e.ErrorCode();
    r.allowed = e.GetFieldsAllowed();
    r.mask = e.GetMask();
  } catch (const base::Error& e) {
    r.error = e.Message();
  }
  return r;
}

// The value of the column with that API name, none when the record lacks it.
const Value* Find(const Record& rec, const std::string& column) {
  // The name is resolved to an API id through the fields of the two masks: "title" gives 11, and
  // the first value with ColumnApiId 11 is returned. The pointer leads into rec, so keep the Read
  // in a variable while using it. Columns of nested rows, such as k, are not among the masks' own
  // fields and are not found.
  for (const auto& v : rec) {
    for (const auto* mask : {M().doc, M().plain}) {
      for (const auto& f : mask->Fields) {
        // A splitter is a field without a column, like the one between a and b, hence the null
        // test first.
        if (f->Column != nullptr && f->Column->ApiName == column &&
            v->ColumnApiId == f->Column->ApiId) {
          return v.get();
        }
      }
    }
  }
  return nullptr;
}

TEST(RecordUnmarshalAPI, AllowedKeysPerLevelKind) {
  const Read plain = ReadLevel(M().plain, R"({"x":1})");
  EXPECT_EQ(plain.code, "FieldNotAllowed");
  // plain is neither a pool nor hierarchical, so only three system keys appear. The splitter adds
  // no key, and ref is absent because the mask has no field for it.
  EXPECT_EQ(plain.allowed, "_id, lookup:_id, _version, a, b");
  EXPECT_EQ(
      plain.error,
      R"(The field "x" in "plain" with mask "pm" is not allowed. Allowed fields are: "_id, lookup:_id, _version, a, b".)");

  // Pool and hierarchy add the keys from _pool to _child_numbering. note is listed although it is
  // shown only, so posting it is no refusal. The reverse column's name is not chosen in Model and
  // is therefore read from the column.
  const std::string docKeys =
      "_id, lookup:_id, _version, _pool, _id_parent, lookup:_id_parent, _parent_child_idx, "
      "_child_numbering, "
      "title, count, flag, note, _nested:doc__rows, " +
      M().reverse->Column->ApiName;
  EXPECT_EQ(ReadLevel(M().doc, R"({"x":1})").allowed, docKeys);
  // Group mode adds the modifiers of the editable fields.
  EXPECT_EQ(ReadLevel(M().doc, R"({"x":1})", true).allowed,
            "_id, lookup:_id, _version, _pool, _id_parent, lookup:_id_parent, _parent_child_idx, "
            "_child_numbering, "
            "title, title:search, title:replace, title:case_sensitive, title:full_words, count, "
            "flag, note, "
            "_nested:doc__rows, _nested:doc__rows:group_mode, " +
                M().reverse->Column->ApiName);

  // A nested row carries no system key; the holding column names the mask.
  const Read row = ReadLevel(M().doc, R"({"_nested:doc__rows":[{"_id":1}]})");
  // _id is accepted at the top level of doc but not inside a row.
  EXPECT_EQ(row.code, "FieldNotAllowed");
  EXPECT_EQ(row.allowed, "k");
  EXPECT_EQ(row.mask, "_nested:doc__rows");

  // A reverse object read through the field's sub-mask.
  const Read rev =
      ReadLevel(M().reverse->SubMask.get(), R"({"x":1})", false, global::Context(), M().reverse);
  // Five more system keys than pm gives for the same table; b is missing because the sub-mask
  // holds only a.
  EXPECT_EQ(rev.allowed,
            "_objecttype, _objecttype_display_name, _system_object_id, _tags, _global_object_id, "
            "_id, lookup:_id, "
            "_version, a");
  EXPECT_EQ(rev.mask, M().reverse->Column->ApiName);
}

TEST(RecordUnmarshalAPI, RefusedKeysAndTheirExceptions) {
  // title:search is a modifier of title, yet it is refused because these reads are outside group
  // mode.
  for (const char* key : {"_version:auto_increment", "_system_object_id", "__x",
                          "title:source_name", "title:search", "_parents"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ReadLevel(M().doc, std::string(R"({")") + key + R"(":true})").code,
              "FieldNotAllowed");
  }
  // The one flag admits both forms, the leading double underscore and the source_name suffix.
  for (const char* key : {"__x", "title:source_name"}) {
    EXPECT_EQ(ReadLevel(M().doc, std::string(R"({")") + key + R"(":1})", false, global::Context(),
                        nullptr, true)
                  .error,
              "");
  }
  // With API errors skipped, the unknown x is passed over and title is still read.
  const auto skip = global::WithSkipApiErrors(global::Context(), true);
  const Read skipped = ReadLevel(M().doc, R"({"x":1,"title":"t"})", false, skip);
  EXPECT_EQ(skipped.error, "");
  ASSERT_NE(Find(skipped.rec, "title"), nullptr);
  EXPECT_EQ(Find(skipped.rec, "title")->ValueText, "t");

  // Field values are read before keys are checked.
  const Read bad = ReadLevel(M().doc, R"({"zzz":1,"count":"15"})");
  // The empty code shows that the error concerns the value of count, not the unknown key zzz,
  // although zzz stands first in the JSON.
  EXPECT_EQ(bad.code, "");
  // rfind from position 0 can match only at the very start, so this is a prefix test; the cause
  // after the last colon is left open.
  EXPECT_EQ(
      bad.error.rfind(
          R"(Record.UnmarshalAPI: doc.count: Type: NUMBER Error reading value. Data: "15": )", 0),
      0u)
      << bad.error;
  // A number column takes whole numbers: 1.5 is an error and is not rounded.
  EXPECT_EQ(ReadLevel(M().doc, R"({"count":1.5})")
                .error.rfind("Record.UnmarshalAPI: doc.count: Type: NUMBER", 0),
            0u);
}

// The mask of doc has six fields; less note, single mode yields five values. Group mode keeps only
// what was posted, here count and title, so that a field left out differs from one posted empty.
TEST(RecordUnmarshalAPI, SingleAgainstGroupMode) {
  const Read single = ReadLevel(M().doc, R"({"count":3,"note":"ignored"})");
  ASSERT_EQ(single.error, "");
  // Every editable field is in the record; unposted ones stay empty; the
  // shown-only field is ignored.
  EXPECT_EQ(single.rec.size(), 5u);
  ASSERT_NE(Find(single.rec, "title"), nullptr);
  // Tests for an unset optional, not for an empty text.
  EXPECT_FALSE(Find(single.rec, "title")->ValueText);
  EXPECT_EQ(Find(single.rec, "note"), nullptr);
  EXPECT_EQ(Find(single.rec, "count")->ValueInt, 3);

  const Read group = ReadLevel(M().doc, R"({"count":3,"title:search":"a","title:replace":"b",
                                           "title:case_sensitive":true})",
                               true);
  ASSERT_EQ(group.error, "");
  EXPECT_EQ(group.rec.size(), 2u);
  const Value* title = Find(group.rec, "title");
  ASSERT_NE(title, nullptr);
  // Only modifiers were posted for title, so its value exists without a text.
  EXPECT_FALSE(title->ValueText);
  ASSERT_TRUE(title->modifiers_);
  EXPECT_EQ(title->modifiers_->at("search").String, "a");
  EXPECT_EQ(title->modifiers_->at("replace").String, "b");
  EXPECT_TRUE(title->modifiers_->at("case_sensitive").Bool);
  // A modifier that was not posted has no entry, so check for it before calling at().
  EXPECT_EQ(title->modifiers_->count("full_words"), 0u);
  EXPECT_EQ(Find(group.rec, "flag"), nullptr);
}

TEST(RecordUnmarshalAPI, Modifiers) {
  struct Case {
    const char* posted;
    const char* error;  // "" passes; else the start of the message
  };
  // Read errors quote the posted JSON once more: the string yes appears as "\"yes\"", the number 5
  // as "5".
  const Case cases[] = {
      {R"({"_nested:doc__rows:group_mode":"prepend"})", ""},
      {R"({"_nested:doc__rows:group_mode":""})", ""},
      {R"({"_nested:doc__rows:group_mode":"move"})",
       R"(Unsupported "move" in field "_nested:doc__rows:group_mode")"},
      {R"({"title:case_sensitive":"yes"})",
       R"(Unable to read value "\"yes\"" in "title:case_sensitive": )"},
      {R"({"title:search":5})", R"(Unable to read value "5" in "title:search": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    const Read r = ReadLevel(M().doc, c.posted, true);
    // Needs its own branch: an empty prefix would match whatever message came back.
    if (*c.error == 0) {
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    }
  }
  const Read r = ReadLevel(M().doc, R"({"_nested:doc__rows:group_mode":"prepend"})", true);
  const Value* rows = Find(r.rec, "_nested:doc__rows");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->modifiers_->at("group_mode").String, "prepend");
}

TEST(RecordUnmarshalAPI, ValuesAndRows) {
  const Read r = ReadLevel(M().doc, R"({"flag":false,"_nested:doc__rows":[{"k":"x"},{"k":"y"}]})");
  ASSERT_EQ(r.error, "");
  // ValueBool is optional, so a posted false equals a set false, while the null posted further
  // down leaves it unset.
  EXPECT_EQ(Find(r.rec, "flag")->ValueBool, false);
  const Value* rows = Find(r.rec, "_nested:doc__rows");
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->Nested.size(), 2u);
  EXPECT_EQ((*rows->Nested[1])[0]->ValueText, "y");
  // The address still matches after ReadLevel has returned because the record holds its values by
  // pointer.
  EXPECT_EQ((*rows->Nested[1])[0]->context_.parentValue, rows);

  const Read none = ReadLevel(M().doc, R"({"flag":null,"_nested:doc__rows":null})");
  ASSERT_EQ(none.error, "");
  EXPECT_FALSE(Find(none.rec, "flag")->ValueBool);
  EXPECT_TRUE(Find(none.rec, "_nested:doc__rows")->Nested.empty());
  const Read empty = ReadLevel(M().doc, R"({"_nested:doc__rows":[]})");
  ASSERT_EQ(empty.error, "");
  EXPECT_TRUE(Find(empty.rec, "_nested:doc__rows")->Nested.empty());
  // A row's refusal reaches the client as it is, naming the row's level.
  EXPECT_EQ(ReadLevel(M().doc, R"({"_nested:doc__rows":[{"k":"a"},{"x":1}]})").mask,
            "_nested:doc__rows");
  // An object in place of the array is an unreadable value rather than a refused key, so the
  // message names column and type.
  EXPECT_EQ(
      ReadLevel(M().doc, R"({"_nested:doc__rows":{}})")
          .error.rfind(
              "Record.UnmarshalAPI: doc._nested:doc__rows: Type: NESTED Error reading value", 0),
      0u);
}

}  // namespace
}  // namespace vyro::object::record_unmarshal_test
