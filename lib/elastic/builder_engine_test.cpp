// The query and aggregation builders against a small index, on the embedded
// engine and on the two test clusters (Elasticsearch 7.10.2 in
// VYRO_TEST_ES_URL, 7.17.28 in VYRO_TEST_ES717_URL): every engine takes
// each compiled form and finds what the DSL reference says; the forms the
// embedded engine does not take are refused by name there, and taken by the
// clusters. A cluster without its address is skipped, unless the test
// command runs the cases (VYRO_TEST_REQUIRE_CLUSTER), where that fails.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "elastic/bool_query.h"
#include "elastic/builder_cases.h"
#include "elastic/exists_query.h"
#include "elastic/interval_query.h"
#include "elastic/match_query.h"
#include "elastic/nested_query.h"
#include "elastic/prefix_query.h"
#include "elastic/range_aggregation.h"
#include "elastic/range_query.h"
#include "elastic/search_source.h"
#include "elastic/stats_aggregation.h"
#include "elastic/term_query.h"
#include "elastic/terms_aggregation.h"
#include "elastic/terms_query.h"
#include "elastic/transport.h"
#include "elastic/wildcard_query.h"
#include "json/json.h"

namespace elastic {
namespace {

namespace fs = std::filesystem;

// The expected ids below rest on these types: tag and user are keywords, compared as whole values
// with their case, while title is split into lower-case words. Objects in obj are nested, so each
// is matched by itself and an exists query on "obj" from outside finds nothing. The subfield
// title.plain serves the use_field case. Without replicas one node can hold the whole index.
constexpr const char* kMapping = R"({"settings":{"index":{"number_of_replicas":0}},
  "mappings":{"properties":{
  "title":{"type":"text","fields":{"plain":{"type":"text","analyzer":"standard"}}},
  "tag":{"type":"keyword"},
  "user":{"type":"keyword"},
  "year":{"type":"long"},
  "day":{"type":"date"},
  "obj":{"type":"nested","properties":{"name":{"type":"keyword"},"count":{"type":"long"}}}}}})";

// Document 3 has no user, day or obj, which the exists and must_not cases lean on. The bulk format
// needs a newline after the last line too, so the closing quote stays on a line of its own. A new
// document here changes expected ids, bucket counts and the sum of the years.
constexpr const char* kDocs =
    R"({"index":{"_id":"1"}}
{"title":"my favorite food is cold porridge","tag":"Blue","user":"kimchy","year":2001,"day":"2001-05-01","obj":[{"name":"blue","count":3},{"name":"red","count":9}]}
{"index":{"_id":"2"}}
{"title":"when it's cold my favorite food is porridge","tag":"red","user":"kimberly","year":2010,"day":"2010-12-31T23:00:00Z","obj":[{"name":"blue","count":7}]}
{"index":{"_id":"3"}}
{"title":"hot water","tag":"green","year":2020}
)";

// "embedded", or the variable that holds a test cluster's address.
using Target = std::string;

