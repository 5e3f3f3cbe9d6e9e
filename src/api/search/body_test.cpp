// The engine bodies of search requests, compared with bodies written by
// hand from the query DSL, and the failures of the element compile.
#include "api/search/body.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/objecttype/objecttype.h"
#include "api/search/elements.h"
#include "api/search/parse.h"
#include "api/search/query/errors.h"
#include "api/search/search_field.h"
#include "api/search/test_model.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"
#include "elastic/golden_test.h"
#include "elastic/search_source.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace bodytest {
namespace {

using base::test::WhatOf;
using elastic::SameJson;

// The shop model with book, review, place and poly as object types and
// the languages de-DE and en-US.
global::Context ShopContext() {
  // The static local is built on the first call and reused by later ones, so the contexts of all
  // tests share one model. The object type list and the base config below are made anew per call.
  static const auto dm = testing::ShopModel();
  auto list = std::make_shared<objecttype::ObjecttypeList>();
  // The order here is visible in a result: a parsed text without object types gets exactly this
  // list, and ATextGivesTheCompiledRequest compares it in this order.
  for (const char* name : {"book", "review", "place", "poly"}) {
    auto ot = std::make_shared<objecttype::Objecttype>();
    // The object types take their tables from the same model that goes into the context below, so
    // both describe the same tables.
    ot->Table = dm->TableByName(name);
    ot->ApiId = ot->Table->ApiId;
    list->push_back(ot);
  }
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  // The error tests depend on this set: "fr-FR" must stay outside it, and so must the bare "de",
  // which is refused as a sort language although de-DE is accepted.
  bc->DatabaseLanguages = baseconfig::DefaultLanguageConfigs();
  bc->FrontendLanguages = {loca::LanguageTag::Parse("en-US")};
  // The model, the object type list and the base config all have to be in the context, since
  // language checks, object type lookups and field compilation draw on them.
  return datamodel::ContextCurrent(global::Context(), dm)
      .With(objecttype::kObjecttypeListKey, list)
      .With(baseconfig::kBaseConfigKey, bc);
}

// The request of the JSON text (unknown keys refused), its fields compiled.
SearchRequest Request(const global::Context& ctx, std::string_view text) {
  // Decoding comes first because the field compile works on the decoded request. Without
  // CompileSearchFields, RequestFields would stay unset and NewSearchSource would panic instead of
  // giving the error or body a test expects.
  SearchRequest r;
  json::Decode(json::ParseStrict(text), r, json::kStrict);
  CompileSearchFields(ctx, r);
  return r;
}

// Runs the whole path from JSON text to engine body with a fresh context and request, so changes
// made to the request while it compiles cannot reach another case. The last argument, -1, sets no
// upper cap, so the sizes in the expected bodies come from the request or from the default of 100.
boost::json::value Body(std::string_view text, std::shared_ptr<elastic::BoolQuery> base = nullptr) {
  const global::Context ctx = ShopContext();
  SearchRequest r = Request(ctx, text);
  return NewSearchSource(ctx, r, std::move(base), -1).Source();
}

// Decoding and field compilation run inside the lambda too, so a failure there is reported as the
// case's text just like one from NewSearchSource.
std::string BodyError(std::string_view text) {
  return WhatOf([&] { Body(text); });
}

// The query of the body.
boost::json::value Query(std::string_view text) {
  // The body is held in a local because the member returned below is copied out of it.
  const boost::json::value body = Body(text);
  // A body without query gives JSON null, not an empty object. Callers that go on with at("bool")
  // then fail with an exception, so a missing query cannot pass for a match.
  if (!body.as_object().contains("query")) return nullptr;
  return body.at("query");
}

// Each expected text is a complete body, so an extra key fails a case as surely as a missing one.
// That is how the -1 case shows that "size" is left out and not sent as -1.
TEST(SearchBody, KeysOfTheBody) {
  // Two cases have values that differ from the request: the order "Asc" is accepted in mixed case
  // and written "asc", and the facet's limit of 3 becomes a terms size of 4, one more than was
  // asked for.
  const struct {
    const char* name;
    const char* request;
    const char* want;
  } cases[] = {
      {"empty list: no query, every document matches", R"({"objecttypes": ["book"]})",
       R"({"from":0,"size":100,"_source":true,"track_total_hits":true})"},
      {"offset and limit", R"({"objecttypes": ["book"], "offset": 20, "limit": 7})",
       R"({"from":20,"size":7,"_source":true,"track_total_hits":true})"},
      {"-1 sends no size", R"({"objecttypes": ["book"], "limit": -1})",
       R"({"from":0,"_source":true,"track_total_hits":true})"},
      {"a sub-search field with limit 0",
       R"({"objecttypes": ["book"], "limit": 0, "field": "_system_object_id"})",
       R"({"from":0,"size":0,"_source":true,"track_total_hits":true,
           "fields":["_system_object_id"]})"},
      {"sort descending, then ascending",
       R"({"objecttypes": ["book"], "sort": [{"field": "_system_object_id", "order": "desc"},
           {"field": "_score", "order": "Asc"}]})",
       R"({"from":0,"size":100,"_source":true,"track_total_hits":true,
           "sort":[{"_system_object_id":{"order":"desc"}},{"_score":{"order":"asc"}}]})"},
      {"facets", R"({"objecttypes": ["book"], "limit": 0,
           "aggregations": {"t": {"type": "term", "field": "book.title", "limit": 3}}})",
       R"({"from":0,"size":0,"_source":true,"track_total_hits":true,
           "aggregations":{"t":{"terms":{"field":"book.title","size":4}}}})"},
  };
  // EXPECT_TRUE lets the loop go on after a mismatch, and the case name tells which row failed.
  for (const auto& c : cases) EXPECT_TRUE(SameJson(Body(c.request), c.want)) << c.name;
}

