// Objects in memory rendered in the object JSON form: the key sets per
// format and mask mode, inheritance and the side keys, the value records
// per type, parent paths in both hierarchy kinds, the reverse form, the
// include and exclude filters, the stubs of objects the user may not read,
// and the compact sorted text against jq.
#include "api/object/codec/object_to_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/codec/record_marshal.h"
#include "api/object/model/object_tags.h"
#include "api/tag/tag.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"
#include "json/json.h"

namespace vyro::object::render_test {
namespace {

using codec_testing::Langs;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using datamodel::types::ValueType;
using namespace datamodel::testing;
using Keys = std::set<std::string>;

// book (1, tags): title text (11), author link to person (12), chapters
// nested (13) of name (41), flag boolean (14), count number (15), price
// integer.2 (16), when date (17), span daterange (18), label text_l10n
// (19), hidden text with edit mode "off" (20);
// person (2): name (21), books reverse of book.author (23);
// place (3, hierarchical): name (31), note inheriting text (33), children
// reverse_hierarchical (32);
// topic (4, polyhierarchical): name (61), note inheriting text (62).
struct Model {
  // Objects made by Obj share this data model through their context; the plain pointers below are
  // shortcuts to its masks and fields.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *book = nullptr, *person = nullptr, *place = nullptr, *topic = nullptr;
  Field *title = nullptr, *author = nullptr, *chapters = nullptr, *chapterName = nullptr,
        *flag = nullptr, *count = nullptr, *price = nullptr, *when = nullptr, *span = nullptr,
        *label = nullptr, *hidden = nullptr, *personName = nullptr, *books = nullptr,
        *placeName = nullptr, *placeNote = nullptr, *children = nullptr, *topicName = nullptr,
        *topicNote = nullptr, *where = nullptr;