// The index "docs" (on a cluster a name of this process's own) for each
// test.
class BuilderEngine : public ::testing::TestWithParam<Target> {
 protected:
  // Leaves a freshly filled index behind transport_, or ends early with a skip or a failure;
  // googletest then does not run the test's body but still calls TearDown.
  void SetUp() override {
    TransportOptions o;
    if (GetParam() == "embedded") {
      // The process id keeps test processes that run side by side out of each other's directory.
      dir_ = fs::temp_directory_path() / ("elastic-builders-" + std::to_string(::getpid()));
      o.addresses = {"embedded:" + dir_.string()};
    } else {
      const char* url = std::getenv(GetParam().c_str());
      if (url == nullptr || *url == '\0') {
        if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr)
          GTEST_FAIL() << GetParam() << " is not set: the test command starts the cluster";
        GTEST_SKIP() << GetParam() << " is not set";
      }
      o.addresses = {url};
      index_ = "vyro-builders-" + std::to_string(::getpid());
    }
    transport_ = std::make_unique<Transport>(o);
    // Clears what an earlier run under the same name may have left. The answer is ignored, since a
    // missing index is no problem here.
    transport_->Send("DELETE", "/" + index_, "");
    Reply created = transport_->Send("PUT", "/" + index_, kMapping);
    ASSERT_EQ(created.status, 200) << created.body;
    // With refresh=true the documents are open to search once the answer is back; without it the
    // first search could miss them.
    Reply bulk = transport_->Send("POST", "/" + index_ + "/_bulk?refresh=true", kDocs);
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    // A bulk request can answer 200 although single documents were refused, so the errors flag is
    // checked as well.
    ASSERT_FALSE(boost::json::parse(bulk.body).at("errors").as_bool()) << bulk.body;
  }
  void TearDown() override {
    // There is no transport when SetUp skipped or failed before making one.
    if (transport_) transport_->Send("DELETE", "/" + index_, "");
    // Released first, so the transport is gone before the files under its address are deleted.
    transport_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool Embedded() const { return GetParam() == "embedded"; }

  Reply Search(const Query& q) const {
    // The tests compare ids, so the documents' sources are left out. No size is sent; the default
    // of ten hits covers the three documents.
    boost::json::object body{{"query", q.Source()}, {"_source", false}};
    return transport_->Send("POST", "/" + index_ + "/_search", json::Write(body));
  }
  Reply Aggregate(const Aggregation& a) const {
    // No hits are needed, and the fixed name "a" is where Buckets and the stats test look for the
    // result.
    boost::json::object body{{"size", 0}, {"aggregations", {{"a", a.Source()}}}};
    return transport_->Send("POST", "/" + index_ + "/_search", json::Write(body));
  }
  // The ids the query finds, in id order.
  static std::vector<std::string> Ids(const Reply& r) {
    std::vector<std::string> ids;
    const boost::json::value answer = boost::json::parse(r.body);
    for (const auto& hit : answer.at("hits").at("hits").as_array())
      ids.emplace_back(hit.at("_id").as_string());
    // Hits come in score order, which depends on the query and its boosts, so they are sorted to
    // be comparable. The order is that of text: an id "10" would come before "2".
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The embedded engine refuses a form it lacks by the setting's name; a
  // cluster answers it.
  void ExpectLacked(const std::string& setting, const Reply& r, const std::string& sent) const {
    if (Embedded()) {
      EXPECT_EQ(r.status, 400) << sent << "\n" << r.body;
      EXPECT_NE(r.body.find(setting), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << sent << "\n" << r.body;
    }
  }

  fs::path dir_;
  std::string index_ = "docs";
  std::unique_ptr<Transport> transport_;
};

// One query and the documents it must find, listed in the order Ids returns them. An empty list
// means that the query is valid but matches nothing.
struct EngineCase {
  std::string name;
  std::function<QueryPtr()> build;
  std::vector<std::string> ids;
};

TEST_P(BuilderEngine, FindsWhatTheReferenceSays) {
  using Ids_ = std::vector<std::string>;
  const EngineCase cases[] = {
      {"exists", [] { return NewExistsQuery("user"); }, Ids_{"1", "2"}},
      {"exists on an object path", [] { return NewExistsQuery("obj"); }, Ids_{}},
      {"exists with a name",
       [] { return Configured(NewExistsQuery("tag"), [](auto& q) { q.QueryName("t"); }); },
       Ids_{"1", "2", "3"}},
      {"range gt", [] { return Configured(NewRangeQuery("year"), [](auto& q) { q.Gt(2001); }); },
       Ids_{"2", "3"}},
      {"range gte lt",
       [] { return Configured(NewRangeQuery("year"), [](auto& q) { q.Gte(2001).Lt(2020); }); },
       Ids_{"1", "2"}},
      {"range legacy from/to with flags, a boost and a name",
       [] {
         return Configured(NewRangeQuery("year"), [](auto& q) {
           // Leaving out the lower end drops 2001 and keeping the upper end takes 2020, so 2010
           // and 2020 remain.
           q.From(2001).To(2020).IncludeLower(false).IncludeUpper(true).Boost(2).QueryName("r");
         });
       },
       Ids_{"2", "3"}},
      {"range on a date in a format of its own: a year rounds up to its first day's end",
       [] {
         // Gt and Lte both fill the missing parts up to 1 January, 23:59:59.999. Day 2001-05-01
         // lies after that moment of 2001 and is found; 2010-12-31 lies after that of 2010 and is
         // not. Were a year filled up to its last day, the result would turn round: document 1
         // out, document 2 in.
         return Configured(NewRangeQuery("day"),
                           [](auto& q) { q.Gt("2001").Lte("2010").Format("yyyy"); });
       },
       Ids_{"1"}},
      {"range on keywords",
       [] { return Configured(NewRangeQuery("user"), [](auto& q) { q.Lt("kimc"); }); }, Ids_{"2"}},
      {"term short", [] { return NewTermQuery("tag", "Blue"); }, Ids_{"1"}},
      {"term long with boost 0",
       [] { return Configured(NewTermQuery("year", 2010), [](auto& q) { q.Boost(0); }); },
       Ids_{"2"}},
      {"term case insensitive",
       [] {
         // The stored tag is "Blue"; with exact case this "blue" would find nothing.
         return Configured(NewTermQuery("tag", "blue"),
                           [](auto& q) { q.CaseInsensitive(true).QueryName("n"); });
       },
       Ids_{"1"}},
      {"terms", [] { return NewTermsQuery("tag", "red", "green"); }, Ids_{"2", "3"}},
      {"terms without values", [] { return NewTermsQuery("tag"); }, Ids_{}},
      {"terms with boost and name beside the field",
       [] {
         return Configured(NewTermsQueryFromStrings("user", {"kimchy"}),
                           [](auto& q) { q.Boost(1).QueryName("u"); });
       },
       Ids_{"1"}},
      {"prefix short", [] { return NewPrefixQuery("user", "kim"); }, Ids_{"1", "2"}},
      {"prefix case insensitive false stays exact",
       [] {
         return Configured(NewPrefixQuery("user", "KIM"),
                           [](auto& q) { q.CaseInsensitive(false); });
       },
       Ids_{}},
      {"prefix case insensitive with options",
       [] {
         return Configured(NewPrefixQuery("user", "KIM"),
                           [](auto& q) { q.CaseInsensitive(true).Boost(2).QueryName("p"); });
       },
       Ids_{"1", "2"}},
      {"wildcard", [] { return NewWildcardQuery("user", "k?mchy"); }, Ids_{"1"}},
      {"wildcard with options",
       [] {
         // Kimchy and kimberly both begin with "kim" and end in "y", so once case is ignored the
         // pattern takes both.
         return Configured(NewWildcardQuery("user", "KIM*Y"),
                           [](auto& q) { q.CaseInsensitive(true).Boost(1).QueryName("w"); });
       },
       Ids_{"1", "2"}},
      {"match or", [] { return NewMatchQuery("title", "hot porridge"); }, Ids_{"1", "2", "3"}},
      {"match and",
       [] {
         // With the default operator this text would find all three documents: cold and porridge
         // are in 1 and 2, water is in 3. With AND one title needs all three words, and none has
         // them.
         return Configured(NewMatchQuery("title", "cold porridge water"), [](auto& q) {
           q.Operator("AND").Lenient(false).PrefixLength(0).MaxExpansions(50).FuzzyTranspositions(
               true);
         });
       },
       Ids_{}},
      {"match with analyzer keyword and a minimum",
       [] {
         return Configured(NewMatchQuery("user", "kimchy"), [](auto& q) {
           q.Analyzer("keyword").MinimumShouldMatch("1").ZeroTermsQuery("none").Boost(2).QueryName(
               "m");
         });
       },
       Ids_{"1"}},
      {"match_phrase", [] { return NewMatchPhraseQuery("title", "cold porridge"); }, Ids_{"1"}},
      {"match_phrase with options",
       [] {
         // The standard analyzer turns FAVORITE into favorite before the lookup. Slop 0 asks for
         // neighbouring words, and both titles have "favorite food" side by side.
         return Configured(NewMatchPhraseQuery("title", "FAVORITE food"), [](auto& q) {
           q.Analyzer("standard").Slop(0).ZeroTermsQuery("none").Boost(1).QueryName("p");
         });
       },
       Ids_{"1", "2"}},
      {"nested: one object must match both",
       [] {
         // Document 1 meets the two conditions in different objects, blue with 3 and red with 9,
         // so it must not be found. Document 2 has blue with 7 in one object. If obj were a plain
         // object field, both would match.
         auto count = NewRangeQuery("obj.count");
         count->Gt(5);
         auto both = NewBoolQuery();
         both->Must(NewTermQuery("obj.name", "blue"), count);
         return Configured(NewNestedQuery("obj", both), [](auto& q) {
           q.ScoreMode("max").Boost(1).QueryName("n").IgnoreUnmapped(false);
         });
       },
       Ids_{"2"}},
      {"intervals: ordered words with at most one gap between",
       [] {
         // In title 1 "my favorite food" stands at positions 0 to 2, "is" at 3 and "cold porridge"
         // at 4 to 5. The inner rules allow no gap, the outer one allows the single "is". In title
         // 2 cold and porridge are not neighbours, so the second rule finds nothing there.
         auto words = NewIntervalQueryRuleMatch("my favorite food");
         words->Ordered(true).MaxGaps(0);
         auto then = NewIntervalQueryRuleMatch("cold porridge");
         then->Ordered(true).MaxGaps(0);
         auto all = NewIntervalQueryRuleAllOf(words, then);
         all->Ordered(true).MaxGaps(1);
         return NewIntervalQuery("title", all);
       },
       Ids_{"1"}},
      {"intervals: wildcard next to a prefix",
       [] {
         // Both titles have cold before porridge, but they touch in title 1 alone, and a max_gaps
         // of 0 asks for that.
         auto all = NewIntervalQueryRuleAllOf(NewIntervalQueryRuleWildcard("c?ld"),
                                              NewIntervalQueryRulePrefix("porr"));
         all->Ordered(true).MaxGaps(0);
         return NewIntervalQuery("title", all);
       },
       Ids_{"1"}},
      {"intervals: unordered words anywhere",
       [] {
         auto all = NewIntervalQueryRuleAllOf(NewIntervalQueryRuleMatch("porridge"),
                                              NewIntervalQueryRuleMatch("cold"));
         // A max_gaps of -1 sets no limit and the order is free, so it is enough that both words
         // occur.
         all->Ordered(false).MaxGaps(-1);
         return NewIntervalQuery("title", all);
       },
       Ids_{"1", "2"}},
      {"bool with one clause of each kind",
       [] {
         auto b = NewBoolQuery();
         // Must keeps documents 1 and 2, must_not removes 2 for its red tag, and the filter holds
         // for 1. Beside a must or filter clause a should clause is optional: here it raises the
         // score and decides nothing. Each list has one query, so all four are written as plain
         // values.
         b->Must(NewMatchQuery("title", "porridge"))
             .MustNot(NewTermQuery("tag", "red"))
             .Filter(NewExistsQuery("user"))
             .Should(NewTermQuery("year", 2001));
         return b;
       },
       Ids_{"1"}},
      {"bool should alternatives with minimum 1",
       [] {
         auto b = NewBoolQuery();
         // Two queries in one list are written as an array. Green brings document 3 and the prefix
         // brings document 2.
         b->Should(NewTermQuery("tag", "green"), NewPrefixQuery("user", "kimb"))
             .MinimumNumberShouldMatch(1)
             .AdjustPureNegative(true)
             .Boost(1)
             .QueryName("b");
         return b;
       },
       Ids_{"2", "3"}},
      {"bool must_not alone",
       [] {
         // A bool query with nothing but must_not starts from all documents; 1 and 2 have a user
         // and drop out.
         auto b = NewBoolQuery();
         b->MustNot(NewExistsQuery("user"));
         return b;
       },
       Ids_{"3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryPtr q = c.build();
    Reply r = Search(*q);
    // A refused query has no hits to read, so the test ends here; wrong ids below are reported and
    // the next case still runs.
    ASSERT_EQ(r.status, 200) << json::Write(q->Source()) << "\n" << r.body;
    EXPECT_EQ(Ids(r), c.ids) << json::Write(q->Source());
  }
}

TEST_P(BuilderEngine, NestedInnerHitsShowTheMatchingObjects) {
  auto hits = NewInnerHit();
  // The name is just the key under inner_hits where the result is read below. The query asks for
  // red, so the inner hit is the red object although the key says blue.
  hits->Name("blue").Size(3).FetchSource(false);
  auto q = NewNestedQuery("obj", NewTermQuery("obj.name", "red"));
  q->InnerHit(hits);
  Reply r = Search(*q);
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value answer = boost::json::parse(r.body);
  const auto& found = answer.at("hits").at("hits").as_array();
  ASSERT_EQ(found.size(), 1u) << r.body;
  EXPECT_EQ(found[0].at("_id"), "1");
  const auto& inner = found[0].at("inner_hits").at("blue").at("hits").at("hits").as_array();
  ASSERT_EQ(inner.size(), 1u) << r.body;
  EXPECT_EQ(inner[0].at("_nested").at("field"), "obj");
  // Offsets count from 0 in the document's obj list: blue is 0, red is 1.
  EXPECT_EQ(inner[0].at("_nested").at("offset"), 1);
}

// The buckets of aggregation "a": each bucket's key (or key_as_string) and
// doc_count as "key:count".
std::vector<std::string> Buckets(const Reply& r) {
  // Keeps the order of the answer, unlike Ids, so the expected lists also check how buckets are
  // sorted.
  std::vector<std::string> out;
  const boost::json::value answer = boost::json::parse(r.body);
  for (const auto& b : answer.at("aggregations").at("a").at("buckets").as_array()) {
    const auto& key = b.at("key");
    // Text keys go in without JSON quotes, numbers as their JSON text: the year 2001 with one
    // document gives "2001:1".
    out.push_back((key.is_string() ? std::string(key.as_string()) : json::Write(key)) + ":" +
                  json::Write(b.at("doc_count")));
  }
  return out;
}

TEST_P(BuilderEngine, AggregationsCountWhatTheReferenceSays) {
  using Buckets_ = std::vector<std::string>;
  const struct {
    std::string name;
    std::function<AggregationPtr()> build;
    Buckets_ want;
  } cases[] = {
      {"terms by key",
       [] {
         // Keys are ordered by their bytes, so the capital in "Blue" puts it before green and red.
         return Configured(NewTermsAggregation(),
                           [](auto& a) { a.Field("tag").Size(10).OrderByKeyAsc(); });
       },
       Buckets_{"Blue:1", "green:1", "red:1"}},
      {"terms size 2 by key descending",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           // Descending order is red, green, Blue, and size 2 cuts off Blue.
           a.Field("tag").Size(2).ShardSize(10).MinDocCount(1).OrderByKeyDesc();
         });
       },
       Buckets_{"red:1", "green:1"}},
      {"terms include as regular expression",
       [] {
         return Configured(NewTermsAggregation(),
                           [](auto& a) { a.Field("tag").Include("g.*|r.*").OrderByKeyAsc(); });
       },
       Buckets_{"green:1", "red:1"}},
      {"terms include as list",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           // The list picks exact keys but does not order them: red is named first and still comes
           // last.
           a.Field("tag").IncludeValues("red", "Blue").OrderByKeyAsc();
         });
       },
       Buckets_{"Blue:1", "red:1"}},
      {"terms by count on a number field, ties by key",
       [] {
         // All counts are 1, so the whole order comes from the tie rule, the lower key first.
         return Configured(NewTermsAggregation(),
                           [](auto& a) { a.Field("year").OrderByCountDesc(); });
       },
       Buckets_{"2001:1", "2010:1", "2020:1"}},
      {"range with keys and open sides",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           // A range includes its lower end and excludes its upper end, so 2005 would fall into
           // mid and 2015 into new, neither into two buckets. The years 2001, 2010 and 2020 give
           // one document each.
           a.Field("year")
               .AddUnboundedFromWithKey("old", 2005)
               .BetweenWithKey("mid", 2005, 2015)
               .AddUnboundedToWithKey("new", 2015);
         });
       },
       Buckets_{"old:1", "mid:1", "new:1"}},
      {"range with null for an open side",
       [] {
         return Configured(NewRangeAggregation(), [](auto& a) {
           // An empty optional leaves that side open. The upper end is excluded, so it takes 2011
           // to count 2010: the years 2001 and 2010 make 2.
           a.Field("year").AddRangeWithKey("upto2010", std::optional<int64_t>(),
                                           std::optional<int64_t>(2011));
         });
       },
       Buckets_{"upto2010:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AggregationPtr a = c.build();
    Reply r = Aggregate(*a);
    ASSERT_EQ(r.status, 200) << json::Write(a->Source()) << "\n" << r.body;
    EXPECT_EQ(Buckets(r), c.want) << json::Write(a->Source());
  }
}