// One request is used for several bodies here. NewSearchSource changes it in place, so these calls
// also show that a request with a compiled limit can be built again; fields left over from an
// earlier step must be reset by hand.
TEST(SearchBody, SourceFieldsAndHighlight) {
  const global::Context ctx = ShopContext();
  SearchRequest r = Request(ctx, R"({"objecttypes": ["book"]})");
  // Named source fields turn "_source" from true into an "includes" list.
  r.SourceFields = {"__object_id_maskfilter"};
  // A default SearchHighlight is enough to switch highlighting on: it gives the <em> tags and the
  // "default" encoder. With the optional unset, the body has no "highlight" key.
  r.Highlight = SearchHighlight{};
  EXPECT_TRUE(SameJson(NewSearchSource(ctx, r, nullptr, -1).Source(),
                       R"({"from":0,"size":100,"track_total_hits":true,
                           "_source":{"includes":["__object_id_maskfilter"]},
                           "highlight":{"pre_tags":["<em>"],"post_tags":["</em>"],
                                        "encoder":"default","fields":{"*":{}}}})"));
  // The third member selects the encoder: true gives "html", as the next comparison shows.
  r.Highlight = SearchHighlight{"<b>", "</b>", true};
  // The result is kept by value, since Source() returns a temporary and a reference into it would
  // dangle after this statement.
  const boost::json::value hl = NewSearchSource(ctx, r, nullptr, -1).Source().at("highlight");
  EXPECT_TRUE(SameJson(hl, R"({"pre_tags":["<b>"],"post_tags":["</b>"],"encoder":"html",
                               "fields":{"*":{}}})"));
  // Fields from doc values alone leave the sources out; beside source
  // fields they keep them.
  r.Highlight.reset();
  r.DocvalueFields = {"__object_id_maskfilter"};
  // With doc values set, "_source" has three outcomes in this test: false without source fields,
  // the "includes" list with them, and never the plain true of a request that names neither.
  for (const bool withSource : {false, true}) {
    // The mask filter field set at the top of the test is still in the request, so the first round
    // would otherwise run with a source field.
    r.SourceFields.clear();
    if (withSource) r.SourceFields = {"_objecttype"};
    const boost::json::value body = NewSearchSource(ctx, r, nullptr, -1).Source();
    EXPECT_TRUE(SameJson(body.at("docvalue_fields"), R"(["__object_id_maskfilter"])"));
    EXPECT_TRUE(
        SameJson(body.at("_source"), withSource ? R"({"includes":["_objecttype"]})" : "false"))
        << withSource;
  }
}

TEST(SearchBody, TheListJoinsTheMustClausesOfTheBase) {
  auto base = elastic::NewBoolQuery();
  // An empty bool query serves as a filter that is easy to recognise: it is written {"bool":{}},
  // and its presence in the result shows that the base was kept.
  base->Filter(elastic::NewBoolQuery());
  const boost::json::value body = Body(R"({"objecttypes": ["book"], "search": [
      {"type": "in", "fields": ["_system_object_id"], "in": [1]}]})",
                                       base);
  // Three levels are nested here: the base with its filter, the list's bool query in the base's
  // "must", and the element's query in the list's "must". A clause with one query is written as an
  // object and one with several as an array, which is why no brackets stand around the single
  // entries.
  EXPECT_TRUE(SameJson(body.at("query"), R"({"bool":{"filter":{"bool":{}},"must":{"bool":{
      "must":{"bool":{"should":{"terms":{"_system_object_id":[1]}},"minimum_should_match":"1"}}}}}})"));
  // A base without list query is the query as it is.
  auto alone = elastic::NewBoolQuery();
  // A second base object is built so that nothing joined to the first one can show up in this
  // body.
  alone->Filter(elastic::NewBoolQuery());
  EXPECT_TRUE(SameJson(Body(R"({"objecttypes": ["book"]})", alone).at("query"),
                       R"({"bool":{"filter":{"bool":{}}}})"));
}

