// The leaf and nested queries against bodies written by hand from the
// query DSL reference: one case table per builder.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "elastic/bool_query.h"
#include "elastic/builder_cases.h"
#include "elastic/exists_query.h"
#include "elastic/interval_query.h"
#include "elastic/match_query.h"
#include "elastic/nested_query.h"
#include "elastic/prefix_query.h"
#include "elastic/range_query.h"
#include "elastic/script.h"
#include "elastic/search_source.h"
#include "elastic/term_query.h"
#include "elastic/test_support.h"
#include "elastic/wildcard_query.h"

namespace elastic {
namespace {

// The field is a required setting, so it is written even when empty, while the query name appears
// only in the row that sets it.
TEST(QueryForms, Exists) {
  // Each row holds a case name, a function that builds the query and the body expected from it.
  // The type argument is spelled out because nested braces give the compiler nothing to deduce it
  // from; the concrete pointers the functions return convert to QueryPtr.
  ExpectSources<QueryPtr>({
      {"field", [] { return NewExistsQuery("user"); }, R"({"exists":{"field":"user"}})"},
      {"empty field is still written", [] { return NewExistsQuery(""); },
       R"({"exists":{"field":""}})"},
      {"query name",
       [] {
         // The pointer is kept in q because setters return the builder, not a shared pointer;
         // returning the chain itself would not give a QueryPtr.
         auto q = NewExistsQuery("_pool.pool._id");
         q->QueryName("has pool");
         return q;
       },
       R"({"exists":{"field":"_pool.pool._id","_name":"has pool"}})"},
  });
}

// A bound and its inclusive flag are separate keys, and all four are expected even on a new query.
// The rows check which setters touch a flag as well as a bound.
TEST(QueryForms, Range) {
  ExpectSources<QueryPtr>({
      {"new query: open ends, both ends included", [] { return NewRangeQuery("age"); },
       R"({"range":{"age":{"from":null,"to":null,"include_lower":true,"include_upper":true}}})"},
      {"gt alone",
       [] {
         auto q = NewRangeQuery("year");
         // Only the lower end changes: from becomes 5 and include_lower false, while to stays null
         // and include_upper stays true.
         q->Gt(5);
         return q;
       },
       R"({"range":{"year":{"from":5,"to":null,"include_lower":false,"include_upper":true}}})"},
      {"gte and lt",
       [] {
         auto q = NewRangeQuery("age");
         q->Gte(10).Lt(20);
         return q;
       },
       R"({"range":{"age":{"from":10,"to":20,"include_lower":true,"include_upper":false}}})"},
      {"lte after lt includes the upper end again",
       [] {
         auto q = NewRangeQuery("age");
         // The later call wins for both bound and flag: 20 with false is replaced by 30 with true.
         // A setter that changed the bound alone would leave include_upper false here.
         q->Lt(20).Lte(30);
         return q;
       },
       R"({"range":{"age":{"from":null,"to":30,"include_lower":true,"include_upper":true}}})"},
      {"from and to keep the flags",
       [] {
         auto q = NewRangeQuery("d");
         // The flags are set first on purpose: if From or To reset them to true, the expected
         // false values would not hold.
         q->IncludeLower(false).IncludeUpper(false).From("2020-01-01").To("2021-01-01");
         return q;
       },
       R"({"range":{"d":{"from":"2020-01-01","to":"2021-01-01","include_lower":false,)"
       R"("include_upper":false}}})"},
      {"options and query name inside the field's object",
       [] {
         auto q = NewRangeQuery("timestamp");
         // Every option has to land beside the bounds inside the field's object, the query name
         // included, and Boost(0) has to be written although it is zero.
         q->Gte("now-1d/d")
             .Lt("now/d")
             .TimeZone("+01:00")
             .Format("strict_date_optional_time")
             .Relation("WITHIN")
             .Boost(0)
             .QueryName("recent");
         return q;
       },
       R"({"range":{"timestamp":{"from":"now-1d/d","to":"now/d","time_zone":"+01:00",)"
       R"("format":"strict_date_optional_time","relation":"WITHIN","boost":0,)"
       R"("include_lower":true,"include_upper":false,"_name":"recent"}}})"},
  });
}

// Checks the choice between the short form {name: text} and the long form {name: {"value": text,
// ...}}, with the values most easily mistaken for unset: false, 0 and the empty text.
TEST(QueryForms, Prefix) {
  ExpectSources<QueryPtr>({
      {"short form", [] { return NewPrefixQuery("user.id", "ki"); },
       R"({"prefix":{"user.id":"ki"}})"},
      {"case_insensitive false still takes the long form",
       [] {
         auto q = NewPrefixQuery("user.id", "ki");
         q->CaseInsensitive(false);
         return q;
       },
       R"({"prefix":{"user.id":{"value":"ki","case_insensitive":false}}})"},
      {"boost 0 takes the long form",
       [] {
         auto q = NewPrefixQuery("u", "k");
         q->Boost(0);
         return q;
       },
       R"({"prefix":{"u":{"value":"k","boost":0}}})"},
      {"all options",
       [] {
         auto q = NewPrefixQuery("u", "k");
         // The setters are called in another order than Source writes the keys; the call order has
         // no effect on the body.
         q->Rewrite("constant_score").QueryName("p").Boost(2).CaseInsensitive(true);
         return q;
       },
       R"({"prefix":{"u":{"value":"k","boost":2,"rewrite":"constant_score",)"
       R"("case_insensitive":true,"_name":"p"}}})"},
      {"empty texts keep the short form",
       [] {
         auto q = NewPrefixQuery("u", "k");
         // Calling a setter is not enough to leave the short form: an empty text counts as unset,
         // unlike the 0 and false above.
         q->Rewrite("").QueryName("");
         return q;
       },
       R"({"prefix":{"u":"k"}})"},
  });
}

// Unlike a prefix query, a wildcard query without options still wraps its pattern in {"value":
// ...}.
TEST(QueryForms, Wildcard) {
  ExpectSources<QueryPtr>({
      {"always the long form", [] { return NewWildcardQuery("user.id", "ki*y"); },
       R"({"wildcard":{"user.id":{"value":"ki*y"}}})"},
      {"all options",
       [] {
         auto q = NewWildcardQuery("user.id", "k?mchy");
         // CaseInsensitive(false) must show up as false rather than be dropped.
         q->Boost(1.5).Rewrite("constant_score").QueryName("w").CaseInsensitive(false);
         return q;
       },
       R"({"wildcard":{"user.id":{"value":"k?mchy","boost":1.5,"rewrite":"constant_score",)"
       R"("_name":"w","case_insensitive":false}}})"},
  });
}

// The text may be a string, null or a number; each converts to a JSON value at the call, and
// "query" is expected in every row.
TEST(QueryForms, Match) {
  ExpectSources<QueryPtr>({
      {"text", [] { return NewMatchQuery("message", "this is a test"); },
       R"({"match":{"message":{"query":"this is a test"}}})"},
      {"absent text is null", [] { return NewMatchQuery("message", nullptr); },
       R"({"match":{"message":{"query":null}}})"},
      {"a number as text", [] { return NewMatchQuery("n", 7); }, R"({"match":{"n":{"query":7}}})"},
      {"every option",
       [] {
         auto q = NewMatchQuery("message", "to be or not");
         // Sets each option once, so a key that is missing or misspelt in Source shows here.
         // PrefixLength(0) and Lenient(false) also show that a set zero or false is kept.
         q->Operator("AND")
             .Analyzer("keyword")
             .Fuzziness("AUTO")
             .PrefixLength(0)
             .MaxExpansions(50)
             .MinimumShouldMatch("75%")
             .FuzzyRewrite("constant_score")
             .Lenient(false)
             .FuzzyTranspositions(true)
             .ZeroTermsQuery("all")
             .CutoffFrequency(0.001)
             .Boost(1)
             .QueryName("m");
         return q;
       },
       R"({"match":{"message":{"query":"to be or not","operator":"AND","analyzer":"keyword",)"
       R"("fuzziness":"AUTO","prefix_length":0,"max_expansions":50,)"
       R"("minimum_should_match":"75%","fuzzy_rewrite":"constant_score","lenient":false,)"
       R"("fuzzy_transpositions":true,"zero_terms_query":"all","cutoff_frequency":0.001,)"
       R"("boost":1,"_name":"m"}}})"},
  });
}

TEST(QueryForms, MatchPhrase) {
  ExpectSources<QueryPtr>({
      {"phrase", [] { return NewMatchPhraseQuery("message", "this is a test"); },
       R"({"match_phrase":{"message":{"query":"this is a test"}}})"},
      {"every option",
       [] {
         auto q = NewMatchPhraseQuery("message", "this is a test");
         // Slop(0) is expected in the body, as a set zero is not the same as no slop.
         q->Analyzer("my_analyzer").Slop(0).ZeroTermsQuery("none").Boost(3).QueryName("p");
         return q;
       },
       R"({"match_phrase":{"message":{"query":"this is a test","analyzer":"my_analyzer",)"
       R"("slop":0,"zero_terms_query":"none","boost":3,"_name":"p"}}})"},
  });
}

// Source writes the query before the path, while these bodies list the path first. The two are
// equal as JSON values, since object comparison in Boost.JSON ignores key order; the order inside
// the must array does count.
TEST(QueryForms, Nested) {
  ExpectSources<QueryPtr>({
      {"path and query", [] { return NewNestedQuery("obj1", NewTermQuery("obj1.name", "blue")); },
       R"({"nested":{"path":"obj1","query":{"term":{"obj1.name":"blue"}}}})"},
      {"options",
       [] {
         auto count = NewRangeQuery("obj1.count");
         count->Gt(5);
         auto bq = NewBoolQuery();
         // One call takes pointers of two query types, and the clauses are expected in argument
         // order: match, then range.
         bq->Must(NewMatchQuery("obj1.name", "blue"), count);
         auto q = NewNestedQuery("obj1", bq);
         // Boost(0) and IgnoreUnmapped(false) are set values and so have to be written.
         q->ScoreMode("avg").Boost(0).QueryName("n").IgnoreUnmapped(false);
         return q;
       },
       R"({"nested":{"path":"obj1","query":{"bool":{"must":[)"
       R"({"match":{"obj1.name":{"query":"blue"}}},)"
       R"({"range":{"obj1.count":{"from":5,"to":null,"include_lower":false,"include_upper":true}}}]}},)"
       R"("score_mode":"avg","boost":0,"_name":"n","ignore_unmapped":false}})"},
      {"inner hits",
       [] {
         auto hits = NewInnerHit();
         hits->Name("objects").Size(3).FetchSource(false);
         auto q = NewNestedQuery("obj1", NewExistsQuery("obj1.name"));
         // The nested query shares the inner hit rather than copying it, and its value is built
         // only when Source runs.
         q->InnerHit(hits);
         return q;
       },
       R"({"nested":{"path":"obj1","query":{"exists":{"field":"obj1.name"}},)"
       R"("inner_hits":{"name":"objects","size":3,"_source":false}}})"},
  });
}

TEST(QueryForms, NestedWithoutQueryFails) {
  // The factory accepts the null query; the error comes from Source, so the call to it has to
  // stand inside the function given to ErrorOf.
  EXPECT_EQ(ErrorOf([] { NewNestedQuery("obj1", nullptr)->Source(); }),
            "nested query on obj1 without a query");
}

TEST(QueryForms, NestedPassesItsQueryError) {
  auto outer = NewBoolQuery();
  // The failing query sits two levels down, in a nested query inside a bool query. Neither level
  // may add its own words: the outer error text has to equal the innermost one.
  outer->Filter(NewNestedQuery("obj1", std::make_shared<FailingQuery>("refused inner query")));
  EXPECT_EQ(ErrorOf([&] { outer->Source(); }), "refused inner query");
}

// Covers the rule tree from single rules to nested all_of rules and filters. Rules keep their
// order in "intervals", absent ones leave no null behind, and an all_of without rules still writes
// an empty array.
TEST(QueryForms, Intervals) {
  ExpectSources<QueryPtr>({
      {"all_of of match, prefix and wildcard",
       [] {
         auto words = NewIntervalQueryRuleMatch("my favorite food");
         // MaxGaps(0) is a set value and is written as 0; it is not taken for "no limit given".
         words->MaxGaps(0).Ordered(true);
         auto prefix = NewIntervalQueryRulePrefix("porr");
         prefix->Analyzer("standard").UseField("title.exact");
         auto wildcard = NewIntervalQueryRuleWildcard("c*d");
         // Both texts are empty and so count as unset, which leaves the wildcard with its pattern
         // alone.
         wildcard->Analyzer("").UseField("");
         // Three different rule types go through the variadic factory, which converts each to the
         // common rule pointer before filling the vector.
         auto all = NewIntervalQueryRuleAllOf(words, prefix, wildcard);
         // -1 passes through as given; the builder does not treat a negative number as unset.
         all->Ordered(false).MaxGaps(-1);
         return NewIntervalQuery("my_text", all);
       },
       R"({"intervals":{"my_text":{"all_of":{"intervals":[)"
       R"({"match":{"query":"my favorite food","max_gaps":0,"ordered":true}},)"
       R"({"prefix":{"prefix":"porr","analyzer":"standard","use_field":"title.exact"}},)"
       R"({"wildcard":{"pattern":"c*d"}}],"ordered":false,"max_gaps":-1}}}})"},
      {"all_of inside all_of, absent rules left out",
       [] {
         // nullptr converts to a rule pointer, so it is accepted among the arguments and then
         // skipped: three arguments give two intervals.
         auto inner = NewIntervalQueryRuleAllOf(NewIntervalQueryRuleMatch("hot"), nullptr,
                                                NewIntervalQueryRuleMatch("water"));
         inner->Ordered(true).MaxGaps(0);
         // The vector overload is used here, with the absent rule first, so that skipping is
         // checked on both ways in and at both levels of the tree.
         return NewIntervalQuery(
             "t", NewIntervalQueryRuleAllOf(std::vector<IntervalQueryRulePtr>{nullptr, inner}));
       },
       R"({"intervals":{"t":{"all_of":{"intervals":[{"all_of":{"intervals":[)"
       R"({"match":{"query":"hot"}},{"match":{"query":"water"}}],"ordered":true,"max_gaps":0}}]}}}})"},
      {"all_of without rules", [] { return NewIntervalQuery("t", NewIntervalQueryRuleAllOf()); },
       R"({"intervals":{"t":{"all_of":{"intervals":[]}}}})"},
      {"match with a filter of every relation and a script",
       [] {
         auto f = std::make_shared<IntervalQueryFilter>();
         // Each relation gets a rule with its own letter, so two slots mixed up in a setter or in
         // Source would show in the body. The last relation takes a prefix rule, as a filter
         // accepts any rule type.
         f->After(NewIntervalQueryRuleMatch("a"))
             .Before(NewIntervalQueryRuleMatch("b"))
             .ContainedBy(NewIntervalQueryRuleMatch("c"))
             .Containing(NewIntervalQueryRuleMatch("d"))
             .Overlapping(NewIntervalQueryRuleMatch("e"))
             .NotContainedBy(NewIntervalQueryRuleMatch("f"))
             .NotContaining(NewIntervalQueryRuleMatch("g"))
             .NotOverlapping(NewIntervalQueryRulePrefix("h"))
             .Script(NewScript("interval.start > 10 && interval.gaps == 0"));
         auto m = NewIntervalQueryRuleMatch("hot porridge");
         // The filter is expected inside the match object next to max_gaps, not beside "match".
         m->MaxGaps(10).Filter(f);
         return NewIntervalQuery("my_text", m);
       },
       R"({"intervals":{"my_text":{"match":{"query":"hot porridge","max_gaps":10,"filter":{)"
       R"("after":{"match":{"query":"a"}},"before":{"match":{"query":"b"}},)"
       R"("contained_by":{"match":{"query":"c"}},"containing":{"match":{"query":"d"}},)"
       R"("overlapping":{"match":{"query":"e"}},"not_contained_by":{"match":{"query":"f"}},)"
       R"("not_containing":{"match":{"query":"g"}},"not_overlapping":{"prefix":{"prefix":"h"}},)"
       R"("script":"interval.start > 10 && interval.gaps == 0"}}}}})"},
      {"empty filter on all_of",
       [] {
         auto all = NewIntervalQueryRuleAllOf(NewIntervalQueryRuleWildcard("a?"));
         // A filter that is present but has nothing set is written as {}; only a missing filter
         // pointer leaves the key out.
         all->Filter(std::make_shared<IntervalQueryFilter>());
         return NewIntervalQuery("t", all);
       },
       R"({"intervals":{"t":{"all_of":{"intervals":[{"wildcard":{"pattern":"a?"}}],"filter":{}}}}})"},
  });
}

// Only rule types stand as rules: a query is refused at compile time.
template <class R>
concept TakenAsRule = requires(R r) {
  // The concept holds only when all three expressions compile for R; they are checked, not run.
  NewIntervalQuery("f", r);
  // This depends on the IntervalRuleArg constraint of the variadic factory. Without it the call
  // would look valid for any type, because a requires expression checks the declaration and not
  // the function's body.
  NewIntervalQueryRuleAllOf(r);
  IntervalQueryFilter().Containing(r);
};
// Pointers to concrete rules have to be accepted without a cast to the common rule pointer.
static_assert(TakenAsRule<std::shared_ptr<IntervalQueryRuleMatch>>);
static_assert(TakenAsRule<std::shared_ptr<IntervalQueryRuleAllOf>>);
// A query also has a Source method, yet it must not pass for a rule, neither as a concrete type
// nor as a QueryPtr.
static_assert(!TakenAsRule<std::shared_ptr<TermQuery>>);
static_assert(!TakenAsRule<QueryPtr>);

TEST(QueryForms, IntervalsErrors) {
  // As with the nested query, a missing child is reported by Source, and the message names the
  // field.
  EXPECT_EQ(ErrorOf([] { NewIntervalQuery("t", nullptr)->Source(); }),
            "intervals query on t without a rule");
  auto f = std::make_shared<IntervalQueryFilter>();
  auto broken = NewScript("{broken");
  broken->Lang("painless");
  // The relation rule is sound and is built before the script, so the failure comes from the last
  // entry of the filter.
  f->Before(NewIntervalQueryRuleMatch("x")).Script(broken);
  auto m = NewIntervalQueryRuleMatch("y");
  m->Filter(f);
  // The script now lies inside a filter, in a match, in an all_of; its error has to climb through
  // each of their Source calls and that of the query.
  auto all = NewIntervalQueryRuleAllOf(NewIntervalQueryRuleMatch("z"), m);
  // The wanted text is taken from the script itself, so the test checks that the error passes
  // unchanged without fixing its wording.
  const std::string want = ErrorOf([&] { broken->Source(); });
  // Stops the test if the script did not fail, since comparing two empty texts below would prove
  // nothing.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(ErrorOf([&] { NewIntervalQuery("t", all)->Source(); }), want);
}

}  // namespace
}  // namespace elastic
