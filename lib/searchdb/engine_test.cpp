#include "searchdb/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "searchdb/base/error.h"

namespace searchdb {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("searchdb-engine-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EngineTest, EmbeddedAddressesShareOneEnginePerDirectory) {
  auto a = OpenEmbedded("embedded:" + dir_.string());
  auto b = OpenEmbedded("embedded:" + (dir_ / ".").string());
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(IsEmbeddedAddress("embedded:/x"));
  EXPECT_FALSE(IsEmbeddedAddress("http://localhost:9200"));
  EXPECT_THROW(OpenEmbedded("http://localhost:9200"), base::Error);
  // The directory is locked: a second engine on it is refused.
  try {
    Engine::Open(dir_);
    ADD_FAILURE() << "a second engine opened a locked directory";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Status(), 500);
    EXPECT_NE(std::string(e.Reason()).find("in use"), std::string::npos) << e.Reason();
  }
}

TEST_F(EngineTest, DamagedCatalogueIsRefused) {
  {
    auto e = Engine::Open(dir_);
    EXPECT_EQ(e->Handle("PUT", "/one", "").status, 200);
  }
  std::string content;
  {
    std::ifstream in(dir_ / "catalogue", std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(content.empty());
  struct Case {
    const char* label;
    std::string content;
  } cases[] = {
      {"a flipped byte in the body",
       [&] {
         auto c = content;
         c[c.size() - 3] ^= 1;
         return c;
       }()},
      {"a cut body", content.substr(0, content.size() - 5)},
      {"a newer format",
       [&] {
         auto c = content;
         c.replace(c.find(" 1 "), 3, " 9 ");
         return c;
       }()},
  };
  for (const auto& c : cases) {
    { std::ofstream(dir_ / "catalogue", std::ios::binary | std::ios::trunc) << c.content; }
    try {
      Engine::Open(dir_);
      ADD_FAILURE() << c.label << ": opened";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Status(), 500) << c.label;
    }
  }
  { std::ofstream(dir_ / "catalogue", std::ios::binary | std::ios::trunc) << content; }
  EXPECT_EQ(Engine::Open(dir_)->Handle("HEAD", "/one", "").status, 200);
}

TEST_F(EngineTest, ConcurrentCreationsAllSurviveAReopen) {
  std::string uuidBefore;
  {
    auto e = Engine::Open(dir_);
    uuidBefore =
        std::string(json::parse(e->Handle("GET", "/", "").body).at("cluster_uuid").as_string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string name = "/idx-" + std::to_string(t) + "-" + std::to_string(i);
          EXPECT_EQ(
              e->Handle("PUT", name, R"({"mappings":{"properties":{"k":{"type":"keyword"}}}})")
                  .status,
              200);
          EXPECT_EQ(e->Handle("GET", name + "/_mapping", "").status, 200);
          e->Handle("GET", "/_cat/indices?format=json", "");
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(e->Handle("DELETE", "/idx-0-*", "").status, 200);
  }
  // A folder that no catalogue entry names is left from a crash.
  fs::create_directories(dir_ / "indices" / "orphan");
  auto e = Engine::Open(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "indices" / "orphan"));
  json::value cat = json::parse(e->Handle("GET", "/_cat/indices?format=json", "").body);
  EXPECT_EQ(cat.as_array().size(), 30u);
  EXPECT_EQ(e->Handle("HEAD", "/idx-0-3", "").status, 404);
  EXPECT_EQ(e->Handle("HEAD", "/idx-3-9", "").status, 200);
  EXPECT_EQ(json::parse(e->Handle("GET", "/", "").body).at("cluster_uuid").as_string(), uuidBefore);
}

TEST_F(EngineTest, AnswersArePrettyOnRequestAndHeadHasNoBody) {
  auto e = Engine::Open(dir_);
  auto pretty = e->Handle("GET", "/missing?pretty", "");
  EXPECT_EQ(pretty.status, 404);
  EXPECT_NE(pretty.body.find("\n  \"error\" : {"), std::string::npos) << pretty.body;
  auto head = e->Handle("HEAD", "/missing", "");
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.body.empty());
  auto text = e->Handle("GET", "/_cat/indices?v", "");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body.rfind("health status index", 0), 0u) << text.body;
}

