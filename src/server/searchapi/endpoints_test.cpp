// The search endpoints from outside: a real listener asked by curl, the
// objects saved in the database and indexed into the embedded engine.
#include "server/searchapi/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json/codec.h"
#include "server/objecttypeapi/endpoints.h"
#include "server/searchapi/search_testing.h"

namespace vyro::searchapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace bj = boost::json;

using testing::Encoded;

class SearchEndpoints : public testing::SearchBlackBox {
 protected:
  // SetUp grants rights through POST "/api/v1/objecttype", so those routes must be on the same
  // router as the search routes.
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    objecttypeapi::RegisterObjecttypeRoutes(v1);
    SearchBlackBox::AddRoutes(s, v1);
  }
  // Leaves three indexed objects: 1 and 2 saved by root, 3 by the plain user. The tests compare
  // against these ids, so adding a save or changing the order changes their expected values.
  void SetUp() override {
    SearchBlackBox::SetUp();
    // The id 2 given here is the one the grant below names in its "who"; the two must stay equal.
    plain_ = AddUser("plain", 2);
    // The plain user may use the mask person and reads what they own.
    const std::string mask = std::to_string(Person(As(root_))->ApiId);
    // The number of the mask goes into the list under "3", the id of the object type that is being
    // posted.
    CurlAnswer grant = Curl("POST", "/api/v1/objecttype", "root",
                            R"([{"_basetype": "objecttype", "objecttype": {"_id": 3,
        "_version": 2}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 2}},
        "rights": {"mask": {"mask_ids": {"3": [)" +
                                mask + "]}}}}]}]");
    // A fatal failure in SetUp keeps the test body from running, so a refused grant shows up here
    // and not as puzzling search results later.
    ASSERT_EQ(grant.status, 200) << grant.body;
    SetUpObjectIndex();
    Index(Save(root_, "a"));
    Index(Save(root_, "b"));
    Index(Save(plain_, "c"));
  }

  // The system object ids of a search answer's objects, ascending.
  static std::vector<int64_t> Sids(const CurlAnswer& a) {
    // Sorting makes the comparison independent of the order of the hits. An answer without
    // "objects" gives {-1}, which differs both from the ids in use and from the empty list of a
    // search that found nothing.
    std::vector<int64_t> out;
    const bj::value& v = a.Json();
    if (!v.is_object() || !v.as_object().contains("objects")) return {-1};
    for (const auto& o : v.at("objects").as_array()) {
      out.push_back(o.at("_system_object_id").to_number<int64_t>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<user::User> plain_;
};

constexpr const char* kLong = R"({"format": "long"})";

TEST_P(SearchEndpoints, PostAndGetGiveTheSameAnswer) {
  const CurlAnswer post = Curl("POST", "/api/v1/search", "root", kLong);
  ASSERT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(Sids(post), (std::vector<int64_t>{1, 2, 3})) << post.body;
  EXPECT_EQ(post.Json().at("count"), 3);
  EXPECT_TRUE(post.Has("X-Vyro-Timer-Load-Hits")) << post.headers;

  const CurlAnswer get = Curl("GET", "/api/v1/search?BODY=" + Encoded(kLong), "root");
  ASSERT_EQ(get.status, 200) << get.body;
  // Whole bodies are compared as text, so nothing that varies between two runs of a search may
  // enter the body.
  EXPECT_EQ(get.body, post.body);

  // The first JSON value counts, unknown keys are ignored.
  const CurlAnswer first = Curl("POST", "/api/v1/search", "root",
                                R"({"limit": 1, "no_such_key": true} {"limit": 2} tail)");
  ASSERT_EQ(first.status, 200) << first.body;
  // Three objects match, so one hit shows that the first limit was used; the second value would
  // have given two.
  EXPECT_EQ(first.Json().at("objects").as_array().size(), 1u);

  // The plain user reads only their own person.
  const CurlAnswer plain = Curl("POST", "/api/v1/search", "plain", kLong);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Sids(plain), (std::vector<int64_t>{3})) << plain.body;
}

// The error text tells the two routes apart: "BODY" in capitals comes from the GET parameter,
// "body" from the POST. The pairs without a session show the order of the checks: {"limit": 5}
// decodes and gets 401, while the cut-off {"limit": fails earlier with 400. The last two rows
// decode well and fail later, on an unknown type and an unknown sort order.
TEST_P(SearchEndpoints, DecodingAndSessionFailures) {
  struct Case {
    std::string method, path, token, body;
    int status;
    std::string has;  // a text the error answer holds
  } cases[] = {
      {"GET", "/api/v1/search", "root", "", 400, "Unable to decode BODY"},
      {"GET", "/api/v1/search?BODY=" + Encoded("{\"limit\":"), "root", "", 400,
       "Unable to decode BODY"},
      {"POST", "/api/v1/search", "root", "{\"limit\": \"many\"}", 400, "Unable to decode body"},
      {"POST", "/api/v1/search", "", "{\"limit\": 5}", 401, "AuthSessRequired"},
      {"POST", "/api/v1/search", "", "{\"limit\": ", 400, "Unable to decode body"},
      {"GET", "/api/v1/search?BODY=" + Encoded("{}"), "", "", 401, "AuthSessRequired"},
      {"GET", "/api/v1/search", "", "", 400, "Unable to decode BODY"},
      {"POST", "/api/v1/search", "root", R"({"type": "USER"})", 400,
       R"(Search error for type \"USER\": Unknown search type: USER.)"},
      {"POST", "/api/v1/search", "root", R"({"sort": [{"field": "_score", "order": "up"}]})", 400,
       R"(Unknown sort order \"up\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const CurlAnswer a = Curl(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.BodyHas(c.has)) << a.body;
  }
}

// A request beyond a bound of its own is refused before anything is built
// from it, naming the setting and the bound.
TEST_P(SearchEndpoints, RequestsBeyondTheirBoundsAreRefusedByName) {
  // Joins n copies of item with commas, so many(3, "1") gives 1,1,1 without the brackets around
  // it.
  auto many = [](int n, const std::string& item) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + item;
    return out;
  };
  // The closing brace is left off. Each use appends a limit or an offset and then closes the
  // facet, the "aggregations" object and the request with three braces.
  const std::string facet = R"({"type": "term", "field": "_system_object_id")";
  // The list cases go one past their bound, some by adding up: the complex element and its 1024
  // children make 1025 elements, and 600 included plus 401 excluded patterns make 1001. The facet
  // cases use the largest 64-bit signed integer, which must be refused and not wrap round, and a
  // negative limit, which has a message of its own.
  struct Case {
    std::string name, body, has;
  } cases[] = {
      {"elements", R"({"search": [)" + many(1025, "{}") + "]}",
       "more than 1024 search elements (vyro.services.api.requestLimits.maxSearchElements)"},
      {"nested elements",
       R"({"search": [{"type": "complex", "search": [)" + many(1024, "{}") + "]}]}",
       "maxSearchElements"},
      {"in values",
       R"({"search": [{"type": "in", "fields": ["_system_object_id"], "in": [)" + many(65537, "1") +
           "]}]}",
       "more than 65536 \\\"in\\\" values"},
      {"sort entries", R"({"sort": [)" + many(101, R"({"field": "_score"})") + "]}",
       "more than 100 sort entries (vyro.services.api.requestLimits.maxSortEntries)"},
      {"sub-searches",
       R"({"search": [)" + many(101, R"({"type": "in", "subsearch": {"search": []}})") + "]}",
       "maxSubSearches"},
      {"facets",
       [&] {
         // The facets need distinct names, f0 to f100, because they are keys of one object; many()
         // would repeat a single key.
         std::string out = R"({"aggregations": {)";
         for (int i = 0; i < 101; ++i)
           out += (i ? "," : "") + ("\"f" + std::to_string(i) + "\": {}");
         return out + "}}";
       }(),
       "more than 100 facets (vyro.services.api.requestLimits.maxFacets)"},
      {"patterns",
       R"({"include_fields": [)" + many(600, "\"a\"") + R"(], "exclude_fields": [)" +
           many(401, "\"b\"") + "]}",
       "maxFieldPatterns"},
      {"facet limit",
       R"({"limit": 0, "aggregations": {"ids": )" + facet + R"(, "limit": 9223372036854775807}}})",
       "limit and offset must lie between 0 and 65535"},
      {"facet offset",
       R"({"limit": 0, "aggregations": {"ids": )" + facet + R"(, "offset": 9223372036854775807}}})",
       "limit and offset must lie between 0 and 65535"},
      {"negative facet limit",
       R"({"limit": 0, "aggregations": {"ids": )" + facet + R"(, "limit": -3}}})",
       "must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlAnswer a = Curl("POST", "/api/v1/search", "plain", c.body);
    EXPECT_EQ(a.status, 400) << a.body.substr(0, 500);
    EXPECT_TRUE(a.BodyHas(c.has)) << a.body.substr(0, 500);
  }
  // The bounds hold for the query parameter as well, since both routes decode through the same
  // function.
  const CurlAnswer get =
      Curl("GET",
           "/api/v1/search?BODY=" +
               Encoded(R"({"sort": [)" + many(101, R"({"field": "_score"})") + "]}"),
           "plain");
  EXPECT_EQ(get.status, 400) << get.body;
  EXPECT_TRUE(get.BodyHas("maxSortEntries")) << get.body;
  // At the bounds the request runs.
  const CurlAnswer at = Curl("POST", "/api/v1/search", "plain",
                             R"({"limit": 0, "sort": [)" + many(100, R"({"field": "_score"})") +
                                 R"(], "aggregations": {"ids": )" + facet +
                                 R"(, "limit": 65535, "offset": 65535}}})");
  // Limit and offset are each held to 65535, not their sum: here they add up to 131070 and the
  // request still runs.
  EXPECT_EQ(at.status, 200) << at.body;
}

// With "limit" 0 for the hits, the facet's own limit of 2 decides what is seen. Root reads three
// ids, gets terms 1 and 2 and has_more true; the plain user reads only object 3, so one term comes
// back and nothing is left over.
TEST_P(SearchEndpoints, FacetsCountWhatTheUserReads) {
  const std::string body =
      R"({"limit": 0, "aggregations": {"ids": {"type": "term", "field": "_system_object_id",
          "sort": "term", "limit": 2}}})";
  struct Case {
    std::string token, terms;
    bool more;
  } cases[] = {
      {"root", R"([{"count":1,"term":1},{"count":1,"term":2}])", true},
      {"plain", R"([{"count":1,"term":3}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const CurlAnswer post = Curl("POST", "/api/v1/search", c.token, body);
    ASSERT_EQ(post.status, 200) << post.body;
    const bj::value& ids = post.Json().at("aggregations").at("ids");
    // The terms are compared as written JSON, so the order of the keys, count before term, is part
    // of what is expected.
    EXPECT_EQ(json::Write(ids.at("terms")), c.terms) << post.body;
    EXPECT_EQ(ids.at("has_more"), c.more) << post.body;
    const CurlAnswer get = Curl("GET", "/api/v1/search?BODY=" + Encoded(body), c.token);
    EXPECT_EQ(get.body, post.body);
  }
}

