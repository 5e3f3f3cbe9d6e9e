// Building and encoding a typical object-search body with the builders
// (read filter of 20 principals, best-mask filter, a text condition, three
// facets, two sorts, highlight "*", paging, source off, exact totals)
// against writing the same JSON value directly with Boost.JSON and encoding
// it, and against encoding an already built value alone. Both sides encode
// with the client's writer into a fresh text, as the search request does.
// Ours and the baseline run alternately (medians of at least 7 calls of
// 2000 bodies each); "of bare" is the baseline's time over ours, against
// the target 0.5 (ours within twice the baseline's time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "elastic/bool_query.h"
#include "elastic/highlight.h"
#include "elastic/search_source.h"
#include "elastic/sort.h"
#include "elastic/term_query.h"
#include "elastic/terms_aggregation.h"
#include "elastic/terms_query.h"
#include "json/json.h"
#include "paired.h"

namespace elastic_builder_bench {

namespace bjson = boost::json;

// Calls per timed run on either side. The loops in main and the amount handed to Paired::Add both
// use it, so a rate in bodies stays right when it changes.
constexpr int kBodies = 2000;

// A user in 19 groups, with presets on two of them.
struct Caller {
  std::vector<std::string> principals;
  std::vector<std::string> presets{"group:3:7", "group:12:2"};
  // Gives 20 principals, the user plus 19 groups, which become the 20 values of the "__who_read"
  // terms clause on both sides.
  Caller() {
    principals.push_back("user:41");
    for (int g : {1, 3, 5, 8, 12, 17, 23, 31, 40, 52, 67, 71, 88, 93, 104, 117, 130, 142, 151})
      principals.push_back("group:" + std::to_string(g));
  }
};

// Builds the whole query tree afresh on each call, so the timing covers building as well as
// encoding. Any change to a clause here needs the same change in Direct, or main stops before
// measuring.
std::string WithBuilders(const Caller& c) {
  using namespace elastic;
  auto readFilter = NewBoolQuery();
  readFilter
      ->Should(NewTermsQueryFromStrings("__who_read", c.principals),
               NewTermsQueryFromStrings("__who_preset", c.presets))
      .MinimumShouldMatch("1");
  // The mask filter has three ways to match: mask "12:7" only together with tag 4 or 9, mask
  // "15:7" only without tag 11, and five further masks with no condition on tags.
  auto includeTagged = NewBoolQuery();
  includeTagged->Must(NewTermQuery("__mask_id_pool_id", "12:7"), NewTermsQuery("_tags._id", 4, 9));
  auto excludeTagged = NewBoolQuery();
  excludeTagged->Must(NewTermQuery("__mask_id_pool_id", "15:7"))
      .MustNot(NewTermsQuery("_tags._id", 11));
  auto bestMask = NewBoolQuery();
  bestMask->MinimumShouldMatch("1").Should(
      includeTagged, excludeTagged,
      NewTermsQuery("__mask_id_pool_id", "12:0", "13:7", "13:8", "14:0", "16:9"));
  // No minimum is set here: a bool query with nothing but should clauses already needs one of them
  // to match. Direct leaves it out for this clause too.
  auto text = NewBoolQuery();
  text->Should(NewTermQuery("_fulltext.text", "bunny"),
               NewTermQuery("_fulltext.l10ntext.de-DE", "bunny"));
  auto query = NewBoolQuery();
  query->Must(text, NewTermsQuery("_objecttype", "bilder", "dokumente"))
      .Filter(readFilter, bestMask);

  SearchSource s;
  // Highlighter() passes the chain on to the highlight part, so the calls after it set fields and
  // tags there; settings of the search itself have to come before it.
  s.Query(query)
      .From(0)
      .Size(50)
      .FetchSource(false)
      .TrackTotalHits(true)
      .SortBy(NewFieldSort("bilder._standard.1.text.de-DE.sort"),
              std::make_shared<FieldSort>(FieldSort("_system_object_id").Desc()))
      .Aggregation("_objecttype",
                   std::make_shared<TermsAggregation>(TermsAggregation("_objecttype").Size(100)))
      .Aggregation("_pool",
                   std::make_shared<TermsAggregation>(TermsAggregation("_pool.pool._id").Size(20)))
      .Aggregation("_tags",
                   std::make_shared<TermsAggregation>(TermsAggregation("_tags._id").Size(50)))
      .Highlighter()
      .Fields(NewHighlighterField("*"))
      .PreTags("<em class=\"hl\">")
      .PostTags("</em>")
      .Encoder("html");
  return json::Write(s.Source());
}

// The direct baseline builds each object with emplace and moves (no
// initializer lists, whose value_ref copies would flatter the builders).
bjson::object One(std::string_view key, bjson::value v) {
  // Gives an object with a single member, e.g. One("order", "desc") is {"order":"desc"}. Taking v
  // by value lets callers move a nested value in without a deep copy.
  bjson::object o;
  o.emplace(key, std::move(v));
  return o;
}

template <class... V>
bjson::array List(V&&... values) {
  // Reserving the exact count means a single allocation, and forwarding moves temporaries such as
  // the objects from Term into the array.
  bjson::array a;
  a.reserve(sizeof...(V));
  (a.emplace_back(std::forward<V>(values)), ...);
  return a;
}

bjson::object Terms(std::string_view field, bjson::array values) {
  return One("terms", One(field, std::move(values)));
}

// Copies the strings, since the same Caller serves every iteration and must stay intact.
bjson::object Terms(std::string_view field, const std::vector<std::string>& values) {
  bjson::array a;
  a.reserve(values.size());
  for (const auto& v : values) a.emplace_back(v);
  return Terms(field, std::move(a));
}

bjson::object Term(std::string_view field, bjson::value v) {
  return One("term", One(field, std::move(v)));
}

// Clauses come as pointers because the elements of an initializer list are const and could only be
// copied. The values pointed to are moved from, so each may be passed to just one call.
bjson::object Bool(std::initializer_list<std::pair<std::string_view, bjson::value*>> clauses,
                   bool minimumShouldMatch = false) {
  bjson::object b;
  for (auto& [k, v] : clauses) b.emplace(k, std::move(*v));
  // The text "1", not a number, to equal what MinimumShouldMatch("1") gives; a numeric 1 would
  // make the comparison in main fail.
  if (minimumShouldMatch) b.emplace("minimum_should_match", "1");
  return One("bool", std::move(b));
}

bjson::object TermsAgg(std::string_view field, int64_t size) {
  bjson::object t;
  t.emplace("field", field);
  t.emplace("size", size);
  return One("terms", std::move(t));
}

bjson::object Order(std::string_view field, std::string_view order) {
  return One(field, One("order", bjson::string(order)));
}

bjson::value Direct(const Caller& c) {
  // The clause values are named locals because Bool needs their addresses.
  bjson::value readShould =
      List(Terms("__who_read", c.principals), Terms("__who_preset", c.presets));
  bjson::value includeMust =
      List(Term("__mask_id_pool_id", "12:7"), Terms("_tags._id", List(4, 9)));
  // A single clause stands as a bare object, while several form an array, as in includeMust above.
  // The builders' output has to have the same shape to compare equal.
  bjson::value excludeMust = Term("__mask_id_pool_id", "15:7");
  bjson::value excludeNot = Terms("_tags._id", List(11));
  bjson::value include = Bool({{"must", &includeMust}});
  bjson::value exclude = Bool({{"must", &excludeMust}, {"must_not", &excludeNot}});
  bjson::value maskShould =
      List(std::move(include), std::move(exclude),
           Terms("__mask_id_pool_id", List("12:0", "13:7", "13:8", "14:0", "16:9")));
  bjson::value textShould =
      List(Term("_fulltext.text", "bunny"), Term("_fulltext.l10ntext.de-DE", "bunny"));
  bjson::value must =
      List(Bool({{"should", &textShould}}), Terms("_objecttype", List("bilder", "dokumente")));
  bjson::value filter =
      List(Bool({{"should", &readShould}}, true), Bool({{"should", &maskShould}}, true));

  bjson::object body;
  body.emplace("from", 0);
  body.emplace("size", 50);
  body.emplace("query", Bool({{"must", &must}, {"filter", &filter}}));
  body.emplace("_source", false);
  // The ascending order is spelled out here, although WithBuilders names no order for its first
  // sort.
  body.emplace("sort", List(Order("bilder._standard.1.text.de-DE.sort", "asc"),
                            Order("_system_object_id", "desc")));
  body.emplace("track_total_hits", true);
  bjson::object aggs;
  aggs.emplace("_objecttype", TermsAgg("_objecttype", 100));
  aggs.emplace("_pool", TermsAgg("_pool.pool._id", 20));
  aggs.emplace("_tags", TermsAgg("_tags._id", 50));
  body.emplace("aggregations", std::move(aggs));
  bjson::object highlight;
  highlight.emplace("pre_tags", List("<em class=\"hl\">"));
  highlight.emplace("post_tags", List("</em>"));
  highlight.emplace("encoder", "html");
  highlight.emplace("fields", One("*", bjson::object()));
  body.emplace("highlight", std::move(highlight));
  return body;
}

}  // namespace elastic_builder_bench

