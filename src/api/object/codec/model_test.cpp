// Objects, values and records in memory: identity, emptiness, equality,
// text forms, the crawl, load presets and the value operations, on a small
// model with two nested levels, a link, files and a reverse-nested field.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/file.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/custom_data.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/vcontext/output.h"
#include "core/global/context.h"

namespace vyro::object {
namespace {

using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using datamodel::types::ValueType;
using namespace datamodel::testing;

// book (1): title text, authors nested (name text, roles nested (role
//   string)), place link to place, files, label text_l10n, pages number,
//   reviews reverse of review.book; mask "standard".
// place (3, hierarchical): name string (inherits), code number.
// review (4): book link, text text.  topic (6, polyhierarchical): name.
struct Model {
  // Owns the tables, masks and fields that the raw pointers below refer to, so they are valid as
  // long as the model is.
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *standard, *placeMask, *topicMask;
  const Field *title, *authors, *name, *roles, *role, *place, *files, *label, *pages, *reviews,
      *reviewText, *reviewBook, *placeName, *quotes, *quoteLine;

  // Tables and columns come first, because the masks pick their columns by API id. The order in
  // which fields are added to a mask matters: the crawl tests expect title, authors, place, files,
  // label, pages and reviews in this order.
  Model() {
    dm->Id = 7;
    Table& book = AddTable(*dm, "book", 1);
    Table& placeT = AddTable(*dm, "place", 3);
    placeT.Hierarchical = true;
    Table& review = AddTable(*dm, "review", 4);
    Table& topic = AddTable(*dm, "topic", 6);
    topic.Polyhierarchical = true;
    AddColumn(book, "title", "text", 11);
    Table& authorsT = AddNested(book, "authors", 12, 2);
    AddColumn(authorsT, "name", "text", 21);
    Table& rolesT = AddNested(authorsT, "roles", 22, 5);
    AddColumn(rolesT, "role", "string", 51);
    AddLink(book, "place", placeT, 13);
    AddColumn(book, "files", "files", 15);
    AddColumn(book, "label", "text_l10n", 16);
    AddColumn(book, "pages", "number", 17);
    AddColumn(placeT, "name", "string", 31);
    AddColumn(placeT, "code", "number", 32);
    // The link column is kept because AddReverse needs it further down to give book its reverse
    // field.
    datamodel::Column& reviewBookC = AddLink(review, "book", book, 41);
    AddColumn(review, "text", "text", 42);
    Table& quotesT = AddNested(review, "quotes", 43, 7);
    AddColumn(quotesT, "line", "text", 71);
    AddReverse(book, reviewBookC, 14);
    AddColumn(topic, "name", "string", 61);

    standard = &AddMask(book, "standard", 101, true);
    title = &AddField(*standard, *book.ColumnByApiId(11));
    Field& a = AddField(*standard, *book.ColumnByApiId(12));
    authors = &a;
    Mask& aSub = AddSubMask(a);
    name = &AddField(aSub, *authorsT.ColumnByApiId(21));
    Field& r = AddField(aSub, *authorsT.ColumnByApiId(22));
    roles = &r;
    role = &AddField(AddSubMask(r), *rolesT.ColumnByApiId(51));
    // Lies between authors and place so that the crawl tests also cover a mask with a splitter;
    // their expected visits contain no entry for it.
    AddSplitter(*standard, 1);
    Field& p = AddField(*standard, *book.ColumnByApiId(13));
    place = &p;
    files = &AddField(*standard, *book.ColumnByApiId(15));
    label = &AddField(*standard, *book.ColumnByApiId(16));
    pages = &AddField(*standard, *book.ColumnByApiId(17));
    Field& rv = AddField(*standard, *book.ColumnByApiId(14));
    reviews = &rv;
    Mask& rvSub = AddSubMask(rv);
    reviewBook = &AddField(rvSub, *review.ColumnByApiId(41));
    reviewText = &AddField(rvSub, *review.ColumnByApiId(42));
    Field& q = AddField(rvSub, *review.ColumnByApiId(43));
    quotes = &q;
    quoteLine = &AddField(AddSubMask(q), *quotesT.ColumnByApiId(71));
    AddMask(review, "review", 401, true);

    placeMask = &AddMask(placeT, "place", 301, true);
    Field& pn = AddField(*placeMask, *placeT.ColumnByApiId(31));
    // Makes the place name inherit from the parent place, which the crawl test on inherited values
    // needs; the code field gets no such setting.
    pn.Inheritance = datamodel::FieldInheritance{true, false};
    placeName = &pn;
    AddField(*placeMask, *placeT.ColumnByApiId(32));
    // Can be set only now, since the place mask did not exist when the field was added.
    p.LinkMask = placeMask;
    topicMask = &AddMask(topic, "topic", 601, true);
    AddField(*topicMask, *topic.ColumnByApiId(61));
    dm->Enrich(global::Context());
    // The name alone identifies an author row. The test on nested row lists depends on this key
    // when it matches rows whose other values differ.
    authorsT.UniqueKeys = {datamodel::TableUniqueKey{
        false, "a", {{authorsT.ColumnByApiId(21)->Id, authorsT.ColumnByApiId(21)}}}};
  }
};

// Built on first use and shared by the tests of this program. Although the reference is const,
// tables and columns can be changed through its pointers, so a test that does so must put the old
// state back.
const Model& M() {
  static const Model m;
  return m;
}

// Binds the value to the field's own mask unless another is given.
std::shared_ptr<Value> Val(const Field& f, const Mask* mask = nullptr) {
  return NewValue(mask != nullptr ? mask : f.Mask, f);
}
// Sets ValueText whatever the type of the field is, so it serves text and string fields alike.
std::shared_ptr<Value> Text(const Field& f, std::string s) {
  auto v = Val(f);
  v->ValueText = std::move(s);
  return v;
}
std::shared_ptr<Value> Number(const Field& f, int64_t n) {
  auto v = Val(f);
  v->ValueInt = n;
  return v;
}
// The vector is taken by value, so the shared pointers can be moved into the record.
std::shared_ptr<Record> Row(std::vector<std::shared_ptr<Value>> values) {
  auto r = std::make_shared<Record>();
  for (auto& v : values) r->push_back(std::move(v));
  return r;
}
// The object starts with an empty record. A test that needs one without loaded values must reset
// Record itself.
std::shared_ptr<Object> Obj(const Mask* mask, int64_t sid = 0) {
  auto o = std::make_shared<Object>();
  o->SystemObjectId = sid;
  o->SetMask(mask);
  o->Record = std::make_shared<Record>();
  return o;
}

// A book with a title, two authors (the first with two roles), a linked
// place, two files, a label, pages and one loaded and one unloaded review.
struct Book {
  // The system object ids are distinct (book 5, place 9, reviews 21 and 22), so a mixed-up object
  // shows in a comparison.
  std::shared_ptr<Object> o = Obj(M().standard, 5);
  std::shared_ptr<Object> placeObj = Obj(M().placeMask, 9);
  std::shared_ptr<Object> review1, review2;