// The parse routes answer the compiled request, or run it as POST "/search"
// runs that request.
TEST_P(SearchEndpoints, ParseAnswersOrRunsTheRequest) {
  const std::string text = "_system_object_id == 1 || _system_object_id == 2";
  const std::string opts = json::Write(bj::object{{"query", text}});
  const CurlAnswer parsed = Curl("POST", "/api/v1/search/parse", "root", opts);
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  // The two sides of || become children of one complex element, the first of them marked "should".
  const bj::value& element = parsed.Json().at("search").at(0);
  EXPECT_EQ(element.at("type"), "complex") << parsed.body;
  EXPECT_EQ(element.at("search").at(0).at("bool"), "should") << parsed.body;

  const std::string query = "query=" + Encoded(text);
  const CurlAnswer get = Curl("GET", "/api/v1/search/parse?" + query + "&search=false", "root");
  ASSERT_EQ(get.status, 200) << get.body;
  // The POST body had no "search" key and the GET says search=false, so equal answers show that a
  // missing key means no run. The GET also passes its query as bare text, without JSON quotes.
  EXPECT_EQ(get.body, parsed.body);

  // The compiled answer is posted back unchanged, so whatever parse writes must be readable as a
  // search request.
  const CurlAnswer searched = Curl("POST", "/api/v1/search", "root", parsed.body);
  ASSERT_EQ(searched.status, 200) << searched.body;
  EXPECT_EQ(Sids(searched), (std::vector<int64_t>{1, 2})) << searched.body;
  const CurlAnswer run = Curl("POST", "/api/v1/search/parse", "root",
                              json::Write(bj::object{{"query", text}, {"search", true}}));
  ASSERT_EQ(run.status, 200) << run.body;
  // Running in one step must give the same bytes as parsing first and then posting the result.
  EXPECT_EQ(run.body, searched.body);
  const CurlAnswer getRun = Curl("GET", "/api/v1/search/parse?search=true&" + query, "root");
  ASSERT_EQ(getRun.status, 200) << getRun.body;
  EXPECT_EQ(getRun.body, searched.body);

  // A sub-search runs for the user while the text compiles and when it runs:
  // the plain user's finds only what they may read.
  for (const auto& [sid, want] : {std::pair<int, std::vector<int64_t>>{3, {3}},
                                  std::pair<int, std::vector<int64_t>>{1, {}}}) {
    // For 3, the plain user's own object, the inner search finds it and the outer one returns it.
    // For 1, root's object, the inner search finds nothing, and the answer is still a 200 with an
    // empty "objects" list.
    const std::string sub =
        "_system_object_id == ?(_system_object_id == " + std::to_string(sid) + ")";
    const CurlAnswer a = Curl("POST", "/api/v1/search/parse", "plain",
                              json::Write(bj::object{{"query", sub}, {"search", true}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Sids(a), want) << sub << ": " << a.body;
  }
}

TEST_P(SearchEndpoints, ParseFailures) {
  // In the first row "person.name" is 11 characters long, so 1:12 points just past its end, where
  // an operator is missing. The expected text stops before the list of what could follow, which
  // leaves the wording of that list free.
  struct Case {
    std::string method, path, token, body;
    int status;
    std::string has;  // a text the answer holds
  } cases[] = {
      {"POST", "/api/v1/search/parse", "root", R"({"query": "person.name"})", 400,
       R"(person.name: 1:12: error: expected )"},
      {"GET", "/api/v1/search/parse?query=" + Encoded("(person.name == 1"), "root", "", 400,
       R"("code":"Parse")"},
      // The session is checked before the body is read.
      {"POST", "/api/v1/search/parse", "", R"({"query": )", 401, "AuthSessRequired"},
      {"GET", "/api/v1/search/parse?query=5", "", "", 401, "AuthSessRequired"},
      // A bare number is JSON but no text; quoted it is the text 5.
      {"GET", "/api/v1/search/parse?query=5", "root", "", 400, "Unable to decode query"},
      {"GET", "/api/v1/search/parse?query=" + Encoded("\"5\""), "root", "", 200, R"("string":"5")"},
      {"GET", "/api/v1/search/parse?query=" + Encoded("\"5\"") + "&search=yes", "root", "", 400,
       "Unable to decode query"},
      {"POST", "/api/v1/search/parse", "root", R"({"query": 5})", 400, "Unable to decode body"},
      // Field errors are those of the search, not Parse.
      {"POST", "/api/v1/search/parse", "root", R"({"query": "person.nope == 1"})", 400,
       R"(Field \"person.nope\" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const CurlAnswer a = Curl(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.BodyHas(c.has)) << a.body;
  }
}

// Runs each test of the suite once per database driver, so expected ids and texts must hold on
// both.
INSTANTIATE_TEST_SUITE_P(Databases, SearchEndpoints, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace vyro::searchapi