int main(int argc, char** argv) {
  using namespace elastic_builder_bench;
  benchmark::Initialize(&argc, argv);
  const Caller caller;
  const std::string ours = WithBuilders(caller);
  // Comparing parsed values ignores the order of object members, so the two sides may emit keys
  // differently, but array order and value types count. A mismatch ends the run, as timings of
  // different bodies would mean nothing.
  if (bjson::parse(ours) != bjson::parse(json::Write(Direct(caller)))) {
    std::fprintf(stderr, "the two bodies differ:\n%s\n%s\n", ours.c_str(),
                 json::Write(Direct(caller)).c_str());
    return 1;
  }
  std::printf("body: %zu bytes\n", ours.size());
  const bjson::value built = Direct(caller);
  // Summing the sizes uses every result, and DoNotOptimize at the end keeps the sum alive, so the
  // compiler can't drop the work.
  size_t sink = 0;
  vyro::bench::Paired paired;
  paired.Add(
      "build+encode vs direct value+encode", kBodies, "body", 0.5,
      [&] {
        for (int i = 0; i < kBodies; ++i) sink += WithBuilders(caller).size();
      },
      [&] {
        for (int i = 0; i < kBodies; ++i) sink += json::Write(Direct(caller)).size();
      });
  // Here the baseline only encodes, so 0.5 leaves building about as much time as encoding: if
  // encoding takes 10 µs, build plus encode may take 20 µs.
  paired.Add(
      "build+encode vs encode of a built value", kBodies, "body", 0.5,
      [&] {
        for (int i = 0; i < kBodies; ++i) sink += WithBuilders(caller).size();
      },
      [&] {
        for (int i = 0; i < kBodies; ++i) sink += json::Write(built).size();
      });
  // The callbacks hold references to caller, built and sink, which therefore have to live until
  // this returns.
  paired.Run();
  benchmark::DoNotOptimize(sink);
  return 0;
}