  // Tables come first because links and reverse columns refer to them, then the columns, then the
  // masks that pick fields from the columns. A link mask can only be set once the mask it points
  // to exists, and Enrich runs after the fields and link masks are in place.
  Model() {
    dm->Id = 9;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& personT = AddTable(*dm, "person", 2);
    Table& placeT = AddTable(*dm, "place", 3);
    Table& topicT = AddTable(*dm, "topic", 4);
    bookT.Tags = true;
    bookT.Acl = true;
    AddColumn(bookT, "title", "text", 11);
    // The reference is kept because the reverse column of person is built from this link.
    auto& authorC = AddLink(bookT, "author", personT, 12);
    Table& chaptersT = AddNested(bookT, "chapters", 13, 5);
    AddColumn(chaptersT, "name", "text", 41);
    AddColumn(bookT, "flag", "boolean", 14);
    AddColumn(bookT, "count", "number", 15);
    AddColumn(bookT, "price", "integer.2", 16);
    AddColumn(bookT, "when", "date", 17);
    AddColumn(bookT, "span", "daterange", 18);
    AddColumn(bookT, "label", "text_l10n", 19);
    AddColumn(bookT, "hidden", "text", 20);
    AddLink(bookT, "where", placeT, 25);
    AddColumn(personT, "name", "text", 21);
    AddReverse(personT, authorC, 23);
    AddColumn(placeT, "name", "string", 31);
    AddColumn(placeT, "note", "text", 33);
    auto& kids = AddColumn(placeT, "children", "reverse_hierarchical", 32);
    // The children of a place are places, so the column points back to its own table.
    kids.OtherTable = &placeT;
    placeT.Hierarchical = true;
    AddColumn(topicT, "name", "string", 61);
    AddColumn(topicT, "note", "text", 62);
    topicT.Polyhierarchical = true;

    book = &AddMask(bookT, "book", 101, true);
    title = &AddField(*book, *bookT.ColumnByApiId(11));
    // Makes the title the level-1 standard text, which the tests for mapped XML and collected
    // fields read. Nothing in book has level 2.
    title->StandardOrder = 1;
    // The index form writes search fields only. count gets no search flag, so that a test can see
    // it missing there.
    title->SearchFulltext = true;
    author = &AddField(*book, *bookT.ColumnByApiId(12));
    author->SearchFulltext = true;
    chapters = &AddField(*book, *bookT.ColumnByApiId(13));
    chapters->SearchExpert = true;
    chapterName = &AddField(AddSubMask(*chapters), *chaptersT.ColumnByApiId(41));
    chapterName->SearchExpert = true;
    // Rows of chapters sort by name. In these tests the entry shows up as the ":sort" key beside
    // the nested value; rendering leaves the rows in the order they were given.
    chapters->NestedSort.push_back({41, "", "asc", chaptersT.ColumnByApiId(41)});
    flag = &AddField(*book, *bookT.ColumnByApiId(14));
    count = &AddField(*book, *bookT.ColumnByApiId(15));
    price = &AddField(*book, *bookT.ColumnByApiId(16));
    when = &AddField(*book, *bookT.ColumnByApiId(17));
    span = &AddField(*book, *bookT.ColumnByApiId(18));
    label = &AddField(*book, *bookT.ColumnByApiId(19));
    hidden = &AddField(*book, *bookT.ColumnByApiId(20));
    where = &AddField(*book, *bookT.ColumnByApiId(25));
    // Both settings together keep the field out of the normal output; asking for all fields brings
    // it back.
    hidden->EditMode = "off";
    hidden->OutputDetail = false;
    // Without a mode that shows them, the "_tags" expected by the format tests would have no
    // setting behind it.
    book->TagsOutputMode = "show";

    person = &AddMask(personT, "person", 201, true);
    personName = &AddField(*person, *personT.ColumnByApiId(21));
    personName->StandardOrder = 1;
    books = &AddField(*person, *personT.ColumnByApiId(23));
    books->SearchExpert = true;
    // author is a search field here too, so when the index form drops it from a book under a
    // person, the reason is the link back and not a missing flag.
    Mask& booksMask = AddSubMask(*books);
    AddField(booksMask, *bookT.ColumnByApiId(11)).SearchExpert = true;
    AddField(booksMask, *bookT.ColumnByApiId(12)).SearchExpert = true;
    author->LinkMask = person;

    place = &AddMask(placeT, "place", 301, true);
    placeName = &AddField(*place, *placeT.ColumnByApiId(31));
    placeName->StandardOrder = 1;
    placeName->SearchExpert = true;
    placeNote = &AddField(*place, *placeT.ColumnByApiId(33));
    // Of the fields of place only the note is inherited, which lets the tests check that name gets
    // no ":inherited" key.
    placeNote->Inheritance = datamodel::FieldInheritance{true, false};
    children = &AddField(*place, *placeT.ColumnByApiId(32));
    children->SearchExpert = true;
    children->Dive = true;

    topic = &AddMask(topicT, "topic", 401, true);
    topicName = &AddField(*topic, *topicT.ColumnByApiId(61));
    topicName->StandardOrder = 1;
    topicNote = &AddField(*topic, *topicT.ColumnByApiId(62));
    topicNote->Inheritance = datamodel::FieldInheritance{true, false};
    where->LinkMask = place;
    dm->Enrich(global::Context());
    // A parent uses the same mask as its child in both hierarchies.
    place->ParentMask = place;
    topic->ParentMask = topic;
  }
};

// Built at first use and shared by the tests. A test that needs other modes copies a mask and
// changes the copy, so that the tests do not depend on their order.
Model& M() {
  static Model m;
  return m;
}

// Two database languages but only German for the frontend. Options narrows the output languages to
// German as well.
const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE", "en-US"});
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

std::string Name(const Field* f) { return f->Column->ApiName; }

// The value gets the field and its mask as context, which is how the renderer finds its column. It
// works for fields of sub masks as well, since the mask is taken from the field.
std::shared_ptr<Value> Text(const Field& f, std::string s) {
  auto v = NewValue(f.Mask, f);
  v->ValueText = std::move(s);
  return v;
}

// The ids are derived from sid, so expected values can be worked out: sid 7 gives Id 70, ObjectId
// 7, uuid-7 and 7@inst. Null entries in values are not expected.
std::shared_ptr<Object> Obj(const Mask* mask, int64_t sid,
                            std::vector<std::shared_ptr<Value>> values = {}) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->Id = sid * 10;
  o->ObjectId = sid;
  o->Version = 1;
  o->LatestVersion = true;
  o->Uuid = "uuid-" + std::to_string(sid);
  o->GlobalObjectId = std::to_string(sid) + "@inst";
  // One second per sid keeps the times distinct and known: sid 1 gives 1700000001, which is
  // 2023-11-14T22:13:21Z.
  o->CreatedAt = Time(std::chrono::seconds(1700000000 + sid));
  o->TableApiId = mask->Table->ApiId;
  o->context_.datamodel = M().dm;
  // The mask is held by plain pointer, so a test's own mask must live as long as the object is
  // rendered.
  o->SetMask(mask);
  o->Record = std::make_shared<Record>();
  for (auto& v : values) o->Record->push_back(std::move(v));
  return o;
}

// The index form has a maker of its own; other names go through OutputByFormat. The languages are
// fixed to German, so results do not depend on a session.
vcontext::Output Options(std::string_view format) {
  vcontext::Output out =
      format == "index" ? vcontext::OutputIndex(Ctx()) : vcontext::OutputByFormat(Ctx(), format);
  out.StandardLangs = Langs({"de-DE"});
  out.PrefLang.Data = Langs({"de-DE"});
  out.PrefLang.Search = Langs({"de-DE"});
  return out;
}

// Goes through the written text and a strict parser instead of looking at the members, so each use
// also checks that the text is valid JSON with an object at the top.
boost::json::object Render(Object& o, const vcontext::Output& out) {
  return json::ParseStrict(ObjectToApi(Ctx(), o, out)->MarshalJSON()).as_object();
}

Keys KeysOf(const boost::json::object& o) {
  Keys k;
  for (const auto& kv : o) k.insert(std::string(kv.key()));
  return k;
}

// The fields stand under a key named by "_objecttype": for a book that is top["book"]. A missing
// key throws and fails the test.
boost::json::object Level(const boost::json::object& top) {
  return top.at(std::string(top.at("_objecttype").as_string())).as_object();
}

// A book with a title, an author, two chapters, and a value of every scalar
// type.
std::shared_ptr<Object> Book(int64_t sid, std::shared_ptr<Object> writer = nullptr) {
  const Model& m = M();
  auto o = Obj(m.book, sid, {Text(*m.title, "Dune <1>")});
  // Without a writer there is no author value at all, so tests that compare key sets must know
  // which kind of book they have.
  if (writer != nullptr) {
    auto link = NewValue(m.book, *m.author);
    link->LinkedObject = writer;
    // The id is set beside the object, so that the link names its target in both ways.
    link->ValueLinkedSystemObjectId = writer->SystemObjectId;
    o->Record->push_back(link);
  }
  auto ch = NewValue(m.book, *m.chapters);
  // Out of order on purpose of the checks: "b" before "a" shows whether rendering sorts the rows.
  for (const char* n : {"b", "a"}) {
    auto row = std::make_shared<Record>();
    row->push_back(Text(*m.chapterName, n));
    ch->Nested.push_back(row);
  }
  o->Record->push_back(ch);
  auto flag = NewValue(m.book, *m.flag);
  flag->ValueBool = true;
  auto count = NewValue(m.book, *m.count);
  count->ValueInt = 1234;
  auto price = NewValue(m.book, *m.price);
  // The same stored number as count. As integer.2 it is written with two decimals, 12.34, where
  // count gives 1234.
  price->ValueInt = 1234;
  auto when = NewValue(m.book, *m.when);
  setValueTime(*when, "2020-05-17");
  auto label = NewValue(m.book, *m.label);
  label->ValueLoca.Set("de-DE", "Titel");
  o->Record->push_back(flag);
  o->Record->push_back(count);
  o->Record->push_back(price);
  o->Record->push_back(when);
  o->Record->push_back(label);
  // A value is present, so its absence from the output comes from the field's settings and not
  // from an empty field.
  o->Record->push_back(Text(*m.hidden, "secret"));
  return o;
}

// Compares whole key sets instead of single keys, so a key that is added by mistake fails as well
// as one that is lost. Afterwards the same book is rendered with changed mask modes to see owner,
// ACL and collections come and go.
TEST(ObjectRender, TopLevelKeysPerFormat) {
  auto person = Obj(M().person, 7, {Text(*M().personName, "Frank")});
  auto book = Book(1, person);
  auto tag = std::make_shared<ObjectTag>();
  tag->TagId = 3;
  book->Tags.push_back(tag);
  const Keys common = {"_objecttype", "_objecttype_display_name",
                       "_mask",       "_mask_display_name",
                       "_format",     "_comment",
                       "book"};
  // Expected in each of the four formats: short names them as its extra keys, the others get them
  // from the insert in the loop.
  const Keys ids = {"_uuid",           "_system_object_id", "_global_object_id", "_last_modified",
                    "_latest_version", "_system_tags",      "_created"};
  struct Case {
    std::string format;
    Keys extra;
  };
  for (const Case& c : std::vector<Case>{
           {"short", ids},
           {"standard", {"_tags", "_standard"}},
           {"long", {"_tags", "_standard"}},
           {"full", {"_tags", "_standard", "_changelog"}},
       }) {
    SCOPED_TRACE(c.format);
    Keys want = common;
    if (c.format != "short") want.insert(ids.begin(), ids.end());
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(KeysOf(Render(*book, Options(c.format))), want);
  }
  // The owner and the ACL follow the mask's modes.
  Mask shown = *M().book;
  // The mode is set on a copy of the mask. Object and output options both point to that copy, so
  // the later changes to shown take effect without setting the mask again.
  shown.OwnerOutputMode = "show";
  book->SetMask(&shown);
  vcontext::Output longOut = Options("long");
  longOut.Mask = &shown;
  const Keys withOwner = KeysOf(Render(*book, longOut));
  EXPECT_TRUE(withOwner.contains("_owner") && withOwner.contains("_create_user"));
  EXPECT_FALSE(withOwner.contains("_acl"));
  EXPECT_FALSE(withOwner.contains("_collections"));
  // ACL edit mode "edit" shows the ACL; collections edit mode "edit" does
  // not show the collections, their output mode "show" does.
  shown.AclEditMode = "edit";
  shown.CollectionsEditMode = "edit";
  auto top = Render(*book, longOut);
  // The key is there with null, because the book has no rights of its own.
  EXPECT_TRUE(top.at("_acl").is_null());
  EXPECT_FALSE(top.contains("_private_acl")) << "not hierarchical";
  EXPECT_FALSE(top.contains("_collections"));
  shown.CollectionsOutputMode = "show";
  // Shown collections give an empty list when there are none, unlike the ACL with its null.
  EXPECT_EQ(json::Write(Render(*book, longOut).at("_collections")), "[]");
  // The index shows the collections whatever the mask says.
  vcontext::Output index = Options("index");
  index.Mask = M().book;
  // Back to the shared mask, which sets no mode for collections, so the key can only come from the
  // index form.
  book->SetMask(M().book);
  EXPECT_TRUE(Render(*book, index).contains("_collections"));
}

TEST(ObjectRender, ObjectLevelPerFormat) {
  auto person = Obj(M().person, 7, {Text(*M().personName, "Frank")});
  auto book = Book(1, person);
  const auto shortLevel = Level(Render(*book, Options("short")));
  // The short form keeps the two ids of the level and drops every field, although the book has
  // values.
  EXPECT_EQ(KeysOf(shortLevel), (Keys{"_id", "_version"}));
  const auto longTop = Render(*book, Options("long"));
  const auto& level = Level(longTop);
  // A field with edit mode "off" and no output flag is not written.
  EXPECT_EQ(KeysOf(level), (Keys{"_id", "_version", "title", "author", Name(M().chapters), "flag",
                                 "count", "price", "when", "label"}));
  EXPECT_EQ(level.at("title"), "Dune <1>");
  EXPECT_EQ(level.at("count"), 1234);
  EXPECT_EQ(level.at("flag"), true);
  // Nested rows keep their order; the linked object renders in the
  // linked options ("standard").
  EXPECT_EQ(json::Write(level.at(Name(M().chapters))), R"([{"name":"b"},{"name":"a"}])");
  const auto& linked = level.at("author").as_object();
  EXPECT_EQ(linked.at("_format"), "standard");
  EXPECT_EQ(linked.at("_objecttype"), "person");
  // In the standard format the person's level has no fields, so the name does not appear there.
  EXPECT_FALSE(linked.at("person").as_object().contains("name"));
  EXPECT_EQ(longTop.at("_last_modified"), "2023-11-14T22:13:21Z");
  // "all fields" brings the hidden field back; zero values give empty forms.
  vcontext::Output all = Options("long");
  all.AllFields = true;
  all.ZeroValues = true;
  // An object without values: what is written below comes from the field definitions alone.
  auto bare = Obj(M().book, 2);
  const auto zero = Level(Render(*bare, all));
  // The empty form depends on the type: empty text, null for numbers and booleans, an empty list
  // for nested rows and an empty object for a link.
  EXPECT_EQ(zero.at("hidden"), "");
  EXPECT_TRUE(zero.at("count").is_null());
  EXPECT_TRUE(zero.at("flag").is_null());
  EXPECT_EQ(json::Write(zero.at(Name(M().chapters))), "[]");
  EXPECT_EQ(json::Write(zero.at("author")), "{}");
}

TEST(ObjectRender, IndexFormSideKeys) {
  auto person = Obj(M().person, 7, {Text(*M().personName, "Frank")});
  auto book = Book(1, person);
  auto rev = NewValue(M().person, *M().books);
  rev->ReverseNested.push_back(book);
  // Marks the person as the object through which the book is reached. The renderer needs this to
  // leave out the author link, which would lead back to the same person.
  book->context_.reverseParent = person.get();
  person->Record->push_back(rev);
  vcontext::Output out = Options("index");
  const auto top = Render(*person, out);
  const auto& level = Level(top);
  const std::string books = Name(M().books);
  // The length counts the reverse objects and stands beside the list under the field's name.
  EXPECT_EQ(level.at(books + ":len"), 1);
  // The reverse object does not show its link back to the person.
  const auto& shown = level.at(books).as_array().at(0).as_object();
  EXPECT_FALSE(shown.contains("author"));
  EXPECT_TRUE(shown.contains("title"));
  EXPECT_EQ(shown.at("_objecttype"), "book");
  // Only search fields in the index form; the nested sort key beside the
  // nested table, also when the field is only collected.
  const auto bookTop = Render(*book, out);
  const auto& bl = Level(bookTop);
  const std::string chapters = Name(M().chapters);
  EXPECT_TRUE(bl.contains(chapters + ":sort"));
  EXPECT_FALSE(bl.contains("count"));
  // In the index form a text is a list of pieces, here a single one. The writer is told not to
  // escape "<", so the expected text can be read as it is.
  EXPECT_EQ(json::Write(bl.at("title"), {.EscapeHtml = false}), R"(["Dune <1>"])");
  // Index pieces are cut on character boundaries.
  auto longText = Obj(M().book, 3, {Text(*M().title, std::string(7999, 'x') + "\xc3\xa4")});
  const auto pieces = Level(Render(*longText, out)).at("title").as_array();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces.at(1), "\xc3\xa4");
  vcontext::Output excl = out;
  excl.ExcludeFields.Add(M().chapters->FullApiName());
  // Excluded for the output but wanted for collecting: the rows go, the sort key stays.
  excl.IncludeForCollectFields.Add(M().chapters->FullApiName());
  const auto el = Level(Render(*book, excl));
  EXPECT_FALSE(el.contains(chapters));
  EXPECT_TRUE(el.contains(chapters + ":sort"));
}

