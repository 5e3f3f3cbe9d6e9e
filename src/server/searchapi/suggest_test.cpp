// The suggest endpoints from outside: a real listener asked by curl, term
// documents in the base index of the embedded engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/objecttype/objecttype.h"
#include "cmd/index_builders.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "server/apiserver/workers.h"
#include "server/searchapi/endpoints.h"
#include "server/searchapi/search_testing.h"

namespace vyro::searchapi {
namespace suggesttest {
namespace {

using apiserver::testing::CurlAnswer;
namespace bj = boost::json;

using testing::Encoded;

// Fixture with hand-written term documents, so the expected tokens don't depend on the index
// workers. SetUp fills the base index, then creates the object index, and indexes the persons
// last, because Index writes into the object index.
class SuggestEndpoints : public testing::SearchBlackBox {
 protected:
  // The person's name is searched in full text here.
  void AdjustMasks(bj::value& masks) override {
    for (auto& m : masks.at("masks").as_array()) {
      if (m.at("name") != "person") continue;
      // The name is taken as the first field of the person mask, so the field order in the masks
      // document matters. SearchBlackBox::SetUp calls this hook before it applies and saves the
      // masks, which makes the change part of the committed model.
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
      // A context is the mask's id, a colon and 0: a mask with id 3 gives "3:0".
      contexts.emplace_back(std::to_string(m->ApiId) + ":0");
    }
    std::string body;
    // The words run from "word101" with count 1 to "word112" with count 12. That is two more than
    // the ten tokens PostAndGetWithTheDefaultLimit expects, so the limit has something to cut off.
    for (int i = 1; i <= 12; ++i) {
      // The bulk format takes an action line followed by a document line, and each must end in a
      // newline, the last one included.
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
    // Anna is saved twice on purpose: field suggestions must merge the two, while linked objects
    // must list both. Save commits its own transaction before Index loads the object by the
    // returned id.
    for (const char* name : {"Anna", "Anton", "Anna", "Berta"}) Index(Save(root_, name));
  }
};

TEST_P(SuggestEndpoints, PostAndGetWithTheDefaultLimit) {
  // The request names no limit. Its last word "Wor" is the part to complete; "Big" before it must
  // come back unchanged at the head of a suggestion.
  const std::string request = R"({"query": "Big Wor"})";
  const CurlAnswer post = Curl("POST", "/api/v1/suggest", "root", request);
  ASSERT_EQ(post.status, 200) << post.body;
  const bj::array& tokens = post.Json().at("suggestions").at("tokens").as_array();
  ASSERT_EQ(tokens.size(), 10u) << post.body;
  EXPECT_EQ(tokens[0].at("tokens").at(0), "Big") << post.body;
  EXPECT_EQ(post.Json().at("timed_out"), false);

  // GET carries the same JSON form-encoded in BODY, and both handlers decode it with the same
  // function, so the suggestions must be equal.
  const CurlAnswer get = Curl("GET", "/api/v1/suggest?BODY=" + Encoded(request), "root");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.Json().at("suggestions"), post.Json().at("suggestions"));
}

// Field suggestions: each distinct value once, highlighted; linked objects
// only when asked for.
TEST_P(SuggestEndpoints, FieldsAndLinkedObjects) {
  // "an" begins Anna and Anton but not Berta. Switching tokens off and leaving out
  // "linked_objecttypes" must drop both keys from the answer, not leave them empty.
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
  // Sorted because the test makes no demand on the order; two entries for three matching persons
  // show that the second Anna was merged.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"Anna", "Anton"})) << a.body;

  // An empty list and null mean different things: [] keeps "linked_objects" as an empty array,
  // null leaves the key out. With ["person"] both saved Annas are found.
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
    // Asserted rather than expected, since at() below would throw on a missing key.
    ASSERT_TRUE(ls.contains("linked_objects")) << c.request << ": " << l.body;
    const bj::array& objects = ls.at("linked_objects").as_array();
    EXPECT_EQ(objects.size(), static_cast<size_t>(c.objects)) << c.request << ": " << l.body;
    for (const auto& o : objects) EXPECT_EQ(o.at("_format"), "standard") << o;
  }
}

// The handlers decode the request before suggestReq asks for the user, so the two 401 cases need a
// body that decodes, such as "{}". A GET without BODY fails in decoding, as the cut-off JSON does,
// and gets 400.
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
    // Names the failing row in the output; the checks below are EXPECT, so the remaining rows
    // still run.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const CurlAnswer a = Curl(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(a.BodyHas(c.has)) << a.body;
  }
}

