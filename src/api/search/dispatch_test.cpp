// The dispatch by search type on the stored and indexed books of the object
// search fixture, and sub-searches run through it.
#include "api/search/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/search/object_search_testing.h"
#include "base/test_support.h"
#include "elastic/golden_test.h"

namespace vyro::search {
namespace dispatchtest {
namespace {

namespace bj = boost::json;
using base::test::WhatOf;
using elastic::SameJson;
using objectsearchtest::kBooks;
using objectsearchtest::ObjectSearchDbTest;

constexpr const char* kDeleted =
    R"({"type":"in","fields":["_latest_version_deleted_at"],"bool":"must","in":[null]})";

// Book 3's document carries a deletion date: the search hides it unless the
// request includes deleted objects.
class DispatchDbTest : public ObjectSearchDbTest {
 protected:
  void SetUp() override {
    ObjectSearchDbTest::SetUp();
    const std::string line = IndexLine(3, 0, "book");
    const size_t split = line.find('\n');
    bj::value doc = json::ParseStrict(line.substr(split + 1));
    doc.as_object()["_latest_version_deleted_at"] = "2020-01-01T00:00:00Z";
    Bulk({line.substr(0, split + 1) + json::Write(doc) + "\n"});
  }

  static SearchRequest Decoded(std::string_view text) {
    SearchRequest r;
    json::Decode(json::ParseStrict(text), r, json::kStrict);
    return r;
  }
  // The answer of the request as root; the request is left as the search
  // left it.
  bj::object Ran(SearchRequest& r) {
    bj::value out;
    database::ExecReadTX(global::WithTimers(root_),
                         [&](database::Tx& tx) { out = Search(tx, r)->ToJson(); });
    return out.as_object();
  }
  std::string Fails(std::string_view text, std::string_view type = "") {
    SearchRequest r = Decoded(text);
    if (!type.empty()) r.Type = type;
    return WhatOf([&] { Ran(r); });
  }
};

TEST_P(DispatchDbTest, ObjectSearchGetsTheDeletedElementAndTheLimit) {
  const struct {
    const char* name;
    const char* request;        // sorted by "_system_object_id" besides
    int64_t limit;              // of the request and its answer
    int64_t count;              // found
    std::vector<int64_t> sids;  // on the page
    size_t elements;            // the request's elements afterwards
  } cases[] = {
      {"no type, no limit", R"({})", 100, kBooks - 1, {1, 2, 4, 5, 6, 7}, 1},
      {"deleted included", R"({"include_deleted": true})", 100, kBooks, {1, 2, 3, 4, 5, 6, 7}, 0},
      {"limit above 1000",
       R"({"limit": 5000, "include_deleted": true})",
       1000,
       kBooks,
       {1, 2, 3, 4, 5, 6, 7},
       0},
      {"limit 2", R"({"limit": 2})", 2, kBooks - 1, {1, 2}, 1},
      {"limit 0 counts only", R"({"limit": 0})", 0, kBooks - 1, {}, 1},
      {"the element after the request's own",
       R"({"search": [{"type": "in", "fields": ["_system_object_id"], "in": [2, 3, 4]}]})",
       100,
       2,
       {2, 4},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRequest r = Decoded(c.request);
    r.Sort = Decoded(R"({"sort": [{"field": "_system_object_id"}]})").Sort;
    const bj::object a = Ran(r);
    EXPECT_EQ(r.Type, "object");
    EXPECT_EQ(r.Limit, c.limit);
    EXPECT_EQ(a.at("limit"), c.limit) << json::Write(a);
    EXPECT_EQ(a.at("count"), c.count) << json::Write(a);
    EXPECT_EQ(Sids(a), c.sids);
    ASSERT_EQ(r.Search.size(), c.elements);
    if (!r.IncludeDeleted) {
      EXPECT_TRUE(SameJson(json::Encode(r.Search.back()), kDeleted))
          << json::Write(json::Encode(r.Search.back()));
    }
  }
}

TEST_P(DispatchDbTest, TypesAndErrors) {
  const struct {
    const char* type;
    const char* want;
  } cases[] = {
      {"USER", R"(Search error for type "USER": Unknown search type: USER.)"},
      {"objects", R"(Search error for type "objects": Unknown search type: objects.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fails("{}", c.type), c.want) << c.type;
  // The object search's own failure, wrapped once more by the dispatch.
  EXPECT_EQ(
      Fails(R"({"limit": -2})"),
      R"(Search error for type "object": ElasticSearchSource build failed: Invalid limit -2, must be -1 or more)");
}

TEST_P(DispatchDbTest, SubSearchHitsGiveTheValuesOfTheField) {
  // The sub-search finds 3 to 7; its page of 1 hit, sorted descending,
  // gives 7 only, after the element's own value 1.
  SearchRequest r = Decoded(R"({"include_deleted": true, "sort": [{"field": "_system_object_id"}],
      "search": [{"type": "in", "fields": ["_system_object_id"], "in": [1], "subsearch": {
        "field": "_system_object_id", "limit": 1,
        "sort": [{"field": "_system_object_id", "order": "DESC"}],
        "search": [{"type": "range", "field": "_system_object_id", "from": 3}]}}]})");
  const bj::object a = Ran(r);
  EXPECT_EQ(Sids(a), (std::vector<int64_t>{1, 7})) << json::Write(a);
  // The sub-search took the type of the request and the sub-search mark;
  // the element's own list is unchanged.
  const SearchRequest& sub = *r.Search[0].Subsearch;
  EXPECT_EQ(sub.Type, "object");
  EXPECT_TRUE(sub.IsSubSearch);
  EXPECT_EQ(r.Search[0].In.size(), 1u);

  // A sub-search that finds nothing matches no document, also when the
  // element's own list is empty: no field check follows.
  SearchRequest none = Decoded(R"({"include_deleted": true, "search": [
      {"type": "in", "fields": ["_unknown"], "subsearch": {"field": "_system_object_id",
        "search": [{"type": "range", "field": "_system_object_id", "from": 99}]}}]})");
  EXPECT_EQ(Ran(none).at("count"), 0);
}

TEST_P(DispatchDbTest, SubSearchErrors) {
  const std::string prefix =
      R"(Search error for type "object": ElasticSearchSource build failed: Unable to build search query: CompileInQuery failed: )";
  const struct {
    const char* name;
    const char* element;
    std::string want;
  } cases[] = {
      {"sub-search without field",
       R"({"type": "in", "fields": ["_system_object_id", "x"], "subsearch": {}})",
       prefix + "subsearch [_system_object_id x] needs field"},
      {"the sub-search's own error",
       R"({"type": "in", "fields": ["_system_object_id"], "subsearch": {
           "field": "_system_object_id",
           "search": [{"type": "range", "field": "_nope", "from": 1}]}})",
       prefix +
           R"(Search error for type "object": ElasticSearchSource build failed: Unable to build search query: CompileRangeQuery failed: "field" is not valid: Field "_nope" not found)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fails(std::string(R"({"search": [)") + c.element + "]}"), c.want) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, DispatchDbTest, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace dispatchtest
}  // namespace vyro::search