// A request built in code can carry a finished query in an element. This test fixes that such an
// element skips the compile by type but still obeys its "bool".
TEST(SearchBody, APreparedQueryIsContributedWhateverTheType) {
  const global::Context ctx = ShopContext();
  SearchRequest r = Request(ctx, R"({"objecttypes": ["book"]})");
  SearchObject e;
  // An element of this type without a prepared query would fail with "Unsupported search type", so
  // a body at all proves that the type was not looked at.
  e.Type = "bogus";
  e.Bool = "must_not";
  e.Prepared = elastic::NewBoolQuery();
  // The element is added after Request has compiled the fields, which works because the list
  // itself is compiled later, in NewSearchSource.
  r.AddSearchObject(e);
  // Even without a base, the list's query sits in the "must" of an outer bool query. The
  // "must_not" of the element therefore appears one level further in.
  EXPECT_TRUE(SameJson(NewSearchSource(ctx, r, nullptr, -1).Source().at("query"),
                       R"({"bool":{"must":{"bool":{"must_not":{"bool":{}}}}}})"));
}

// The three values 1, 2 and 3 are markers: each gives a distinct element query, so the expected
// text shows which element went to which clause and in what order.
TEST(SearchBody, BoolAssembly) {
  const char* in1 =
      R"({"bool":{"should":{"terms":{"_system_object_id":[1]}},"minimum_should_match":"1"}})";
  const char* in2 =
      R"({"bool":{"should":{"terms":{"_system_object_id":[2]}},"minimum_should_match":"1"}})";
  const char* in3 =
      R"({"bool":{"should":{"terms":{"_system_object_id":[3]}},"minimum_should_match":"1"}})";
  // A null boolean leaves the "bool" key out altogether, which is how the default is tested. For
  // example, el("should", 1) gives an element with "in": [1] and "bool": "should", whose query is
  // in1.
  const auto el = [](const char* boolean, int v) {
    return std::string(R"({"type": "in", "fields": ["_system_object_id"], "in": [)") +
           std::to_string(v) + "]" +
           (boolean ? std::string(R"(, "bool": ")") + boolean + "\"" : "") + "}";
  };
  // The name of the clause is checked only for an element that yields a query: an empty complex
  // element with "maybe" passes here, while an "in" element with "maybe" fails in ListErrors.
  // Emptiness also travels upward: an empty complex element inside a nested one leaves the nested
  // element empty as well, so no "nested" query with an empty body is sent.
  const struct {
    const char* name;
    std::string search;
    std::string want;
  } cases[] = {
      {"two should and one must", el("should", 1) + "," + el("must", 2) + "," + el("should", 3),
       std::string(R"({"bool":{"must":)") + in2 + R"(,"should":[)" + in1 + "," + in3 +
           R"(],"minimum_should_match":"1"}})"},
      {"empty bool is must, must_not", el(nullptr, 1) + "," + el("must_not", 2),
       std::string(R"({"bool":{"must":)") + in1 + R"(,"must_not":)" + in2 + "}}"},
      {"an empty complex element adds nothing, whatever its bool",
       el(nullptr, 1) + R"(,{"type": "complex", "bool": "maybe", "search": []})",
       std::string(R"({"bool":{"must":)") + in1 + "}}"},
      {"complex: its own bool query",
       std::string(R"({"type": "complex", "bool": "must_not", "search": [)") + el("should", 1) +
           "]}",
       std::string(R"({"bool":{"must_not":{"bool":{"should":)") + in1 +
           R"(,"minimum_should_match":"1"}}}})"},
      {"nested: the path around the inner query",
       std::string(R"({"type": "nested", "path": "book._nested:book__rows", "search": [)") +
           el(nullptr, 1) + "]}",
       std::string(
           R"({"bool":{"must":{"nested":{"path":"book._nested:book__rows","query":{"bool":{"must":)") +
           in1 + "}}}}}}"},
      {"a nested element without inner query adds nothing",
       el(nullptr, 1) + R"(,{"type": "nested", "path": "book._nested:book__rows", "search": [
           {"type": "complex", "search": []}]})",
       std::string(R"({"bool":{"must":)") + in1 + "}}"},
  };
  for (const auto& c : cases) {
    const boost::json::value q =
        Query(R"({"objecttypes": ["book"], "search": [)" + c.search + "]}");
    // The outer "bool" and "must" are taken off first, because they belong to the wrapper and not
    // to the list. What remains is the list's own bool query, with its clauses and
    // "minimum_should_match".
    EXPECT_TRUE(SameJson(q.at("bool").at("must"), c.want)) << c.name;
  }
}

