// Index documents of objects in memory, key by key: the markers with and
// without pool, the read filter, the full text and its chunks, the terms,
// the linked digest (plain, hierarchical and polyhierarchical targets,
// repeats, deferred links), the parents' sort keys, and the facet keys of
// the linked form.
#include "api/object/codec/index_document.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/collection/collection.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_testing.h"
#include "api/object/codec/publish_api.h"
#include "api/object/index/index_job.h"
#include "api/object/model/object_tags.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/vcontext/output.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::object::index_document_test {
namespace {

using codec_testing::Langs;
using datamodel::Field;
using datamodel::Mask;
using datamodel::Table;
using namespace datamodel::testing;

// book (1): title text in the full text (standard), hidden text in no
// search, author link to person (full text), where link to place (expert),
// topic link to topic (expert), extra link to person through a second
// mask (expert); person (2): name; place (3, hierarchical): name; topic
// (4, polyhierarchical): name.
struct Model {
  std::shared_ptr<datamodel::Datamodel> dm = std::make_shared<datamodel::Datamodel>();
  Mask *book = nullptr, *person = nullptr, *personShort = nullptr, *place = nullptr,
       *topic = nullptr;
  Field *title = nullptr, *hidden = nullptr, *author = nullptr, *coauthor = nullptr,
        *where = nullptr, *about = nullptr, *extra = nullptr, *personName = nullptr,
        *placeName = nullptr, *topicName = nullptr, *shortName = nullptr;

  // The order matters: AddLink needs its target table, so the four tables come first, and the
  // fields look up their columns by API id, so the columns come before the masks. A field's
  // LinkMask needs the target's mask, which is why the book mask is built last.
  Model() {
    dm->Id = 9;
    Table& bookT = AddTable(*dm, "book", 1);
    Table& personT = AddTable(*dm, "person", 2);
    Table& placeT = AddTable(*dm, "place", 3);
    Table& topicT = AddTable(*dm, "topic", 4);
    AddColumn(bookT, "title", "text", 11);
    AddColumn(bookT, "hidden", "text", 12);
    AddLink(bookT, "author", personT, 13);
    AddLink(bookT, "coauthor", personT, 14);
    AddLink(bookT, "where", placeT, 15);
    AddLink(bookT, "about", topicT, 16);
    AddLink(bookT, "extra", personT, 17);
    AddColumn(personT, "name", "text", 21);
    AddColumn(placeT, "name", "string", 31);
    placeT.Hierarchical = true;
    AddColumn(topicT, "name", "string", 41);
    topicT.Polyhierarchical = true;

    person = &AddMask(personT, "person", 201, true);
    personName = &AddField(*person, *personT.ColumnByApiId(21));
    personName->StandardOrder = 1;
    // A second mask over the same person column 21. It lets one person be reached through two
    // masks, 201 and 202, which the linked digest has to fold into one entry.
    personShort = &AddMask(personT, "person_short", 202);
    shortName = &AddField(*personShort, *personT.ColumnByApiId(21));
    shortName->StandardOrder = 1;
    place = &AddMask(placeT, "place", 301, true);
    placeName = &AddField(*place, *placeT.ColumnByApiId(31));
    placeName->StandardOrder = 1;
    // Expert search but no full text, so the place name must stay out of the plain string list of
    // the full text and still show up among the standard texts.
    placeName->SearchExpert = true;
    topic = &AddMask(topicT, "topic", 401, true);
    topicName = &AddField(*topic, *topicT.ColumnByApiId(41));
    topicName->StandardOrder = 1;

    book = &AddMask(bookT, "book", 101, true);
    title = &AddField(*book, *bookT.ColumnByApiId(11));
    title->StandardOrder = 1;
    title->SearchFulltext = true;
    // Gets no search flag on purpose: its text must not turn up in the full text.
    hidden = &AddField(*book, *bookT.ColumnByApiId(12));
    author = &AddField(*book, *bookT.ColumnByApiId(13));
    author->SearchFulltext = true;
    author->LinkMask = person;
    coauthor = &AddField(*book, *bookT.ColumnByApiId(14));
    coauthor->SearchExpert = true;
    coauthor->LinkMask = person;
    where = &AddField(*book, *bookT.ColumnByApiId(15));
    where->SearchExpert = true;
    where->LinkMask = place;
    about = &AddField(*book, *bookT.ColumnByApiId(16));
    about->SearchExpert = true;
    about->LinkMask = topic;
    extra = &AddField(*book, *bookT.ColumnByApiId(17));
    extra->SearchExpert = true;
    extra->LinkMask = personShort;
    dm->Enrich(global::Context());
    // Each hierarchical mask is its own parent mask, so ancestors are rendered through the same
    // mask as the object. The expected path keys therefore repeat its id, as in [301,301,301].
    place->ParentMask = place;
    topic->ParentMask = topic;
  }
};

// One model for all tests, built on first use. Objects and values keep raw pointers to its masks
// and fields, so it has to outlive them, and a test that needs a different mask copies it instead
// of changing this one.
Model& M() {
  static Model m;
  return m;
}

// Carries the languages but no data model; Obj puts the model on the object itself. Code that
// reads the model from the context needs the one that MappedFixture derives from this.
const global::Context& Ctx() {
  static const global::Context ctx = [] {
    auto bc = std::make_shared<baseconfig::BaseConfig>();
    bc->DatabaseLanguages = Langs({"de-DE", "en-US"});
    bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
    return global::Context().With(baseconfig::kBaseConfigKey, bc);
  }();
  return ctx;
}

std::shared_ptr<Value> Text(const Field& f, std::string s) {
  auto v = NewValue(f.Mask, f);
  v->ValueText = std::move(s);
  return v;
}

// Sets the loaded object and its id together, as the two belong to one link. The target must not
// be null, since its id is read here.
std::shared_ptr<Value> Link(const Field& f, const std::shared_ptr<Object>& to) {
  auto v = NewValue(f.Mask, f);
  v->LinkedObject = to;
  v->ValueLinkedSystemObjectId = to->SystemObjectId;
  return v;
}

// Builds latest version 1 of an object with ids derived from sid. Id is ten times sid so that the
// two can't be mistaken for each other: object 7 has Id 70, and a document that used the wrong one
// would show 70 where a test expects 7.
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
  o->CreatedAt = Time(std::chrono::seconds(1700000000 + sid));
  o->TableApiId = mask->Table->ApiId;
  // The shared model is the default; a caller that works with another model has to replace this
  // afterwards, as MappedFixture does.
  o->context_.datamodel = M().dm;
  o->SetMask(mask);
  o->Record = std::make_shared<Record>();
  for (auto& v : values) o->Record->push_back(std::move(v));
  return o;
}

