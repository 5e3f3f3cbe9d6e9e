/*
 * Checks the JSON bodies that the search builders write, first on their own and then against an
 * embedded engine. The table tests pair a small build function with the wanted body. Later tests
 * cover children changed after they were added, errors thrown by a child's Source, and a full
 * object search sent to the engine. The New functions return shared pointers while setters return
 * references, so chains start with an arrow and go on with dots. The engine tests share a fixture
 * with four documents, from which the wanted hits, totals and facets follow.
 */
#include "elastic/search_source.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/test_support.h"
#include "elastic/bool_query.h"
#include "elastic/term_query.h"
#include "elastic/terms_aggregation.h"
#include "elastic/terms_query.h"
#include "elastic/test_support.h"
#include "searchdb/engine.h"

namespace elastic {
namespace {

// build returns the finished value rather than the builder, since the builder made inside the
// lambda ends with it. It runs only in RunBodyCases, under the trace of its name.
struct BodyCase {
  std::string name;
  std::function<boost::json::value()> build;
  std::string want;
};

// A wrong body is recorded and the loop goes on to the later cases. An exception from build is not
// caught here and ends the whole test.
void RunBodyCases(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(SameJson(c.build(), c.want));
  }
}

// The builder p after f has set it up: chains of setters return references.
template <class T, class F>
std::shared_ptr<T> With(std::shared_ptr<T> p, F&& f) {
  // The result of f is dropped, so f may end in a chain. Returning p gives SortBy, Rescorer and
  // the like the owning pointer they take, which a chain ending in a reference can't supply.
  f(*p);
  return p;
}

// The boost serves to tell rescorers apart in a body: QueryRescorer(2) shows up as "boost":2
// within its step.
std::shared_ptr<FakeRescorer> QueryRescorer(int64_t boost) {
  return std::make_shared<FakeRescorer>(
      "query", boost::json::object{
                   {"rescore_query",
                    boost::json::object{{"match_all", boost::json::object{{"boost", boost}}}}}});
}

// Each case starts from a new search source and compares the complete body, so a key that should
// have been left out fails the case just as a wrong value does.
TEST(SearchSource, Settings) {
  RunBodyCases({
      {"nothing set", [] { return NewSearchSource()->Source(); }, "{}"},
      {"from 0 written, size -1 not", [] { return NewSearchSource()->From(0).Source(); },
       R"({"from":0})"},
      {"size 0, from back to -1",
       [] { return NewSearchSource()->From(5).From(-1).Size(0).Source(); }, R"({"size":0})"},
      {"optional booleans false and numbers 0",
       [] {
         // false and 0 count as set values here. Dropping them would make an explicit "no" look
         // the same as a setting that was never made.
         return NewSearchSource()
             ->Explain(false)
             .Version(false)
             .SeqNoAndPrimaryTerm(false)
             .TrackScores(false)
             .MinScore(0)
             .TerminateAfter(0)
             .Source();
       },
       R"({"explain":false,"version":false,"seq_no_primary_term":false,"track_scores":false,)"
       R"("min_score":0,"terminate_after":0})"},
      {"profile only when true", [] { return NewSearchSource()->Profile(false).Source(); }, "{}"},
      {"profile true", [] { return NewSearchSource()->Profile(true).Source(); },
       R"({"profile":true})"},
      {"empty timeout is unset", [] { return NewSearchSource()->Timeout("").Source(); }, "{}"},
      {"timeout in millis", [] { return NewSearchSource()->TimeoutInMillis(500).Source(); },
       R"({"timeout":"500ms"})"},
      {"no stored fields", [] { return NewSearchSource()->NoStoredFields().Source(); },
       R"({"stored_fields":[]})"},
      {"one stored field is a bare text",
       [] { return NewSearchSource()->StoredField("_id").Source(); }, R"({"stored_fields":"_id"})"},
      {"two stored fields a list",
       [] { return NewSearchSource()->StoredField("a").StoredFields("b").Source(); },
       R"({"stored_fields":["a","b"]})"},
      {"doc-value fields, plain and with format",
       [] {
         // Plain names become texts and a name with a format becomes an object, yet all share one
         // list in the order of the calls.
         return NewSearchSource()
             ->DocvalueField("a")
             .DocvalueFieldWithFormat({"d", "epoch_millis"})
             .DocvalueFields("b", "c")
             .Source();
       },
       R"({"docvalue_fields":["a",{"field":"d","format":"epoch_millis"},"b","c"]})"},
      {"script fields by name",
       [] {
         // A script with a language is written as an object with source and lang, while
         // NewScript("1") without one shrinks to the bare text "1".
         auto s = NewScript("doc['n'].value * 2");
         s->Lang("painless");
         return NewSearchSource()
             ->ScriptField(NewScriptField("twice", s))
             .ScriptFields(NewScriptField("raw", NewScript("1")))
             .Source();
       },
       R"({"script_fields":{"twice":{"script":{"source":"doc['n'].value * 2","lang":"painless"}},)"
       R"("raw":{"script":"1"}}})"},
      {"source off", [] { return NewSearchSource()->FetchSource(false).Source(); },
       R"({"_source":false})"},
      {"source on without lists", [] { return NewSearchSource()->FetchSource(true).Source(); },
       R"({"_source":true})"},
      {"one include, no exclude",
       [] { return NewSearchSource()->FetchSourceIncludeExclude({"_id"}, {}).Source(); },
       R"({"_source":{"includes":["_id"]}})"},
      {"FetchSource keeps the lists of the held filter",
       [] {
         // FetchSource(true) changes only the flag of the filter already held. If it made a new
         // filter, the lists would be lost and the body would have a bare true.
         return NewSearchSource()
             ->FetchSourceIncludeExclude({"a"}, {"b"})
             .FetchSource(true)
             .Source();
       },
       R"({"_source":{"includes":["a"],"excludes":["b"]}})"},
      {"sort by field and direction",
       [] { return NewSearchSource()->Sort("title", false).Source(); },
       R"({"sort":[{"title":{"order":"desc"}}]})"},
      {"sorters in insertion order",
       [] {
         // Ascending is set by hand because a SortInfo starts out descending, whereas NewFieldSort
         // starts ascending.
         SortInfo info;
         info.Field = "b";
         info.Ascending = true;
         return NewSearchSource()
             ->SortBy(With(NewFieldSort("_score"), [](auto& x) { x.Desc(); }))
             .SortWithInfo(info)
             .Sort("c", true)
             .Source();
       },
       R"({"sort":[{"_score":{"order":"desc"}},{"b":{"order":"asc"}},{"c":{"order":"asc"}}]})"},
      {"track total hits as given: true",
       [] { return NewSearchSource()->TrackTotalHits(true).Source(); },
       R"({"track_total_hits":true})"},
      {"track total hits as given: false and a number",
       [] { return NewSearchSource()->TrackTotalHits(false).TrackTotalHits(100).Source(); },
       R"({"track_total_hits":100})"},
      {"search after values in order",
       [] { return NewSearchSource()->SearchAfter("t", 3).SearchAfter(nullptr).Source(); },
       R"({"search_after":["t",3,null]})"},
      {"index boosts in order",
       [] {
         // Boosts go out as a list of one-key objects, which keeps their order. A boost of 0 is
         // written too.
         return NewSearchSource()->IndexBoost("a", 1.5).IndexBoosts(IndexBoost{"b", 0}).Source();
       },
       R"({"indices_boost":[{"a":1.5},{"b":0}]})"},
      {"aggregations by name; a second one under a name replaces",
       [] {
         // Three calls leave two aggregations: the second "types" takes over the first one's
         // entry, so its field is _mask and _objecttype is gone.
         return NewSearchSource()
             ->Aggregation("types", NewTermsAggregation("_objecttype"))
             .Aggregation("pools", NewTermsAggregation("_pool"))
             .Aggregation("types", NewTermsAggregation("_mask"))
             .Source();
       },
       R"({"aggregations":{"types":{"terms":{"field":"_mask"}},"pools":{"terms":{"field":"_pool"}}}})"},
      {"Highlighter makes and keeps one highlight",
       [] {
         // s needs a variable because Highlighter returns the highlight, and a chain can't get
         // back from there to the search source. The second call must find the highlight of the
         // first, or the field "*" would be missing.
         auto s = NewSearchSource();
         s->Highlighter().Field("*");
         s->Highlighter().PreTags("<em>");
         return s->Source();
       },
       R"({"highlight":{"pre_tags":["<em>"],"fields":{"*":{}}}})"},
      {"global suggest text without suggesters: no suggest",
       [] { return NewSearchSource()->GlobalSuggestText("helo").Source(); }, "{}"},
      {"suggesters by name with the global text",
       [] {
         // The text and the suggesters' names are keys of the same suggest object.
         return NewSearchSource()
             ->GlobalSuggestText("helo")
             .Suggester(std::make_shared<FakeSuggester>(
                 "spell", boost::json::parse(R"({"term":{"field":"t"}})")))
             .Source();
       },
       R"({"suggest":{"text":"helo","spell":{"term":{"field":"t"}}}})"},
      {"one rescore: its value alone, with the default window",
       [] {
         // The default window is set before the step is added here, and after it in
         // ChildrenChangedAfterAdding. Either order must give a step without its own window the
         // default.
         return NewSearchSource()
             ->DefaultRescoreWindowSize(50)
             .Rescorer(With(NewRescore(), [](auto& x) { x.Rescorer(QueryRescorer(1)); }))
             .Source();
       },
       R"({"rescore":{"window_size":50,"query":{"rescore_query":{"match_all":{"boost":1}}}}})"},
      {"two rescores a list; steps without rescorer left out",
       [] {
         // Three steps are added and two are written. The last one has neither a window of its own
         // nor a default to take, so it has no window_size.
         return NewSearchSource()
             ->Rescorer(
                 With(NewRescore(), [](auto& x) { x.Rescorer(QueryRescorer(1)).WindowSize(10); }))
             .Rescorer(NewRescore())
             .Rescorer(With(NewRescore(), [](auto& x) { x.Rescorer(QueryRescorer(2)); }))
             .Source();
       },
       R"({"rescore":[{"window_size":10,"query":{"rescore_query":{"match_all":{"boost":1}}}},)"
       R"({"query":{"rescore_query":{"match_all":{"boost":2}}}}]})"},
      {"only rescores without rescorer: null",
       [] { return NewSearchSource()->Rescorer(NewRescore()).Source(); }, R"({"rescore":null})"},
      {"cleared rescorers",
       [] { return NewSearchSource()->Rescorer(NewRescore()).ClearRescorers().Source(); }, "{}"},
      {"stats groups", [] { return NewSearchSource()->Stats("a").Stats("b", "c").Source(); },
       R"({"stats":["a","b","c"]})"},
      {"collapse",
       [] {
         // In a collapse the inner hit's body goes straight under inner_hits, without the path or
         // type wrapper that the search source puts around its own inner hits.
         auto hit = NewInnerHit();
         hit->Name("latest").Size(1).Sort("date", false);
         auto c = NewCollapseBuilder("user");
         c->InnerHit(hit).MaxConcurrentGroupRequests(4);
         return NewSearchSource()->Collapse(c).Source();
       },
       R"({"collapse":{"field":"user","inner_hits":{"name":"latest","size":1,)"
       R"("sort":[{"date":{"order":"desc"}}]},"max_concurrent_group_searches":4}})"},
      {"inner hits under path or type; one with neither left out",
       [] {
         // Path and type choose the wrapper, as in {"path":{"comments":{...}}}. The name "a" stays
         // inside the second hit's body and doesn't replace the key "t" given when adding it.
         auto byPath = NewInnerHit();
         byPath->Path("comments").Size(2);
         auto byType = NewInnerHit();
         byType->Type("answer").Name("a").FetchSource(false);
         return NewSearchSource()
             ->InnerHit("c", byPath)
             .InnerHit("t", byType)
             .InnerHit("none", NewInnerHit())
             .Source();
       },
       R"({"inner_hits":{"c":{"path":{"comments":{"size":2}}},)"
       R"("t":{"type":{"answer":{"name":"a","_source":false}}}}})"},
      {"only an inner hit with neither: {}",
       [] { return NewSearchSource()->InnerHit("x", NewInnerHit()).Source(); },
       R"({"inner_hits":{}})"},
      {"point in time",
       [] {
         return NewSearchSource()
             ->PointInTime(std::make_shared<PointInTime>(PointInTime{"46ToAwMDaWR5", "1m"}))
             .Source();
       },
       R"({"pit":{"id":"46ToAwMDaWR5","keep_alive":"1m"}})"},
      {"point in time without keep-alive",
       [] {
         return NewSearchSource()
             ->PointInTime(std::make_shared<PointInTime>(PointInTime{"p", ""}))
             .Source();
       },
       R"({"pit":{"id":"p"}})"},
      {"runtime mappings, also empty",
       [] {
         // Setting the pointer is enough for the key to appear; that the mappings hold nothing
         // does not matter.
         return NewSearchSource()->RuntimeMappings(std::make_shared<RuntimeMappings>()).Source();
       },
       R"({"runtime_mappings":{}})"},
      {"query, post filter and slice",
       [] {
         // Three different fields and values make it visible if one query landed under another's
         // key.
         return NewSearchSource()
             ->Query(NewTermQuery("a", 1))
             .PostFilter(NewTermQuery("b", 2))
             .Slice(NewTermQuery("c", 3))
             .Source();
       },
       R"({"query":{"term":{"a":1}},"post_filter":{"term":{"b":2}},"slice":{"term":{"c":3}}})"},
  });
  // MarshalJSON gives the body as text, and these two lines compare that text exactly, so even
  // spacing counts. The first also shows that a search source works without NewSearchSource.
  EXPECT_EQ(SearchSource().MarshalJSON(), "{}");
  EXPECT_EQ(NewSearchSource()->Size(2).MarshalJSON(), R"({"size":2})");
}

// An inner hit takes the same settings as a search source but writes them to a body of its own.
// Where two calls touch one setting the later wins: NoStoredFields after StoredField("x") leaves
// an empty list, and FetchSource(false) after a context of true gives false.
TEST(SearchSource, InnerHitActsOnItsBody) {
  auto h = NewInnerHit();
  // Highlighter has to come last in this chain, because Field("t") after it acts on the highlight
  // and no longer on the inner hit.
  h->Name("n")
      .Query(NewTermQuery("a", 1))
      .From(0)
      .Size(3)
      .TrackScores(true)
      .Explain(false)
      .Version(true)
      .StoredField("x")
      .NoStoredFields()
      .FetchSourceContext(NewFetchSourceContext(true))
      .FetchSource(false)
      .DocvalueField("d")
      .DocvalueFieldWithFormat({"e", "f"})
      .ScriptField(NewScriptField("s", NewScript("1")))
      .SortWithInfo([] {
        // Ascending is left at false, hence "desc" for z next to "asc" for y, which comes from a
        // new field sort.
        SortInfo i;
        i.Field = "z";
        return i;
      }())
      .SortBy(NewFieldSort("y"))
      .Highlighter()
      .Field("t");
  EXPECT_TRUE(SameJson(
      h->Source(),
      R"({"name":"n","query":{"term":{"a":1}},"from":0,"size":3,"track_scores":true,)"
      R"("explain":false,"version":true,"stored_fields":[],"_source":false,)"
      R"("docvalue_fields":["d",{"field":"e","format":"f"}],"script_fields":{"s":{"script":"1"}},)"
      R"("sort":[{"z":{"order":"desc"}},{"y":{"order":"asc"}}],"highlight":{"fields":{"t":{}}}})"));
  // The path belongs to the wrapper that the search source adds, so it doesn't show in the inner
  // hit's own body.
  EXPECT_TRUE(SameJson(NewInnerHit()->Path("p").Source(), "{}"));
}

TEST(SearchSource, SortEntries) {
  // The two filters use different fields and values, so a body tells which of them was written.
  // The lambdas capture them by reference and run before this test returns.
  auto filter = NewTermQuery("f", 1);
  auto other = NewTermQuery("g", 2);
  RunBodyCases({
      {"sort info: ascending and all set",
       [&] {
         // Both members of each pair are filled with different values to show which one wins:
         // filter f over g, path "offers" over "old". IgnoreUnmapped is an optional, so its false
         // is written.
         SortInfo i;
         i.Field = "price";
         i.Ascending = true;
         i.Missing = "_last";
         i.IgnoreUnmapped = false;
         i.UnmappedType = "long";
         i.SortMode = "min";
         i.Filter = filter;
         i.NestedFilter = other;
         i.Path = "offers";
         i.NestedPath = "old";
         i.Nested = NewNestedSort("offers");
         i.NestedSort = NewNestedSort("old");
         return i.Source();
       },
       R"({"price":{"order":"asc","missing":"_last","ignore_unmapped":false,"unmapped_type":"long",)"
       R"("mode":"min","filter":{"term":{"f":1}},"path":"offers","nested":{"path":"offers"}}})"},
      {"sort info: nested_* when only those are set; empty texts left out",
       [&] {
         // Filter and path keep their nested_ keys here, while NestedSort goes under plain
         // "nested", just as Nested would. Ascending is untouched, which gives "desc".
         SortInfo i;
         i.Field = "price";
         i.NestedFilter = other;
         i.NestedPath = "offers";
         i.NestedSort = NewNestedSort("offers");
         return i.Source();
       },
       R"({"price":{"order":"desc","nested_filter":{"term":{"g":2}},"nested_path":"offers",)"
       R"("nested":{"path":"offers"}}})"},
      {"field sort: new one ascending", [] { return NewFieldSort("a")->Source(); },
       R"({"a":{"order":"asc"}})"},
      {"field sort: empty texts written once set",
       [] { return NewFieldSort("a")->UnmappedType("").SortMode("").Path("").Desc().Source(); },
       R"({"a":{"order":"desc","unmapped_type":"","mode":"","path":""}})"},
      {"field sort: the aliases set the same setting, the later wins",
       [&] {
         // Each pair ends with its last call: Order(false) then Asc gives "asc", filter f then g
         // gives g, path p then q gives q. A SortInfo differs, as it holds both members and picks
         // one by rank, whatever the order of assignment.
         return NewFieldSort("x")
             ->FieldName("date")
             .Order(false)
             .Asc()
             .Missing(0)
             .Filter(filter)
             .NestedFilter(other)
             .Path("p")
             .NestedPath("q")
             .NestedSort(NewNestedSort("q"))
             .Source();
       },
       R"({"date":{"order":"asc","missing":0,"filter":{"term":{"g":2}},"path":"q",)"
       R"("nested":{"path":"q"}}})"},
      {"nested sort: levels with filters",
       [&] {
         // NestedSort::Source calls itself once for each level, so filter f lands beside path "a"
         // and filter g beside "a.b".
         auto inner = NewNestedSort("a.b");
         inner->Filter(other);
         auto outer = NewNestedSort("a");
         outer->Filter(filter).Nested(inner);
         return outer->Source();
       },
       R"({"path":"a","filter":{"term":{"f":1}},"nested":{"path":"a.b","filter":{"term":{"g":2}}}})"},
      {"nested sort without path", [] { return NewNestedSort("")->Source(); }, "{}"},
      {"collapse with an empty field", [] { return NewCollapseBuilder("")->Source(); },
       R"({"field":""})"},
      {"index boosts: none is null", [] { return IndexBoosts{}.Source(); }, "null"},
  });
}

// Children are held by reference: changes after adding show, the default
// rescore window stays in the step, and Source may be called again.
TEST(SearchSource, ChildrenChangedAfterAdding) {
  // The concrete pointers are kept so that the children can be changed after the search source has
  // taken them.
  auto query = NewBoolQuery();
  auto filter = NewFetchSourceContext(true);
  auto sort = NewFieldSort("a");
  auto rescore = NewRescore();
  rescore->Rescorer(QueryRescorer(1));
  auto pit = std::make_shared<PointInTime>();
  auto s = NewSearchSource();
  s->Query(query).FetchSourceContext(filter).SortBy(sort).Rescorer(rescore).PointInTime(pit);
  // The default comes after the step was added and must still reach it.
  s->DefaultRescoreWindowSize(7);
  // If a setter had copied its child, the changes from here on would be missing: the bool query
  // would lack its filter, _source would be a bare true, the sort would be ascending and the point
  // in time would have no id.
  query->Filter(NewTermQuery("t", 1));
  filter->Include("x");
  sort->Desc();
  pit->Id = "p";
  const char* want =
      R"({"query":{"bool":{"filter":{"term":{"t":1}}}},"_source":{"includes":["x"]},)"
      R"("sort":[{"a":{"order":"desc"}}],"pit":{"id":"p"},)"
      R"("rescore":{"window_size":7,"query":{"rescore_query":{"match_all":{"boost":1}}}}})";
  EXPECT_TRUE(SameJson(s->Source(), want));
  // The second call must give the same body, so writing it may neither move values out of the
  // children nor add to them.
  EXPECT_TRUE(SameJson(s->Source(), want));
  // The step holds window 7 even when asked directly, so a step put into a second search source
  // brings that window along.
  EXPECT_TRUE(SameJson(rescore->Source(),
                       R"({"window_size":7,"query":{"rescore_query":{"match_all":{"boost":1}}}})"));
  // SortWithInfo takes a copy.
  SortInfo info;
  info.Field = "b";
  auto t = NewSearchSource();
  t->SortWithInfo(info);
  // Ascending was still false when info was added, so "desc" is wanted; "asc" would mean that t
  // still looks at info.
  info.Ascending = true;
  EXPECT_TRUE(SameJson(t->Source(), R"({"sort":[{"b":{"order":"desc"}}]})"));
}

// Throws only when the body is written, so adding it to a search source succeeds and the error has
// to come from Source.
class FailingAggregation : public Aggregation {
 public:
  boost::json::value Source() const override { throw base::Error("aggregation failed"); }
};

// Here the sorter itself throws, as opposed to a FieldSort whose filter does.
class FailingSorter : public Sorter {
 public:
  boost::json::value Source() const override { throw base::Error("sorter failed"); }
};

// Name has to answer, since suggesters are written by name; only Source throws.
class FailingSuggester : public Suggester {
 public:
  std::string Name() const override { return "s"; }
  boost::json::value Source(bool) const override { throw base::Error("suggester failed"); }
};

// A child's error must leave Source and MarshalJSON with its text unchanged, however deep the
// child sits. The setters run outside ErrorOf, so they must accept a failing child, even a script
// field with a null script, without throwing.
TEST(SearchSource, FirstChildErrorPasses) {
  auto failing = std::make_shared<FailingQuery>("query failed");
  auto failingHit = NewInnerHit();
  // The path is needed: an inner hit with neither path nor type is left out of the body, and its
  // query's error would not show.
  failingHit->Path("p").Query(std::make_shared<FailingQuery>("inner hit failed"));
  const struct {
    std::string name;
    std::function<void(SearchSource&)> set;
    std::string want;
  } cases[] = {
      {"query", [&](SearchSource& s) { s.Query(failing); }, "query failed"},
      {"post filter", [&](SearchSource& s) { s.PostFilter(failing); }, "query failed"},
      {"slice", [&](SearchSource& s) { s.Slice(failing); }, "query failed"},
      {"script field without script",
       [](SearchSource& s) { s.ScriptField(NewScriptField("x", nullptr)); },
       "ScriptField expects script"},
      {"sorter", [](SearchSource& s) { s.SortBy(std::make_shared<FailingSorter>()); },
       "sorter failed"},
      {"field sort filter",
       [&](SearchSource& s) {
         s.SortBy(With(NewFieldSort("a"), [&](auto& x) { x.Filter(failing); }));
       },
       "query failed"},
      {"nested sort filter",
       [&](SearchSource& s) {
         // The error passes through NestedSort::Source and SortInfo::Source before it reaches the
         // search source. Its own text, "nested failed", shows that it comes from this filter.
         auto n = NewNestedSort("p");
         n->Filter(std::make_shared<FailingQuery>("nested failed"));
         SortInfo i;
         i.Field = "a";
         i.Nested = n;
         s.SortWithInfo(i);
       },
       "nested failed"},
      {"aggregation",
       [](SearchSource& s) { s.Aggregation("a", std::make_shared<FailingAggregation>()); },
       "aggregation failed"},
      {"highlight", [&](SearchSource& s) { s.Highlighter().Field("f").HighlightQuery(failing); },
       "query failed"},
      {"suggester", [](SearchSource& s) { s.Suggester(std::make_shared<FailingSuggester>()); },
       "suggester failed"},
      {"rescore",
       [](SearchSource& s) {
         // The step must have a rescorer, or it would be left out. This one holds no value and
         // throws when asked for it.
         s.Rescorer(With(NewRescore(), [](auto& x) {
           x.Rescorer(std::make_shared<FakeRescorer>("q", std::nullopt));
         }));
       },
       "rescorer failed"},
      {"collapse inner hit",
       [&](SearchSource& s) {
         s.Collapse(With(NewCollapseBuilder("f"), [&](auto& x) { x.InnerHit(failingHit); }));
       },
       "inner hit failed"},
      {"inner hit", [&](SearchSource& s) { s.InnerHit("h", failingHit); }, "inner hit failed"},
      {"the first in body order: the query before the aggregation",
       [&](SearchSource& s) {
         // The aggregation is added first, yet the query's error is wanted: what counts is the
         // order in which the body is written, not the order of the calls.
         s.Aggregation("a", std::make_shared<FailingAggregation>()).Query(failing);
       },
       "query failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new source that already has a size and a working sorter, so the failing
    // child is never alone in the body.
    SearchSource s;
    s.Size(10).Sort("ok", true);
    c.set(s);
    EXPECT_EQ(ErrorOf([&] { s.Source(); }), c.want);
    // The same source is built a second time after a failure and has to fail with the same text.
    EXPECT_EQ(ErrorOf([&] { s.MarshalJSON(); }), c.want);
  }
}

// Bodies as the object search builds them, sent to the embedded engine's
// _search: it accepts every key of them and answers accordingly.
class CompilerBodies : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so each test has its own directory, engine and
  // index. ObjectSearch finds documents 1, 2 and 3; document 4 is readable by user:9 only, who is
  // not among its principals.
  void SetUp() override {
    // Keyword fields match as whole values. title is analyzed text, so "bunny" finds "white
    // bunny", while title.sort keeps the whole title for sorting.
    Expect(200, "PUT", "/objects", R"({"mappings":{"properties":{
      "__who_read":{"type":"keyword"},"__who_preset":{"type":"keyword"},
      "__mask_id_pool_id":{"type":"keyword"},"_objecttype":{"type":"keyword"},
      "_pool":{"type":"keyword"},"_system_object_id":{"type":"long"},
      "title":{"type":"text","fields":{"sort":{"type":"keyword"}}}}}})");
    const char* docs[] = {
        R"({"__who_read":["user:1"],"__mask_id_pool_id":"12:7","_objecttype":"bild","_pool":"7","_system_object_id":1,"title":"white bunny"})",
        R"({"__who_read":["group:3"],"__mask_id_pool_id":"12:7","_objecttype":"bild","_pool":"7","_system_object_id":2,"title":"brown bunny"})",
        R"({"__who_read":["user:1"],"__mask_id_pool_id":"13:0","_objecttype":"text","_pool":"8","_system_object_id":3,"title":"bunny & fox"})",
        R"({"__who_read":["user:9"],"__mask_id_pool_id":"12:7","_objecttype":"bild","_pool":"7","_system_object_id":4,"title":"hidden bunny"})",
    };
    int id = 0;
    // Ids count from 1 and so equal each document's _system_object_id. The refresh makes a
    // document visible to the searches that follow at once.
    for (const char* d : docs)
      Expect(201, "PUT", "/objects/_doc/" + std::to_string(++id) + "?refresh=true", d);
  }

  boost::json::value Expect(int status, std::string_view method, std::string target,
                            std::string_view body) {
    auto r = engine_->Handle(method, target, body);
    // A wrong status is reported with request and answer, but the test goes on. The answer is
    // parsed in either case, and parse throws if it isn't JSON.
    EXPECT_EQ(r.status, status) << method << " " << target << " " << body << "\n" << r.body;
    return boost::json::parse(r.body);
  }

  // The read filter of a user in 20 principals, the best-mask filter, the
  // text query, three facets, two field sorts, highlight "*", source
  // include/exclude and exact totals.
  std::shared_ptr<SearchSource> ObjectSearch() {
    std::vector<std::string> principals{"user:1", "group:3"};
    // Groups 100 to 117 fill the list: 2 named principals and 18 groups make 20.
    for (int g = 100; principals.size() < 20; ++g)
      principals.push_back("group:" + std::to_string(g));
    // A match in either field is enough to read a document. The fixture's documents have no
    // __who_preset, so __who_read decides here.
    auto readFilter = NewBoolQuery();
    readFilter
        ->Should(NewTermsQueryFromStrings("__who_read", principals),
                 NewTermsQuery("__who_preset", "group:3:7"))
        .MinimumShouldMatch("1");
    auto tagged = NewBoolQuery();
    tagged->Must(NewTermQuery("__mask_id_pool_id", "13:0"));
    auto bestMask = NewBoolQuery();
    // Either branch is enough: document 3 passes through the bool query for 13:0, the others
    // through the terms query for 12:7.
    bestMask->MinimumShouldMatch("1").Should(tagged, NewTermsQuery("__mask_id_pool_id", "12:7"));
    auto query = NewBoolQuery();
    query->Must(NewTermQuery("title", "bunny")).Filter(readFilter, bestMask);
    auto s = NewSearchSource();
    // _system_object_id differs in each document and so settles the order alone: 3, 2, 1. The
    // second sorter still adds a sort value to each hit, which paging has to hand back.
    s->Query(query)
        .Size(2)
        .SortBy(With(NewFieldSort("_system_object_id"), [](auto& x) { x.Desc(); }),
                With(NewFieldSort("title.sort"),
                     [](auto& x) { x.Missing("_last").UnmappedType("keyword"); }))
        .Aggregation("_objecttype", NewTermsAggregation("_objecttype"))
        .Aggregation("_pool", NewTermsAggregation("_pool"))
        .Aggregation("_mask",
                     With(NewTermsAggregation("__mask_id_pool_id"), [](auto& x) { x.Size(10); }))
        .FetchSourceIncludeExclude({"_system_object_id", "title"}, {"__who_read"})
        .TrackTotalHits(true)
        .Highlighter()
        .Fields(NewHighlighterField("*"))
        .PreTags("<mark>")
        .PostTags("</mark>")
        .Encoder("html");
    return s;
  }

  // dir_ must stay before engine_: members are built in this order and destroyed in reverse, so
  // the directory exists when the engine opens and outlasts it.
  base::test::TempDir dir_;
  std::shared_ptr<searchdb::Engine> engine_ = searchdb::Engine::Open(dir_.path());
};