// The texts are compared in full, including each wrapper, so a changed prefix or a prefix added
// twice fails. The failure inside an inner list carries "Unable to build search query" once: only
// the outermost list is wrapped.
TEST(SearchBody, ListErrors) {
  // Elements are counted from zero within their own list. In the first case the outer element and
  // the first inner one are valid, the latter merely empty, so the faulty one is reported as #1.
  // In the range case a null "from" counts as no bound, which leaves the range without any.
  const struct {
    const char* name;
    const char* search;
    const char* want;
  } cases[] = {
      {"second element of an inner list without type",
       R"({"type": "complex", "search": [{"type": "complex", "search": []}, {"bool": "must"}]})",
       R"(Unable to build search query: Search element #1 needs "type" property.)"},
      {"unknown element type", R"({"type": "fuzzy"})",
       "Unable to build search query: Unsupported search type: fuzzy"},
      {"unknown bool",
       R"({"type": "in", "fields": ["_system_object_id"], "in": [1], "bool": "maybe"})",
       "Unable to build search query: Unknown BoolQuery type: maybe"},
      {"in with objecttype and fields",
       R"({"type": "in", "objecttype": "place", "fields": ["_system_object_id"], "in": [1]})",
       R"(Unable to build search query: type: "in" cannot have both, "fields" and "objecttypes" set.)"},
      {"in with an unknown objecttype", R"({"type": "in", "objecttype": "Place", "in": [1]})",
       R"(Unable to build search query: objecttype "Place" not found)"},
      {"in without values", R"({"type": "in", "fields": ["_system_object_id"], "in": []})",
       R"(Unable to build search query: CompileInQuery failed: [_system_object_id] needs an non empty Array "in" and "fields")"},
      {"in without fields", R"({"type": "in", "in": [1]})",
       R"(Unable to build search query: CompileInQuery failed: [] needs an non empty Array "in" and "fields")"},
      {"in on a field that is no in field", R"({"type": "in", "fields": ["_score"], "in": [1]})",
       R"(Unable to build search query: CompileInQuery failed: "fields" are not valid: Field "_score" not allowed in context "QUERY_IN")"},
      {"range without bounds (null is none)",
       R"({"type": "range", "field": "_created", "from": null})",
       R"(Unable to build search query: CompileRangeQuery failed: type: "range" needs from and/or to and field set.")"},
      {"range without field", R"({"type": "range", "from": 1})",
       R"(Unable to build search query: CompileRangeQuery failed: type: "range" needs from and/or to and field set.")"},
      {"range on an unknown field", R"({"type": "range", "field": "book.nope", "from": 1})",
       R"(Unable to build search query: CompileRangeQuery failed: "field" is not valid: Field "book.nope" not found)"},
      {"text on an unknown field", R"({"type": "text", "fields": ["book.nope"], "string": "x"})",
       R"(Unable to build search query: CompileTextQuery failed: "fields" are not valid: Field "book.nope" not found)"},
      {"text in an unknown mode",
       R"({"type": "text", "fields": ["_fulltext"], "string": "x", "query": "fuzzy"})",
       R"(Unable to build search query: CompileTextQuery failed: TextQuery for "_fulltext" failed: Unsupported query "fuzzy")"},
      {"changelog range without condition", R"({"type": "changelog_range"})",
       "Unable to build search query: CompileChangelogRangeQuery failed: changelog_range: Needs "
       "user, from, to, operation or comment"},
      {"match mode regex", R"({"type": "match", "mode": "regex", "string": "x"})",
       R"(Unable to build search query: Match mode "regex" not supported)"},
      {"element language not a database language",
       R"({"type": "text", "string": "x", "languages": ["fr-FR"]})",
       R"(Unable to build search query: Search.Language "fr-FR" not in database languages)"},
  };
  // Every case is a single outer element on the object type "book", so no other element can be the
  // source of the error.
  for (const auto& c : cases) {
    EXPECT_EQ(BodyError(std::string(R"({"objecttypes": ["book"], "search": [)") + c.search + "]}"),
              c.want)
        << c.name;
  }
}

