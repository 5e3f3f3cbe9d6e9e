#include "elastic/search_source.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/error.h"
#include "elastic/term_query.h"
#include "json/json.h"

namespace elastic {
namespace {

TEST(SearchSource, WritesOnlyWhatIsSet) {
  EXPECT_EQ(json::Write(SearchSource().Source()), "{}");
  SearchSource s;
  s.Aggregation("objecttypes", NewTermsAggregation("_objecttype"));
  s.Aggregation("basetypes", NewTermsAggregation("_basetype"));
  EXPECT_EQ(json::Write(s.Source()),
            R"({"aggregations":{"basetypes":{"terms":{"field":"_basetype"}},)"
            R"("objecttypes":{"terms":{"field":"_objecttype"}}}})");
  SearchSource t;
  t.Query(NewTermQuery("a", 1)).From(0).Size(0);
  t.Aggregation("x", std::make_shared<TermsAggregation>(TermsAggregation("f").Size(10000)));
  EXPECT_EQ(json::Write(t.Source()),
            R"({"query":{"term":{"a":1}},"from":0,"size":0,)"
            R"("aggregations":{"x":{"terms":{"field":"f","size":10000}}}})");
}

TEST(SearchSource, ReadsTermsBuckets) {
  auto r = SearchResult::FromJson(boost::json::parse(
      R"({"hits":{"total":{"value":3,"relation":"eq"},"hits":[{"_id":"1"}]},)"
      R"("aggregations":{"t":{"buckets":[{"key":"a","doc_count":2},{"key":"b","doc_count":1}]},)"
      R"("bad":{"buckets":[{"key":"a"}]}}})"));
  EXPECT_EQ(r.TotalHits, 3);
  EXPECT_EQ(r.Hits.size(), 1u);
  auto t = r.Aggregations.Terms("t");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].Key, "a");
  EXPECT_EQ((*t)[1].DocCount, 1);
  EXPECT_FALSE(r.Aggregations.Terms("missing").has_value());
  EXPECT_THROW(r.Aggregations.Terms("bad"), base::Error);
  EXPECT_THROW(SearchResult::FromJson(boost::json::array{}), base::Error);
}

}  // namespace
}  // namespace elastic