// Only the topmost of three places has a note, so the value has to travel two levels. The same
// child is rendered with inheritance off, with it on, and with a note of its own.
TEST(ObjectRender, Inheritance) {
  const Model& m = M();
  auto grand = Obj(m.place, 1, {Text(*m.placeName, "g"), Text(*m.placeNote, "x")});
  auto parent = Obj(m.place, 2, {Text(*m.placeName, "p")});
  auto child = Obj(m.place, 3, {Text(*m.placeName, "c")});
  parent->Parent = grand;
  child->Parent = parent;
  vcontext::Output out = Options("long");
  // Off unless asked for: the note is left out, not written empty.
  EXPECT_FALSE(Level(Render(*child, out)).contains("note"));
  out.Inheritance = true;
  auto level = Level(Render(*child, out));
  EXPECT_EQ(level.at("note"), "x");
  // The side key tells an inherited value from an own one, and is written for fields with
  // inheritance only.
  EXPECT_EQ(level.at("note:inherited"), true);
  EXPECT_FALSE(level.contains("name:inherited"));
  child->Record->push_back(Text(*m.placeNote, "own"));
  level = Level(Render(*child, out));
  EXPECT_EQ(level.at("note"), "own");
  // An own value wins over the ancestors and the mark stays, now false.
  EXPECT_EQ(level.at("note:inherited"), false);

  // Poly: only the first parent of each level is asked.
  auto a = Obj(m.topic, 11, {Text(*m.topicName, "a")});
  auto b = Obj(m.topic, 12, {Text(*m.topicName, "b"), Text(*m.topicNote, "from b")});
  auto t = Obj(m.topic, 13, {Text(*m.topicName, "t")});
  // The order matters: a comes first and has no note. b has one, but is not asked, so the topic
  // shows none although inheritance is still on.
  t->PolyParents.push_back(a);
  t->PolyParents.push_back(b);
  EXPECT_FALSE(Level(Render(*t, out)).contains("note"));
}