// Index names: what Elasticsearch 7 refuses is refused (a name that works
// only here would fail on the first cluster), with its error type.
TEST_F(EngineTest, IndexNamesAreCheckedAsAClusterChecksThem) {
  auto e = Engine::Open(dir_);
  struct Case {
    std::string path;  // percent-encoded where a character must be
    bool ok;
  } const cases[] = {
      {"/books-2026.v1_x+y", true},
      {"/caf%C3%A9", true},  // "café": lower case beyond ASCII
      {"/Books", false},
      {"/%C3%89crits", false},  // "Écrits": upper case beyond ASCII
      {"/%CE%A3igma", false},   // Greek capital sigma
      {"/a%5Cb", false},
      {"/a*b", false},
      {"/a%3Fb", false},
      {"/a%22b", false},
      {"/a%3Cb", false},
      {"/a%3Eb", false},
      {"/a%7Cb", false},
      {"/a%20b", false},
      {"/a,b", false},
      {"/a%23b", false},
      {"/-a", false},
      // "/_a" is a request path of an endpoint, refused as no such one.
      {"/+a", false},
      {"/" + std::string(255, 'a'), true},
      {"/" + std::string(256, 'a'), false},
      // 256 bytes in 128 two-byte letters: the limit counts bytes.
      {"/" +
           [] {
             std::string s;
             for (int i = 0; i < 128; ++i) s += "%C3%A9";
             return s;
           }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const auto put = e->Handle("PUT", c.path, "");
    if (c.ok) {
      EXPECT_EQ(put.status, 200) << put.body;
      continue;
    }
    EXPECT_EQ(put.status, 400) << put.body;
    EXPECT_NE(put.body.find("invalid_index_name_exception"), std::string::npos) << put.body;
    // A document cannot create it either.
    const auto doc = e->Handle("PUT", c.path + "/_doc/1", R"({"a":1})");
    EXPECT_EQ(doc.status, 400) << doc.body;
  }
  // A bulk item names its index in the body.
  const auto bulk =
      e->Handle("POST", "/_bulk", "{\"index\":{\"_index\":\"_a\",\"_id\":\"1\"}}\n{}\n");
  EXPECT_NE(bulk.body.find("invalid_index_name_exception"), std::string::npos) << bulk.body;
}

// The bounds that keep a search's answer and the held snapshots finite.
// Aggregations over many matched documents count their segments on
// several threads; the answer must be the one counted in turn.
TEST_F(EngineTest, AggregationsOverManySegmentsCountExactly) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(e->Handle("PUT", "/big",
                      R"({"settings":{"index.refresh_interval":"-1"},"mappings":{"properties":{
                        "k":{"type":"keyword"},"n":{"type":"long"}}}})")
                .status,
            200);
  constexpr int kDocs = 150000;
  std::map<std::string, uint64_t> counts;
  double sum = 0;
  uint64_t low = 0;
  for (int first = 0; first < kDocs; first += 25000) {
    std::string bulk;
    for (int i = first; i < first + 25000; ++i) {
      std::string k = "k" + std::to_string(i * 7 % 301);
      int n = i % 1000;
      // Every tenth document holds two keys and two numbers.
      std::string extra = i % 10 ? "" : ",\"x" + std::to_string(i % 3) + "\"";
      bulk += R"({"index":{}})"
              "\n"
              R"({"k":[")" +
              k + "\"" + extra + R"(],"n":[)" + std::to_string(n) + (i % 10 ? "" : ",5") + "]}\n";
      ++counts[k];
      if (i % 10 == 0) ++counts["x" + std::to_string(i % 3)];
      sum += n + (i % 10 ? 0 : 5);
      low += (n < 100 || (i % 10 == 0)) ? 1 : 0;
    }
    // Each bulk becomes a segment of its own.
    ASSERT_EQ(e->Handle("POST", "/big/_bulk?refresh=true", bulk).status, 200);
  }
  auto r = e->Handle("POST", "/big/_search", R"({"size":0,"aggs":{
      "k":{"terms":{"field":"k","size":400}},"s":{"stats":{"field":"n"}},
      "r":{"range":{"field":"n","ranges":[{"to":100}]}}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::value v = json::parse(r.body);
  const auto& aggs = v.at("aggregations");
  std::map<std::string, uint64_t> got;
  for (const auto& b : aggs.at("k").at("buckets").as_array())
    got[std::string(b.at("key").as_string())] = b.at("doc_count").to_number<uint64_t>();
  EXPECT_EQ(got, counts);
  EXPECT_EQ(aggs.at("s").at("count").to_number<uint64_t>(), kDocs + kDocs / 10);
  EXPECT_DOUBLE_EQ(aggs.at("s").at("sum").to_number<double>(), sum);
  EXPECT_EQ(aggs.at("r").at("buckets").at(0).at("doc_count").to_number<uint64_t>(), low);
}