  Book() {
    const Model& m = M();
    placeObj->Record->push_back(Text(*m.placeName, "Bern"));
    // Makes one nested row for each name; an author without roles, like Bob, simply gets no roles
    // value.
    auto rolesOf = [&](std::vector<std::string> names) {
      auto v = Val(*m.roles);
      for (auto& n : names) v->Nested.push_back(Row({Text(*m.role, n)}));
      return v;
    };
    auto authors = Val(*m.authors);
    authors->Nested.push_back(Row({Text(*m.name, "Ann"), rolesOf({"editor", "writer"})}));
    authors->Nested.push_back(Row({Text(*m.name, "Bob")}));
    auto link = Val(*m.place);
    link->LinkedObject = placeObj;
    auto files = Val(*m.files);
    for (int64_t id : {31, 32}) {
      auto f = std::make_shared<ValueFile>();
      f->Id = id;
      f->Name = "f" + std::to_string(id) + ".jpg";
      // Only file 31 is preferred, which the test of FileValues reads back from the first file.
      f->Preferred = id == 31;
      files->Files.push_back(f);
    }
    auto label = Val(*m.label);
    // The empty French text is there to be dropped: GetValues is expected to give rows for German
    // and English only.
    label->ValueLoca = loca::LocaValue{{"de-DE", "Buch"}, {"en-US", "book"}, {"fr-FR", ""}};
    // Values out of mask order, and a second title that the crawl passes.
    for (auto v : {Number(*m.pages, 120), Text(*m.title, "T"), authors, link, files, label,
                   Text(*m.title, "second")}) {
      // Tests address these values by position: 0 pages, 1 title, 2 authors, 3 place link, 4
      // files, 5 label, 6 the second title. The reviews value is added behind them, so it is the
      // last one. Changing the order breaks those tests.
      o->Record->push_back(v);
    }
    review1 = Obj(m.reviews->SubMask.get(), 21);
    // A link from the review back to its own book; the crawl is expected to leave it out when it
    // comes from the book.
    auto back = Val(*m.reviewBook);
    back->LinkedObject = o;
    review1->Record->push_back(back);
    review1->Record->push_back(Text(*m.reviewText, "good"));
    o->AppendReverseChild(*m.reviews, review1);
    review2 = Obj(m.reviews->SubMask.get(), 22);
    // Stands for a review that is known but not loaded. The crawl still gives its record start and
    // end, with nothing between them.
    review2->Record.reset();
    o->AppendReverseChild(*m.reviews, review2);
  }
};

// A short form for comparing visits: "RECORD 0", "TEXT title=T", "FILE 1 files". The column of a
// reverse-nested value has an empty name, so its label ends in a space.
std::string Label(const Value& v) {
  std::string s = datamodel::types::String(v.Type);
  if (v.Type == ValueType::kRecord || v.Type == ValueType::kRecordEnd ||
      v.Type == ValueType::kFile) {
    // Shows -1 when a marker came without its position, so that a missing index is told apart from
    // row 0.
    s += " " + std::to_string(v.ValueInt.value_or(-1));
  }
  if (v.Column() != nullptr && v.Type != ValueType::kRecord && v.Type != ValueType::kRecordEnd) {
    s += " " + v.Column()->Name;
  }
  if (v.ValueText && v.Type != ValueType::kFile) s += "=" + *v.ValueText;
  return s;
}

// Walks the object in its own mask and returns the labels in order of visit. Without an answer
// function the walk goes on to the end.
std::vector<std::string> Visits(Object& o, const std::function<Step(Value&)>& answer = nullptr) {
  std::vector<std::string> seen;
  ValueContext s;
  s.Mask = o.Mask();
  Crawl(
      o,
      [&](Value& v) {
        // Noted before the answer is asked, so a value that skips, stops or throws is still the
        // last one in its place of the list.
        seen.push_back(Label(v));
        return answer ? answer(v) : Step::kContinue;
      },
      s);
  return seen;
}

// ---- identity

TEST(ObjectIdentity, RulesInOrder) {
  const Model& m = M();
  // Takes the fields in the order Id, Version, LatestVersion, SystemObjectId, Uuid, ObjectId,
  // TableApiId and mask; 0, false, empty or null leaves a field unknown.
  auto make = [](int64_t id, int64_t version, bool latest, int64_t sid, std::string uuid,
                 int64_t oid, int64_t table, const Mask* mask) {
    Object o;
    o.Id = id, o.Version = version, o.LatestVersion = latest, o.SystemObjectId = sid;
    o.Uuid = std::move(uuid), o.ObjectId = oid, o.TableApiId = table;
    o.SetMask(mask);
    return o;
  };
  // The pairs are built so that the deciding rule is not the only hint. An equal Id holds in spite
  // of different masks, whereas different masks separate objects that share only system object id
  // 5. Versions 1 and 2 separate them too, and a latest object without a version equals the stored
  // latest one but not an older version.
  struct Case {
    const char* name;
    Object a, b;
    bool same;
  } cases[] = {
      {"same id, other masks", make(3, 1, true, 5, "", 0, 0, m.standard),
       make(3, 1, true, 5, "", 0, 0, m.placeMask), true},
      {"different positive versions, same sid", make(0, 1, false, 5, "", 0, 0, nullptr),
       make(0, 2, true, 5, "", 0, 0, nullptr), false},
      {"different masks, same sid", make(0, 0, false, 5, "", 0, 0, m.standard),
       make(0, 0, false, 5, "", 0, 0, m.placeMask), false},
      {"posted latest without version vs stored older", make(0, 0, true, 5, "", 0, 0, nullptr),
       make(8, 2, false, 5, "", 0, 0, nullptr), false},
      {"the same swapped", make(8, 2, false, 5, "", 0, 0, nullptr),
       make(0, 0, true, 5, "", 0, 0, nullptr), false},
      {"posted latest without version vs the latest", make(0, 0, true, 5, "", 0, 0, nullptr),
       make(9, 3, true, 5, "", 0, 0, nullptr), true},
      {"same uuid", make(0, 0, false, 0, "u-1", 0, 0, nullptr),
       make(4, 1, true, 6, "u-1", 0, 0, nullptr), true},
      {"object type and object id only", make(0, 0, false, 0, "", 12, 1, nullptr),
       make(4, 1, true, 6, "u-2", 12, 1, nullptr), true},
      {"object id in another table", make(0, 0, false, 0, "", 12, 1, nullptr),
       make(4, 1, true, 6, "u-2", 12, 3, nullptr), false},
      {"nothing in common", make(0, 0, false, 0, "", 0, 0, nullptr),
       make(0, 0, false, 0, "", 0, 0, nullptr), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.Equals(c.b), c.same) << c.name;
}

// Covers which identities are enough to load an object, and how the identity moves when a new
// version is made.
TEST(ObjectIdentity, LoadableCopiesAndNewVersions) {
  Object onlyOid;
  // ObjectId counts only together with the object type, so with the 4 alone the object is not
  // loadable and the copy is null. Adding TableApiId 1 is enough.
  onlyOid.ObjectId = 4;
  EXPECT_FALSE(onlyOid.IsLoadable());
  EXPECT_EQ(onlyOid.LoadableCopy(), nullptr);
  onlyOid.TableApiId = 1;
  onlyOid.SetMask(M().standard);
  auto copy = onlyOid.LoadableCopy();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ObjectId, 4);
  // The mask goes along with the copy, not just the ids.
  EXPECT_EQ(copy->Mask(), M().standard);

  Object o;
  o.Id = 17, o.Version = 3, o.Comment = "old";
  // The new version has no row yet, so Id returns to 0 while Version goes from 3 to 4. The old
  // identity, 17 and 3, moves to CurrentObject.
  o.SaveAsNewVersion();
  EXPECT_EQ(o.Id, 0);
  EXPECT_EQ(o.Version, 4);
  ASSERT_NE(o.CurrentObject, nullptr);
  EXPECT_EQ(o.CurrentObject->Id, 17);
  EXPECT_EQ(o.CurrentObject->Version, 3);
}

TEST(ObjectIdentity, ContainsParentThroughPathsAndPolyParents) {
  const Model& m = M();
  auto grand = Obj(m.placeMask, 1), parent = Obj(m.placeMask, 2), child = Obj(m.placeMask, 3);
  parent->Parent = grand;
  child->Parent = parent;
  // Found two levels up, so the whole chain is searched and not just the direct parent.
  EXPECT_TRUE(child->containsParent(*grand));
  EXPECT_FALSE(child->containsParent(*Obj(m.placeMask, 4)));
  // The path holds the parents without the child itself, top first.
  ASSERT_EQ(child->Path().size(), 2u);
  EXPECT_EQ(child->Path()[0], grand.get());

  // These have no system object id; the match has to come from the UUID, through two levels of
  // PolyParents.
  auto top = Obj(m.topicMask), mid = Obj(m.topicMask), leaf = Obj(m.topicMask);
  top->Uuid = "u-top";
  mid->PolyParents.push_back(top);
  leaf->PolyParents.push_back(mid);
  Object byUuid;
  byUuid.Uuid = "u-top";
  EXPECT_TRUE(leaf->containsParent(byUuid));
  // An object does not count as its own parent.
  EXPECT_FALSE(leaf->containsParent(*leaf));
}

TEST(ObjectIdentity, ReverseChildren) {
  Book b;
  // The unloaded review counts as well.
  EXPECT_EQ(b.o->ReverseChildren().size(), 2u);
  EXPECT_TRUE(b.o->ReverseHierarchyChildren().empty());
  // AppendReverseChild has set up the child's context: its parent, a depth of 1 and, as checked
  // below, the sub-mask of the reverse field.
  EXPECT_EQ(b.review1->context_.reverseParent, b.o.get());
  EXPECT_EQ(b.review1->GetReverseNestedDepth(), 1);
  EXPECT_EQ(b.review1->Mask(), M().reviews->SubMask.get());
  EXPECT_EQ(b.review1->ReversePath(), std::vector<Object*>{b.o.get()});
  EXPECT_EQ(b.o->ReverseObjects().size(), 2u);

  // Uses a copy, since the field in the shared model must keep its sub-mask. A reverse field
  // without one is expected to raise base::Panic, not an ordinary base::Error.
  Field noSub = *M().reviews;
  noSub.SubMask = nullptr;
  try {
    b.o->AppendReverseChild(noSub, Obj(nullptr));
    ADD_FAILURE() << "no fault";
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "field.SubMask is nil, unable to load reverse field.");
  }
}

// Goes through the sources in turn on one object. Without a pool the mapping of the object type is
// used, and the pool text "objecttype" leads to it as well.
TEST(ObjectMappings, PoolBeforeObjecttype) {
  auto ofType = std::make_shared<mapping::Mapping>();
  auto ofPool = std::make_shared<mapping::Mapping>();
  ofPool->Id = 3;
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->MappingDcExport = ofType;
  Object o;
  o.Objecttype = ot;
  EXPECT_EQ(o.CompileMappingDcExport(), ofType);  // no pool
  o.Pool = std::make_shared<pool::Pool>();
  o.Pool->MappingDcExportS = "objecttype";
  EXPECT_EQ(o.CompileMappingDcExport(), ofType);
  o.Pool->MappingDcExportS = "none";
  // "none" switches the mapping off even though the object type has one.
  EXPECT_EQ(o.CompileMappingDcExport(), nullptr);
  // A mapping of the pool itself wins although the text still says "none".
  o.Pool->MappingDcExport = ofPool;
  EXPECT_EQ(o.CompileMappingDcExport(), ofPool);
  // Nothing was set for the image import, so the export mappings must not show up there.
  EXPECT_EQ(o.CompileMappingImageImport(), nullptr);
}

// Only the start of the message is compared, because the rest comes from the failed search for the
// mask.
TEST(NewObject, FindsTheMask) {
  auto o = NewObject(M().dm, 12, "book", "standard");
  EXPECT_EQ(o->Mask(), M().standard);
  EXPECT_EQ(o->SystemObjectId, 12);
  try {
    NewObject(M().dm, 12, "book", "nope");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("NewObject: mask could not be found: ", 0), 0u)
        << e.what();
  }
}