// Runs each test of the fixture once per database driver; the last argument makes the driver's
// name part of the test name.
INSTANTIATE_TEST_SUITE_P(Databases, SuggestEndpoints, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

// Term documents built by the index workers from books saved through the
// save road, in two pools: the reader holds the mask right of the
// standard mask in pool 7 ("Zebrafish" twice), only the read right in
// pool 8 ("Zebrawood").
class SuggestSavedObjects : public testing::SearchBlackBox {
 protected:
  void SetUp() override {
    SearchBlackBox::SetUp();
    SetUpObjectIndex();
    // Must come before the worker is run through the server's hooks further down.
    cmd::InstallIndexWorkers();
    const global::Context ctx = As(root_);
    const datamodel::Mask* standard =
        ctx.Get(datamodel::kCurrentKey).MaskByName("book", "standard");
    ASSERT_NE(standard, nullptr);
    // Stays 0 when no object type has the table book, which the assertion below turns into a clear
    // failure. Object types without a table are skipped.
    int64_t book = 0;
    for (const auto& ot : ctx.Get(objecttype::kObjecttypeListKey)) {
      if (ot->Table != nullptr && ot->Table->Name == "book") book = ot->ApiId;
    }
    ASSERT_GT(book, 0);
    // The number 50 returns as who_user_id in the right rows below, which ties both rights to this
    // user.
    reader_ = AddUser("reader", 50);
    // The reader reads the books of pool 7 through the mask; in pool 8 a
    // read right that names no object type grants nothing.
    const std::string maskRight = R"({"read": {"objecttype_ids": [)" + std::to_string(book) +
                                  R"(]}, "mask": {"mask_ids": {")" + std::to_string(book) +
                                  R"(": [)" + std::to_string(standard->ApiId) + "]}}}";
    db_->Exec(
        "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
        "owner_user_id, private_transitions, private_tags, private_acl) VALUES "
        "(7, 1, CURRENT_TIMESTAMP, '{\"en-US\":\"Seven\"}', '', '{}', FALSE, 1, FALSE, FALSE, "
        "FALSE), (8, 1, CURRENT_TIMESTAMP, '{\"en-US\":\"Eight\"}', '', '{}', FALSE, 1, FALSE, "
        "FALSE, FALSE)");
    // The table name is quoted because RIGHT is an SQL keyword. The rights go in as bound values,
    // so their JSON needs no SQL quoting. With book 5 and mask 9, the first is {"read":
    // {"objecttype_ids": [5]}, "mask": {"mask_ids": {"5": [9]}}}.
    global::G().DB->Exec(
        rowsmith::Context{},
        "INSERT INTO \"right\" (id, created_at, position, sticky, active, pool_id, who_user_id, "
        "rights) VALUES (1, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 7, 50, ?), "
        "(2, CURRENT_TIMESTAMP, 0, FALSE, TRUE, 8, 50, ?)",
        {maskRight, std::string(R"({"read": {}})")});
    // Pools and rights were written by plain SQL, not through the API, so the cache id is raised
    // before anything below relies on them.
    systemconfig::IncCacheID();
    for (const auto& [title, pool] : std::vector<std::pair<std::string, int>>{
             {"Zebrafish in the lab", 7}, {"Zebrafish at sea", 7}, {"Zebrawood furniture", 8}}) {
      SaveObject(root_, R"({"_objecttype": "book", "_mask": "standard", "_comment": "saved",)"
                        R"( "book": {"_version": 1, "title": ")" +
                            title + R"(", "_pool": {"pool": {"_id": )" + std::to_string(pool) +
                            "}}}}");
    }
    // Checked before and after the worker's run: an empty queue at the end proves something only
    // if terms were waiting at the start.
    ASSERT_GT(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'term'"), 0)
        << "the save queues its words";
    apiserver::Hooks().IndexWorker(global::Context(), *server_, 0);
    ASSERT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'term'"), 0);
    // Documents written by the worker can be searched only after a refresh; the tests query at
    // once.
    const elastic::Reply r = es_->Request(ctx, "POST", "/_refresh", "");
    ASSERT_LT(r.status, 300) << r.body;
  }

  // The terms and counts of the token suggestions of the request, sorted.
  std::vector<std::pair<std::string, int64_t>> Tokens(const std::string& token,
                                                      const std::string& request) {
    const CurlAnswer a = Curl("POST", "/api/v1/suggest", token, request);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::pair<std::string, int64_t>> out;
    // A gtest ASSERT can't be used in a function that returns a value, so a failed request is
    // reported above and leaves here before the body is read as suggestions.
    if (a.status != 200) return out;
    for (const auto& t : a.Json().at("suggestions").at("tokens").as_array()) {
      // The last element is the completed word; earlier ones repeat the words typed before it. For
      // "the Lab" this picks "lab".
      out.emplace_back(t.at("tokens").as_array().back().as_string(),
                       t.at("count").to_number<int64_t>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<user::User> reader_;
};

TEST_P(SuggestSavedObjects, WordsOfSavedObjectsWithinTheMaskRights) {
  using Found = std::vector<std::pair<std::string, int64_t>>;
  // An empty token list is a real expectation: the request succeeds and offers nothing. Root's
  // rows show that the words exist and that pool_ids filters them, so the reader's empty rows come
  // from missing rights and not from missing documents.
  struct Case {
    std::string token, request;
    Found tokens;
  } cases[] = {
      {"root", R"({"query": "Zebr"})", {{"zebrafish", 2}, {"zebrawood", 1}}},
      {"root", R"({"query": "the Lab", "tokens_mode": "exact"})", {{"lab", 1}}},
      {"root", R"({"query": "wood", "pool_ids": [8]})", {{"zebrawood", 1}}},
      {"root", R"({"query": "wood", "pool_ids": [7]})", {}},
      // No mask right in pool 8: its words are not offered.
      {"reader", R"({"query": "Zebr"})", {{"zebrafish", 2}}},
      {"reader", R"({"query": "zebrawood", "tokens_mode": "exact"})", {}},
      {"reader", R"({"query": "zebr", "pool_ids": [8]})", {}},
      {"reader", R"({"query": "zebr", "pool_ids": [7]})", {{"zebrafish", 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokens(c.token, c.request), c.tokens) << c.token << " " << c.request;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, SuggestSavedObjects, ::testing::Values("sqlite3", "postgres"),
                         ::vyro::database::testing::DriverName);

}  // namespace
}  // namespace suggesttest
}  // namespace vyro::searchapi
