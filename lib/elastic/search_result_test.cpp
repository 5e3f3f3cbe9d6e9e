#include "elastic/search_result.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/error.h"

namespace elastic {
namespace {

TEST(SearchResult, ReadsTermsBuckets) {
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