// ---- emptiness and equality

TEST(ValueIsZero, ByType) {
  const Model& m = M();
  // IsZero is called while the table is being built, so a case stores just the answer. A throw in
  // one type would end the test before any comparison.
  auto with = [](ValueType t, const std::function<void(Value&)>& fill) {
    Value v;
    v.Type = t;
    if (fill) fill(v);
    return v.IsZero();
  };
  struct Case {
    const char* name;
    bool zero;
  } cases[] = {
      {"text absent", with(ValueType::kText, nullptr)},
      {"text empty", with(ValueType::kString, [](Value& v) { v.ValueText = ""; })},
      {"files none", with(ValueType::kFiles, nullptr)},
      {"linked none", with(ValueType::kLinked, nullptr)},
      {"reverse none", with(ValueType::kReverseNested, nullptr)},
      {"file without id", with(ValueType::kFile, nullptr)},
      {"parent without anything", with(ValueType::kIdParent, nullptr)},
      {"loca only blanks", with(ValueType::kTextLoca,
                                [](Value& v) {
                                  v.ValueLoca = {{"de", " "}, {"en", ""}};
                                })},
      {"custom none", with(ValueType::kCustom, nullptr)},
      {"daterange without bounds",
       with(ValueType::kDaterange,
            [](Value& v) { v.ValueDateRange = std::make_shared<DateRange>(); })},
      {"date none", with(ValueType::kDate, nullptr)},
      {"boolean none", with(ValueType::kBoolean, nullptr)},
      {"number none", with(ValueType::kInteger2, nullptr)},
      {"markers", with(ValueType::kRecordEnd, nullptr)},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.zero) << c.name;
  // The other side of the rule: absence makes a value empty, not a small value. False, 0 and a
  // parent position of 0 are content, and so is a date range with only one bound.
  struct Full {
    const char* name;
    bool zero;
  } full[] = {
      {"text", with(ValueType::kText, [](Value& v) { v.ValueText = "x"; })},
      {"parent with position only", with(ValueType::kIdParent, [](Value& v) { v.ValueInt = 0; })},
      {"loca", with(ValueType::kTextLoca,
                    [](Value& v) {
                      v.ValueLoca = {{"de", "x"}};
                    })},
      {"daterange open end", with(ValueType::kDaterange,
                                  [](Value& v) {
                                    v.ValueDateRange = std::make_shared<DateRange>();
                                    v.ValueDateRange->From = iso8601::Parse("2020");
                                  })},
      {"false", with(ValueType::kBoolean, [](Value& v) { v.ValueBool = false; })},
      {"zero", with(ValueType::kNumber, [](Value& v) { v.ValueInt = 0; })},
      {"record marker", with(ValueType::kRecord, nullptr)},
  };
  for (const Full& c : full) EXPECT_FALSE(c.zero) << c.name;

  auto nested = Val(*m.authors);
  // A row with nothing but empty values does not make the nested value count as filled. The second
  // row, with "x", does.
  nested->Nested.push_back(Row({Text(*m.name, "")}));
  EXPECT_TRUE(nested->IsZero());
  nested->Nested.push_back(Row({Text(*m.name, "x")}));
  EXPECT_FALSE(nested->IsZero());
  auto loop = Val(*m.authors);
  // The value holds a row that contains the value itself. IsZero must notice this and raise a
  // fault, as following the rows would have no end.
  loop->Nested.push_back(Row({loop}));
  EXPECT_THROW(loop->IsZero(), base::Panic);
  // Breaks the cycle of shared pointers, without which the value would not be freed.
  loop->Nested.clear();  // the row held the value itself
  Value unknown;
  // A number outside the known types must raise a fault and not pass as empty.
  unknown.Type = static_cast<ValueType>(99);
  EXPECT_THROW(unknown.IsZero(), base::Panic);
}