TEST(ObjectRender, ValueRecordsPerType) {
  auto person = Obj(M().person, 7, {Text(*M().personName, "Frank")});
  auto book = Book(1, person);
  vcontext::Output out = Options("standard_extended");
  const auto top = Render(*book, out);
  // Records are found by name, so the test does not depend on their order in "_values".
  std::map<std::string, std::string> byName;
  for (const auto& r : top.at("_values").as_array()) {
    byName[std::string(r.at("api_name").as_string())] = json::Write(r);
  }
  EXPECT_EQ(
      byName["title"],
      R"({"api_name":"title","display_name":{"und":"title"},"text":"Dune \u003c1\u003e","type":"text"})");
  EXPECT_EQ(byName["flag"],
            R"({"api_name":"flag","bool":true,"display_name":{"und":"flag"},"type":"bool"})");
  const auto count = json::ParseStrict(byName["count"]);
  EXPECT_EQ(count.at("number").at("number"), 1234);
  const auto price = json::ParseStrict(byName["price"]);
  // 1234 with two decimals. The number is compared as written text, which avoids comparing
  // floating point values.
  EXPECT_EQ(json::Write(price.at("number").at("number")), "12.34");
  // A date given as a day starts at midnight UTC.
  EXPECT_EQ(json::ParseStrict(byName["when"]).at("date").at("from"), "2020-05-17T00:00:00Z");
  EXPECT_EQ(json::ParseStrict(byName["label"]).at("text_loca").at("de-DE"), "Titel");
  const auto nested = json::ParseStrict(byName[Name(M().chapters)]);
  EXPECT_EQ(nested.at("nested").as_array().size(), 2u);
  // The first index is the row, the second the value in that row.
  EXPECT_EQ(nested.at("nested").at(0).at(0).at("text"), "b");
  EXPECT_EQ(json::ParseStrict(byName["author"]).at("linked_object").at("_objecttype"), "person");
}