// These requests have no search list, so their errors come without the "Unable to build search
// query" wrapper. A language error also differs by place: the request's own languages are checked
// against the base config with another text than the language of a sort entry.
TEST(SearchBody, RequestErrors) {
  const struct {
    const char* name;
    const char* request;
    const char* want;
  } cases[] = {
      {"limit below -1", R"({"limit": -2})", "Invalid limit -2, must be -1 or more"},
      {"request language", R"({"languages": ["fr-FR"]})",
       R"(Search.Language "fr-FR" not in base config database languages)"},
      {"sort order", R"({"sort": [{"field": "_system_object_id", "order": "up"}]})",
       R"(Unknown sort order "up")"},
      {"sort field", R"({"sort": [{"field": "book.title.nope"}]})",
       R"(field "book.title.nope" is not valid for "sort": Field "book.title.nope" not found)"},
      {"sort language", R"({"sort": [{"field": "_system_object_id", "language": "de"}]})",
       R"(Search.Language "de" not in database languages)"},
      {"sub-search field", R"({"field": "_score"})",
       R"(Field "_score" not allowed in context "QUERY_IN")"},
  };
  for (const auto& c : cases) {
    // The object type is added to the parsed object so that the rows hold just the part that
    // fails.
    boost::json::object r = json::ParseStrict(c.request).as_object();
    r["objecttypes"] = boost::json::array{"book"};
    EXPECT_EQ(BodyError(json::Write(r)), c.want) << c.name;
  }
}

// Gives the values 0 to n-1. The cast makes them signed JSON integers, the kind that small numbers
// in parsed text have too, and the last value of Numbers(65536) is 65535.
std::vector<boost::json::value> Numbers(size_t n) {
  std::vector<boost::json::value> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.emplace_back(static_cast<int64_t>(i));
  return v;
}

// An "in" element gives one query per field, joined by "should", so a hit in any field is enough.
// Values and null need different queries: terms cannot find a missing field, so null becomes a
// must_not exists query, placed before the terms query even when null comes last in the list.
TEST(SearchElements, InValues) {
  // With include_path, the target depends on the object type: "place" is searched through its path
  // ids alone, while "poly" needs its own _id and its _paths, hence two terms queries. A field
  // named twice is searched once.
  const struct {
    const char* name;
    const char* element;
    const char* want;
  } cases[] = {
      {"only null: per field the must_not exists query",
       R"({"type": "in", "fields": ["_latest_version_deleted_at"], "in": [null]})",
       R"({"bool":{"should":{"bool":{"should":{"bool":{"must_not":{"exists":{"field":"_latest_version_deleted_at"}}}},
           "minimum_should_match":"1"}},"minimum_should_match":"1"}})"},
      {"a value and null", R"({"type": "in", "fields": ["_system_object_id"], "in": ["a", null]})",
       R"({"bool":{"should":{"bool":{"should":[{"bool":{"must_not":{"exists":{"field":"_system_object_id"}}}},
           {"terms":{"_system_object_id":["a"]}}],"minimum_should_match":"1"}},"minimum_should_match":"1"}})"},
      {"two fields, one named twice",
       R"({"type": "in", "fields": ["_system_object_id", "_created", "_system_object_id"], "in": [5, 6]})",
       R"({"bool":{"should":[{"terms":{"_system_object_id":[5,6]}},{"terms":{"_created":[5,6]}}],
           "minimum_should_match":"1"}})"},
      {"_pool with include_path",
       R"({"type": "in", "objecttype": "_pool", "include_path": true, "in": [3]})",
       R"({"bool":{"should":{"terms":{"_pool._path.pool._id":[3]}},"minimum_should_match":"1"}})"},
      {"_pool", R"({"type": "in", "objecttype": "_pool", "in": [3]})",
       R"({"bool":{"should":{"terms":{"_pool.pool._id":[3]}},"minimum_should_match":"1"}})"},
      {"hierarchical object type with include_path",
       R"({"type": "in", "objecttype": "place", "include_path": true, "in": [3]})",
       R"({"bool":{"should":{"terms":{"_linked.place._path._id":[3]}},"minimum_should_match":"1"}})"},
      {"polyhierarchical object type with include_path",
       R"({"type": "in", "objecttype": "poly", "include_path": true, "in": [3]})",
       R"({"bool":{"should":[{"terms":{"_linked.poly._id":[3]}},{"terms":{"_linked.poly._paths._id":[3]}}],
           "minimum_should_match":"1"}})"},
      {"object type without include_path", R"({"type": "in", "objecttype": "poly", "in": [3]})",
       R"({"bool":{"should":{"terms":{"_linked.poly._id":[3]}},"minimum_should_match":"1"}})"},
  };
  for (const auto& c : cases) {
    const boost::json::value q =
        Query(std::string(R"({"objecttypes": ["book", "review"], "search": [)") + c.element + "]}");
    // The first "bool" and "must" are the wrapper, the second pair the list's query. What is left
    // is the element's own query, which works because no element here names a "bool" and so each
    // goes to "must".
    EXPECT_TRUE(SameJson(q.at("bool").at("must").at("bool").at("must"), c.want)) << c.name;
  }
}