// Filters alone score every match the same, so pages come in index order
// across segments, whatever the page; totals and aggregations still see
// every match.
TEST_F(EngineTest, RangeFieldsAreIndexedAndAnswerRangeQueriesByRelation) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(e->Handle("PUT", "/r",
                      R"({"mappings":{"properties":{)"
                      R"("period":{"type":"date_range","format":"yyyy-MM-dd"},)"
                      R"("valid":{"type":"date_range"},"span":{"type":"long_range"}}}})")
                .status,
            200);
  const std::string bulk =
      R"({"index":{"_id":"year"}})"
      "\n"
      R"({"period":{"gte":"2020-01-01","lte":"2020-12-31"},)"
      R"("valid":{"gte":"2020-01-01T00:00:00Z","lte":"2020-01-31T12:00:00.000Z"}})"
      "\n"
      R"({"index":{"_id":"june"}})"
      "\n"
      R"({"period":{"gte":"2021-06-01","lt":"2021-07-01"},"span":{"gt":9,"lte":20}})"
      "\n"
      R"({"index":{"_id":"open"}})"
      "\n"
      R"({"period":{"gt":"2019-01-01","lte":null}})"
      "\n"
      R"({"index":{"_id":"none"}})"
      "\n"
      R"({"span":{"gte":-5,"lt":0}})"
      "\n";
  auto r = e->Handle("POST", "/r/_bulk?refresh=true", bulk);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(json::parse(r.body).at("errors"), false) << r.body;
  // The source comes back as it was given.
  EXPECT_NE(e->Handle("GET", "/r/_doc/year", "").body.find(R"("gte":"2020-01-01")"),
            std::string::npos);

  const struct {
    const char* query;
    std::vector<std::string> ids;  // sorted
  } cases[] = {
      {R"({"range":{"period":{"gte":"2020-06-01","lte":"2020-06-02"}}})", {"open", "year"}},
      {R"({"range":{"period":{"gte":"2020-06-01","relation":"INTERSECTS"}}})",
       {"june", "open", "year"}},
      {R"({"range":{"period":{"gte":"2021-07-01"}}})", {"open"}},
      {R"({"range":{"period":{"gt":"2021-06-29","lt":"2021-06-30"}}})", {"june", "open"}},
      {R"({"range":{"period":{"lt":"2019-01-01"}}})", {}},
      {R"({"range":{"period":{"lt":"2019-01-02"}}})", {"open"}},
      {R"({"range":{"period":{"gte":"2020-01-01","lte":"2021-12-31","relation":"within"}}})",
       {"june", "year"}},
      {R"({"range":{"period":{"gte":"2020-01-02","lte":"2021-12-31","relation":"within"}}})",
       {"june"}},
      {R"({"range":{"period":{"gte":"2021-06-10","lte":"2021-06-30","relation":"contains"}}})",
       {"june", "open"}},
      {R"({"range":{"period":{"gte":"2021-06-10","lte":"2021-07-01","relation":"contains"}}})",
       {"open"}},
      {R"({"range":{"period":{"gte":"01.06.2021","lte":"01.06.2021","format":"dd.MM.yyyy"}}})",
       {"june", "open"}},
      {R"({"range":{"valid":{"gte":"2020-01-31T11:00:00Z"}}})", {"year"}},
      {R"({"range":{"valid":{"gt":"2020-01-31T12:00:00Z"}}})", {}},
      {R"({"range":{"span":{"gte":20}}})", {"june"}},
      {R"({"range":{"span":{"gt":20}}})", {}},
      {R"({"range":{"span":{"lte":9}}})", {"none"}},
      {R"({"range":{"span":{"gte":-1,"lte":10,"relation":"within"}}})", {}},
      {R"({"term":{"period":"2021-06-15"}})", {"june", "open"}},
      {R"({"term":{"span":-5}})", {"none"}},
      {R"({"terms":{"span":[0,15]}})", {"june"}},
      {R"({"exists":{"field":"period"}})", {"june", "open", "year"}},
  };
  for (const auto& c : cases) {
    r = e->Handle("POST", "/r/_search", std::string(R"({"size":10,"query":)") + c.query + "}");
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    const json::value answer = json::parse(r.body);
    std::vector<std::string> ids;
    for (const auto& h : answer.at("hits").at("hits").as_array())
      ids.emplace_back(h.at("_id").as_string());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  r = e->Handle("POST", "/r/_search",
                R"({"query":{"range":{"period":{"gte":"2020-01-01","relation":"disjoint"}}}})");
  EXPECT_EQ(r.status, 400) << r.body;

  // Values that are no range of the field's type are refused.
  for (const char* doc : {R"({"period":"2020-01-01"})", R"({"period":{"from":"2020-01-01"}})",
                          R"({"period":{"gte":"first of May"}})", R"({"span":{"lt":"many"}})"}) {
    r = e->Handle("PUT", "/r/_doc/bad", doc);
    EXPECT_EQ(r.status, 400) << doc << ": " << r.body;
    EXPECT_NE(r.body.find("mapper_parsing_exception"), std::string::npos) << doc << ": " << r.body;
  }
}