// First a chain of three places with one parent each, then a topic with two parents. In the first
// case the object itself ends the path, in the second it is not part of the chains.
TEST(ObjectRender, PathsInBothHierarchies) {
  const Model& m = M();
  auto root = Obj(m.place, 1, {Text(*m.placeName, "root")});
  auto mid = Obj(m.place, 2, {Text(*m.placeName, "mid")});
  auto leaf = Obj(m.place, 3, {Text(*m.placeName, "leaf")});
  mid->Parent = root;
  leaf->Parent = mid;
  const auto top = Render(*leaf, Options("long"));
  // The level counts the ancestors: 2 for the leaf, 0 for the root.
  EXPECT_EQ(top.at("_level"), 2);
  const auto& path = top.at("_path").as_array();
  ASSERT_EQ(path.size(), 3u);
  std::vector<int64_t> ids;
  for (const auto& e : path) {
    ids.push_back(e.at("_system_object_id").as_int64());
    EXPECT_EQ(e.at("_format"), "standard");
    // Entries of the path use the standard format, which writes no field values.
    EXPECT_FALSE(e.at("place").as_object().contains("name"));
  }
  // From the root down to the object itself.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(top.at("place").at("_id_parent"), 2);
  EXPECT_EQ(top.at("_system_object_id_parent"), 2);
  EXPECT_EQ(Render(*root, Options("long")).at("_level"), 0);

  // Poly: A under C, B and C roots: chains C,A and B.
  auto c = Obj(m.topic, 21, {Text(*m.topicName, "C")});
  auto a = Obj(m.topic, 22, {Text(*m.topicName, "A")});
  auto b = Obj(m.topic, 23, {Text(*m.topicName, "B")});
  auto t = Obj(m.topic, 24, {Text(*m.topicName, "T")});
  a->PolyParents.push_back(c);
  t->PolyParents.push_back(a);
  t->PolyParents.push_back(b);
  const auto api = ObjectToApi(Ctx(), *t, Options("long"));
  // Reduces the chains to system ids, so order and grouping can be compared at once.
  auto sids = [](const std::vector<ObjectApiOutList>& chains) {
    std::vector<std::vector<int64_t>> out;
    for (const auto& ch : chains) {
      out.emplace_back();
      for (const auto& e : ch) out.back().push_back(e->SystemObjectId);
    }
    return out;
  };
  // Paths starts at the top: C (21) above A (22), then B (23) alone. FlatParents below gives the
  // same chains from the nearest parent up, so the first becomes 22, 21.
  EXPECT_EQ(sids(api->Paths()), (std::vector<std::vector<int64_t>>{{21, 22}, {23}}));
  EXPECT_EQ(sids(FlatParents(&*api->PolyParents)),
            (std::vector<std::vector<int64_t>>{{22, 21}, {23}}));
  // A missing list of parents gives no chains instead of failing.
  EXPECT_TRUE(FlatParents(nullptr).empty());
  const auto ttop = Render(*t, Options("long"));
  EXPECT_EQ(ttop.at("_paths").as_array().size(), 2u);
  EXPECT_EQ(ttop.at("topic").at("_parents").as_array().size(), 2u);
  // A topic without parents still has the key, with an empty list.
  EXPECT_TRUE(Render(*c, Options("long")).at("_paths").as_array().empty());
}

// Three places share one parent. With a common cache the second rendering must hand out the parent
// made by the first.
TEST(ObjectRender, AncestorsRenderedOncePerRequest) {
  const Model& m = M();
  auto root = Obj(m.place, 1, {Text(*m.placeName, "root")});
  ObjectList list;
  for (int i = 0; i < 3; ++i) {
    auto kid = Obj(m.place, 10 + i, {Text(*m.placeName, "k")});
    kid->Parent = root;
    list.push_back(kid);
  }
  auto cache = NewRenderCache();
  const auto first = ObjectToApi(Ctx(), *list[0], Options("long"), cache);
  const auto second = ObjectToApi(Ctx(), *list[1], Options("long"), cache);
  // Compares addresses and not content: equal content would also come from rendering the parent
  // twice.
  EXPECT_EQ(first->Parent.get(), second->Parent.get());
  const auto text = json::ParseStrict(MarshalJSON(Ctx(), list, Options("long")));
  EXPECT_EQ(text.as_array().size(), 3u);
  // The last object of the list must still have its full path, so reuse does not take the parent
  // away from later objects.
  EXPECT_EQ(text.at(2).at("_path").at(0).at("_system_object_id"), 1);
}