TEST(SearchElements, TermsChunksOf65535Values) {
  const global::Context ctx = ShopContext();
  // The two sizes sit on either side of the boundary: 65535 values fit into one terms query, and
  // one more needs a second.
  for (const size_t n : {size_t(65535), size_t(65536)}) {
    SearchRequest r = Request(ctx, R"({"objecttypes": ["book"]})");
    SearchObject e;
    e.Type = "in";
    e.Fields = {"_system_object_id"};
    e.In = Numbers(n);
    r.AddSearchObject(e);
    // The value is copied out of the temporary body, and the references taken below point into
    // this copy.
    const boost::json::value q = NewSearchSource(ctx, r, nullptr, -1)
                                     .Source()
                                     .at("query")
                                     .at("bool")
                                     .at("must")
                                     .at("bool")
                                     .at("must");
    const boost::json::value& terms = q.at("bool").at("should");
    // A single chunk stands directly in the field's place, without a bool query around it.
    if (n == 65535) {
      EXPECT_EQ(terms.at("terms").at("_system_object_id").as_array().size(), 65535u);
      continue;
    }
    // Several chunks are alternatives, so one match must suffice: 65536 values become a chunk of
    // 65535 and a chunk of 1.
    EXPECT_EQ(terms.at("bool").at("minimum_should_match"), "1");
    const auto& chunks = terms.at("bool").at("should").as_array();
    // This has to be an ASSERT, since the lines below index both chunks.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].at("terms").at("_system_object_id").as_array().size(), 65535u);
    // The values start at zero, so the one left over is 65535; a lost or repeated value at the
    // boundary would show here.
    EXPECT_TRUE(SameJson(chunks[1], R"({"terms":{"_system_object_id":[65535]}})"));
  }
}

// Each request has one element whose compiled query is compared alone, without the list around it.
TEST(SearchElements, TextRangeAndChangelog) {
  // A token value joins a field number, a language and the text with colons. The value without
  // language comes first, then one per language in the order given, so "en-US", "de-DE" yields
  // three values. In a range, a bound without its "_equals" key is inclusive: "from": 3 gives
  // include_lower true, while "to_equals": false gives include_upper false. A bound not given is
  // sent as null.
  const struct {
    const char* name;
    const char* request;
    const char* want;
  } cases[] = {
      {"text in token mode: one value without and one per language",
       R"({"objecttypes": ["book"], "languages": ["en-US", "de-DE"],
           "search": [{"type": "text", "fields": ["book.title"], "query": "token", "string": "Berlin"}]})",
       R"({"terms":{"_token":["41::Berlin","41:en-US:Berlin","41:de-DE:Berlin"]}})"},
      {"token mode of a field without data model field",
       R"({"objecttypes": ["book"], "languages": ["de-DE"],
           "search": [{"type": "match", "mode": "token", "string": "x"}]})",
       R"({"terms":{"_token":["0::x","0:de-DE:x"]}})"},
      {"element languages for the token values",
       R"({"objecttypes": ["book"], "search": [{"type": "text", "fields": ["book.title"],
           "query": "token", "string": "B", "languages": ["de-DE"]}]})",
       R"({"terms":{"_token":["41::B","41:de-DE:B"]}})"},
      {"range: the field's range query",
       R"({"objecttypes": ["book"], "search": [{"type": "range", "field": "_system_object_id",
           "from": 3, "to_equals": false, "to": 9}]})",
       R"({"range":{"_system_object_id":{"from":3,"to":9,"include_lower":true,"include_upper":false}}})"},
      {"range on a link alias: a number gives the linked system object id",
       R"({"objecttypes": ["book"], "search": [{"type": "range", "field": "book.place", "from": 12}]})",
       R"({"range":{"book.place._system_object_id":{"from":12,"to":null,"include_lower":true,
           "include_upper":true}}})"},
      {"changelog range: the query of the _changelog field",
       R"({"objecttypes": ["book"], "search": [{"type": "changelog_range", "user": 7,
           "operation": "UPDATE", "fields": ["ignored"], "field": "ignored"}]})",
       R"({"bool":{"must":[{"term":{"_changelog.user_id":7}},
           {"term":{"_changelog.operation":"UPDATE"}}]}})"},
  };
  for (const auto& c : cases) {
    const boost::json::value q = Query(c.request);
    EXPECT_TRUE(SameJson(q.at("bool").at("must").at("bool").at("must"), c.want)) << c.name;
  }
}