TEST_F(EngineTest, FilterOnlyPagesComeInIndexOrderAcrossSegments) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(
      e->Handle("PUT", "/f", R"({"mappings":{"properties":{"k":{"type":"keyword"}}}})").status,
      200);
  std::vector<std::string> even;  // the ids the filter keeps, in index order
  for (int first = 0; first < 60; first += 20) {
    std::string bulk;
    for (int i = first; i < first + 20; ++i) {
      bulk += R"({"index":{"_id":"d)" + std::to_string(i) + "\"}}\n{\"k\":\"" +
              (i % 2 ? "odd" : "even") + "\"}\n";
      if (i % 2 == 0) even.push_back("d" + std::to_string(i));
    }
    ASSERT_EQ(e->Handle("POST", "/f/_bulk?refresh=true", bulk).status, 200);
  }
  const struct {
    int from, size;
    const char* query;
    double score;
  } cases[] = {
      {0, 4, R"({"bool":{"filter":[{"term":{"k":"even"}}]}})", 0},
      {8, 5, R"({"bool":{"filter":[{"term":{"k":"even"}}]}})", 0},
      {25, 10, R"({"bool":{"filter":[{"term":{"k":"even"}}]}})", 0},
      {9, 3, R"({"bool":{"filter":[{"term":{"k":"even"}}],"boost":2}})", 0},
      {3, 4, R"({"bool":{"must_not":[{"term":{"k":"odd"}}],"boost":2}})", 2},
  };
  for (const auto& c : cases) {
    auto r = e->Handle("POST", "/f/_search",
                       R"({"track_total_hits":true,"_source":false,"from":)" +
                           std::to_string(c.from) + R"(,"size":)" + std::to_string(c.size) +
                           R"(,"query":)" + c.query + R"(,"aggs":{"k":{"terms":{"field":"k"}}}})");
    ASSERT_EQ(r.status, 200) << r.body;
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("hits").at("total").at("value").to_number<int>(), 30) << c.query;
    EXPECT_EQ(v.at("aggregations").at("k").at("buckets").at(0).at("doc_count").to_number<int>(),
              30);
    std::vector<std::string> ids, want;
    for (const auto& h : v.at("hits").at("hits").as_array()) {
      ids.push_back(std::string(h.at("_id").as_string()));
      EXPECT_EQ(h.at("_score").to_number<double>(), c.score) << c.query;
    }
    for (int i = c.from; i < std::min(c.from + c.size, 30); ++i) want.push_back(even[i]);
    EXPECT_EQ(ids, want) << c.query << " from " << c.from;
    EXPECT_EQ(v.at("hits").at("max_score").to_number<double>(), c.score) << c.query;
  }
}