TEST(ObjectRender, ReverseHierarchyFlattenedInIndex) {
  const Model& m = M();
  auto top = Obj(m.place, 1, {Text(*m.placeName, "top")});
  auto a = Obj(m.place, 2, {Text(*m.placeName, "a")});
  auto b = Obj(m.place, 3, {Text(*m.placeName, "b")});
  auto c = Obj(m.place, 4, {Text(*m.placeName, "c")});
  // Adds a children value to the parent and notes the parent in each child. That pointer does not
  // own the parent, so the objects have to stay alive in the test.
  auto attach = [&](Object& parent, std::vector<std::shared_ptr<Object>> kids) {
    auto v = NewValue(m.place, *m.children);
    for (auto& k : kids) {
      k->context_.reverseParent = &parent;
      v->ReverseNested.push_back(k);
    }
    parent.Record->push_back(v);
  };
  // c sits under a, one level below the objects of top, so the list can only hold it when the
  // levels are flattened.
  attach(*a, {c});
  attach(*top, {a, b});
  const auto level = Level(Render(*top, Options("index")));
  std::vector<std::string> names;
  const std::string kids = Name(m.children);
  for (const auto& e : level.at(kids).as_array()) {
    // The name is a list of pieces in the index form, so its first piece is taken.
    names.emplace_back(e.at("name").at(0).as_string());
    EXPECT_FALSE(e.as_object().contains(kids));
    EXPECT_FALSE(e.as_object().contains("_id_parent"));
  }
  // c follows b although it belongs to a: the direct children come first, then the level below.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // The length counts the two direct children and not the three entries of the flattened list.
  EXPECT_EQ(level.at(kids + ":len"), 2);
}

// Expected sets are made from an unfiltered rendering by taking keys away, so new keys in the long
// form do not need changes here.
TEST(ObjectRender, IncludeAndExcludeFilters) {
  auto book = Book(1);
  const vcontext::Output base = Options("long");
  const auto full = Render(*book, base);
  Keys allTop = KeysOf(full);
  // The object type's key is compared apart from the others, since its level is there in each
  // case.
  allTop.erase("book");
  const Keys allLevel = KeysOf(full.at("book").as_object());
  // Takes the set by value, so the full set stays whole for the next case.
  auto without = [](Keys k, const std::string& name) {
    k.erase(name);
    return k;
  };
  // With only an include list, what is not listed goes, at the top and in the level. With both
  // lists, the second case expects just the excluded key to go. With only an exclude list, the
  // named keys go at either level.
  struct Case {
    std::vector<std::string> include, exclude;
    Keys top;  // without the object type's key
    Keys level;
  };
  for (const Case& c : std::vector<Case>{
           // Field values follow the lists in the codecs: unlisted ones go too.
           {{"book._id"}, {}, {}, {"_id"}},
           {{"_tags"}, {"_comment"}, without(allTop, "_comment"), allLevel},
           {{},
            {"book.title", "_comment", "book._version"},
            without(allTop, "_comment"),
            without(without(allLevel, "title"), "_version")},
       }) {
    // A fresh copy for each case, or the lists would grow from one case to the next.
    vcontext::Output out = base;
    for (const auto& n : c.include) out.IncludeFields.Add(n);
    for (const auto& n : c.exclude) out.ExcludeFields.Add(n);
    const auto top = Render(*book, out);
    Keys tk = KeysOf(top);
    tk.erase("book");
    EXPECT_EQ(tk, c.top) << c.include.size() << " included";
    EXPECT_EQ(KeysOf(top.at("book").as_object()), c.level);
  }
  // "_generated_rights" is never filtered out.
  book->GeneratedRights.emplace("read", std::make_shared<acl::RightItemApi>());
  vcontext::Output only = base;
  only.IncludeFields.Add("book._id");
  // The include list names only the id, yet the rights stay beside the object type's level.
  EXPECT_EQ(KeysOf(Render(*book, only)), (Keys{"_generated_rights", "book"}));
}

// Follows an unreadable object through the places where it can appear: behind a link, in a path
// and in a reverse list. The readable object around it is rendered as usual.
TEST(ObjectRender, UnreadableObjectsAreStubs) {
  const Model& m = M();
  auto person = Obj(m.person, 7, {Text(*m.personName, "Secret Name")});
  person->context_.mayRead = false;
  auto book = Book(1, person);
  const auto level = Level(Render(*book, Options("long")));
  const auto& linked = level.at("author").as_object();
  EXPECT_EQ(KeysOf(linked),
            (Keys{"_objecttype", "_mask", "_system_object_id", "_global_object_id", "person"}));
  // Even the level shrinks to the id, without the version that a readable object has.
  EXPECT_EQ(KeysOf(linked.at("person").as_object()), Keys{"_id"});
  // Searches the whole text, since the name could also leak through standard texts or other keys
  // that the key checks do not look at.
  EXPECT_EQ(json::Write(level).find("Secret"), std::string::npos);

  auto root = Obj(m.place, 1, {Text(*m.placeName, "Hidden Root")});
  root->context_.mayRead = false;
  auto leaf = Obj(m.place, 2, {Text(*m.placeName, "leaf")});
  leaf->Parent = root;
  const auto top = Render(*leaf, Options("long"));
  EXPECT_EQ(KeysOf(top.at("_path").at(0).as_object()),
            (Keys{"_objecttype", "_mask", "_system_object_id", "_global_object_id", "place"}));
  EXPECT_EQ(json::Write(top).find("Hidden"), std::string::npos);

  // Reverse children the user may not read keep only their ids.
  auto owner = Obj(m.person, 8, {Text(*m.personName, "x")});
  auto hiddenBook = Book(5);
  hiddenBook->context_.mayRead = false;
  // A reverse child is written without a level of its own, so its id stands directly in the entry.
  hiddenBook->context_.reverseParent = owner.get();
  auto rev = NewValue(m.person, *m.books);
  rev->ReverseNested.push_back(hiddenBook);
  owner->Record->push_back(rev);
  const auto ownerLevel = Level(Render(*owner, Options("long")));
  const auto& shown = ownerLevel.at(Name(m.books)).at(0).as_object();
  EXPECT_FALSE(shown.contains("title"));
  // The id comes from Book(5), whose ObjectId is its sid.
  EXPECT_EQ(shown.at("_id"), 5);

  // The index form is not stubbed.
  const auto idx = Render(*leaf, Options("index"));
  // The same leaf as above, whose root is still marked unreadable: the name that was missing from
  // the long form is found here.
  EXPECT_NE(json::Write(idx).find("Hidden Root"), std::string::npos);
}