// The match element is checked against the text element's output and not against fixed JSON, so
// the pairs stay valid when the text query itself changes.
TEST(SearchElements, MatchAndTextOverFulltext) {
  const global::Context ctx = ShopContext();
  // A match element searches like the text element of its query kind.
  const auto textOf = [&](const char* element) {
    // A new request per call keeps the in-place changes of one compile out of the next.
    SearchRequest r = Request(
        ctx, std::string(R"({"objecttypes": ["book"], "languages": ["de-DE"], "search": [)") +
                 element + "]}");
    return NewSearchSource(ctx, r, nullptr, -1).Source().at("query");
  };
  // "phrase" turns wildcard mode into the ordered form, a match without mode behaves like "match",
  // and leaving out the fields is the same as naming _fulltext.
  const struct {
    const char* match;
    const char* text;
  } cases[] = {
      {R"({"type": "match", "mode": "wildcard", "phrase": true, "string": "a b"})",
       R"({"type": "text", "query": "intervals_ordered", "string": "a b"})"},
      {R"({"type": "match", "mode": "fulltext", "string": "a b"})",
       R"({"type": "text", "fields": ["_fulltext"], "query": "match", "string": "a b"})"},
      {R"({"type": "match", "string": "a b"})",
       R"({"type": "text", "query": "match", "string": "a b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.match), textOf(c.text)) << c.match;
  const boost::json::value q = textOf(R"({"type": "text", "query": "match", "string": "a b"})");
  // Since a single clause is written as an object, this proves that the default search adds one
  // query and not one per field.
  EXPECT_TRUE(q.at("bool").at("must").at("bool").at("must").at("bool").at("should").is_object())
      << "one text query over _fulltext: " << json::Write(q);
}

TEST(SearchElements, AliasesOfLinkColumns) {
  const global::Context ctx = ShopContext();
  SearchRequest r = Request(ctx, R"({"objecttypes": ["book"]})");
  // A reference into the request's compiled fields, so the request has to outlive it.
  const RequestSearchFields& f = *r.RequestFields;
  const boost::json::value number(12), text("Berlin");
  // The kind of the value picks the target of a link column: a number means the linked object's
  // id, a string its three standard texts. "_created" has no alias and passes through unchanged in
  // its place.
  EXPECT_EQ(Compile(f.Aliases.get(), ctx, f.Fields, {"book.place", "_created"}, &number),
            (std::vector<std::string>{"book.place._system_object_id", "_created"}));
  EXPECT_EQ(Compile(f.Aliases.get(), ctx, f.Fields, {"book.place"}, &text),
            (std::vector<std::string>{"book.place._standard.1.text", "book.place._standard.2.text",
                                      "book.place._standard.3.text"}));
  // Without an alias map the names come back as they are, even where an alias exists.
  EXPECT_EQ(Compile(nullptr, ctx, f.Fields, {"book.place"}, &number),
            std::vector<std::string>{"book.place"});
  // The first "in" value decides.
  const boost::json::value q = Query(R"({"objecttypes": ["book"], "search": [
      {"type": "in", "fields": ["book.place"], "in": [12, "x"]}]})");
  // The number 12 comes first, so the whole list, "x" included, goes to the id field. The values
  // are not split by kind.
  EXPECT_TRUE(SameJson(q.at("bool").at("must").at("bool").at("must"),
                       R"({"bool":{"should":{"terms":{"book.place._system_object_id":[12,"x"]}},
                           "minimum_should_match":"1"}})"));
  // A text on the link asks the linked object's texts, which find nothing:
  // they stand in the document whether or not the user may read that object.
  const std::string nothing = R"({"terms":{"__mask_id_pool_id":["0:0"]}})";
  for (const char* element :
       {R"({"type": "in", "fields": ["book.place"], "in": ["Berlin"]})",
        R"({"type": "match", "fields": ["book.place"], "string": "Berlin"})",
        R"({"type": "match", "fields": ["book.place._standard.1.text"], "string": "Berlin"})",
        R"({"type": "in", "fields": ["book.place._path._standard.1.text"], "in": ["Berlin"]})",
        // The parents' texts on an object's own path, likewise.
        R"({"type": "in", "fields": ["_path._standard.1.text"], "in": ["Berlin"]})",
        R"({"type": "match", "fields": ["_path._standard.2.text"], "string": "Berlin"})"}) {
    SCOPED_TRACE(element);
    // The own-path fields without the "book." prefix are asked of "place", the hierarchical type;
    // the others go through the link column of "book".
    const std::string type =
        std::string(element).find("book.") != std::string::npos ? "book" : "place";
    const std::string text = json::Write(
        Query(std::string(R"({"objecttypes": [")") + type + R"("], "search": [)" + element + "]}"));
    // The query is searched as text because the shapes around the clause differ between "in" and
    // "match" elements.
    EXPECT_NE(text.find(nothing), std::string::npos) << text;
    // The searched string must be gone from the whole query, not just be joined by the clause that
    // finds nothing; otherwise another alternative could still match on it.
    EXPECT_EQ(text.find("Berlin"), std::string::npos) << text;
  }
  // The object's own standard texts are searched as ever.
  const std::string own = json::Write(Query(R"({"objecttypes": ["book"], "search": [
      {"type": "in", "fields": ["_standard.1.text"], "in": ["Dune"]}]})"));
  // The counterpart to the loop above: the replacement must stay limited to texts of linked
  // objects and parents, and not swallow a search on the object's own texts.
  EXPECT_NE(own.find("Dune"), std::string::npos) << own;
}