// Without "_source" a hit's stored source is not read, yet what reads it
// (highlighting, "fields", inner hits) still finds it.
TEST_F(EngineTest, HitsWithoutSourceKeepWhatReadsTheSource) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(e->Handle("PUT", "/s",
                      R"({"mappings":{"properties":{"t":{"type":"text"},"k":{"type":"keyword"},)"
                      R"("n":{"type":"nested","properties":{"x":{"type":"keyword"}}}}}})")
                .status,
            200);
  ASSERT_EQ(e->Handle("POST", "/s/_doc/a?refresh=true",
                      R"({"t":"red fox","k":"one","n":[{"x":"p"},{"x":"q"}]})")
                .status,
            201);
  const struct {
    const char* extra;  // members of the body besides the query
    const char* present;
    const char* absent;
  } cases[] = {
      {R"("_source":false)", "_id", "_source"},
      {R"("_source":false,"highlight":{"fields":{"t":{}}})", "highlight", "_source"},
      {R"("_source":false,"fields":["k"])", "fields", "_source"},
      {R"("_source":["k"])", "_source", "fields"},
  };
  for (const auto& c : cases) {
    auto r = e->Handle("POST", "/s/_search",
                       std::string(R"({"query":{"match":{"t":"fox"}},)") + c.extra + "}");
    ASSERT_EQ(r.status, 200) << c.extra << ": " << r.body;
    const json::value answer = json::parse(r.body);
    const json::object& hit = answer.at("hits").at("hits").at(0).as_object();
    EXPECT_TRUE(hit.contains(c.present)) << c.extra << ": " << r.body;
    EXPECT_FALSE(hit.contains(c.absent)) << c.extra << ": " << r.body;
  }
  auto r = e->Handle("POST", "/s/_search",
                     R"({"_source":false,"query":{"nested":{"path":"n","query":{"term":)"
                     R"({"n.x":"q"}},"inner_hits":{}}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value inner = json::parse(r.body).at("hits").at("hits").at(0).at("inner_hits");
  EXPECT_EQ(inner.at("n").at("hits").at("hits").at(0).at("_source").at("x"), "q") << r.body;
}

// docvalue_fields give a hit's numbers from the search structures, several
// values ascending, one field beside the "fields" read from the source;
// fields of other kinds are refused.
TEST_F(EngineTest, DocValueFieldsGiveNumbersWithoutTheSource) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(e->Handle("PUT", "/d",
                      R"({"mappings":{"properties":{"m":{"type":"long"},"x":{"type":"double"},)"
                      R"("k":{"type":"keyword"},"w":{"type":"date"}}}})")
                .status,
            200);
  ASSERT_EQ(e->Handle("POST", "/d/_doc/a?refresh=true",
                      R"({"m":[9,-2,9],"x":0.25,"k":"one","w":"2021-01-02"})")
                .status,
            201);
  const struct {
    const char* extra;
    int status;
    const char* fields;  // the hit's "fields", or the error's reason
  } cases[] = {
      {R"("docvalue_fields":["m","x","absent"])", 200, R"({"m":[-2,9,9],"x":[0.25]})"},
      {R"("docvalue_fields":["m"],"fields":["k"])", 200, R"({"m":[-2,9,9],"k":["one"]})"},
      {R"("docvalue_fields":["k"])", 400, "keyword"},
      {R"("docvalue_fields":["w"])", 400, "date"},
      {R"("docvalue_fields":[{"field":"m","format":"0.0"}])", 400, "format"},
  };
  for (const auto& c : cases) {
    auto r = e->Handle("POST", "/d/_search", std::string(R"({"_source":false,)") + c.extra + "}");
    ASSERT_EQ(r.status, c.status) << c.extra << ": " << r.body;
    if (c.status != 200) {
      EXPECT_NE(r.body.find(c.fields), std::string::npos) << c.extra << ": " << r.body;
      continue;
    }
    const json::value answer = json::parse(r.body);
    const json::object& hit = answer.at("hits").at("hits").at(0).as_object();
    EXPECT_FALSE(hit.contains("_source")) << c.extra;
    EXPECT_EQ(hit.at("fields"), json::parse(c.fields)) << c.extra << ": " << r.body;
  }
}