TEST(ObjectRender, ErrorsAndUniqueString) {
  auto book = Book(1);
  Object bare;
  // The inner handler checks the message and throws again, so that the outer macro can check the
  // type. Without an exception the macro fails the test.
  EXPECT_THROW(
      {
        try {
          ObjectToApi(Ctx(), bare, vcontext::Output());
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "Object.ObjectToApi: o.context.Mask == nil.");
          throw;
        }
      },
      base::Error);
  Mask noTable;
  vcontext::Output out;
  // The object still has no mask, but the message now speaks of the table: the mask of the options
  // serves in its place.
  out.Mask = &noTable;
  try {
    ObjectToApi(Ctx(), bare, out);
    // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Object.ObjectToApi: o.context.Mask.Table == nil.");
  }
  try {
    RecordMarshalAPI(nullptr, Options("long"), {});
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Record.MarshalAPI: <nil> Record");
  }
  // For plugins: the current version beside the object.
  vcontext::Output plugin = Options("long");
  plugin.ForPlugin = true;
  book->CallbackHash = "h1";
  auto top = Render(*book, plugin);
  // For a plugin the key is there even when no current version is set, with null.
  EXPECT_TRUE(top.at("_current").is_null());
  EXPECT_EQ(top.at("_callback_hash"), "h1");
  book->CurrentObject = Book(1);
  book->CurrentObject->Version = 1;
  // The object is now newer than its current version, so the "_version" found under "_current"
  // shows which of the two was written.
  book->Version = 2;
  top = Render(*book, plugin);
  EXPECT_EQ(top.at("_current").at("book").at("_version"), 1);
  // The current version is written without a "_current" of its own, so the nesting ends after one
  // step.
  EXPECT_FALSE(top.at("_current").as_object().contains("_current"));
  EXPECT_FALSE(top.contains("_created")) << "version 2 without all versions";
  book->CurrentObject = nullptr;
  const std::string u1 = CompileUniqueString(Ctx(), *book);
  // The same object must give the same text on each call, or comparing by it would be useless.
  EXPECT_EQ(u1, CompileUniqueString(Ctx(), *book));
  // A line break with four spaces before a quote shows the indented form instead of the compact
  // one.
  EXPECT_NE(u1.find("\n    \""), std::string::npos);
}

// Collects values for five requests in one rendering. Each request's key becomes a key of
// "_fields", and its values follow in a list even when there is only one.
TEST(ObjectRender, CollectedFields) {
  auto person = Obj(M().person, 7, {Text(*M().personName, "Frank")});
  auto book = Book(1, person);
  // The map goes from full field name to requests. "book.tit" is the start of "book.title" but
  // names no field, so its list must stay empty while its key is still written.
  auto fields = std::make_shared<vcontext::CollectFields>();
  auto req = [](std::string key) {
    vcontext::SearchRequestField f;
    f.Key = std::move(key);
    return f;
  };
  (*fields)["book.title"] = {req("t")};
  (*fields)["book.author"] = {req("a")};
  (*fields)["book.tit"] = {req("prefix only")};
  (*fields)[M().chapterName->FullApiName()] = {req("c")};
  // A link to a place three levels deep: its path's level-1 texts.
  auto root = Obj(M().place, 31, {Text(*M().placeName, "root")});
  auto mid = Obj(M().place, 32, {Text(*M().placeName, "mid")});
  auto leaf = Obj(M().place, 33, {Text(*M().placeName, "leaf")});
  mid->Parent = root;
  leaf->Parent = mid;
  // The author link gives the person's standard text as one entry; this one asks for the path and
  // so gives a list of texts from root to leaf inside the list.
  auto where = NewValue(M().book, *M().where);
  where->LinkedObject = leaf;
  book->Record->push_back(where);
  auto withPath = req("w");
  withPath.WithPath = true;
  (*fields)["book.where"] = {withPath};
  vcontext::Output out = Options("long");
  out.Fields = true;
  out.CollectFields = fields;
  const auto top = Render(*book, out);
  // Nested fields collect one entry per row, in row order: "b" before "a".
  EXPECT_EQ(json::Write(top.at("_fields"), {.EscapeHtml = false}),
            R"({"a":["Frank"],"c":["b","a"],"prefix only":[],"t":["Dune <1>"],)"
            R"("w":[["root","mid","leaf"]]})");
}

// Links to objects without system object ids are equal when the linked
// objects render alike.
TEST(ObjectRender, LinksToUnsavedObjectsCompareByRendering) {
  const Model& m = M();
  // Both sides get sid 0 and thus the same ids, uuid and times from Obj. The name is the only
  // difference left, so it alone decides whether the links are equal.
  auto link = [&](std::string name) {
    auto p = Obj(m.person, 0, {Text(*m.personName, std::move(name))});
    p->SystemObjectId = 0;
    auto v = NewValue(m.book, *m.author);
    v->LinkedObject = p;
    return v;
  };
  EXPECT_TRUE(link("Ann")->Equals(Ctx(), *link("Ann")));
  EXPECT_FALSE(link("Ann")->Equals(Ctx(), *link("Bob")));
}

// Each case counts the elements as well as their texts. No field of book has standard level 2, so
// that name gives no element instead of an empty one; "_uuid" gives none either, although the book
// has a uuid.
TEST(ObjectRender, SystemFieldsOfMappedXml) {
  auto book = Book(1);
  XmlElement tmpl;
  tmpl.Tag = "t";
  vcontext::Output out = Options("long");
  struct Case {
    std::string name;
    std::vector<std::string> texts;
  };
  for (const Case& c : std::vector<Case>{{"_system_object_id", {"1"}},
                                         {"_standard.1.text", {"Dune <1>"}},
                                         {"_standard.2.text", {}},
                                         {"_uuid", {}}}) {
    std::vector<std::string> got;
    for (const auto& e : systemXMLCreateElement(*book, c.name, tmpl, out)) got.push_back(e.Text);
    EXPECT_EQ(got, c.texts) << c.name;
  }
}

