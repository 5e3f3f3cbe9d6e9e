/*
 * Checks that a search answer's JSON body decodes into the right records. Bodies come from named
 * answer files through Answer or stand inline and go to SearchResult::FromJson. The tests read the
 * result field by field, and compare values that stay raw JSON by their exact text, so quotes,
 * spacing and long digits count. Malformed or wrongly typed bodies have to end in base::Error. The
 * last test fills a SearchHitFields by hand and needs no answer.
 */
#include "elastic/search_result.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "elastic/answers_test.h"
#include "elastic/golden_test.h"
#include "json/json.h"

namespace elastic {
namespace {

// Unwraps the raw values so that a whole list compares in one check. Nothing is decoded: a JSON
// string keeps its quotes and a number stays its digits.
std::vector<std::string> Texts(const std::vector<record::RawJson>& raw) {
  std::vector<std::string> out;
  for (const record::RawJson& r : raw) out.push_back(r.data);
  return out;
}

TEST(SearchResult, RecordedHitsWithSortHighlightAndFields) {
  SearchResult r = Answer("hits.json");
  EXPECT_EQ(r.TotalHits(), 2);
  // ASSERT ends the test on failure, so the dereferences after it do not touch an absent value;
  // EXPECT would let them run.
  ASSERT_TRUE(r.Shards.has_value());
  EXPECT_EQ(r.Shards->Total, 1);
  EXPECT_EQ(r.Shards->Successful, 1);
  EXPECT_FALSE(r.TimedOut);
  ASSERT_TRUE(r.Hits.has_value());
  EXPECT_FALSE(r.Hits->MaxScore.has_value());  // null when sorted
  ASSERT_EQ(r.Hits->Hits.size(), 2u);
  const SearchHit& h = r.Hits->Hits[0];
  EXPECT_EQ(h.Index, "objects");
  EXPECT_EQ(h.Type, "_doc");
  EXPECT_EQ(h.Id, "object:bilder:1");
  EXPECT_FALSE(h.Score.has_value());
  // Sort values are raw JSON: the first is a bare number, while the second carries its own quotes
  // inside the C++ string.
  EXPECT_EQ(Texts(h.Sort), (std::vector<std::string>{"1614852000000", R"("River bank at dawn")"}));
  EXPECT_EQ(h.Highlight.at("title"), std::vector<std::string>{"<em>River</em> bank at dawn"});
  EXPECT_EQ(h.Fields.Strings("_objecttype"), std::vector<std::string>{"bilder"});
  // This is 2^53 + 1, the first whole number a double cannot hold. Had the value passed through a
  // double, the text would end in 992.
  EXPECT_EQ(h.Fields.at("size").data, "[9007199254740993]");
  // The source stays the answer's text: the long keeps its last digit.
  EXPECT_NE(h.Source.data.find(R"("size":9007199254740993)"), std::string::npos) << h.Source.data;
  // The raw source has to be complete JSON by itself, since callers parse it apart from the
  // answer.
  EXPECT_EQ(json::ParseStrict(h.Source.data).at("_tags").as_array().size(), 2u);
  EXPECT_TRUE(r.PitId.empty());
  EXPECT_TRUE(r.Aggregations.Size() == 0);
}

TEST(SearchResult, RecordedInnerHitsAndPointInTime) {
  SearchResult nested = Answer("inner_hits.json");
  ASSERT_EQ(nested.Hits->Hits.size(), 2u);
  const SearchHit& outer = nested.Hits->Hits[0];
  ASSERT_TRUE(outer.Score.has_value());
  EXPECT_DOUBLE_EQ(*outer.Score, 0.21363800764083862);
  EXPECT_EQ(outer.Source.data, R"({"title":"River bank at dawn"})");
  const SearchHitInnerHits& tags = outer.InnerHits.at("_tags");
  ASSERT_TRUE(tags.Hits);
  EXPECT_EQ(tags.Hits->TotalHits->Value, 1);
  ASSERT_EQ(tags.Hits->Hits.size(), 1u);
  const SearchHit& inner = tags.Hits->Hits[0];
  ASSERT_TRUE(inner.Nested.has_value());
  EXPECT_EQ(inner.Nested->Field, "_tags");
  // The offset counts from zero, so 1 means the second entry of the outer hit's _tags.
  EXPECT_EQ(inner.Nested->Offset, 1);
  EXPECT_FALSE(inner.Nested->Child);
  EXPECT_EQ(inner.Source.data, R"({"_id":7,"name":"Fluss"})");

  SearchResult pit = Answer("pit.json");
  EXPECT_EQ(pit.PitId, "KRo36WlOkDdXhM2aI3CRoVnP_vQEKBMj");
  ASSERT_EQ(pit.Hits->Hits.size(), 2u);
  EXPECT_EQ(Texts(pit.Hits->Hits[1].Sort), (std::vector<std::string>{"2048", "4"}));
  // Each hands every source to the caller's decoder; a failing one drops
  // its hit.
  auto titles = pit.Each<std::string>([](std::string_view raw, std::string& out) {
    // Each passes the raw source and a fresh string. A size over 1000 rejects the hit before its
    // title is read, which leaves one title from the two hits.
    auto v = json::ParseStrict(raw);
    if (v.at("size").as_int64() > 1000) return false;
    out = std::string(v.at("title").as_string());
    return true;
  });
  // Comparing an optional with a plain list also requires that the optional holds a value, so an
  // absent result would fail here.
  EXPECT_EQ(titles, std::vector<std::string>{"Notes on rivers ä"});
  // An empty hit list gives an absent result, not an empty list, and the decoder is not called. A
  // list whose hits were all rejected would be present and empty.
  EXPECT_FALSE(SearchResult::FromJson(R"({"hits":{"hits":[]}})")
                   .Each<int>([](std::string_view, int&) { return true; })
                   .has_value());
}

// A total may be an object or a bare integer: 42 reads as value 42 with relation "eq". TotalHits
// gives 0 for a null total, missing hits and null hits alike, so the relation column tells an
// absent total from a counted one.
TEST(SearchResult, TotalHitsForms) {
  struct Case {
    const char* answer;
    int64_t value;
    const char* relation;  // nullptr: no total
  } cases[] = {
      {R"({"hits":{"total":{"value":10000,"relation":"gte"}}})", 10000, "gte"},
      {R"({"hits":{"total":42}})", 42, "eq"},
      {R"({"hits":{"total":null}})", 0, nullptr},
      {R"({"took":1})", 0, nullptr},
      {R"({"hits":null})", 0, nullptr},
  };
  for (const Case& c : cases) {
    SearchResult r = SearchResult::FromJson(c.answer);
    EXPECT_EQ(r.TotalHits(), c.value) << c.answer;
    // Hits is tested first because the answer {"took":1} has none to look into.
    bool has = r.Hits && r.Hits->TotalHits;
    EXPECT_EQ(has, c.relation != nullptr) << c.answer;
    if (has) {
      EXPECT_EQ(r.Hits->TotalHits->Relation, c.relation) << c.answer;
    }
  }
  EXPECT_EQ(Answer("total_gte.json").Hits->TotalHits->Relation, "gte");
  // A number in quotes, a fraction and an object with a text as its value are refused, not rounded
  // or converted.
  for (const char* bad : {R"({"hits":{"total":"12"}})", R"({"hits":{"total":1.5}})",
                          R"({"hits":{"total":{"value":"x"}}})"}) {
    EXPECT_THROW(SearchResult::FromJson(bad), base::Error) << bad;
  }
}

TEST(SearchResult, AnswerFailures) {
  // The cases cover bodies that are no JSON object, wrong types in known records, and broken
  // syntax. The two damaged _source values show that hit sources are checked for syntax although
  // they are kept as raw text. Other syntax cases are a leading zero, a second value after the
  // body and a bare line break inside a string.
  const char* bad[] = {
      "",
      "[]",
      R"({"took":"5"})",  // wrong type in the answer's records
      R"({"hits":{"hits":[{"_id":5}]}})",
      R"({"aggregations":[]})",
      R"({"took":1,})",  // malformed
      R"({"hits":{"hits":[{"_source":{"a":tru}}]}})",
      R"({"hits":{"hits":[{"_source":"\x"}]}})",
      R"({"took":01})",
      R"({"took":1} {})",
      "{\"_scroll_id\":\"a\nb\"}",
  };
  for (const char* text : bad) EXPECT_THROW(SearchResult::FromJson(text), base::Error) << text;
  // The message is compared only when the call throws; the loop above already requires that for
  // the same body.
  try {
    SearchResult::FromJson(R"({"hits":{"hits":[{"_id":5}]}})");
  } catch (const base::Error& e) {
    // The message leads from the outermost record to the key at fault, so a bad value can be found
    // in a large answer.
    EXPECT_STREQ(e.what(), "search answer: hits: hits: _id: cannot decode a number as a text");
  }
  // Two thousand arrays are opened and not closed under a key the records ignore. Skipped values
  // must still be well formed, and deep nesting has to end in base::Error as well.
  std::string deep(2000, '[');
  EXPECT_THROW(SearchResult::FromJson(R"({"x":)" + deep + "}"), base::Error);
  // Escapes in keys and texts, a surrogate pair, keys the records ignore.
  SearchResult r = SearchResult::FromJson(
      R"({"unknown":{"a":[1,{"b":null}]},"_scroll_\u0069d":"a\"b\\c\u00e4\ud83d\ude00\/"})");
  EXPECT_EQ(r.ScrollId, "a\"b\\c\xC3\xA4\xF0\x9F\x98\x80/");
}

TEST(SearchResult, HandWrittenShardFailuresAndError) {
  SearchResult r = Answer("shard_failures.json");
  EXPECT_EQ(r.TookInMillis, 118);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_TRUE(r.TerminatedEarly);
  EXPECT_EQ(r.NumReducePhases, 2);
  EXPECT_EQ(r.Status, 400);
  ASSERT_TRUE(r.Clusters.has_value());
  EXPECT_EQ(r.Clusters->Skipped, 1);
  ASSERT_TRUE(r.Shards.has_value());
  // The failed count and the failure list are separate values in the answer, so both are checked.
  EXPECT_EQ(r.Shards->Failed, 2);
  ASSERT_EQ(r.Shards->Failures.size(), 2u);
  const ShardOperationFailedException& f = r.Shards->Failures[0];
  EXPECT_EQ(f.Shard, 1);
  EXPECT_EQ(f.Index, "vyro-object-read-3");
  EXPECT_EQ(f.Node, "tYJ2pE8zQbS4mvQsZnKDqA");
  EXPECT_EQ(f.Status, "BAD_REQUEST");
  EXPECT_TRUE(f.Primary);
  // Reason maps names to raw JSON, hence the quotes within the expected text.
  EXPECT_EQ(f.Reason.at("type").data, R"("query_shard_exception")");
  EXPECT_TRUE(
      SameJson(json::ParseStrict(f.Reason.at("caused_by").data),
               R"({"type":"number_format_exception","reason":"For input string: \"abc\""})"));
  ASSERT_TRUE(r.Error.has_value());
  const ErrorDetails& e = *r.Error;
  EXPECT_EQ(e.Type, "search_phase_execution_exception");
  EXPECT_EQ(e.Phase, "query");
  EXPECT_TRUE(e.Grouped);
  ASSERT_EQ(e.RootCause.size(), 1u);
  // Root causes decode into ErrorDetails again, with typed fields, whereas CausedBy and
  // FailedShards keep raw values by name.
  EXPECT_EQ(e.RootCause[0].ResourceType, "index_or_alias");
  EXPECT_EQ(e.RootCause[0].ResourceId, "vyro-object-read-3");
  ASSERT_EQ(e.FailedShards.size(), 1u);
  EXPECT_EQ(e.FailedShards[0].at("shard").data, "1");
  EXPECT_EQ(e.CausedBy.at("type").data, R"("too_many_clauses")");
  EXPECT_EQ(e.ScriptStack.size(), 2u);
  EXPECT_EQ(e.Lang, "painless");
  ASSERT_TRUE(e.Position.has_value());
  EXPECT_EQ(e.Position->Offset, 22);
  EXPECT_EQ(e.Position->End, 23);
}

TEST(SearchResult, HandWrittenProfileAndSuggest) {
  SearchResult p = Answer("profile.json");
  ASSERT_TRUE(p.Profile.has_value());
  ASSERT_EQ(p.Profile->Shards.size(), 1u);
  const SearchProfileShardResult& shard = p.Profile->Shards[0];
  EXPECT_EQ(shard.ID, "[2aE02wS1R8q_QFnYu6vDVQ][vyro-object-read-3][0]");
  ASSERT_EQ(shard.Searches.size(), 1u);
  const QueryProfileShardResult& s = shard.Searches[0];
  EXPECT_EQ(s.RewriteTime, 51443);
  ASSERT_EQ(s.Collector.size(), 1u);
  ASSERT_EQ(s.Query.size(), 1u);
  EXPECT_EQ(s.Query[0].Type, "BooleanQuery");
  EXPECT_EQ(s.Query[0].NodeTime, "1.8ms");
  // The readable time and the nanosecond count are separate fields: 1873811 ns is about 1.87 ms,
  // shown as "1.8ms".
  EXPECT_EQ(s.Query[0].NodeTimeNanos, 1873811);
  EXPECT_EQ(s.Query[0].Breakdown.at("create_weight"), 22394);
  ASSERT_EQ(s.Query[0].Children.size(), 2u);
  EXPECT_EQ(s.Query[0].Children[1].Description, "title:bank");
  ASSERT_EQ(shard.Aggregations.size(), 1u);
  // About 4.28 seconds in nanoseconds is beyond the 2147483647 of a 32-bit int, so the field has
  // to be 64 bits wide.
  EXPECT_EQ(shard.Aggregations[0].NodeTimeNanos, 4280456978);

  SearchResult r = Answer("suggest.json");
  ASSERT_EQ(r.Suggest.size(), 3u);
  const SearchSuggestion& terms = r.Suggest.at("title-terms").at(0);
  EXPECT_EQ(terms.Text, "rivr");
  EXPECT_EQ(terms.Length, 4);
  ASSERT_EQ(terms.Options.size(), 2u);
  EXPECT_EQ(terms.Options[0].Text, "river");
  EXPECT_DOUBLE_EQ(terms.Options[0].Score, 0.75);
  EXPECT_EQ(terms.Options[0].Freq, 12);
  const SearchSuggestionOption& phrase = r.Suggest.at("title-phrase").at(0).Options.at(0);
  EXPECT_EQ(phrase.Highlighted, "<em>river</em> <em>bank</em>");
  EXPECT_TRUE(phrase.CollateMatch);
  const SearchSuggestionOption& done = r.Suggest.at("title-complete").at(0).Options.at(0);
  EXPECT_EQ(done.Id, "object:bilder:1");
  // ScoreUnderscore is a field apart from Score, which the term option above fills.
  EXPECT_DOUBLE_EQ(done.ScoreUnderscore, 2.0);
  // The spaces after the colons survive because the source is copied from the answer, not written
  // anew.
  EXPECT_EQ(done.Source.data, R"({"title": "River bank at dawn", "size": 9007199254740993})");
  EXPECT_EQ(done.Contexts.at("objecttype"), std::vector<std::string>{"bilder"});
}

TEST(SearchHitFields, StringsAndFloat64s) {
  SearchHitFields f;
  // Strings and Float64s each pick the elements of their own kind, in order, and pass over the
  // rest, here the null and the object.
  f["mixed"] = {R"(["a", 1, "b", null, 2.5, {"c":1}])"};
  f["single"] = {R"("a")"};
  f["none"] = {"[true]"};
  f["huge"] = {"[1e999, 2]"};
  EXPECT_EQ(f.Strings("mixed"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.Float64s("mixed"), (std::vector<double>{1, 2.5}));
  // A bare value is no array, so both accessors answer absent, as for a missing name.
  EXPECT_FALSE(f.Strings("single").has_value());
  EXPECT_FALSE(f.Float64s("single").has_value());
  EXPECT_FALSE(f.Strings("missing").has_value());
  // An array without a matching element gives an empty list, not an absent one.
  EXPECT_EQ(f.Strings("none"), std::vector<std::string>{});
  // 1e999 exceeds the largest double, about 1.8e308, and is left out instead of becoming infinity.
  EXPECT_EQ(f.Float64s("huge"), std::vector<double>{2});
}

}  // namespace
}  // namespace elastic