// A range in a conjunction is told per candidate (single values) or by its
// points (several values, where a document whose values lie on both sides
// of the range does not match); alone it is found by the points or by each
// document's value. Every road gives what the values say.
TEST_F(EngineTest, RangesInConjunctionsMatchAsTheirValuesSay) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(e->Handle("PUT", "/r", R"({"mappings":{"properties":{"k":{"type":"keyword"},
      "u":{"type":"keyword"},"n":{"type":"long"},"m":{"type":"long"}}}})")
                .status,
            200);
  constexpr int kDocs = 3000;
  auto few = [](int i) { return i % 37 == 0; };
  auto n = [](int i) { return i % 100; };
  // Two values: i % 50 and i % 50 + 60, leaving a gap from 50 to 59.
  auto m = [](int i) { return std::pair{i % 50, i % 50 + 60}; };
  for (int first = 0; first < kDocs; first += 1500) {
    std::string bulk;
    for (int i = first; i < first + 1500; ++i) {
      char u[16];
      std::snprintf(u, sizeof u, "d%05d", i);
      bulk += R"({"index":{"_id":")" + std::string(u) + R"("}})" + "\n" + R"({"u":")" + u +
              R"(","k":")" + (few(i) ? "few" : "many") + R"(","n":)" + std::to_string(n(i)) +
              R"(,"m":[)" + std::to_string(m(i).first) + "," + std::to_string(m(i).second) + "]}\n";
    }
    ASSERT_EQ(e->Handle("POST", "/r/_bulk?refresh=true", bulk).status, 200);
  }
  auto inM = [&](int i, int lo, int hi) {
    auto [a, b] = m(i);
    return (a >= lo && a <= hi) || (b >= lo && b <= hi);
  };
  const std::string kFew = R"({"term":{"k":"few"}})";
  const struct {
    const char* label;
    std::string query;
    std::function<bool(int)> want;
  } cases[] = {
      {"few candidates, one value",
       R"({"bool":{"must":[)" + kFew + R"(,{"range":{"n":{"gte":10,"lte":40}}}]}})",
       [&](int i) { return few(i) && n(i) >= 10 && n(i) <= 40; }},
      {"the system's legacy form",
       R"({"bool":{"must":[{"range":{"n":{"from":10,"to":40,
           "include_lower":true,"include_upper":false}}},)" +
           kFew + "]}}",
       [&](int i) { return few(i) && n(i) >= 10 && n(i) < 40; }},
      {"a wide range alone", R"({"bool":{"must":[{"range":{"n":{"gte":10,"lte":70}}}]}})",
       [&](int i) { return n(i) >= 10 && n(i) <= 70; }},
      {"a narrow range alone", R"({"range":{"n":{"gt":10,"lt":13}}})",
       [&](int i) { return n(i) > 10 && n(i) < 13; }},
      {"a range beyond every value",
       R"({"bool":{"must":[)" + kFew + R"(,{"range":{"n":{"gte":500}}}]}})",
       [](int) { return false; }},
      {"two values, a range in their gap",
       R"({"bool":{"must":[)" + kFew + R"(,{"range":{"m":{"gte":52,"lte":58}}}]}})",
       [](int) { return false; }},
      {"two values, a range over the gap",
       R"({"bool":{"must":[)" + kFew + R"(,{"range":{"m":{"gte":45,"lte":65}}}]}})",
       [&](int i) { return few(i) && inM(i, 45, 65); }},
      {"in a filter, with a negation",
       R"({"bool":{"filter":{"bool":{"must":[)" + kFew +
           R"(,{"range":{"n":{"lte":30}}}],"must_not":{"term":{"n":7}}}}}})",
       [&](int i) { return few(i) && n(i) <= 30 && n(i) != 7; }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int i = 0; i < kDocs; ++i)
      if (c.want(i)) {
        char u[16];
        std::snprintf(u, sizeof u, "d%05d", i);
        want.push_back(u);
      }
    // Sorted by a field, and twice: the second time from the filter cache.
    for (int round = 0; round < 2; ++round) {
      auto r = e->Handle("POST", "/r/_search",
                         R"({"track_total_hits":true,"_source":false,"size":10000,"query":)" +
                             c.query + R"(,"sort":[{"u":"asc"}]})");
      ASSERT_EQ(r.status, 200) << c.label << ": " << r.body;
      json::value v = json::parse(r.body);
      std::vector<std::string> ids;
      for (const auto& h : v.at("hits").at("hits").as_array())
        ids.push_back(std::string(h.at("_id").as_string()));
      EXPECT_EQ(ids, want) << c.label;
      EXPECT_EQ(v.at("hits").at("total").at("value").to_number<size_t>(), want.size()) << c.label;
    }
  }
}