TEST(ValueEquals, ByTypeWithStoredFormsForTheMendedTypes) {
  const global::Context ctx;
  // Builds a value of a type without a field, since Equals is tested on the content alone. A null
  // filler leaves it empty.
  auto v = [](ValueType t, const std::function<void(Value&)>& fill) {
    Value x;
    x.Type = t;
    if (fill) fill(x);
    return x;
  };
  // The text is parsed once when the filler is made and then copied into the value.
  auto date = [](const char* text) {
    return [t = iso8601::Parse(text)](Value& x) { x.ValueTime = t; };
  };
  // Only the ids are set; they are what the comparison of file lists is expected to look at, in
  // their order.
  auto files = [](std::vector<int64_t> ids) {
    return [ids](Value& x) {
      for (int64_t id : ids) {
        auto f = std::make_shared<ValueFile>();
        f->Id = id;
        x.Files.push_back(f);
      }
    };
  };
  using Data = std::map<std::string, std::string, std::less<>>;
  auto custom = [](const char* type, Data data) {
    return [type, data](Value& x) {
      x.ValueCustomData = std::make_shared<ValueCustomData>();
      x.ValueCustomData->Type = type;
      x.ValueCustomData->Data = data;
    };
  };
  // A null bound is left unset and so describes an open range.
  auto range = [](const char* from, const char* to) {
    return [=](Value& x) {
      x.ValueDateRange = std::make_shared<DateRange>();
      if (from != nullptr) x.ValueDateRange->From = iso8601::Parse(from);
      if (to != nullptr) x.ValueDateRange->To = iso8601::Parse(to);
    };
  };
  // The rules differ by type. For plain texts absent and empty are different, while an empty
  // language in a localized text counts as if it were not there. A day does not equal its month,
  // and one instant written with two offsets counts as two values. Reverse-nested values are not
  // equal even when both are empty, and record markers are equal whatever their positions.
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  } cases[] = {
      {"texts absent", v(ValueType::kText, nullptr), v(ValueType::kText, nullptr), true},
      {"text absent vs empty", v(ValueType::kText, nullptr),
       v(ValueType::kText, [](Value& x) { x.ValueText = ""; }), false},
      {"other types", v(ValueType::kText, nullptr), v(ValueType::kString, nullptr), false},
      {"loca with an empty extra language",
       v(ValueType::kTextLoca,
         [](Value& x) {
           x.ValueLoca = {{"de", "Haus"}};
         }),
       v(ValueType::kTextLoca,
         [](Value& x) {
           x.ValueLoca = {{"de", "Haus"}, {"en", ""}};
         }),
       true},
      {"loca with a filled extra language",
       v(ValueType::kTextLoca,
         [](Value& x) {
           x.ValueLoca = {{"de", "Haus"}};
         }),
       v(ValueType::kTextLoca,
         [](Value& x) {
           x.ValueLoca = {{"de", "Haus"}, {"en", "house"}};
         }),
       false},
      {"reverse never", v(ValueType::kReverseNested, nullptr),
       v(ValueType::kReverseNested, nullptr), false},
      {"numbers", v(ValueType::kNumber, [](Value& x) { x.ValueInt = 3; }),
       v(ValueType::kNumber, [](Value& x) { x.ValueInt = 3; }), true},
      {"custom data", v(ValueType::kCustom, custom("custom:geo", {{"a", "1"}})),
       v(ValueType::kCustom, custom("custom:geo", {{"a", "2"}})), false},
      {"equal custom data", v(ValueType::kCustom, custom("custom:geo", {{"a", "1"}, {"b", "[2]"}})),
       v(ValueType::kCustom, custom("custom:geo", {{"b", "[2]"}, {"a", "1"}})), true},
      {"custom data of another type", v(ValueType::kCustom, custom("custom:geo", {{"a", "1"}})),
       v(ValueType::kCustom, custom("custom:map", {{"a", "1"}})), false},
      {"custom data against none", v(ValueType::kCustom, custom("custom:geo", {{"a", "1"}})),
       v(ValueType::kCustom, nullptr), false},
      {"no custom data on either side", v(ValueType::kCustom, nullptr),
       v(ValueType::kCustom, nullptr), true},
      {"files by ids in order", v(ValueType::kFiles, files({1, 2})),
       v(ValueType::kFiles, files({1, 2})), true},
      {"files in another order", v(ValueType::kFiles, files({1, 2})),
       v(ValueType::kFiles, files({2, 1})), false},
      {"file by id", v(ValueType::kFile, [](Value& x) { x.ValueFileId = 4; }),
       v(ValueType::kFile, [](Value& x) { x.ValueFileId = 4; }), true},
      {"parent by system object id",
       v(ValueType::kIdParent, [](Value& x) { x.ValueLinkedSystemObjectId = 8; }),
       v(ValueType::kIdParent, [](Value& x) { x.ValueLinkedSystemObjectId = 9; }), false},
      {"same day", v(ValueType::kDate, date("2020-05-01")), v(ValueType::kDate, date("2020-05-01")),
       true},
      {"a day against its month", v(ValueType::kDate, date("2020-05-01")),
       v(ValueType::kDate, date("2020-05")), false},
      {"date-times by instant", v(ValueType::kDatetime, date("2020-05-01T10:00:00Z")),
       v(ValueType::kDatetime, date("2020-05-01T12:00:00+02:00")), false},
      {"date ranges", v(ValueType::kDaterange, range("2020", nullptr)),
       v(ValueType::kDaterange, range("2020", nullptr)), true},
      {"date ranges with other ends", v(ValueType::kDaterange, range("2020", "2021")),
       v(ValueType::kDaterange, range("2020", nullptr)), false},
      {"record markers", v(ValueType::kRecord, [](Value& x) { x.ValueInt = 0; }),
       v(ValueType::kRecord, [](Value& x) { x.ValueInt = 1; }), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.Equals(ctx, c.b), c.equal) << c.name;
  // An end marker has no comparison at all, so comparing one even with itself raises a fault that
  // names the type.
  const Value end = v(ValueType::kNestedEnd, nullptr);
  try {
    end.Equals(ctx, end);
    ADD_FAILURE() << "no fault";
  } catch (const base::Panic& e) {
    EXPECT_STREQ(e.what(), "Value.Equals: Unimplemented type for comparison: NESTED_END");
  }
}

// Goes from two empty links, which are equal, over one empty side to two objects. Different
// instances with system object id 4 are equal; 4 and 5 are not.
TEST(ValueEquals, LinkedBySystemObjectId) {
  const global::Context ctx;
  Value a, b;
  a.Type = b.Type = ValueType::kLinked;
  EXPECT_TRUE(a.Equals(ctx, b));
  a.LinkedObject = Obj(nullptr, 4);
  EXPECT_FALSE(a.Equals(ctx, b));
  b.LinkedObject = Obj(nullptr, 4);
  EXPECT_TRUE(a.Equals(ctx, b));
  b.LinkedObject = Obj(nullptr, 5);
  EXPECT_FALSE(a.Equals(ctx, b));
}

TEST(RecordEquals, PartnersInAnyOrder) {
  const Model& m = M();
  const global::Context ctx;
  Record r = *Row({Text(*m.title, "a"), Number(*m.pages, 5)});
  // The order of values plays no part, but their number does: the record with the title alone is
  // not equal.
  EXPECT_TRUE(r.Equals(ctx, *Row({Number(*m.pages, 5), Text(*m.title, "a")})));
  EXPECT_FALSE(r.Equals(ctx, *Row({Text(*m.title, "a")})));
  EXPECT_FALSE(r.Equals(ctx, *Row({Number(*m.pages, 5), Text(*m.title, "b")})));
  // Each partner is taken once.
  Record twice = *Row({Text(*m.title, "a"), Text(*m.title, "a")});
  EXPECT_FALSE(twice.Equals(ctx, *Row({Text(*m.title, "a"), Text(*m.title, "b")})));
  // Nested values compare row by row; rows with files compare by file ids.
  auto withFiles = [&](int64_t id) {
    auto f = std::make_shared<ValueFile>();
    f->Id = id;
    auto v = Val(*m.files);
    v->Files.push_back(f);
    auto n = Val(*m.authors);
    n->Nested.push_back(Row({Text(*m.name, "x"), v}));
    return n;
  };
  EXPECT_TRUE(withFiles(1)->Equals(ctx, *withFiles(1)));
  EXPECT_FALSE(withFiles(1)->Equals(ctx, *withFiles(2)));
}

// ---- text forms