// Checks the body first, then reads the three hits in pages of two: documents 3 and 2, then 1.
TEST_F(CompilerBodies, PagedWithPointInTimeAndSearchAfter) {
  auto s = ObjectSearch();
  EXPECT_TRUE(SameJson(s->Source(), R"({"size":2,
    "query":{"bool":{"must":{"term":{"title":"bunny"}},"filter":[
      {"bool":{"should":[{"terms":{"__who_read":["user:1","group:3","group:100","group:101",
        "group:102","group:103","group:104","group:105","group:106","group:107","group:108",
        "group:109","group:110","group:111","group:112","group:113","group:114","group:115",
        "group:116","group:117"]}},{"terms":{"__who_preset":["group:3:7"]}}],
        "minimum_should_match":"1"}},
      {"bool":{"should":[{"bool":{"must":{"term":{"__mask_id_pool_id":"13:0"}}}},
        {"terms":{"__mask_id_pool_id":["12:7"]}}],"minimum_should_match":"1"}}]}},
    "_source":{"includes":["_system_object_id","title"],"excludes":["__who_read"]},
    "sort":[{"_system_object_id":{"order":"desc"}},
      {"title.sort":{"order":"asc","missing":"_last","unmapped_type":"keyword"}}],
    "track_total_hits":true,
    "aggregations":{"_objecttype":{"terms":{"field":"_objecttype"}},
      "_pool":{"terms":{"field":"_pool"}},"_mask":{"terms":{"field":"__mask_id_pool_id","size":10}}},
    "highlight":{"pre_tags":["<mark>"],"post_tags":["</mark>"],"encoder":"html","fields":{"*":{}}}})"));

  auto opened = Expect(200, "POST", "/objects/_pit?keep_alive=1m", "");
  auto pit =
      std::make_shared<PointInTime>(PointInTime{std::string(opened.at("id").as_string()), "1m"});
  s->PointInTime(pit);
  // The path names no index because the point in time was opened on /objects and already fixes
  // what is searched.
  auto page = Expect(200, "POST", "/_search", s->MarshalJSON());
  // The total counts all matches, not the two on this page; "eq" marks it as exact, as
  // TrackTotalHits(true) asks.
  EXPECT_EQ(page.at("hits").at("total"), boost::json::parse(R"({"value":3,"relation":"eq"})"));
  const auto& hits = page.at("hits").at("hits").as_array();
  // Stops the test on a wrong count, since hits[0] and hits[1] are read below.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].at("_source"),
            boost::json::parse(R"({"_system_object_id":3,"title":"bunny & fox"})"));
  // The html encoder turns the title's & into &amp; but leaves the mark tags as they are.
  EXPECT_EQ(hits[0].at("highlight").at("title"),
            boost::json::parse(R"(["<mark>bunny</mark> &amp; fox"])"));
  // Facets cover all three matches and not just the page: "bild" counts documents 1 and 2, without
  // the unreadable 4.
  EXPECT_EQ(page.at("aggregations").at("_objecttype").at("buckets"),
            boost::json::parse(R"([{"key":"bild","doc_count":2},{"key":"text","doc_count":1}])"));

  // The next page starts after the last hit's sort values.
  const auto& last = hits[1].at("sort").as_array();
  // SearchAfter appends, and s had no values before, so the list ends up with one value for each
  // sorter in their order: 2 and "brown bunny". Document 1 is what follows.
  for (const auto& v : last) s->SearchAfter(v);
  auto next = Expect(200, "POST", "/_search", s->MarshalJSON());
  const auto& rest = next.at("hits").at("hits").as_array();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].at("_source").at("_system_object_id"), 1);
}

// Of the ordered hits 3, 2, 1, skipping one and taking one leaves document 2.
TEST_F(CompilerBodies, SourceOffWithPaging) {
  auto s = ObjectSearch();
  // ObjectSearch has set include and exclude lists, yet FetchSource(false) must win over them and
  // give a bare false. Size(1) replaces the 2 set there.
  s->Highlight(nullptr).FetchSource(false).From(1).Size(1);
  EXPECT_TRUE(SameJson(s->Source().at("_source"), "false"));
  auto page = Expect(200, "POST", "/objects/_search", s->MarshalJSON());
  const auto& hits = page.at("hits").at("hits").as_array();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("_id"), "2");
  // With _source off the key is absent from the hit, not null or empty.
  EXPECT_FALSE(hits[0].as_object().contains("_source"));
}

}  // namespace
}  // namespace elastic