TEST_F(EngineTest, BucketAndPointInTimeLimits) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(
      e->Handle("PUT", "/many", R"({"mappings":{"properties":{"k":{"type":"keyword"}}}})").status,
      200);
  std::string bulk;
  for (int i = 0; i < 65536; ++i)
    bulk += R"({"index":{}})"
            "\n"
            R"({"k":"k)" +
            std::to_string(i) + "\"}\n";
  auto r = e->Handle("POST", "/many/_bulk?refresh=true", bulk);
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find("\"errors\":false"), std::string::npos);
  auto terms = [&](int size) {
    return e->Handle(
        "POST", "/many/_search",
        R"({"size":0,"aggs":{"k":{"terms":{"field":"k","size":)" + std::to_string(size) + "}}}}");
  };
  EXPECT_EQ(terms(65535).status, 200);
  r = terms(65536);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("too_many_buckets_exception"), std::string::npos) << r.body;

  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(e->Handle("POST", "/many/_pit?keep_alive=1m", "").status, 200) << i;
  r = e->Handle("POST", "/many/_pit?keep_alive=1m", "");
  EXPECT_EQ(r.status, 429) << r.body;
  // Deleting the index ends them, which makes room again.
  ASSERT_EQ(e->Handle("DELETE", "/many", "").status, 200);
  ASSERT_EQ(e->Handle("PUT", "/many", "").status, 200);
  EXPECT_EQ(e->Handle("POST", "/many/_pit?keep_alive=1m", "").status, 200);
}

// A point in time lives for its keep_alive after its last use, whether or
// not the search names a keep_alive again.
TEST_F(EngineTest, PointInTimeLivesKeepAliveAfterItsLastUse) {
  auto e = Engine::Open(dir_);
  ASSERT_EQ(e->Handle("PUT", "/kept", "").status, 200);
  auto opened = e->Handle("POST", "/kept/_pit?keep_alive=1s", "");
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string id(json::parse(opened.body).at("id").as_string());
  auto search = [&] {
    return e->Handle("POST", "/_search", R"({"pit":{"id":")" + id + R"("}})").status;
  };
  // Used every 0.3 s for longer than its keep_alive: still there.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(search(), 200) << "use " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(search(), 404);
}

}  // namespace
}  // namespace searchdb
