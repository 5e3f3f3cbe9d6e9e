/*
 * Builds bool, term and terms queries through their chained setters and compares the JSON that
 * Source() yields with a literal. The table tests give ExpectSources rows of a title, a function
 * that builds the query and the expected text. The last two tests nest queries by hand: one
 * changes children after they were added, the other checks how a failing child surfaces.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "elastic/bool_query.h"
#include "elastic/builder_cases.h"
#include "elastic/term_query.h"
#include "elastic/terms_query.h"
#include "elastic/test_support.h"
#include "json/json.h"

namespace elastic {
namespace {

TEST(Queries, Bool) {
  ExpectSources<QueryPtr>({
      {"empty bool", [] { return NewBoolQuery(); }, R"({"bool":{}})"},
      {"one must clause is an object",
       [] {
         auto b = NewBoolQuery();
         // The setters chain by reference, so the lambda keeps the pointer in b and returns that,
         // not the result of the chain.
         b->Must(NewTermQuery("a", 1));
         return b;
       },
       R"({"bool":{"must":{"term":{"a":1}}}})"},
      {"two clauses are a list; clause order must, must_not, filter, should",
       [] {
         auto b = NewBoolQuery();
         // Clauses are added in another order than the expected text lists them. Only "must" gets
         // two clauses and so becomes a list; the other three stay plain objects.
         b->Should(NewTermQuery("s", 1)).Filter(NewTermQuery("f", 2)).MustNot(NewTermQuery("n", 3));
         b->Must(NewTermQuery("a", 1), NewTermQuery("b", "x"));
         return b;
       },
       R"({"bool":{"must":[{"term":{"a":1}},{"term":{"b":"x"}}],"must_not":{"term":{"n":3}},)"
       R"("filter":{"term":{"f":2}},"should":{"term":{"s":1}}}})"},
      {"bool options",
       [] {
         auto b = NewBoolQuery();
         // Zero and false count as set and are written. The count 1 comes out as the text "1".
         b->Boost(0).MinimumNumberShouldMatch(1).AdjustPureNegative(false).QueryName("q");
         return b;
       },
       R"({"bool":{"boost":0,"minimum_should_match":"1","adjust_pure_negative":false,"_name":"q"}})"},
      {"empty texts are unset",
       [] {
         auto b = NewBoolQuery();
         b->MinimumShouldMatch("").QueryName("");
         return b;
       },
       R"({"bool":{}})"},
      {"null clauses are left out",
       [] {
         auto b = NewBoolQuery();
         // The null is dropped before the form is chosen: one clause remains, so the result is an
         // object and not a list of one.
         b->Must(QueryPtr(), NewTermQuery("a", 1));
         return b;
       },
       R"({"bool":{"must":{"term":{"a":1}}}})"},
  });
}

TEST(Queries, Term) {
  ExpectSources<QueryPtr>({
      {"term short form", [] { return NewTermQuery("_tags._id", 3); },
       R"({"term":{"_tags._id":3}})"},
      {"term long form with boost 0",
       [] {
         auto t = NewTermQuery("f", "v");
         // An option moves the value into an object under "value"; a boost of 0 is enough for
         // that.
         t->Boost(0);
         return t;
       },
       R"({"term":{"f":{"value":"v","boost":0}}})"},
      {"term all options",
       [] {
         auto t = NewTermQuery("f", true);
         t->QueryName("n").CaseInsensitive(false).Boost(2.5);
         return t;
       },
       R"({"term":{"f":{"value":true,"boost":2.5,"case_insensitive":false,"_name":"n"}}})"},
  });
}

TEST(Queries, Terms) {
  ExpectSources<QueryPtr>({
      {"terms", [] { return NewTermsQuery("_tags._id", 1, 2); },
       R"({"terms":{"_tags._id":[1,2]}})"},
      {"terms without values", [] { return NewTermsQuery("f"); }, R"({"terms":{"f":[]}})"},
      {"terms from strings",
       [] {
         return NewTermsQueryFromStrings("f", {"a", "b"});
       },
       R"({"terms":{"f":["a","b"]}})"},
      {"terms from string arguments",
       [] { return NewTermsQueryFromStrings("f", "a", std::string("b"), std::string_view("c")); },
       R"({"terms":{"f":["a","b","c"]}})"},
      {"terms options beside the field",
       [] {
         auto t = NewTermsQuery("f", 1);
         // Unlike in a term query, the options stand next to the field's key, not under it.
         t->Boost(1).QueryName("n");
         return t;
       },
       R"({"terms":{"f":[1],"boost":1,"_name":"n"}})"},
      {"terms lookup writes the lookup only",
       [] {
         auto lookup = std::make_shared<TermsLookup>();
         lookup->Index("i").Id("7").Path("p").Type("").Routing("r");
         auto t = NewTermsQuery("f", 1);
         // With a lookup set, the value 1, the boost and the name all vanish from the output; the
         // lookup's empty Type leaves no key either.
         t->TermsLookup(lookup).Boost(2).QueryName("n");
         return t;
       },
       R"({"terms":{"f":{"index":"i","id":"7","path":"p","routing":"r"}}})"},
  });
}

TEST(Queries, ChildrenAreHeldByReference) {
  auto term = NewTermQuery("f", 1);
  auto inner = NewBoolQuery();
  inner->Must(term);
  auto outer = NewBoolQuery();
  outer->Filter(inner);
  // Both children change after being added, and outer must show it. The boost also turns the term
  // from its short into its long form.
  term->Boost(3);
  inner->QueryName("inner");
  EXPECT_TRUE(SameJson(
      outer->Source(),
      R"({"bool":{"filter":{"bool":{"must":{"term":{"f":{"value":1,"boost":3}}},"_name":"inner"}}}})"));
}

TEST(Queries, ChildFailurePassesThrough) {
  auto inner = NewBoolQuery();
  // The valid clause in front shows that one good child does not hide the failure of the next.
  inner->Must(NewTermQuery("a", 1), std::make_shared<FailingQuery>());
  auto outer = NewBoolQuery();
  outer->MustNot(inner);
  try {
    outer->Source();
    // Reached only when Source() returns normally, which would mean the child's error was
    // swallowed.
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // The text is compared whole, so neither of the two bool levels may add a prefix to it.
    EXPECT_EQ(e.Message(), "child failed");
  }
}

}  // namespace
}  // namespace elastic