TEST_P(BuilderEngine, StatsUnderTermsBuckets) {
  auto stats = NewStatsAggregation();
  stats->Field("year");
  auto terms = NewTermsAggregation();
  // Sorting by key puts the Blue bucket first, so index 0 below is the one with document 1 and its
  // year 2001.
  terms->Field("tag").OrderByKeyAsc().SubAggregation("stats", stats);
  Reply r = Aggregate(*terms);
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value answer = boost::json::parse(r.body);
  const auto& a = answer.at("aggregations").at("a");
  const auto& blue = a.at("buckets").at(0).at("stats");
  EXPECT_EQ(blue.at("count"), 1);
  // Converted to double, since an engine may write the number as 2001 or as 2001.0.
  EXPECT_EQ(blue.at("min").to_number<double>(), 2001);

  // The same stats builder is sent once more by itself, this time over all documents: 2001 + 2010
  // + 2020 = 6031.
  Reply whole = Aggregate(*stats);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // Kept by value, because the parsed answer is a temporary that ends with this statement; a
  // reference would dangle.
  const boost::json::value all = boost::json::parse(whole.body).at("aggregations").at("a");
  EXPECT_EQ(all.at("count"), 3);
  EXPECT_EQ(all.at("max").to_number<double>(), 2020);
  EXPECT_EQ(all.at("sum").to_number<double>(), 6031);
}