TEST(TextForms, ObjectsAndValues) {
  const Model& m = M();
  // One object is reused, and the id shown before is cleared at each step, so that DebugId has to
  // move on from the system object id to Id and then to ObjectId.
  Object o;
  o.SystemObjectId = 5;
  o.SetMask(m.standard);
  EXPECT_EQ(o.DebugId(), "sid:5/standard");
  o.SystemObjectId = 0;
  o.Id = 3;
  o.SetMask(nullptr);
  EXPECT_EQ(o.DebugId(), "id:3/<mask>");
  o.Id = 0;
  o.ObjectId = 8;
  o.SetMask(m.authors->SubMask.get());
  // The sub-mask of a nested field has no name to show, so the text is expected to end in the full
  // name of the field from the context.
  o.context_.field = m.authors;
  EXPECT_EQ(o.DebugId(), "oid:8/<ot>/book._nested:book__authors");
  EXPECT_EQ(Object().DebugId(), "<nil>");

  o.Id = 3, o.Version = 2, o.PoolId = 6;
  o.SetMask(m.standard);
  const std::string shortForm = o.StringShort();
  EXPECT_EQ(shortForm, "<no ot> mask:standard id:3 _version:2 _id:8 _system_object_id:0 pool: 6");
  // Any deletion time is enough. The comparison from shortForm.size() on shows that the mark is
  // only added at the end.
  o.DeletedAt = std::chrono::system_clock::now();
  EXPECT_EQ(o.StringShort().substr(shortForm.size()), " [deleted]");
  EXPECT_EQ(StringShort(nullptr), "<nil>");
  const std::string long_ = o.String();
  EXPECT_EQ(long_.rfind("\nObject\n  Objecttype: ", 0), 0u);
  EXPECT_EQ(long_.find("0x"), std::string::npos) << "no address of the process's memory";
  EXPECT_NE(long_.find("\n  Mask: standard\n"), std::string::npos);
  EXPECT_EQ(long_.substr(long_.size() - 2), "\n\t");

  Book b;
  std::vector<std::string> texts;
  ValueContext s;
  s.Mask = m.standard;
  // The texts are taken during the walk because they depend on the context that the crawl gives to
  // a value. The nesting depth shows as two spaces per level after the bracket: none for the
  // title, two for Ann, four for her role.
  Crawl(
      *b.o,
      [&](Value& v) {
        if (v.Type == ValueType::kText || v.Type == ValueType::kString ||
            v.Type == ValueType::kFile || v.Type == ValueType::kTextLoca) {
          texts.push_back(v.String());
        }
        return Step::kContinue;
      },
      s);
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[0], "[types.TYPE_TEXT book.title: \"T\"]");
  EXPECT_EQ(texts[1], "[  types.TYPE_TEXT book._nested:book__authors.name: \"Ann\"]");
  EXPECT_EQ(texts[2],
            "[    types.TYPE_STRING book._nested:book__authors._nested:book__authors__roles.role: "
            "\"editor\"]");
  Value zero;
  zero.Type = ValueType::kNumber;
  // Without a field and a number the text has a placeholder for both. The steps below fill in
  // first the field and then the number.
  EXPECT_EQ(zero.String(), "[types.TYPE_NUMBER <field==nil>: <zero>]");
  zero.context_.Field = m.pages;
  EXPECT_EQ(zero.String(), "[types.TYPE_NUMBER book.pages: <zero>]");
  zero.ValueInt = 12;
  EXPECT_EQ(zero.String(), "[types.TYPE_NUMBER book.pages: \"12\"]");

  ValueFile f;
  f.Id = 4;
  f.Name = "dir/a.jpg";
  // A file whose data is not loaded is shown by its id only.
  EXPECT_EQ(f.String(), "4: <nil file>");
  f.File = std::make_shared<baseconfig::File>();
  f.File->Versions.resize(2);
  // The directory is cut from the name: "dir/a.jpg" is shown as "a.jpg".
  EXPECT_EQ(f.String(), "4: a.jpg: 2 versions");
}

// ---- crawl

TEST(Crawl, MaskOrderWithMarkers) {
  // The record holds its values out of mask order and has a second title. The expected list
  // follows the mask, puts pages near the end although they are stored first, and has no entry for
  // "second".
  Book b;
  (*b.o->Record)[2]->context_.Object = b.o.get();  // as the loader sets it
  EXPECT_EQ(Visits(*b.o), (std::vector<std::string>{
                              "TEXT title=T",
                              "NESTED authors",
                              "RECORD 0",
                              "TEXT name=Ann",
                              "NESTED roles",
                              "RECORD 0",
                              "STRING role=editor",
                              "RECORD_END 0",
                              "RECORD 1",
                              "STRING role=writer",
                              "RECORD_END 1",
                              "NESTED_END roles",
                              "RECORD_END 0",
                              "RECORD 1",
                              "TEXT name=Bob",
                              "RECORD_END 1",
                              "NESTED_END authors",
                              "LINKED place",
                              "FILES files",
                              "FILE 0 files",
                              "FILE 1 files",
                              "TEXT_LOCA label",
                              "NUMBER pages",
                              "REVERSE_NESTED ",
                              "RECORD 0",
                              // The link back to the book is not shown.
                              "TEXT text=good",
                              "RECORD_END 0",
                              "RECORD 1",
                              "RECORD_END 1",
                              "REVERSE_NESTED_END ",
                          }));
  // The values of a nested row know their row and value.
  const Value& authors = *(*b.o->Record)[2];
  // Bob is the first value of the second row, so his context is expected to hold row 1, depth 1
  // and the authors value as parent.
  const Value& bob = *(*authors.Nested[1])[0];
  EXPECT_EQ(bob.context_.NestedIdx, 1);
  EXPECT_EQ(bob.context_.NestedDepth, 1);
  EXPECT_EQ(bob.context_.parentValue, &authors);
  // Leads from the nested row out to the book, through the object set on the authors value before
  // the walk.
  EXPECT_EQ(bob.RootObject(), b.o.get());
  EXPECT_EQ(bob.pathNestedIdx(), (std::vector<std::string>{"0", "1"}));
}

TEST(Crawl, SkipAndStop) {
  Book b;
  // Skip at the reverse-nested value: none of its children nor markers.
  auto seen = Visits(*b.o, [](Value& v) {
    return v.Type == ValueType::kReverseNested ? Step::kSkipField : Step::kContinue;
  });
  // The start marker is the last visit, so the skip leaves out the end marker as well.
  EXPECT_EQ(seen.back(), "REVERSE_NESTED ");
  // Skip at the record start of row 1 of the roles: no further row, no end.
  seen = Visits(*b.o, [](Value& v) {
    return v.Type == ValueType::kRecord && v.ValueInt == 1 && v.Column()->Name == "roles"
               ? Step::kSkipField
               : Step::kContinue;
  });
  // Positions 5 to 9 are the roles of Ann. After the skipped "RECORD 1" comes the "RECORD_END 0"
  // of Ann's own row: "writer", the end of row 1 and the end marker of the roles are all left out.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 5, seen.begin() + 10),
            (std::vector<std::string>{"RECORD 0", "STRING role=editor", "RECORD_END 0", "RECORD 1",
                                      "RECORD_END 0"}));
  // A thrown, wrapped stop inside Ann's row ends that row only.
  seen = Visits(*b.o, [](Value& v) -> Step {
    // The sentinel must be recognised even when it is wrapped in another error.
    if (v.ValueText == "Ann") throw base::Wrap(ErrCrawlStop(), "done");
    return Step::kContinue;
  });
  // Ann's roles are not visited any more, but her row still gets its end and Bob's row follows.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 3, seen.begin() + 6),
            (std::vector<std::string>{"TEXT name=Ann", "RECORD_END 0", "RECORD 1"}));
  // Stop at the top level ends the walk.
  seen = Visits(
      *b.o, [](Value& v) { return v.Type == ValueType::kLinked ? Step::kStop : Step::kContinue; });
  // At the top level there is no row to confine the stop, so files, label, pages and reviews are
  // not reached.
  EXPECT_EQ(seen.back(), "LINKED place");
}