// Two books linking each other, rendered with deep options for every link
// level a request may name: the request fails, the process stays.
TEST(ObjectRender, LinkCycleUnderADeepMergeFails) {
  const Model& m = M();
  auto a = Obj(m.book, 1, {Text(*m.title, "a")});
  auto b = Obj(m.book, 2, {Text(*m.title, "b")});
  // A copy, because its fields are replaced below and the shared model must stay as it is.
  Mask cyclic = *m.book;
  datamodel::Field self = *m.author;
  // The link leads to a book with the same mask, so the link field is there again on each level.
  self.LinkMask = &cyclic;
  // The order counts: the link function below takes the author link as Fields[1].
  cyclic.Fields = {std::make_shared<Field>(*m.title), std::make_shared<Field>(self)};
  auto link = [&](Object& from, std::shared_ptr<Object> to) {
    auto v = NewValue(&cyclic, *cyclic.Fields[1]);
    v->LinkedObject = std::move(to);
    from.Record->push_back(v);
    from.SetMask(&cyclic);
  };
  link(*a, b);
  link(*b, a);
  vcontext::Output out = vcontext::OutputStandardExtended(Ctx());
  out.Values = true;
  out.Mask = &cyclic;
  auto deep = std::make_shared<vcontext::Output>(out);
  // The deep options name themselves as the options for the next link level, so they do not run
  // out however far the links go.
  deep->LinkedObjectOutputDeep = deep;
  out.LinkedObjectOutputDeep = deep;
  // A depth far above 200, so that the limit on nested objects ends the rendering and not the
  // merge depth.
  out.SetMergeDepth("all", 1000000);
  out.StandardLangs = Langs({"de-DE"});
  try {
    // Rendering and writing are both inside the try block, so the failure may come from either
    // step.
    ObjectToApi(Ctx(), *a, out)->MarshalJSON();
    ADD_FAILURE() << "no failure";
  } catch (const base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("objects nested deeper than 200"), std::string::npos)
        << e.what();
  }
}

// The answer text is written from the rendering's parts where they are;
// it must be the text of the document those parts make, sorted: for a
// book with a value of every kind (nested rows, a link, a date, numbers,
// a localized text, texts that need escapes), with tags and owner, in
// every format, with the linked object as a stub and under a filter.
TEST(ObjectRender, WrittenTextIsTheSortedDocument) {
  // The name holds characters that JSON writers treat specially: HTML signs, a quote, a backslash,
  // a control character and the line separator U+2028.
  auto person =
      Obj(M().person, 7, {Text(*M().personName, "Frank & <Co> \"q\" \\ \x01 \xe2\x80\xa8")});
  auto book = Book(1, person);
  auto tag = std::make_shared<ObjectTag>();
  tag->TagId = 3;
  book->Tags.push_back(tag);
  Mask shown = *M().book;
  shown.OwnerOutputMode = "show";
  shown.AclEditMode = "edit";
  book->SetMask(&shown);
  // Both sides start from one rendering and differ only in how the text is made: written directly
  // from the parts, or built as a document first and then written. The comparison is byte by byte,
  // so order of keys and escapes count.
  auto check = [&](const vcontext::Output& out) {
    const auto a = ObjectToApi(Ctx(), *book, out);
    EXPECT_EQ(a->MarshalJSON(), json::Write(a->MarshalJSONValue(), {.EscapeHtml = false}));
  };
  for (const char* format : {"short", "standard", "long", "full", "standard_extended", "index"}) {
    SCOPED_TRACE(format);
    vcontext::Output out = Options(format);
    out.Mask = &shown;
    check(out);
    // The second round writes the author as a stub in the formats that use stubs. The flag is set
    // back afterwards, so the next format starts with a readable person.
    person->context_.mayRead = false;
    check(out);
    person->context_.mayRead = true;
  }
  // With a filter some parts are left out, which also tests the commas and braces around the gaps.
  vcontext::Output only = Options("full");
  only.Mask = &shown;
  only.IncludeFields.Add("book.title");
  only.IncludeFields.Add("_tags");
  check(only);
}

// The compact form is what jq -cS makes of the same text: keys sorted at
// every level, no white space, "<", ">" and "&" unescaped.
TEST(ObjectRender, CompactSortedFormMatchesJq) {
  auto person = Obj(M().person, 7, {Text(*M().personName, "Frank & <Co>")});
  auto book = Book(1, person);
  const std::string text = ObjectToApi(Ctx(), *book, Options("full"))->MarshalJSON();
  EXPECT_NE(text.find("Dune <1>"), std::string::npos);
  // mkstemp replaces the X characters in place, so the name has to be a writable array and holds
  // the real path afterwards.
  char name[] = "/tmp/vyro-render-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  {
    // The inner block closes the stream, which flushes the text to the file before jq reads it.
    std::ofstream f(name);
    f << text;
  }
  const std::string cmd = std::string("jq -cS . ") + name;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr) << "jq is needed (scripts/setup installs it)";
  std::string got;
  char buf[4096];
  // fread may return less than a full buffer, so the output is gathered until nothing more comes.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) got.append(buf, n);
  // Gives the exit status of the command, which popen alone does not report.
  const int rc = pclose(p);
  ::close(fd);
  // Removed ahead of the next check, which leaves the test at once when jq has failed.
  std::remove(name);
  ASSERT_EQ(rc, 0) << "jq -cS failed; it is needed (scripts/setup installs it)";
  // jq ends its output with a line break that the rendered text does not have.
  if (!got.empty() && got.back() == '\n') got.pop_back();
  EXPECT_EQ(text, got);
}

}  // namespace
}  // namespace vyro::object::render_test