// The query forms the embedded engine does not take: refused there with the
// setting's name, never answered by a guess; the clusters take them as the
// builders write them.
TEST_P(BuilderEngine, FormsTheEmbeddedEngineLacks) {
  // The name is more than a label: ExpectLacked looks for it in the refusal, so it has to be the
  // setting's exact spelling, and two cases may share it.
  const struct {
    std::string name;
    std::function<QueryPtr()> build;
  } cases[] = {
      {"rewrite",
       [] {
         return Configured(NewPrefixQuery("user", "k"),
                           [](auto& q) { q.Rewrite("constant_score"); });
       }},
      {"rewrite",
       [] {
         return Configured(NewWildcardQuery("user", "k*"),
                           [](auto& q) { q.Rewrite("constant_score"); });
       }},
      {"terms lookup",
       [this] {
         // The terms are to come from the tag of document 1 in the test's own index, whose name
         // depends on the target; that is why this case captures the fixture.
         auto lookup = std::make_shared<TermsLookup>();
         lookup->Index(index_).Id("1").Path("tag");
         return Configured(NewTermsQuery("tag"), [&](auto& q) { q.TermsLookup(lookup); });
       }},
      {"time_zone",
       [] { return Configured(NewRangeQuery("year"), [](auto& q) { q.TimeZone("+01:00"); }); }},
      {"relation",
       [] { return Configured(NewRangeQuery("year"), [](auto& q) { q.Relation("WITHIN"); }); }},
      {"fuzziness",
       [] {
         return Configured(NewMatchQuery("title", "porrige"), [](auto& q) { q.Fuzziness("AUTO"); });
       }},
      {"cutoff_frequency",
       [] {
         return Configured(NewMatchQuery("title", "porridge"),
                           [](auto& q) { q.CutoffFrequency(0.01); });
       }},
      {"zero_terms_query",
       [] {
         // The value "none" is taken by the embedded engine in the cases further up; "all" is the
         // one it must refuse.
         return Configured(NewMatchQuery("title", "the"), [](auto& q) { q.ZeroTermsQuery("all"); });
       }},
      {"filter",
       [] {
         auto f = std::make_shared<IntervalQueryFilter>();
         f->NotContaining(NewIntervalQueryRuleMatch("salty"));
         auto m = NewIntervalQueryRuleMatch("cold porridge");
         m->Filter(f);
         return NewIntervalQuery("title", m);
       }},
      {"use_field",
       [] {
         auto p = NewIntervalQueryRulePrefix("porr");
         p->UseField("title.plain");
         return NewIntervalQuery("title", p);
       }},
      {"slop",
       [] {
         // Slop 0 passes on every target above; a value that really loosens the phrase is refused
         // by the embedded engine.
         return Configured(NewMatchPhraseQuery("title", "cold porridge"),
                           [](auto& q) { q.Slop(2); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QueryPtr q = c.build();
    Reply r = Search(*q);
    ExpectLacked(c.name, r, json::Write(q->Source()));
  }
  const struct {
    std::string name;
    std::function<AggregationPtr()> build;
  } aggregations[] = {
      {"order",
       [] {
         // A single order is taken by the embedded engine above; two order calls on one builder
         // are not.
         return Configured(NewTermsAggregation(),
                           [](auto& a) { a.Field("tag").OrderByCountDesc().OrderByKeyAsc(); });
       }},
      {"meta",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) {
           a.Field("tag").Meta({{"facet", "tag"}});
         });
       }},
      {"missing",
       [] {
         return Configured(NewTermsAggregation(),
                           [](auto& a) { a.Field("user").Missing("nobody"); });
       }},
      {"exclude",
       [] {
         return Configured(NewTermsAggregation(), [](auto& a) { a.Field("tag").Exclude("r.*"); });
       }},
  };
  for (const auto& c : aggregations) {
    SCOPED_TRACE(c.name);
    const AggregationPtr a = c.build();
    Reply r = Aggregate(*a);
    ExpectLacked(c.name, r, json::Write(a->Source()));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, BuilderEngine,
                         ::testing::Values("embedded", "VYRO_TEST_ES_URL", "VYRO_TEST_ES717_URL"),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           // Googletest allows letters, digits and underscores in these names and
                           // needs them to be unique. A parameter other than the first two is
                           // named es7_17, so a further target needs a branch of its own.
                           if (info.param == "embedded") return std::string("embedded");
                           return std::string(info.param == "VYRO_TEST_ES_URL" ? "es7_10"
                                                                               : "es7_17");
                         });

}  // namespace
}  // namespace elastic