TEST(Crawl, FailuresAreWrapped) {
  Book b;
  // Returns the text of the failure, or an empty string when the walk went through, which lets the
  // comparisons below fail.
  auto message = [&](const std::function<Step(Value&)>& answer) -> std::string {
    try {
      Visits(*b.o, answer);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  };
  // Skipping a file fails, also when thrown as the sentinel.
  const std::string skipFile = message([](Value& v) -> Step {
    if (v.Type == ValueType::kFile) throw ErrSkipField();
    return Step::kContinue;
  });
  EXPECT_EQ(skipFile.rfind("Crawl Error: Field: ", 0), 0u) << skipFile;
  // The message names the files value that holds the file, with its number of files, and ends in
  // the text of the sentinel.
  EXPECT_NE(skipFile.find("Value: [types.TYPE_FILES book.files: \"2 files.\"]: skip field"),
            std::string::npos)
      << skipFile;
  // Inside a nested row the error passes the row as "Callback Error".
  const std::string inRow = message([](Value& v) -> Step {
    if (v.ValueText == "Bob") throw base::Error("boom");
    return Step::kContinue;
  });
  // The outer prefix is added on the way out of the row and the inner one at the value, so the
  // order of prefixes shows where the failure arose.
  EXPECT_EQ(inRow.rfind("Callback Error: Crawl Error: Field: ", 0), 0u) << inRow;
  // The last six characters are ": boom", so the original text stays at the end behind the added
  // context.
  EXPECT_EQ(inRow.substr(inRow.size() - 6), ": boom");

  // A record has no mask of its own to fall back on, so the context must name one.
  ValueContext none;
  Record r;
  try {
    Crawl(
        &r, [](Value&) { return Step::kContinue; }, none);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Record.Crawl: mask cannot be <nil>");
  }
}

TEST(Crawl, InheritedValuesAndOffFields) {
  const Model& m = M();
  // Each object has one value the other lacks: the parent has only the name, the child only the
  // code.
  auto parent = Obj(m.placeMask, 1), child = Obj(m.placeMask, 2);
  parent->Record->push_back(Text(*m.placeName, "Europe"));
  child->Parent = parent;
  child->Record->push_back(Number(*m.placeMask->Fields[1], 3));
  auto seen = Visits(*child);
  // The name comes from the parent, as its field inherits, and takes its usual place in mask order
  // before the child's own code.
  EXPECT_EQ(seen, (std::vector<std::string>{"STRING name=Europe", "NUMBER code"}));
  // The mark is found on the parent's own value, so the walk hands out that value itself and
  // changes its context; it does not make a copy.
  EXPECT_EQ((*parent->Record)[0]->context_.Inherited, true);

  // An off field without output flags is passed over, one with a flag not.
  Mask mask = *m.placeMask;
  Field off = *mask.Fields[1];
  off.EditMode = "off";
  off.OutputDetail = false;
  // Keeps the name field and puts the changed copy in the place of the code field.
  mask.Fields = {mask.Fields[0], std::make_shared<Field>(off)};
  ValueContext s;
  s.Mask = &mask;
  int numbers = 0;
  Crawl(
      *child,
      [&](Value& v) {
        numbers += v.Type == ValueType::kNumber;
        return Step::kContinue;
      },
      s);
  // The child does have a number, so a count of 0 comes from the field being off.
  EXPECT_EQ(numbers, 0);
  // One output flag is enough to bring the field back. The count was 0 before, so the second walk
  // must make it exactly 1.
  mask.Fields[1]->OutputTable = true;
  Crawl(
      *child,
      [&](Value& v) {
        numbers += v.Type == ValueType::kNumber;
        return Step::kContinue;
      },
      s);
  EXPECT_EQ(numbers, 1);
}

TEST(Crawl, WideRecordsFindEachFieldsFirstValue) {
  // A mask of 300 fields over records that hold every other column, out of
  // mask order, with a second value of a column, empty entries and a value
  // without column; the widths lie on both sides of how a record is indexed.
  constexpr int kColumns = 300;
  // A model of its own, since the shared one has too few fields for wide records.
  datamodel::Datamodel dm;
  Table& t = AddTable(dm, "wide", 1);
  Mask& mask = AddMask(t, "all", 11, true);
  for (int i = 0; i < kColumns; ++i) {
    AddField(mask, AddColumn(t, "c" + std::to_string(i), "text", 1000 + i));
  }
  dm.Enrich(global::Context());
  // The widest record takes every second column up to c298 (2 * 149), which still fits the 300
  // fields.
  for (int width : {1, 3, 16, 32, 33, 64, 65, 150}) {
    SCOPED_TRACE(width);
    Record r;
    std::vector<std::string> want;
    // The expectation is in mask order, while the record below is filled from the last column to
    // the first.
    for (int k = 0; k < width; ++k) want.push_back("TEXT c" + std::to_string(2 * k) + "=v");
    for (int k = width - 1; k >= 0; --k) {
      r.push_back(Text(*mask.Fields[2 * k], "v"));
      // Empty entries are strewn in after some of the values, among them the one for c0, and must
      // be passed over.
      if (k % 7 == 0) r.push_back(nullptr);
    }
    // Stored behind the first value of c0, so it must not appear: for width 1 the one visit is
    // "TEXT c0=v".
    r.push_back(Text(*mask.Fields[0], "second"));
    // A value without field or column belongs to no field of the mask and must not be visited
    // either.
    auto unbound = std::make_shared<Value>();
    unbound->Type = ValueType::kText;
    unbound->ValueText = "unbound";
    r.push_back(unbound);
    ValueContext s;
    s.Mask = &mask;
    std::vector<std::string> seen;
    Crawl(
        &r,
        [&](Value& v) {
          seen.push_back(Label(v));
          return Step::kContinue;
        },
        s);
    EXPECT_EQ(seen, want);
  }
}

TEST(Crawl, WithLinkedFollowsOnlyWhenValuesAreAsked) {
  Book b;
  // Collects only filled values of columns called "name", which occur both in the authors and in
  // the linked place, so the result shows whether the link was followed.
  auto names = [&](const vcontext::Output& out) {
    std::vector<std::string> seen;
    CrawlWithLinked(
        *b.o,
        [&](Value& v) {
          if (v.Column() != nullptr && v.Column()->Name == "name" && v.ValueText) {
            seen.push_back(*v.ValueText);
          }
          return Step::kContinue;
        },
        out);
    return seen;
  };
  vcontext::Output out;
  // With default options the walk stays in the book, and "Bern" is missing.
  EXPECT_EQ(names(out), (std::vector<std::string>{"Ann", "Bob"}));
  out.Values = true;
  // The linked object has output options of its own. Here values are asked for on both sides and
  // the link is followed.
  auto linked = std::make_shared<vcontext::Output>();
  linked->Values = true;
  out.LinkedObjectOutput = linked;
  EXPECT_EQ(names(out), (std::vector<std::string>{"Ann", "Bob", "Bern"}));
  // After the walk the value knows the way it was reached, so its name leads from the book through
  // the link field "place" to the table of the linked object.
  EXPECT_EQ((*b.placeObj->Record)[0]->FullApiName(), "book.place.place.name");

  // Neither the options nor the object have a mask here, so there is nothing to walk by and an
  // error is due.
  vcontext::Output noMask;
  Object bare;
  try {
    CrawlWithLinked(
        bare, [](Value&) { return Step::kContinue; }, noMask);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Object.DeepCrawl: Output.mask is <nil>.");
  }
}

// ---- load contexts

TEST(LoadContext, PresetsByFormat) {
  // One row for each known format with the switches that differ. The empty format gives the same
  // preset as "standard".
  struct Case {
    const char* format;
    bool values, standardOnly, collection, allVersions, inheritance, noStandard;
  } cases[] = {
      {"", true, true, false, false, false, false},
      {"standard", true, true, false, false, false, false},
      {"index_standard", true, true, false, false, false, false},
      {"standard_extended", true, false, false, false, true, false},
      {"export", true, false, false, false, false, false},
      {"long", true, false, true, false, false, false},
      {"long_inheritance", true, false, true, false, true, false},
      {"full", true, false, true, true, false, false},
      {"index", true, false, true, true, true, false},
      {"full_inheritance", true, false, true, true, true, false},
      {"short", false, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    const LoadContext lc = LoadContextByFormat(c.format);
    // The depth is 1 whatever the format is, while the parent and the rights, checked below,
    // follow the switch for values.
    EXPECT_EQ(lc.MaxDepth, 1) << c.format;
    EXPECT_EQ(lc.Values, c.values) << c.format;
    EXPECT_EQ(lc.Parent, c.values) << c.format;
    EXPECT_EQ(lc.GenerateRights, c.values) << c.format;
    EXPECT_EQ(lc.StandardOnly, c.standardOnly) << c.format;
    EXPECT_EQ(lc.Collection, c.collection) << c.format;
    EXPECT_EQ(lc.AllVersions, c.allVersions) << c.format;
    EXPECT_EQ(lc.Inheritance, c.inheritance) << c.format;
    EXPECT_EQ(lc.NoStandard, c.noStandard) << c.format;
  }
  // Names are matched with their case, so "Full" is unknown although "full" exists. An unknown
  // name raises an error instead of giving a default preset.
  for (const char* bad : {"Standard", "Full", "mapped_metadata"}) {
    try {
      LoadContextByFormat(bad);
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("No LoadContext for format \"") + bad + "\"");
    }
  }
  // Conditions are program text with bound arguments.
  LoadContext lc;
  lc.Where = "system_object_id IN ?";
  lc.WhereArgs.push_back(rowsmith::Value(int64_t{5}));
  EXPECT_EQ(lc.Where.Text(), "system_object_id IN ?");
  // A literal is accepted above, but a std::string or a const char* does not compile. Text known
  // only at run time therefore has to go through WhereArgs.
  static_assert(!std::is_constructible_v<WhereCondition, std::string>);
  static_assert(!std::is_constructible_v<WhereCondition, const char*>);
}

// ---- value operations

TEST(GetValues, RowsInCrawlOrder) {
  const Model& m = M();
  Book b;
  // Must come back as ObjectId in each of the rows.
  b.o->Id = 40;
  // Takes the place of the linked object. It has a system object id and a UUID, but version 0, so
  // the version is still unknown when the rows are made.
  auto placeOwner = Obj(m.placeMask, 70);
  placeOwner->Version = 0;
  placeOwner->Uuid = "u-70";
  (*b.o->Record)[3]->LinkedObject = placeOwner;
  (*b.o->Record)[3]->LinkedObjectChildIdx = 2;
  // Parent and position together are expected to give one leading row that belongs to no column.
  auto parent = Obj(m.standard, 77);
  parent->Version = 3;
  b.o->Parent = parent;
  b.o->ParentChildIdx = 1;
  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->Table = m.standard->Table;
  b.o->Objecttype = ot;
  // GetValues gets the data model through the context, so the model is made the current one there.
  const global::Context ctx = datamodel::ContextCurrent(global::Context(), M().dm);
  const auto rows = b.o->GetValues(ctx);
  std::vector<std::string> labels;
  for (const auto& r : rows)
    labels.push_back(Label(*r) + (r->ValueLang ? ":" + *r->ValueLang : ""));
  // Compared with the crawl, the start and end markers of nested values and of files are gone;
  // each nested row and each file keeps a row of its own. The label gives one row per filled
  // language, and the reviews give none, as they are objects of their own.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "ID_PARENT",
                        "TEXT title=T",
                        "RECORD 0",
                        "TEXT name=Ann",
                        "RECORD 0",
                        "STRING role=editor",
                        "RECORD 1",
                        "STRING role=writer",
                        "RECORD 1",
                        "TEXT name=Bob",
                        "LINKED place=u-70",
                        "FILE 0 files",
                        "FILE 1 files",
                        "TEXT_LOCA label=Buch:de-DE",
                        "TEXT_LOCA label=book:en-US",
                        "NUMBER pages",
                    }));
  // The parent row refers to the parent by system object id and version, and holds the position
  // among its children in ValueInt.
  EXPECT_EQ(rows[0]->ValueLinkedSystemObjectId, 77);
  EXPECT_EQ(rows[0]->ValueLinkedVersion, 3);
  EXPECT_EQ(rows[0]->ValueInt, 1);
  EXPECT_FALSE(rows[0]->ColumnApiId.has_value());
  const Value& link = *rows[10];
  EXPECT_EQ(link.ValueLinkedSystemObjectId, 70);
  // Version 0 is not written as a version. The UUID in the text of this row stands in until the
  // version is known.
  EXPECT_FALSE(link.ValueLinkedVersion.has_value());
  EXPECT_EQ(link.ValueInt, 2);
  EXPECT_EQ(rows[11]->ValueFileId, 31);
  // The second language of the label has position 1.
  EXPECT_EQ(rows[14]->ValueInt, 1);
  for (const auto& r : rows) EXPECT_EQ(r->ObjectId, 40);
  // The record's own values are the rows; a version given later reaches
  // the row.
  EXPECT_EQ(rows[1].get(), (*b.o->Record)[1].get());
  placeOwner->Version = 4;
  // Takes over the version 4 that the linked object got in the meantime. The UUID is no longer
  // needed then, and the text is cleared.
  rows[10]->SyncLinked();
  EXPECT_EQ(link.ValueLinkedVersion, 4);
  EXPECT_FALSE(link.ValueText.has_value());

  // Without parent, position and numbering there is no parent row.
  Book plain;
  plain.o->Objecttype = ot;
  // The first row is now the title.
  EXPECT_EQ(plain.o->GetValues(ctx).front()->Type, ValueType::kText);

  // Has neither a mask nor an object type, so the rows cannot be made; the error must carry the
  // prefix of the method.
  Object lonely;
  lonely.Record = std::make_shared<Record>();
  try {
    lonely.GetValues(ctx);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("GetValues failed: ", 0), 0u) << e.what();
  }
}