// "index" or its linked form "index_standard", which comes with it.
vcontext::Output Options(std::string_view format = "index") {
  vcontext::Output out = vcontext::OutputIndex(Ctx());
  if (format == "index_standard") out = *out.LinkedObjectOutput;
  // The languages are set after the switch to the linked form, because that switch replaces the
  // whole output and would discard them.
  out.StandardLangs = Langs({"de-DE", "en-US"});
  out.PrefLang.Data = Langs({"de-DE"});
  out.PrefLang.Search = Langs({"de-DE"});
  out.PrefLang.Frontend = {loca::LanguageTag::Make("de-DE")};
  return out;
}

// Writes the document and parses it again, so the tests look at the JSON as it is serialized and
// not at the values in memory.
boost::json::object Doc(Object& o, const vcontext::Output& out = Options()) {
  return json::ParseStrict(json::Write(IndexDocument(Ctx(), o, out))).as_object();
}

// Comparing written JSON makes the order of array elements part of the expectation and shows both
// sides as readable text when a test fails.
std::string W(const boost::json::value& v) { return json::Write(v); }

std::shared_ptr<Object> Person(int64_t sid, const std::string& name) {
  return Obj(M().person, sid, {Text(*M().personName, name)});
}

// Europe > Germany > Berlin.
std::shared_ptr<Object> Berlin() {
  // The parents are held through shared pointers from child to parent, so returning the lowest
  // place keeps the whole chain alive.
  auto europe = Obj(M().place, 31, {Text(*M().placeName, "Europe")});
  auto germany = Obj(M().place, 32, {Text(*M().placeName, "Germany")});
  auto berlin = Obj(M().place, 33, {Text(*M().placeName, "Berlin")});
  germany->Parent = europe;
  berlin->Parent = germany;
  return berlin;
}

