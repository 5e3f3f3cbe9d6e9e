// The suggest endpoints from outside: a real listener asked by curl, term
// documents in the base index of the embedded engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json/codec.h"
#include "server/searchapi/endpoints.h"
#include "server/searchapi/search_testing.h"

namespace vyro::searchapi {
namespace suggesttest {
namespace {

using apiserver::testing::CurlAnswer;
namespace bj = boost::json;

using testing::Encoded;

class SuggestEndpoints : public testing::SearchBlackBox {
 protected:
  // The person's name is searched in full text here.
  void AdjustMasks(bj::value& masks) override {
    for (auto& m : masks.at("masks").as_array()) {
      if (m.at("name") != "person") continue;
      bj::object& name = m.at("fields").at(0).as_object();
      name["search"] = bj::object{{"expert", true}, {"fulltext", true}};
      name["edit"] = bj::object{{"mode", "edit"}};
    }
  }
  void SetUp() override {
    SearchBlackBox::SetUp();
    const global::Context ctx = As(root_);
    // Twelve words in every mask of the table person (no pools).
    bj::array contexts;
    for (const auto& m : ctx.Get(datamodel::kCurrentKey).TableByName("person")->Masks) {
      contexts.emplace_back(std::to_string(m->ApiId) + ":0");
    }
    std::string body;
    for (int i = 1; i <= 12; ++i) {
      body += json::Write(bj::object{{"index", bj::object{{"_index", IndexNames().BaseRead},
                                                          {"_id", "term:" + std::to_string(i)}}}}) +
              "\n" +
              json::Write(bj::object{{"_basetype", "term"},
                                     {"term", bj::object{{"_id", i},
                                                         {"term", "word" + std::to_string(100 + i)},
                                                         {"count", i},
                                                         {"context", contexts}}}}) +
              "\n";
    }
    Bulk(body);
    SetUpObjectIndex();
    for (const char* name : {"Anna", "Anton", "Anna", "Berta"}) Index(Save(root_, name));
  }
};

TEST_P(SuggestEndpoints, PostAndGetWithTheDefaultLimit) {
  const std::string request = R"({"query": "Big Wor"})";
  const CurlAnswer post = Curl("POST", "/api/v1/suggest", "root", request);
  ASSERT_EQ(post.status, 200) << post.body;
  const bj::array& tokens = post.Json().at("suggestions").at("tokens").as_array();
  ASSERT_EQ(tokens.size(), 10u) << post.body;
  EXPECT_EQ(tokens[0].at("tokens").at(0), "Big") << post.body;
  EXPECT_EQ(post.Json().at("timed_out"), false);

  const CurlAnswer get = Curl("GET", "/api/v1/suggest?BODY=" + Encoded(request), "root");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.Json().at("suggestions"), post.Json().at("suggestions"));
}

// Field suggestions: each distinct value once, highlighted; linked objects
// only when asked for.
TEST_P(SuggestEndpoints, FieldsAndLinkedObjects) {
  const CurlAnswer a = Curl("POST", "/api/v1/suggest", "root",
                            R"({"query": "an", "tokens": false, "fields": ["person.name"],
                                "fields_suggest": true})");
  ASSERT_EQ(a.status, 200) << a.body;
  const bj::object& s = a.Json().at("suggestions").as_object();
  EXPECT_FALSE(s.contains("tokens")) << a.body;
  EXPECT_FALSE(s.contains("linked_objects")) << a.body;
  std::vector<std::string> values;
  for (const auto& f : s.at("fields").as_array()) {
    values.emplace_back(f.at("field").as_string());
    EXPECT_NE(std::string(f.at("suggest").as_string()).find("<b>"), std::string::npos) << f;
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"Anna", "Anton"})) << a.body;

  struct Case {
    std::string request;
    int objects;  // -1: "linked_objects" left out
  } cases[] = {
      {R"({"query": "Anna", "linked_objecttypes": ["person"]})", 2},
      {R"({"query": "Anna", "linked_objecttypes": []})", 0},
      {R"({"query": "Anna", "linked_objecttypes": null})", -1},
  };
  for (const Case& c : cases) {
    const CurlAnswer l = Curl("POST", "/api/v1/suggest", "root", c.request);
    ASSERT_EQ(l.status, 200) << l.body;
    const bj::object& ls = l.Json().at("suggestions").as_object();
    if (c.objects < 0) {
      EXPECT_FALSE(ls.contains("linked_objects")) << c.request << ": " << l.body;
      continue;
    }
    ASSERT_TRUE(ls.contains("linked_objects")) << c.request << ": " << l.body;
    const bj::array& objects = ls.at("linked_objects").as_array();
    EXPECT_EQ(objects.size(), static_cast<size_t>(c.objects)) << c.request << ": " << l.body;
    for (const auto& o : objects) EXPECT_EQ(o.at("_format"), "standard") << o;
  }
}

TEST_P(SuggestEndpoints, DecodingAndSessionFailures) {
  struct Case {
    std::string method, path, token, body;
    int status;
    std::string has;  // a text the error answer holds
  } cases[] = {
      {"GET", "/api/v1/suggest?BODY=" + Encoded("{\"query\":"), "root", "", 400,
       "Couldn't read BODY url parameter: "},
      {"GET", "/api/v1/suggest", "root", "", 400, "Couldn't read BODY url parameter: "},
      {"POST", "/api/v1/suggest", "root", R"({"limit": "many"})", 400, "Unable to decode body"},
      {"POST", "/api/v1/suggest", "", R"({"query": "wor"})", 401, "AuthSessRequired"},
      {"GET", "/api/v1/suggest?BODY=" + Encoded("{}"), "", "", 401, "AuthSessRequired"},
      {"POST", "/api/v1/suggest", "root", R"({"tokens_mode": "fuzzy"})", 400,
       R"(Unknown tokens_mode \"fuzzy\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const CurlAnswer a = Curl(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.BodyHas(c.has)) << a.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, SuggestEndpoints, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace suggesttest
}  // namespace vyro::searchapi