TEST(ValueNames, ApiCsvAndXml) {
  const Model& m = M();
  Book b;
  // Run for its effect only: the walk sets the context from which the names below are put
  // together.
  Visits(*b.o);
  const Value& authors = *(*b.o->Record)[2];
  const Value& bob = *(*authors.Nested[1])[0];
  EXPECT_EQ(bob.FullApiName(), "book._nested:book__authors.name");
  // CSV names give the row in brackets, counted from 0, so Bob in the second row is
  // "authors[1].name".
  EXPECT_EQ(bob.CSVApiName(), "authors[1].name");
  EXPECT_EQ((*b.o->Record)[1]->CSVApiName(), "title");
  // A colon is not used in the XML name and becomes two underscores: "_nested:book__authors" turns
  // into "_nested__book__authors".
  EXPECT_EQ(authors.XMLName(), "_nested__book__authors");
  EXPECT_EQ(bob.XMLName(), "name");
  // The reviews value stands last in the record, because AppendReverseChild added it after the
  // others.
  const Value& reviews = *b.o->Record->back();
  EXPECT_EQ(reviews.XMLName(), "_reverse_nested__review__book");
  // Position 1 in the review, behind the link back to the book.
  const Value& good = *(*b.review1->Record)[1];
  EXPECT_EQ(good.FullApiName(), "book._reverse_nested:review:book.text");
  EXPECT_EQ(good.CSVApiName(), "review:book[0].text");
  // Inside a nested row of a reverse-nested child the column keeps its full name.
  auto quotes = Val(*m.quotes);
  quotes->Nested.push_back(Row({Text(*m.quoteLine, "so good")}));
  b.review1->Record->push_back(quotes);
  Visits(*b.o);
  const Value& line = *(*quotes->Nested[0])[0];
  // The depth counts the nesting inside the review only; the step from book to review does not add
  // to it.
  EXPECT_EQ(line.context_.NestedDepth, 1);
  EXPECT_EQ(line.FullApiName(),
            "book._reverse_nested:review:book.review._nested:review__quotes.line");

  // Localized CSV names follow the output's front-end languages.
  vcontext::Output out;
  auto opts = std::make_shared<vcontext::CSVExportOpts>();
  opts->LocalizedColumnNames = true;
  out.CSVExportOpts = opts;
  out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  datamodel::Column& titleC = *m.title->Column;
  // The column belongs to the shared model. Its old name is put back below, and EXPECT_EQ does not
  // leave the function on failure, so the restore runs in that case too.
  const loca::LocaValue before = titleC.NameLocalized;
  titleC.NameLocalized = loca::LocaValue{{"de-DE", "Titel"}};
  EXPECT_EQ((*b.o->Record)[1]->CSVName(out), "Titel");
  titleC.NameLocalized = before;
}