// History below Science and below Art.
std::shared_ptr<Object> History() {
  auto science = Obj(M().topic, 41, {Text(*M().topicName, "Science")});
  auto art = Obj(M().topic, 42, {Text(*M().topicName, "Art")});
  auto history = Obj(M().topic, 43, {Text(*M().topicName, "History")});
  // The order counts: Science comes first, and the single parent's sort key is expected to be
  // built from it. Parent itself stays null.
  history->PolyParents = {science, art};
  return history;
}

// Padded to 50 code points.
std::string Pad(std::string s) {
  size_t points = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "Bücher" has 7 bytes
  // but 6 code points, so it gets 44 spaces; counting bytes would add one too few. A text of 50
  // code points or more comes back unchanged, not cut.
  for (unsigned char c : s) points += (c & 0xC0) != 0x80;
  for (; points < 50; ++points) s += ' ';
  return s;
}

TEST(IndexDocument, MarkersWithoutPool) {
  auto book = Obj(M().book, 1, {Text(*M().title, "Dune"), Text(*M().hidden, "secret")});
  book->Owner = acl::Who::NewWhoFromId(5, std::nullopt);
  const auto doc = Doc(*book);
  EXPECT_EQ(doc.at("_basetype"), "object");
  // The marker joins an id and the pool's id, with 0 standing for no pool: mask 101 gives "101:0",
  // and table 1 below gives "1:0".
  EXPECT_EQ(doc.at("__mask_id_pool_id"), "101:0");
  EXPECT_EQ(doc.at("__ot_id_pool_id"), "1:0");
  // These keys must be missing altogether; a key with a null or empty value would fail here as
  // well. The linked, asset and preset keys checked below are the opposite case: they are present
  // though empty.
  for (const char* absent : {"_pool", "_pool._facet_term", "_pool:sort", "__object_id_maskfilter",
                             "_standard_parent:sort", "_standard_parents:sort", "_facet_term"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  EXPECT_EQ(W(doc.at("__who_read")), R"(["user:5"])");
  EXPECT_EQ(W(doc.at("__who_preset")), "[]");
  EXPECT_EQ(W(doc.at("_linked._asset")), "[]");
  EXPECT_EQ(W(doc.at("_linked")), "{}");
  // The title is in the full text, the field outside both searches not;
  // the standard's level 1 comes in both languages it has.
  EXPECT_EQ(W(doc.at("_fulltext")),
            R"({"l10ntext":{"de-DE":["Dune"],"en-US":["Dune"]},"string":[],"text":["Dune"]})");
  const auto& tokens = doc.at("_token").as_array();
  const std::set<std::string> tokenSet = [&] {
    std::set<std::string> s;
    for (const auto& t : tokens) s.insert(std::string(t.as_string()));
    return s;
  }();
  // The title's word is expected in lower case twice, once under 0 and once under the id of its
  // column, 11. Further tokens are allowed, as the test asks for these two alone.
  EXPECT_TRUE(tokenSet.contains("0::dune"));
  EXPECT_TRUE(tokenSet.contains("11::dune"));
  // The general keys in their index variants.
  EXPECT_EQ(W(doc.at("_global_object_id")), R"(["1@inst","1@local"])");
}

// A child takes inherited values from a parent only when whoever may read
// the child may read the parent: by owner, pool, tags and collections.
TEST(IndexDocument, InheritsOnlyFromParentsOfTheSameReaders) {
  auto pool = std::make_shared<pool::Pool>();
  pool->Id = 7;
  auto tag = std::make_shared<ObjectTag>();
  tag->TagId = 3;
  auto shared = std::make_shared<collection::Collection>();
  shared->Id = 9;
  // Each object gets a list of its own that points to the same collection, so a match can't come
  // from sharing the list.
  auto in = [&](Object& o) {
    o.Collections = std::make_shared<collection::CollectionList>();
    o.Collections->push_back(shared);
  };
  using Change = std::function<void(Object&)>;
  // A null function leaves that object as it is. The cases show that the relation runs one way: a
  // collection on the child alone breaks it, while one on the parent alone does not, since that
  // takes no reader of the child away from the parent.
  const struct {
    const char* name;
    Change child, parent;
    bool covered;
  } cases[] = {
      {"same owner", nullptr, nullptr, true},
      {"another owner",
       [](Object& o) { o.Owner = acl::Who::NewWhoFromId(6, std::nullopt); }, nullptr, false},
      {"a pool the parent is not in", [&](Object& o) { o.Pool = pool; }, nullptr, false},
      {"one pool", [&](Object& o) { o.Pool = pool; }, [&](Object& o) { o.Pool = pool; }, true},
      {"a tag the parent lacks", [&](Object& o) { o.Tags = {tag}; }, nullptr, false},
      {"one tag", [&](Object& o) { o.Tags = {tag}; }, [&](Object& o) { o.Tags = {tag}; }, true},
      {"a collection the parent is not in", in, nullptr, false},
      {"the parent in the collection too", in, in, true},
      {"only the parent in the collection", nullptr, in, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = Obj(M().place, 31);
    auto child = Obj(M().place, 32);
    child->Parent = parent;
    // Both start with owner 5, so a case differs by its own change alone. This must come before
    // the changes, or it would overwrite the owner 6 that one case gives the child.
    for (Object* o : {parent.get(), child.get()}) o->Owner = acl::Who::NewWhoFromId(5, std::nullopt);
    if (c.child) c.child(*child);
    if (c.parent) c.parent(*parent);
    EXPECT_EQ(ReadersCovered(*child, *parent), c.covered);
  }
}

TEST(IndexDocument, PoolMarkersAndKeys) {
  auto root = std::make_shared<pool::Pool>();
  root->Id = 1;
  root->Name.Set("de-DE", "Wurzel");
  auto child = std::make_shared<pool::Pool>();
  child->Id = 7;
  child->Name.Set("de-DE", "Bücher");
  child->Parent = root;
  auto book = Obj(M().book, 1, {Text(*M().title, "Dune")});
  book->Pool = child;
  vcontext::Output out = Options();
  // Set here and left alone in the test without pool, where the key must be absent.
  out.ObjectIdMaskfilter = 1;
  const auto doc = Doc(*book, out);
  // The marker names the pool the object is in, 7, and not the root pool 1 above it.
  EXPECT_EQ(doc.at("__mask_id_pool_id"), "101:7");
  EXPECT_EQ(doc.at("__ot_id_pool_id"), "1:7");
  EXPECT_EQ(doc.at("__object_id_maskfilter"), 1);
  // Every prefix of the pool path for the facet, the whole path to sort.
  EXPECT_EQ(W(doc.at("_pool._facet_term")),
            W(boost::json::value_from(std::map<std::string, std::vector<std::string>>{
                {"de-DE",
                 {Pad("Wurzel") + "  [1] [0]",
                  Pad("Wurzel") + " > " + Pad("Bücher") + "  [1,7] [0,0]"}}})));
  EXPECT_EQ(W(doc.at("_pool:sort").at("de-DE")),
            W(boost::json::array{
                boost::json::value(Pad("Wurzel") + " > " + Pad("Bücher") + "  [1,7] [0,0]")}));
  EXPECT_EQ(doc.at("_pool").at("pool").at("_id"), 7);
}

TEST(IndexDocument, LinkedDigest) {
  auto frank = Person(7, "Frank");
  auto deferred = Person(8, "Later");
  // Stands for a linked object that is known but not loaded. If the digest took it in, the person
  // ids would read [7,8].
  deferred->context_.deferred = true;
  auto book =
      Obj(M().book, 1,
          {Text(*M().title, "Dune"), Link(*M().author, frank), Link(*M().coauthor, frank),
           Link(*M().extra, frank), Link(*M().where, Berlin()), Link(*M().about, History())});
  // Built by hand because Link would also set the linked id; this value has the object alone. It
  // is a second value of the same field, next to the link to Frank.
  auto other = NewValue(M().book, *M().extra);
  other->LinkedObject = deferred;
  book->Record->push_back(other);
  const auto doc = Doc(*book);
  const auto& linked = doc.at("_linked").as_object();
  // The digest is grouped by the target's table, not by field or mask: author, coauthor and extra
  // all end up under "person", even though extra goes through the mask "person_short".
  EXPECT_EQ((std::set<std::string>{"person", "place", "topic"}), [&] {
    std::set<std::string> s;
    for (const auto& kv : linked) s.insert(std::string(kv.key()));
    return s;
  }());
  // The same person through two masks stands once; the deferred one not.
  EXPECT_EQ(W(linked.at("person").at("_id")), "[7]");
  EXPECT_FALSE(linked.at("person").as_object().contains("_path._id"));
  // The facet terms of the person through both masks: the same ids, so
  // the first stays.
  EXPECT_EQ(W(linked.at("person").at("_facet_term").at("de-DE")),
            W(boost::json::array{boost::json::value(Pad("Frank") + "  [7] [201]")}));
  // The two path keys differ in one point: the hierarchical path ends with the object itself (33),
  // while the list for History holds its parents 41 and 42 without its own id 43.
  EXPECT_EQ(W(linked.at("place").at("_path._id")), "[31,32,33]");
  EXPECT_EQ(W(linked.at("place").at("_id")), "[33]");
  EXPECT_EQ(W(linked.at("topic").at("_paths._id")), "[41,42]");
  EXPECT_EQ(W(linked.at("topic").at("_id")), "[43]");
  // No linked object's text is in the full text, not even through the
  // author's field that is searched in full text.
  EXPECT_EQ(W(doc.at("_fulltext").at("l10ntext").at("de-DE")), R"(["Dune"])");
}

TEST(IndexDocument, ParentSortKeysAndStandardTexts) {
  auto berlin = Berlin();
  const auto doc = Doc(*berlin);
  // Parent sort keys begin with an artificial top level named "root" with object id 0 and mask id
  // 0. Berlin's key is thus [0,31,32] with masks [0,301,301]; Berlin itself is not in it, as the
  // key describes the place it hangs in.
  const std::string root = Pad("root");
  EXPECT_EQ(W(doc.at("_standard_parent:sort").at("de-DE")),
            W(boost::json::array{boost::json::value(root + " > " + Pad("Europe") + " > " +
                                                    Pad("Germany") + "  [0,31,32] [0,301,301]")}));
  // Only the own standard texts: a parent's words find no child.
  EXPECT_EQ(W(doc.at("_fulltext").at("l10ntext").at("de-DE")), R"(["Berlin"])");
  EXPECT_EQ(W(doc.at("_fulltext").at("string")), R"([])") << "name is only in the expert search";

  // History has two parents. The singular key follows the first one, Science, giving [0,41], while
  // the plural key holds one entry for each parent, hence the size 2.
  auto history = History();
  const auto poly = Doc(*history);
  EXPECT_EQ(W(poly.at("_standard_parent:sort").at("de-DE")),
            W(boost::json::array{
                boost::json::value(root + " > " + Pad("Science") + "  [0,41] [0,401]")}));
  EXPECT_EQ(poly.at("_standard_parents:sort").at("de-DE").as_array().size(), 2u);
  EXPECT_EQ(W(poly.at("_fulltext").at("l10ntext").at("de-DE")), R"(["History"])");
}

TEST(IndexDocument, LinkedFormCarriesFacetKeysOnly) {
  auto berlin = Berlin();
  const auto doc = Doc(*berlin, Options("index_standard"));
  EXPECT_FALSE(doc.contains("_basetype"));
  EXPECT_FALSE(doc.contains("_fulltext"));
  const auto& facets = doc.at("_facet_term").at("de-DE").as_array();
  // One term per prefix of the path: Europe, Europe > Germany, and the full path down to Berlin.
  // The test has to stop here if the count is off, because the third term is read next.
  ASSERT_EQ(facets.size(), 3u) << W(facets);
  EXPECT_EQ(std::string(facets[2].as_string()), Pad("Europe") + " > " + Pad("Germany") + " > " +
                                                    Pad("Berlin") + "  [31,32,33] [301,301,301]");
  // Holds the full path alone, without the shorter prefixes that the facet terms also have.
  EXPECT_EQ(W(doc.at("_standard_1_with_path").at("de-DE")), W(boost::json::array{facets[2]}));
  // A plain table has no path key.
  auto frank = Person(7, "Frank");
  const auto plain = Doc(*frank, Options("index_standard"));
  EXPECT_FALSE(plain.contains("_standard_1_with_path"));
  EXPECT_EQ(W(plain.at("_facet_term").at("de-DE")),
            W(boost::json::array{boost::json::value(Pad("Frank") + "  [7] [201]")}));
  // The document of the book embeds the linked form with its facet keys.
  auto book = Obj(M().book, 1, {Link(*M().where, berlin)});
  // Rendered with the full index form, which uses its linked form for the objects inside. The
  // place is therefore found under the mask's key "book" and then under the field "where".
  const auto bookDoc = Doc(*book);
  EXPECT_TRUE(bookDoc.at("book").at("where").as_object().contains("_standard_1_with_path"));
}

TEST(IndexDocument, FulltextChunks) {
  // 5000 two-byte characters: 10000 bytes in two chunks, none cut inside a
  // character.
  std::string long_;
  for (int i = 0; i < 5000; ++i) long_ += "ä";
  auto book = Obj(M().book, 1, {Text(*M().title, long_)});
  const auto doc = Doc(*book);
  const auto& text = doc.at("_fulltext").at("text").as_array();
  // Stops the test before the two chunks are read by position.
  ASSERT_EQ(text.size(), 2u);
  // 8000 bytes are 4000 characters, which leaves 1000 characters for the second chunk. Joining
  // both must give back the input, so nothing may be lost or repeated at the cut.
  EXPECT_EQ(text[0].as_string().size(), 8000u);
  EXPECT_EQ(std::string(text[0].as_string()) + std::string(text[1].as_string()), long_);
}

TEST(IndexDocument, VersionToIndex) {
  // Versions 1 (tag 3), 2 (tag 4), 3 (no tags), oldest first.
  auto book = Obj(M().book, 1);
  for (int64_t version : {1, 2, 3}) {
    auto v = Obj(M().book, 1);
    v->Version = version;
    if (version < 3) {
      auto t = std::make_shared<ObjectTag>();
      t->TagId = version + 2;
      v->Tags.push_back(t);
    }
    book->AllVersions.push_back(v);
  }
  struct Case {
    std::string name;
    std::optional<tagfilter::TagfilterApi> filter;
    int64_t want;  // 0: none; -1: the loaded version itself
  };
  tagfilter::TagfilterApi any3, not4, any9;
  // Tag 3 is on version 1 alone, so the filter must reach back past two newer versions. Excluding
  // 3 and 4 rules out versions 1 and 2 and leaves the untagged version 3, and tag 9 is on no
  // version, so the result is null.
  any3.Any = base::IntArr{3};
  not4.Not = base::IntArr{3, 4};
  any9.Any = base::IntArr{9};
  for (const Case& c : std::vector<Case>{{"no filter", std::nullopt, -1},
                                         {"tag 3", any3, 1},
                                         {"not 3 or 4", not4, 3},
                                         {"tag 9", any9, 0}}) {
    SCOPED_TRACE(c.name);
    objecttype::ObjecttypeApi ot;
    // Filters are kept by mask API id, so this one applies to mask 101. Without a filter the map
    // stays empty, which is the case that returns the loaded version.
    if (c.filter) ot.Maskfilters[M().book->ApiId].Tagfilter = c.filter;
    const Object* got = VersionToIndex(*book, ot, *M().book);
    if (c.want < 0) {
      // Compares pointers: without a filter the result is the object passed in, not an equal entry
      // from its list of versions.
      EXPECT_EQ(got, book.get());
      continue;
    }
    // Null becomes 0, which can't be confused with a real result because the versions here start
    // at 1.
    EXPECT_EQ(got != nullptr ? got->Version : 0, c.want);
  }
}

}  // namespace
}  // namespace vyro::object::index_document_test

namespace vyro::object::index_document_test {
namespace {

// Collects the paths of the document's keys (a dotted key as the path its
// dots make) that have no mapping and would be left to dynamic mapping.
void Unmapped(const boost::json::value& v, const indexer::FieldMappingMap& props,
              const std::string& path, std::set<std::string>& out) {
  // A mapping has no array type, so the elements are checked against the same properties as a
  // single value would be.
  if (v.is_array()) {
    for (const auto& e : v.as_array()) Unmapped(e, props, path, out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& kv : v.as_object()) {
    const std::string key(kv.key());
    // The whole key is tried first, because a property may be declared with dots in its name.
    // Splitting comes second, and a key without a dot or with an unknown first part is reported.
    auto it = props.find(key);
    if (it == props.end()) {
      const size_t dot = key.find('.');
      auto head = dot == std::string::npos ? props.end() : props.find(key.substr(0, dot));
      if (head == props.end()) {
        out.insert(path + key);
      } else {
        // Wraps what follows the first dot in an object of one key and goes on below the head. For
        // "a.b.c" with "a" declared, {"b.c": value} is checked against the properties of "a", and
        // a miss is reported with its full path.
        boost::json::object rest;
        rest[key.substr(dot + 1)] = kv.value();
        Unmapped(rest, head->second.Properties, path + key.substr(0, dot) + ".", out);
      }
      continue;
    }
    const boost::json::value& x = kv.value();
    // The first element decides for the whole array. An empty array counts as not nested.
    const bool nested =
        x.is_object() || (x.is_array() && !x.as_array().empty() && x.as_array()[0].is_object());
    // Objects are followed downwards. Any other value needs a type in the mapping, except an empty
    // array, which has no value that could create a field.
    if (nested) {
      Unmapped(x, it->second.Properties, path + key + ".", out);
    } else if (it->second.Type.empty() && !(x.is_array() && x.as_array().empty())) {
      out.insert(path + key + " (no type)");
    }
  }
}

// Not an index key, but rendered from the same records: an object's
// publications in the long format, when the mask shows them.
TEST(IndexDocument, PublishedInTheLongFormat) {
  // Works on a copy so that the shared model keeps its mask unchanged. The object and the output
  // both point to this local, so it has to stay alive while they are rendered.
  Mask shown = *M().book;
  shown.PublishOutputMode = "show";
  auto book = Obj(&shown, 1, {Text(*M().title, "Dune")});
  auto p = std::make_shared<Publish>();
  p->Id = 4;
  p->Collector = "web";
  p->Object = book;
  book->PublishList.push_back(p);
  vcontext::Output out = vcontext::OutputLong(Ctx());
  out.StandardLangs = Langs({"de-DE"});
  out.Mask = &shown;
  auto top = json::ParseStrict(ObjectToApi(Ctx(), *book, out)->MarshalJSON()).as_object();
  EXPECT_EQ(top.at("_published_count"), 1);
  const auto& entry = top.at("_published").at(0).as_object();
  EXPECT_EQ(entry.at("_id"), 4);
  EXPECT_EQ(entry.at("system_object_id"), 1);
  // In a publication the creation time has no leading underscore, unlike its id; the next line
  // makes sure the other spelling does not come along.
  EXPECT_TRUE(entry.contains("timestamp_created"));
  EXPECT_FALSE(entry.contains("_timestamp_created"));
  // Not shown by the mask, not written.
  out.Mask = M().book;
  // The mask is switched on the object as well as on the output, so neither of them still refers
  // to the copy that shows publications.
  book->SetMask(M().book);
  top = json::ParseStrict(ObjectToApi(Ctx(), *book, out)->MarshalJSON()).as_object();
  EXPECT_FALSE(top.contains("_published"));
}

// A book with a pool, an owner and a link to a place below another, in
// the book model, rendered for the index.
struct MappedFixture {
  // Saved by the member initializer, before the constructor's body replaces the process-wide path;
  // the destructor puts it back. Fixtures that overlap must therefore end in the reverse order of
  // their creation.
  std::string old = global::G().Config.Vyro.Resources;
  std::shared_ptr<datamodel::Datamodel> dm = datamodel::testing::BookModel();
  global::Context ctx;
  std::shared_ptr<ObjectApiOut> a;

  MappedFixture() {
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    // Adds this fixture's model to the context. The tests derive the mappings from the same
    // context, so document and mapping describe one model.
    ctx = datamodel::ContextCurrent(Ctx(), dm);
    const datamodel::Mask* standard = dm->Tables.ByName("book")->Masks.front().get();
    datamodel::Mask* placeMask = dm->Tables.ByName("place")->Masks.front().get();
    placeMask->ParentMask = placeMask;
    auto pl = [&](int64_t sid, const char* name, std::shared_ptr<Object> parent) {
      auto o = Obj(placeMask, sid, {Text(*placeMask->Fields.front(), name)});
      // Obj has set the shared test model; the object must carry the model its mask comes from.
      o->context_.datamodel = dm;
      o->Parent = std::move(parent);
      return o;
    };
    berlin = pl(33, "Berlin", pl(31, "Europe", nullptr));
    book = Obj(standard, 1, {Text(*standard->Fields.front(), "Dune")});
    book->context_.datamodel = dm;
    auto* link = const_cast<datamodel::Field*>(standard->FieldByFullApiName("book.place", false));
    // Makes the link, and below it the title, part of the full text, so that their keys are in the
    // document when it is held against the mapping.
    link->SearchFulltext = true;
    const_cast<datamodel::Field*>(standard->Fields.front().get())->SearchFulltext = true;
    book->Record->push_back(Link(*link, berlin));
    auto p = std::make_shared<pool::Pool>();
    p->Id = 7;
    p->Name.Set("de-DE", "Bücher");
    book->Pool = p;
    book->Owner = acl::Who::NewWhoFromId(5, std::nullopt);
    auto tag = std::make_shared<ObjectTag>();
    tag->TagId = 3;
    book->Tags.push_back(tag);
    vcontext::Output out = Options();
    out.ObjectIdMaskfilter = 1;
    a = ObjectToApi(ctx, *book, out, NewRenderCache());
    // Set after the book was rendered, so the book's document links to a place without owner,
    // while the place's own document has one. The new render cache for the second call keeps
    // results of the first from being reused.
    berlin->Owner = book->Owner;
    place = ObjectToApi(ctx, *berlin, Options(), NewRenderCache());
  }
  ~MappedFixture() { global::G().Config.Vyro.Resources = old; }
  std::shared_ptr<Object> book, berlin;
  std::shared_ptr<ObjectApiOut> place;
};

TEST(IndexDocument, KeysAreMapped) {
  MappedFixture f;
  // The keys are dereferenced from here on, so a missing document has to end the test.
  ASSERT_NE(f.a->IndexKeys, nullptr);
  EXPECT_EQ(f.a->IndexKeys->at("_linked").as_object().size(), 1u) << "the place";
  const indexer::FieldMapping mapping = datamodel::ObjectMappings(f.ctx);
  std::set<std::string> unmapped;
  Unmapped(*f.a->IndexKeys, mapping.Properties, "", unmapped);
  EXPECT_EQ(unmapped, std::set<std::string>{});
}

// The paths of a mapping, sub-fields included, as the engine names them:
// a dotted property name stands for objects, each a path of its own.
std::set<std::string> Paths(const indexer::FieldMapping& m) {
  std::set<std::string> out;
  indexer::Crawl(m.Properties, [&](const indexer::FieldMappingPath& path, const auto&) {
    std::string name;
    for (const auto& item : path) name += (name.empty() ? "" : ".") + item.Name;
    // Adds each prefix that ends before a dot: "a.b.c" gives "a" and "a.b", and the full name
    // follows after the loop. Without the prefixes, the objects in between would look like added
    // fields later.
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      out.insert(name.substr(0, dot));
    }
    out.insert(name);
  });
  return out;
}

// The whole document, indexed into an index created from the mappings,
// adds no field to them: nothing is left to dynamic mapping.
TEST(IndexDocument, WholeDocumentIsMapped) {
  MappedFixture f;
  // Declared before the client, so it is destroyed after it and the directory outlives the index
  // kept there.
  base::test::TempDir dir;
  indexer::ElasticClientSettings s;
  s.Addresses = {"embedded:" + dir.path().string()};
  auto es = indexer::NewClient(global::Context(), s);
  std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
  // Used twice: to create the index and, as a set of paths, as the state to compare with at the
  // end.
  const indexer::FieldMapping declared = datamodel::ObjectMappings(f.ctx);
  const boost::json::object create{{"settings", json::ParseStrict(base::test::ReadAll(in))},
                                   {"mappings", json::Encode(declared)}};
  const auto created = es->Request(global::Context(), "PUT", "/objects", json::Write(create));
  ASSERT_EQ(created.status, 200) << created.body;
  std::string doc;
  for (const auto& [id, rendered] :
       {std::pair{"object:book:standard:1", f.a}, std::pair{"object:place:place:33", f.place}}) {
    // Sends the complete document in the encoded form, where KeysAreMapped looks at the index keys
    // alone. That way the object's own fields are covered too.
    doc = EncodeIndexDocument(rendered->MarshalJSONValue());
    const auto put = es->Request(global::Context(), "PUT", std::string("/objects/_doc/") + id, doc);
    ASSERT_LT(put.status, 300) << put.body;
  }
  const std::set<std::string> before = Paths(declared);
  std::vector<std::string> added;
  // Read back after both documents are in, since either of them could have extended the mapping.
  // The comparison goes one way: a declared path that the index doesn't report is no failure.
  for (const std::string& p : Paths(es->GetMapping("objects"))) {
    if (!before.contains(p)) added.push_back(p);
  }
  EXPECT_EQ(added, std::vector<std::string>{}) << doc;
}

}  // namespace
}  // namespace vyro::object::index_document_test