// A text becomes the request of its one element, with the object types of
// the context filled in and its body built once.
TEST(SearchParse, ATextGivesTheCompiledRequest) {
  const global::Context ctx = ShopContext();
  SearchRequest r = Parse(ctx, R"(book.title =@ "x" && _system_object_id > 5)");
  // The operators show in the fields: =@ becomes "intervals_ordered", > becomes a "from" with
  // from_equals false, and && puts both sides into one complex element with "must".
  EXPECT_TRUE(SameJson(json::Encode(r),
                       R"({"objecttypes": ["book", "review", "place", "poly"], "search": [
        {"type": "complex", "bool": "must", "search": [
          {"type": "text", "fields": ["book.title"], "bool": "must", "string": "x",
           "query": "intervals_ordered"},
          {"type": "range", "field": "_system_object_id", "from": 5, "from_equals": false}]}],
        "generate_rights": false, "include_deleted": false})"))
      << json::Write(json::Encode(r));
  // The request is the one the JSON form of the same search compiles to.
  SearchRequest same = Request(ctx, R"({"search": [{"type": "complex", "search": [
      {"type": "text", "fields": ["book.title"], "string": "x", "query": "intervals_ordered"},
      {"type": "range", "field": "_system_object_id", "from": 5, "from_equals": false}]}]})");
  // The JSON form leaves out "bool" and the object types, so equal bodies show that the defaults
  // match what Parse writes explicitly. Comparing the written text makes the order of keys count
  // as well.
  EXPECT_EQ(json::Write(NewSearchSource(ctx, r, nullptr, -1).Source()),
            json::Write(NewSearchSource(ctx, same, nullptr, -1).Source()));
}

TEST(SearchParse, Failures) {
  const global::Context ctx = ShopContext();
  // An unknown field fails with the field error of the JSON form, not Parse.
  const std::string unknown = WhatOf([&] { Parse(ctx, "book.nope == 1"); });
  // Request merely decodes and compiles the fields, so the JSON form needs the NewSearchSource
  // call to reach the element error. Parse reaches it by itself because it builds the body.
  EXPECT_EQ(unknown, WhatOf([&] {
              SearchRequest r = Request(
                  ctx, R"({"search": [{"type": "in", "fields": ["book.nope"], "in": [1]}]})");
              NewSearchSource(ctx, r, nullptr, -1);
            }));
  EXPECT_EQ(
      unknown,
      R"(Unable to build search query: CompileInQuery failed: "fields" are not valid: Field "book.nope" not found)");
  try {
    Parse(ctx, "book.nope == 1");
    // Without this line, a Parse that returned normally would leave the block unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const verrors::Error& e) {
    // The message alone does not tell the kinds of error apart, so the type is checked too:
    // callers can tell a badly written text from a well-formed one that names an unknown field.
    EXPECT_FALSE(query::ErrParse().Is(e));
  }
  // A field that does not admit the comparison fails too.
  const std::string unsuitable = WhatOf([&] { Parse(ctx, "_score > 1"); });
  // The loose check makes sure there is a message about the field; the comparison that follows
  // then requires it to equal that of the JSON form.
  EXPECT_NE(unsuitable.find("_score"), std::string::npos) << unsuitable;
  EXPECT_EQ(unsuitable, WhatOf([&] {
              SearchRequest r =
                  Request(ctx, R"({"search": [{"type": "range", "field": "_score", "from": 1,
                      "from_equals": false}]})");
              NewSearchSource(ctx, r, nullptr, -1);
            }));
  // Syntax and action errors are the typed Parse error.
  for (const char* text : {"book.title", "book.title < null", "(a == 1"}) {
    // The texts fail in different ways: a field without comparison, an ordering against null, and
    // a parenthesis left open. An exception of another type is not caught here and fails the test.
    try {
      Parse(ctx, text);
      ADD_FAILURE() << text << " accepted";
    } catch (const query::ErrParseError& e) {
      // The error carries the text as it was entered, and status 400 marks it as a fault of the
      // request.
      EXPECT_EQ(e.GetQuery(), text);
      EXPECT_EQ(e.GetStatusCode(), 400) << text;
    }
  }
}

}  // namespace
}  // namespace bodytest
}  // namespace vyro::search