TEST(ValueOps, MergeAndReplace) {
  const Model& m = M();
  const global::Context ctx;
  // Two filled texts are joined with a comma. An empty or absent left side takes over the right
  // text without a separator in front.
  struct Case {
    std::shared_ptr<Value> a, b;
    std::string want;
  } texts[] = {
      {Text(*m.title, "a"), Text(*m.title, "b"), "a, b"},
      {Text(*m.title, ""), Text(*m.title, "b"), "b"},
      {Val(*m.title), Text(*m.title, "b"), "b"},
  };
  for (auto& c : texts) {
    c.a->Merge(ctx, *c.b);
    EXPECT_EQ(c.a->ValueText, c.want);
  }
  auto n = Number(*m.pages, 2);
  // Numbers are added, not joined: 2 and 3 give 5.
  n->Merge(ctx, *Number(*m.pages, 3));
  EXPECT_EQ(n->ValueInt, 5);
  auto l = Val(*m.label);
  l->ValueLoca = loca::LocaValue{{"de", "a"}};
  auto l2 = Val(*m.label);
  l2->ValueLoca = loca::LocaValue{{"de", "b"}, {"en", "c"}};
  // Localized texts are merged language by language: "de" is in both and is joined, "en" is only
  // on the right and is taken over.
  l->Merge(ctx, *l2);
  EXPECT_EQ(l->ValueLoca, (loca::LocaValue{{"de", "a, b"}, {"en", "c"}}));
  Value flag;
  flag.Type = ValueType::kBoolean;
  try {
    // Equal types are not enough; a type without a rule for merging is refused by name.
    flag.Merge(ctx, flag);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Value.Merge: Unimplemented merge of type: BOOLEAN.");
  }
  try {
    // Here the types differ, which gives a message of its own that lists both of them.
    flag.Merge(ctx, *n);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Value.Merge: Types mismatch: BOOLEAN NUMBER. Unable to merge.");
  }

  // The search is plain text: the dot in "a.b" does not match "axb". Full words leave
  // "concatenate" alone, and ignoring case also works for "Ä". The replacement does know
  // references: for the match "5", "$$" gives a dollar sign, "$0" the match and "$1" nothing,
  // which makes "$5 ()".
  struct Replace {
    std::string text, search, replace;
    bool fullWords, caseSensitive;
    std::string want;
  } replaces[] = {
      {"a.b axb", "a.b", "X", false, false, "X axb"},
      {"concatenate cat", "cat", "dog", true, false, "concatenate dog"},
      {"Cat cat", "cat", "dog", false, false, "dog dog"},
      {"Cat cat", "cat", "dog", false, true, "Cat dog"},
      {"Ärger ärger", "ärger", "x", false, false, "x x"},
      {"price 5", "5", "$$$0 ($1)", false, false, "price $5 ()"},
  };
  for (const Replace& r : replaces) {
    // A modifier is a pair of text and flag, of which each key here uses one half.
    Modifiers mods{{"search", {r.search, false}},
                   {"replace", {r.replace, false}},
                   {"full_words", {"", r.fullWords}},
                   {"case_sensitive", {"", r.caseSensitive}}};
    EXPECT_EQ(Text(*m.title, r.text)->ReplaceText(mods), r.want) << r.text << " / " << r.search;
  }
  // An absent text with no modifiers at all gives an empty text and no error.
  EXPECT_EQ(Val(*m.title)->ReplaceText({}), "");
}

TEST(ValueOps, FulltextFilesAndPreferred) {
  const Model& m = M();
  auto label = Val(*m.label);
  label->ValueLoca = loca::LocaValue{{"de", "Haus"}, {"en", ""}};
  const auto parts = label->Fulltext();
  // The empty English text leaves no entry, so only "de" is in the map.
  EXPECT_EQ(parts.Loca.size(), 1u);
  EXPECT_EQ(parts.Loca.at("de"), std::vector<std::string>{"Haus"});
  EXPECT_EQ(Text(*m.title, "x")->Fulltext().Texts, std::vector<std::string>{"x"});
  // An absent text gives no entry at all, not an empty one.
  EXPECT_TRUE(Val(*m.title)->Fulltext().Texts.empty());

  Book b;
  Value& files = *(*b.o->Record)[4];
  // Makes one value per file, with the position in ValueInt, the id in ValueFileId and the
  // preferred mark in ValueBool.
  const Record fv = files.FileValues();
  ASSERT_EQ(fv.size(), 2u);
  EXPECT_EQ(fv[1]->ValueInt, 1);
  EXPECT_EQ(fv[1]->ValueFileId, 32);
  EXPECT_EQ(fv[0]->ValueBool, true);
  // The file values point back to the value they came from, so that value must outlive them.
  EXPECT_EQ(fv[0]->context_.parentValue, &files);
  // A file value has no files below it, and asking for them gives an empty record.
  EXPECT_TRUE(fv[0]->FileValues().empty());

  // The list is a copy, but it shares the file entries with the book, so the marks set below
  // change the book's files as well.
  ValueFiles list = files.Files;
  list[1]->Preferred = true;
  // With two preferred files the first one in the list keeps the mark.
  list.SetOnePreferred();
  EXPECT_TRUE(list[0]->Preferred);
  EXPECT_FALSE(list[1]->Preferred);
  list[0]->Preferred = false;
  list[1]->Preferred = true;
  list.SetOnePreferred();  // exactly one: unchanged
  EXPECT_TRUE(list[1]->Preferred);
}

TEST(ValueOps, NestedRowListsMatchByUniqueKey) {
  const Model& m = M();
  const global::Context ctx;
  const Mask* sub = m.authors->SubMask.get();
  // Makes a row whose name is the key and whose note depends on the number, so rows of the same
  // author can be told apart by where they came from.
  auto row = [&](std::string name, int64_t pages) {
    auto r = Row({Text(*m.name, std::move(name))});
    // A second value outside the key: whole-row equality would differ.
    auto extra = NewValue(sub, *m.name);
    extra->ValueText = "note " + std::to_string(pages);
    // An API id that the authors table does not have, which keeps the note apart from the name
    // column.
    extra->ColumnApiId = 999;
    r->push_back(extra);
    return r;
  };
  // Bob is in both lists with different notes (2 and 9), Dan only in the posted one.
  const Records stored{row("Ann", 1), row("Bob", 2), row("Cy", 3)};
  const Records posted{row("Bob", 9), row("Dan", 4)};
  auto names = [](const Records& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(*(*r)[0]->ValueText + "/" + *(*r)[1]->ValueText);
    return out;
  };
  // The posted Bob takes the place of the stored one in the middle, and Dan, who has no match,
  // goes to the end.
  EXPECT_EQ(names(appendUnique(ctx, stored, posted, filterUniqueKeyIfExists)),
            (std::vector<std::string>{"Ann/note 1", "Bob/note 9", "Cy/note 3", "Dan/note 4"}));
  // Here the posted rows come first in their own order, followed by the stored rows that have no
  // match.
  EXPECT_EQ(names(prependUnique(ctx, stored, posted, filterUniqueKeyIfExists)),
            (std::vector<std::string>{"Bob/note 9", "Dan/note 4", "Ann/note 1", "Cy/note 3"}));
  // Bob is removed although his notes differ, because only the key counts. Dan matches nothing and
  // has no effect.
  EXPECT_EQ(names(remove(ctx, stored, posted, filterUniqueKeyIfExists)),
            (std::vector<std::string>{"Ann/note 1", "Cy/note 3"}));
  // Without a key value the row is compared whole.
  auto noKey = Row({Text(*m.name, "")});
  EXPECT_EQ(filterUniqueKeyIfExists(*noKey).size(), 1u);
  // Positions count from 0, so Cy is at 2; a row without a match gives -1.
  EXPECT_EQ(indexOf(ctx, stored, *row("Cy", 3), filterUniqueKeyIfExists), 2);
  EXPECT_EQ(indexOf(ctx, stored, *row("Eve", 3), filterUniqueKeyIfExists), -1);
}

TEST(StandardLevel, LevelZeroTriesOneTwoThree) {
  // Level 1 exists but its text is empty, so it must be passed over just like a missing level.
  const StandardInfo info{{1, loca::LocaValue{{"de", ""}}},
                          {2, loca::LocaValue{{"de", "zwei"}}},
                          {3, loca::LocaValue{{"de", "drei"}}}};
  EXPECT_EQ(PickStandardLevel(info, 0), (loca::LocaValue{{"de", "zwei"}}));
  // A negative level is treated like 0 and tries the levels in turn, ending at "zwei".
  EXPECT_EQ(PickStandardLevel(info, -1), (loca::LocaValue{{"de", "zwei"}}));
  // A level that is named is taken directly, although level 2 has a text too.
  EXPECT_EQ(PickStandardLevel(info, 3), (loca::LocaValue{{"de", "drei"}}));
  // Without any level there is no result at all, as opposed to an empty text.
  EXPECT_FALSE(PickStandardLevel({}, 0).has_value());
}

}  // namespace
}  // namespace vyro::object
