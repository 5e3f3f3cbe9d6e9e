// The search engine client on its roads: the embedded engine, a loopback
// HTTP server that forwards to an embedded engine behind basic
// authentication (and answers the error cases), and the two test clusters
// (Elasticsearch 7.10.2 in VYRO_TEST_ES_URL, 7.17.28 in VYRO_TEST_ES717_URL).
// A cluster road without its address is skipped, unless the test command
// runs it (VYRO_TEST_REQUIRE_CLUSTER), where it fails.
#include "api/indexer/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/bulk.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/forwarder_testing.h"
#include "api/indexer/indexer.h"
#include "base/query.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/base64.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "metrics/metrics.h"

namespace vyro::indexer {
namespace {

using global::Context;
namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";
using testing::Canned;
using testing::Forwarder;
using testing::kPassword;
using testing::kUser;

logging::ConsoleOptions NoColor() {
  logging::ConsoleOptions o;
  o.noColor = true;
  return o;
}

// A context whose log lines (trace level and up) land in a stream.
struct CapturedLog {
  std::ostringstream out;
  Context ctx = global::WithLog(
      Context(), std::make_shared<logging::Logger>(logging::NewConsoleWriter(out, NoColor()),
                                                   logging::Level::kTrace));
  size_t Count(std::string_view needle) const {
    const std::string s = out.str();
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }
};

// Retries without the 5 s pause.
ClientOptions Fast(std::ostream* requestLog = nullptr) {
  ClientOptions o;
  o.RetryPause = 1ms;
  o.RequestLogTo = requestLog;
  return o;
}

bj::object Obj(std::string_view text) { return json::ParseStrict(text).as_object(); }

// The settings file of the resources with the given mapping.
IndexSettings SettingsWith(std::optional<FieldMapping> mappings) {
  std::ifstream in(kResources + "/indexer/index_settings.json");
  IndexSettings s;
  json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
  s.Mappings = std::move(mappings);
  return s;
}

FieldMapping TitleMapping() {
  FieldMapping m;
  FieldMapping title;
  title.Type = "text";
  title.Analyzer = "icu_text";
  FieldMapping raw;
  raw.Type = "keyword";
  title.SubFields["raw"] = raw;
  m.Properties["title"] = title;
  FieldMapping year;
  year.Type = "long";
  m.Properties["year"] = year;
  return m;
}

std::vector<std::string> Roads() { return {"embedded", "http", "cluster", "cluster717"}; }

const char* ClusterVariable(const std::string& road) {
  return road == "cluster" ? "VYRO_TEST_ES_URL" : "VYRO_TEST_ES717_URL";
}

bool IsCluster(const std::string& road) { return road.starts_with("cluster"); }

class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ElasticClientSettings s;
    if (GetParam() == "embedded") {
      s.Addresses = {"embedded:" + dir_.path().string()};
    } else if (GetParam() == "http") {
      forwarder_.emplace();
      s.Addresses = {forwarder_->Url()};
      s.Username = kUser;
      s.Password = kPassword;
    } else {
      const char* var = ClusterVariable(GetParam());
      const char* url = std::getenv(var);
      if (url == nullptr || *url == '\0') {
        if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr)
          GTEST_FAIL() << var << " is not set: the test command starts the cluster";
        GTEST_SKIP() << var << " is not set";
      }
      s.Addresses = {url};
    }
    es_ = NewClient(log_.ctx, s, Fast());
  }
  void TearDown() override {
    for (const std::string& index : created_) {
      try {
        es_->PurgeIndex(Context(), index);
      } catch (const std::exception&) {
      }
    }
  }

  // A name of this test's own (a cluster is shared).
  std::string Name(const std::string& base) {
    created_.push_back("vyro-test-" + std::to_string(::getpid()) + "-" + base);
    return created_.back();
  }
  void Send(std::string_view method, const std::string& target, const std::string& body) {
    const elastic::Reply r = es_->Request(Context(), method, target, body);
    ASSERT_LT(r.status, 300) << method << " " << target << ": " << r.body;
  }
  void Index(const std::string& index, const std::string& id, const std::string& doc) {
    std::string target = IndexPath(index) + "/_doc/";
    base::AppendPathEscaped(target, id, false);
    Send("PUT", target + "?refresh=true", doc);
  }

  base::test::TempDir dir_;
  std::optional<Forwarder> forwarder_;
  CapturedLog log_;
  std::shared_ptr<ESClient> es_;
  std::vector<std::string> created_;
};

TEST_P(ClientTest, ConnectsWithTheClusterInfo) {
  EXPECT_FALSE(es_->ClusterInfo().Version.Number.empty());
  EXPECT_FALSE(es_->ClusterInfo().ClusterName.empty());
  EXPECT_EQ(log_.Count("Elastic connect: Try"), 0u) << log_.out.str();
  // The credentials travel over plain http on this road: one warning.
  EXPECT_EQ(log_.Count("plain http"), GetParam() == "http" ? 1u : 0u) << log_.out.str();
}

TEST_P(ClientTest, AnalyzesWithAndWithoutIndex) {
  const std::string index = Name("analyze");
  es_->SetupIndex(Context(), index, SettingsWith(TitleMapping()));

  AnalyzeRequest plain;
  plain.Text = {"Hello World"};
  plain.Analyzer = "standard";
  const AnalyzeTokenResponse general = es_->Analyze(Context(), "", plain);
  ASSERT_EQ(general.Tokens.size(), 2u);
  EXPECT_EQ(general.Tokens[0].Token, "hello");
  EXPECT_EQ(general.Tokens[1].StartOffset, 6);
  EXPECT_EQ(general.Tokens[1].EndOffset, 11);

  // The index's own analyzer, from the settings file.
  AnalyzeRequest own;
  own.Text = {"Über Café"};
  own.Analyzer = "icu_text";
  const AnalyzeTokenResponse folded = es_->Analyze(Context(), index, own);
  ASSERT_EQ(folded.Tokens.size(), 2u);
  EXPECT_EQ(folded.Tokens[0].Token, "uber");
  EXPECT_EQ(folded.Tokens[1].Token, "cafe");

  const AnalyzeDetailResponse detail = es_->AnalyzeWithDetail(Context(), "standard", "Hi there");
  EXPECT_FALSE(detail.Detail.CustomAnalyzer);
  EXPECT_EQ(detail.Detail.Analyzer.Name, "standard");
  ASSERT_EQ(detail.Detail.Analyzer.Tokens.size(), 2u);
  EXPECT_EQ(detail.Detail.Analyzer.Tokens[1].Token, "there");

  // The engine's refusal, and the index name check before anything is sent.
  own.Analyzer = "no_such_analyzer";
  EXPECT_EQ(base::test::WhatOf([&] { es_->Analyze(Context(), index, own); }),
            "Error from Elastic: 400 Bad Request");
  EXPECT_EQ(base::test::WhatOf([&] { es_->Analyze(Context(), "a/b", own); }),
            "invalid index name \"a/b\"");
}

TEST_P(ClientTest, GetsPresentAndMissingDocuments) {
  const std::string index = Name("docs");
  es_->SetupIndex(Context(), index, SettingsWith(TitleMapping()));
  // An id with a slash and a blank travels as one path segment.
  Index(index, "object:book/1 x", R"({"title":"Der Hobbit","year":1937})");

  const std::string present = es_->Get(Context(), index, "object:book/1 x");
  const bj::object doc = Obj(present);
  EXPECT_EQ(doc.at("_id"), "object:book/1 x");
  EXPECT_EQ(doc.at("_source").at("year"), 1937);
  EXPECT_NE(present.find('\n'), std::string::npos) << "pretty";

  try {
    es_->Get(Context(), index, "missing");
    FAIL() << "no error";
  } catch (const DocError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("get doc missing failed: ")) << e.what();
    EXPECT_EQ(Obj(e.Body()).at("found"), false) << e.Body();
  }
}

TEST_P(ClientTest, ReadsMappingFieldCapsAndStats) {
  const std::string index = Name("meta");
  es_->SetupIndex(Context(), index, SettingsWith(TitleMapping()));
  Index(index, "1", R"({"title":"Dune","year":1965})");

  const FieldMapping m = es_->GetMapping(index);
  EXPECT_EQ(m.Properties.at("title").Type, "text");
  EXPECT_EQ(m.Properties.at("title").Analyzer, "icu_text");
  EXPECT_EQ(m.Properties.at("title").SubFields.at("raw").Type, "keyword");
  EXPECT_EQ(m.Properties.at("year").Type, "long");
  EXPECT_TRUE(base::test::WhatOf([&] {
                es_->GetMapping(Name("absent"));
              }).starts_with("GetMapping failed: "));

  const FieldCapsContainer caps = es_->GetCapFields(index);
  const FieldCaps& raw = caps.FieldsByName.at("title.raw").at("keyword");
  EXPECT_TRUE(raw.Searchable);
  EXPECT_TRUE(raw.Aggregatable);
  EXPECT_FALSE(caps.FieldsByName.at("title").at("text").Aggregatable);

  const auto stats = es_->GetIndicesStats(Context(), {index});
  ASSERT_EQ(stats.count(index), 1u);
  EXPECT_FALSE(stats.at(index).Store.empty());
  EXPECT_TRUE(stats.at(index).Store.ends_with("b")) << stats.at(index).Store;
}

// The four indexes of start-up: the base indexes with the base mapping
// template, the object indexes with the data model's mapping.
TEST_P(ClientTest, SetsUpFourIndexesOnce) {
  const std::string old = global::G().Config.Vyro.Resources;
  global::G().Config.Vyro.Resources = kResources;
  baseconfig::BaseConfig bc;
  baseconfig::LanguageConfig l;
  l.Language = loca::LanguageTag::Parse("de-DE");
  bc.DatabaseLanguages.push_back(l);
  const Context model = datamodel::ContextCurrent(Context(), datamodel::testing::BookModel())
                            .WithValue(baseconfig::kBaseConfigKey, std::move(bc));
  IndexSettings base = SettingsWith(datamodel::readFieldMapping(model, "base_mapping"));
  IndexSettings objects = SettingsWith(datamodel::ObjectMappings(model));
  global::G().Config.Vyro.Resources = old;

  const std::vector<std::string> names{Name("base-read"), Name("base-write"), Name("object-read"),
                                       Name("object-write")};
  for (size_t i = 0; i < names.size(); ++i) {
    es_->SetupIndex(log_.ctx, names[i], i < 2 ? base : objects);
  }
  EXPECT_EQ(log_.Count("created."), 4u) << log_.out.str();
  EXPECT_EQ(es_->GetMapping(names[0]).Properties.at("__who_bag_read").Type, "keyword");
  const FieldMapping object = es_->GetMapping(names[3]);
  EXPECT_TRUE(object.Properties.contains("_standard"));
  EXPECT_EQ(object.Dynamic, objects.Mappings->Dynamic);

  // An existing index stays as it is, whatever the settings say.
  es_->SetupIndex(log_.ctx, names[0], SettingsWith(TitleMapping()));
  EXPECT_FALSE(es_->GetMapping(names[0]).Properties.contains("title"));
  EXPECT_EQ(log_.Count("exists. Not creating, not updating."), 1u);
}

// Term documents of the base index: the word is found by any of its grams
// up to 10 characters, by its beginnings up to 50, and whole; lower-cased.
TEST_P(ClientTest, TermDocumentsMatchByTheirGrams) {
  const std::string old = global::G().Config.Vyro.Resources;
  global::G().Config.Vyro.Resources = kResources;
  const Context model = datamodel::ContextCurrent(Context(), datamodel::testing::BookModel());
  IndexSettings base = SettingsWith(datamodel::readFieldMapping(model, "base_mapping"));
  global::G().Config.Vyro.Resources = old;
  const std::string index = Name("terms");
  es_->SetupIndex(log_.ctx, index, base);
  Index(index, "term:1",
        R"({"_basetype":"term","term":{"_id":1,"term":"Europa","count":2,"context":["401:0"]}})");
  Index(index, "term:2",
        R"({"_basetype":"term","term":{"_id":2,"term":"Ropen","count":1,"context":null}})");

  const auto hits = [&](const char* field, const char* text) {
    SearchSource source;
    source.AddCustom("query", Obj(std::string(R"({"bool":{"filter":[{"term":{"_basetype":"term"}},)"
                                              R"({"terms":{"term.context":["401:0"]}}],"must":[)"
                                              R"({"match":{")") +
                                  field + R"(":{"query":")" + text +
                                  R"(","operator":"AND","analyzer":"keyword"}}}]}})"));
    return es_->Search(Context(), index, source).TotalHits();
  };
  EXPECT_EQ(hits("term.term.ngram", "rop"), 1);
  EXPECT_EQ(hits("term.term.ngram", "Rop"), 0) << "the query text is not analysed";
  EXPECT_EQ(hits("term.term.edgengram", "eur"), 1);
  EXPECT_EQ(hits("term.term.edgengram", "rop"), 0);
  EXPECT_EQ(hits("term.term", "Europa"), 1);
  EXPECT_EQ(hits("term.term", "europa"), 0);
}

TEST_P(ClientTest, SetupRefusals) {
  IndexSettings bad = SettingsWith(TitleMapping());
  bad.Settings.Index["number_of_shards"] = "many";
  const std::string index = Name("refused");
  EXPECT_EQ(base::test::WhatOf([&] { es_->SetupIndex(log_.ctx, index, bad); }),
            "giving up to create index, tried 2 times");
  EXPECT_EQ(log_.Count("Unable to create index"), 2u) << log_.out.str();
  EXPECT_EQ(log_.Count("Try #2"), 1u);

  for (const char* name : {"Upper", "a/b", "_hidden", "a,b", "a*", "", ".."}) {
    EXPECT_EQ(base::test::WhatOf([&] { es_->SetupIndex(Context(), name, SettingsWith({})); }),
              "invalid index name \"" + std::string(name) + "\"");
  }
}

TEST_P(ClientTest, PurgesIndexes) {
  const std::string index = Name("purge");
  es_->PurgeIndex(log_.ctx, index);
  EXPECT_EQ(log_.Count("does not exists, no need to purge."), 1u) << log_.out.str();
  es_->SetupIndex(Context(), index, SettingsWith({}));
  es_->PurgeIndex(log_.ctx, index);
  EXPECT_EQ(log_.Count("deleted"), 1u) << log_.out.str();
  EXPECT_EQ(es_->Request(Context(), "HEAD", IndexPath(index), "").status, 404);
}

TEST_P(ClientTest, SearchesWithCustomKeysAndEscapedNames) {
  // "%" and "ü" are allowed in index names and must be encoded in the path.
  const std::string index = Name("books%ü");
  es_->SetupIndex(Context(), index, SettingsWith(TitleMapping()));
  for (int i = 1; i <= 3; ++i) {
    Index(
        index, std::to_string(i),
        R"({"title":"Band )" + std::to_string(i) + R"(","year":)" + std::to_string(1950 + i) + "}");
  }

  SearchSource source;
  source.Body.Size(1);
  source.AddCustom("size", 2);
  source.AddCustom("track_total_hits", true);
  elastic::SearchResult r = es_->Search(Context(), index, source);
  EXPECT_EQ(r.TotalHits(), 3);
  EXPECT_EQ(r.Hits->Hits.size(), 2u);
  source.AddCustom("size", 0);
  EXPECT_TRUE(es_->Search(Context(), index, source).Hits->Hits.empty());
  if (!IsCluster(GetParam())) {
    // Without an index every index is searched.
    EXPECT_EQ(es_->Search(Context(), "", source).TotalHits(), 3);
  }

  SearchSource broken;
  broken.AddCustom("query", Obj(R"({"no_such_query":{}})"));
  const std::string failure = base::test::WhatOf([&] { es_->Search(Context(), index, broken); });
  EXPECT_TRUE(failure.starts_with("search failed: ")) << failure;
  EXPECT_NE(failure.find("[Status: 400]"), std::string::npos) << failure;
  EXPECT_EQ(base::test::WhatOf([&] { es_->Search(Context(), "Bad", source); }),
            "invalid index name \"Bad\"");

  DocSizeHistogram().Observe({"object"}, 0.3);
  const std::string text = metrics::RenderDefault();
  for (const char* line :
       {"# HELP vyro_elastic_search Number of HTTP requests",
        "vyro_elastic_search_bucket{code=\"200\",le=\"0.01\"}",
        "vyro_elastic_search_count{code=\"400\"}", "vyro_elastic_search_count{code=\"err\"}",
        "# HELP vyro_elastic_doc_size Document sizes in elastic in Mb",
        "vyro_elastic_doc_size_bucket{type=\"object\",le=\"0.5\"}"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ClientTest, ::testing::ValuesIn(Roads()),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// The error cases, through the loopback server.

TEST(Connect, RetriesThenGivesUpNamingTheAddresses) {
  // A port that nothing listens on.
  int port;
  {
    Forwarder gone;
    port = std::stoi(gone.Url().substr(gone.Url().rfind(':') + 1));
  }
  CapturedLog log;
  ElasticClientSettings s;
  s.Addresses = {"http://" + std::string(kUser) + ":" + kPassword +
                 "@127.0.0.1:" + std::to_string(port)};
  const std::string failure = base::test::WhatOf([&] { NewClient(log.ctx, s, Fast()); });
  EXPECT_TRUE(failure.starts_with("Getting Elastic info failed: [http://elastic:***@127.0.0.1:"))
      << failure;
  EXPECT_EQ(log.Count("Trying again in 5 seconds"), 10u) << log.out.str();
  EXPECT_EQ(log.Count("Try 1/10 failed"), 1u);
  EXPECT_EQ(log.Count("Try 10/10 failed"), 1u);
  EXPECT_EQ(log.Count("Try 11/10"), 0u);
  EXPECT_EQ(failure.find(kPassword), std::string::npos);
  EXPECT_EQ(log.out.str().find(kPassword), std::string::npos);
}

TEST(Connect, RefusesAnInfoAnswerOf401) {
  Forwarder f;
  CapturedLog log;
  ElasticClientSettings s;
  s.Addresses = {f.Url()};
  s.Username = kUser;
  s.Password = "wrong";
  const std::string failure = base::test::WhatOf([&] { NewClient(log.ctx, s, Fast()); });
  EXPECT_EQ(failure, "Getting Elastic info failed: [" + f.Url() +
                         "]: status 401: unable to authenticate user [elastic] [Status: 401] "
                         "[Reason: [{[] security_exception unable to authenticate user "
                         "[elastic]}]] [Reason: [{\"root_cause\":null,\"type\":\"security_"
                         "exception\",\"reason\":\"unable to authenticate user [elastic]\"}]]");
  EXPECT_EQ(f.Requests().size(), 11u);
  EXPECT_EQ(log.out.str().find("wrong"), std::string::npos) << log.out.str();

  // An info answer that is no JSON.
  s.Password = kPassword;
  f.SetOverride([](const std::string&, const std::string&) { return Canned{200, "<html>"}; });
  EXPECT_TRUE(base::test::WhatOf([&] {
                NewClient(log.ctx, s, Fast());
              }).starts_with("Unmarshal Info failed: "));
}

TEST(ErrorResponseText, Forms) {
  const std::string nested =
      R"({"error":{"root_cause":[{"type":"index_not_found_exception","reason":"no such index )"
      R"([x]"}],"type":"index_not_found_exception","reason":"no such index [x]"},"status":404})";
  EXPECT_EQ(NewErrorResponse(nested).String(),
            "no such index [x] [Status: 404] [Reason: [{[] index_not_found_exception no such "
            "index [x]}]] [Reason: [{\"root_cause\":null,\"type\":\"index_not_found_exception\","
            "\"reason\":\"no such index [x]\"}]]");
  EXPECT_EQ(NewErrorResponse(R"({"error":"Incorrect HTTP method","status":405})").String(),
            "Incorrect HTTP method [Status: 405] [Reason: []]");
  // A body that is no JSON: the decoding error, status 0, no causes.
  const ErrorResponse html = NewErrorResponse("<html>oops</html>");
  EXPECT_FALSE(html.ErrorValue.Reason.empty());
  EXPECT_EQ(html.String(), html.ErrorValue.Reason + " [Status: 0] [Reason: []]");
  std::istringstream in(nested);
  EXPECT_EQ(NewErrorResponseFromReader(in).Status, 404);
  EXPECT_EQ(std::string(NewErrorResponse(nested).Error().what()),
            NewErrorResponse(nested).String());
}

// Depth first: a node, its sub-fields, then its properties, each with the
// names from the top.
TEST(Crawl, VisitsNodesThenFieldsThenProperties) {
  FieldMappingMap map;
  FieldMapping& a = map["a"];
  a.SubFields["f"].Type = "keyword";
  a.Properties["p"].Properties["q"].Type = "long";
  map["b"].Type = "text";
  std::vector<std::string> seen;
  Crawl(map, [&](const FieldMappingPath& path, const FieldMapping& node) {
    std::string names;
    for (const auto& item : path) names += (names.empty() ? "" : ".") + item.Name;
    EXPECT_EQ(path.back().Mapping, &node);
    seen.push_back(names + "=" + node.Type);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=", "a.f=keyword", "a.p=", "a.p.q=long", "b=text"}));
}

class ForwarderErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    ElasticClientSettings s;
    s.Addresses = {f_.Url()};
    s.Username = kUser;
    s.Password = kPassword;
    es_ = NewClient(Context(), s, Fast());
  }
  // Answers status and body to requests of the method.
  void Answer(const std::string& method, int status, std::string body) {
    f_.SetOverride([=](const std::string& m, const std::string&) -> std::optional<Canned> {
      if (m != method) return std::nullopt;
      return Canned{status, body};
    });
  }
  Forwarder f_;
  std::shared_ptr<ESClient> es_;
};

TEST_F(ForwarderErrors, EngineAnswersThatAreNoJson) {
  Answer("POST", 500, "<html>Internal</html>");
  const std::string failure =
      base::test::WhatOf([&] { es_->Search(Context(), "idx", SearchSource{}); });
  EXPECT_TRUE(failure.starts_with("search failed: ")) << failure;
  EXPECT_TRUE(failure.ends_with(" [Status: 0] [Reason: []]")) << failure;

  Answer("POST", 200, "");
  EXPECT_EQ(base::test::WhatOf([&] { es_->AnalyzeWithDetail(Context(), "standard", "x"); }),
            "analyze: <nil> response body");

  Answer("GET", 500, "<html>Internal</html>");
  try {
    es_->Get(Context(), "idx", "1");
    FAIL();
  } catch (const DocError& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(" [Status: 0] [Reason: []]")) << e.what();
    EXPECT_EQ(e.Body(), "<html>Internal</html>");
  }
  EXPECT_EQ(base::test::WhatOf([&] { es_->GetCapFields("idx"); }).substr(0, 21),
            "GetCapFields failed: ");

  // Answers of 200 that do not fit.
  Answer("GET", 200, R"({"other":{"mappings":{}}})");
  EXPECT_EQ(base::test::WhatOf([&] { es_->GetMapping("idx"); }),
            "Unable find find mapping for index \"idx\"");
  Answer("GET", 200, "[1]");
  EXPECT_TRUE(
      base::test::WhatOf([&] { es_->GetMapping("idx"); }).starts_with("Decoding mapping failed: "));
  EXPECT_TRUE(base::test::WhatOf([&] {
                es_->GetCapFields("idx");
              }).starts_with("Decoding cap fields failed: "));
  EXPECT_TRUE(base::test::WhatOf([&] {
                es_->GetIndicesStats(Context(), {"idx"});
              }).starts_with("Decoding indices stats failed: "));
}

TEST_F(ForwarderErrors, SetupAndPurgeOnOddExistenceAnswers) {
  Answer("HEAD", 401, "");
  EXPECT_EQ(base::test::WhatOf([&] { es_->SetupIndex(Context(), "idx", SettingsWith({})); }),
            "Unable to check exists for \"idx\", status code 401");
  // The check alone was sent.
  EXPECT_EQ(f_.Requests().back(), "HEAD /idx?human=true");

  // An existence check of 500 still deletes (here a missing index, which
  // the engine refuses).
  Answer("HEAD", 500, "");
  EXPECT_TRUE(base::test::WhatOf([&] {
                es_->PurgeIndex(Context(), "idx");
              }).starts_with("Unable to delete index: no such index [idx]"));
  EXPECT_EQ(f_.Requests().back(), "DELETE /idx");
}

// Neither the trace log nor any request logger style shows credentials.
TEST(RequestLogging, StylesAndTraceLeaveCredentialsOut) {
  Forwarder f;
  const std::string basic = crypto::Base64Std(std::string(kUser) + ":" + kPassword);
  const std::string shown = "http://elastic:***@" + f.Url().substr(7);
  struct Case {
    ElasticRequestLogger style;
    std::string expect;
  };
  for (const Case& c :
       {Case{ElasticRequestLogger::kText, "POST " + shown + "/_search [status:200"},
        Case{ElasticRequestLogger::kColor, "\x1b[1mPOST\x1b[0m " + shown},
        Case{ElasticRequestLogger::kCurl, "curl -X POST -H 'Content-Type: application/json' '" +
                                              shown + "/_search' -d '{\"size\":0}'"},
        Case{ElasticRequestLogger::kJSON, "\"status_code\":200"}}) {
    std::ostringstream requests;
    CapturedLog log;
    ElasticClientSettings s;
    // The password also in the address, which the logs show masked.
    s.Addresses = {"http://" + std::string(kUser) + ":" + kPassword + "@" + f.Url().substr(7)};
    s.Username = kUser;
    s.Password = kPassword;
    s.RequestLogger = c.style;
    auto es = NewClient(log.ctx, s, Fast(&requests));
    SearchSource source;
    source.AddCustom("size", 0);
    es->Search(log.ctx, "", source);
    const std::string written = requests.str();
    EXPECT_NE(written.find(c.expect), std::string::npos) << written;
    EXPECT_NE(log.out.str().find("Authorization=[redacted]"), std::string::npos) << log.out.str();
    for (const std::string& secret : {std::string(kPassword), basic}) {
      EXPECT_EQ(written.find(secret), std::string::npos) << written;
      EXPECT_EQ(log.out.str().find(secret), std::string::npos) << log.out.str();
    }
  }
  // The credentials did travel.
  EXPECT_EQ(f.Authorizations().back(), "Basic " + basic);
}

// ---- bulk indexing and deletion --------------------------------------------------

std::shared_ptr<IndexDoc> Doc(std::string table, int64_t id, std::string json,
                              std::string docId = "") {
  auto d = std::make_shared<IndexDoc>();
  d->Table = std::move(table);
  d->ID = id;
  d->Doc = std::move(json);
  d->DocID = docId.empty() ? d->CompileDocID() : std::move(docId);
  return d;
}

// Callback outcomes by document id (callbacks run on several threads).
struct Outcomes {
  std::mutex mu;
  std::map<std::string, std::string> errors;
  std::vector<std::string> ok;
  bool configInCallback = true;

  SuccessCallback Success() {
    return [this](const Context& c, const std::string&, const IndexDoc& d) {
      std::lock_guard lock(mu);
      configInCallback = configInCallback && systemconfig::FromContext(c).has_value();
      ok.push_back(d.DocID);
    };
  }
  ErrorCallback Error() {
    return [this](const Context&, const std::string&, const IndexDoc& d, const base::Error& e) {
      std::lock_guard lock(mu);
      errors[d.DocID] = e.Message();
    };
  }
};

Context WithSystemConfig(const Context& ctx) {
  systemconfig::Config sc;
  sc.UUID = "uuid-1";
  return sc.Context(ctx);
}

TEST(BatchSender, SendsPastTheLimitForcedRestAndKeepsAFailedBatch) {
  std::vector<std::vector<std::string>> sent;
  bool fail = false;
  auto send = [&](const Context&, int kind, const IndexDocList& docs) {
    EXPECT_EQ(kind, kObjectIndex);
    if (fail) throw base::Error("engine away");
    std::vector<std::string> ids;
    for (const auto& d : docs) ids.push_back(d->DocID);
    sent.push_back(ids);
  };
  {
    // No limit: only the forced send goes out; a forced empty batch is no send.
    BatchSender b(kObjectIndex, 0, send);
    b.SendAndInit(Context(), true);
    for (int i = 1; i <= 3; ++i) b.Append(Context(), Doc("pool", i, "0123456789"));
    EXPECT_TRUE(sent.empty());
    b.SendAndInit(Context(), true);
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"pool:1", "pool:2", "pool:3"}}));
    EXPECT_EQ(b.Stat().TotalBytes, 30u);
    EXPECT_EQ(b.Stat().TotalCount, 3u);
  }
  sent.clear();
  {
    // Limit 15: the batch that passes it goes with the document that passed.
    BatchSender b(kObjectIndex, 15, send);
    b.Append(Context(), Doc("pool", 1, "0123456789"));
    b.Append(Context(), Doc("pool", 2, "0123456789"));
    b.Append(Context(), Doc("pool", 3, "0123456789"));
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"pool:1", "pool:2"}}));
    fail = true;
    const std::string failure = base::test::WhatOf([&] { b.SendAndInit(Context(), true); });
    EXPECT_EQ(failure, "Indexing failed: engine away");
    EXPECT_EQ(b.Pending().size(), 1u);
    fail = false;
    b.SendAndInit(Context(), true);
    EXPECT_EQ(sent.back(), std::vector<std::string>{"pool:3"});
    EXPECT_EQ(b.SendCount(), 2);
    EXPECT_EQ(b.Stat().TotalCount, 3u);
  }
}

TEST_P(ClientTest, BulkIndexesInSeveralRequestsAndDeletes) {
  const std::string index = Name("bulk");
  es_->SetupIndex(Context(), index, SettingsWith(TitleMapping()));
  const Context ctx = WithSystemConfig(log_.ctx);

  IndexDocList docs;
  for (int i = 1; i <= 40; ++i) {
    docs.push_back(Doc("pool", i, R"({"title":"pool )" + std::to_string(i) + R"(","year":1})"));
  }
  docs.push_back(Doc("object", 17, R"({"title":"a book"})", "object:book:default:17"));
  // A slash in the id travels as one path segment.
  docs.push_back(Doc("term", 3, R"({"title":"odd id"})", "term:a/b c"));
  Outcomes out;
  IndexDocs(*es_, ctx, index, docs, out.Success(), out.Error(),
            BulkOptions{.FlushBytes = 200, .Workers = 3, .Accepted = {}, .Undelivered = {}});
  EXPECT_TRUE(out.errors.empty()) << out.errors.begin()->second;
  EXPECT_EQ(out.ok.size(), docs.size());
  EXPECT_TRUE(out.configInCallback);
  EXPECT_EQ(log_.Count("Sent 42 documents with "), 1u) << log_.out.str();
  std::string metricsText;
  DocSizeHistogram().WriteText(metricsText);
  EXPECT_NE(metricsText.find(R"(type="object:book")"), std::string::npos);
  Send("POST", IndexPath(index) + "/_refresh", "");
  EXPECT_NE(es_->Get(Context(), index, "object:book:default:17").find("a book"), std::string::npos);
  EXPECT_NE(es_->Get(Context(), index, "term:a/b c").find("odd id"), std::string::npos);

  // Deletion: a missing document counts as deleted.
  Outcomes del;
  IndexDocList gone{docs[0], Doc("pool", 999, "{}"), docs[41]};
  DeleteDocs(*es_, ctx, index, gone, del.Success(), del.Error());
  EXPECT_EQ(del.ok, (std::vector<std::string>{"pool:1", "pool:999", "term:a/b c"}));
  EXPECT_TRUE(del.errors.empty());
  EXPECT_FALSE(base::test::WhatOf([&] { es_->Get(Context(), index, "pool:1"); }).empty());

  // An empty list sends nothing and says so.
  IndexDocs(*es_, ctx, index, {}, nullptr, nullptr);
  EXPECT_EQ(log_.Count("Sent 0 documents with 0 B in "), 1u) << log_.out.str();
}

TEST_F(ForwarderErrors, BulkItemRefusalsAndWholeRequestFailuresReachTheErrorCallback) {
  const Context ctx = WithSystemConfig(Context());
  const IndexDocList docs{Doc("object", 5, "{}", "object:book:main:5"), Doc("user", 6, "{}")};
  // The second item refused as overloaded, the first accepted.
  Answer("POST", 200,
         R"({"took":1,"errors":true,"items":[{"index":{"_id":"object:book:main:5","status":201}},)"
         R"({"index":{"_id":"user:6","status":429,"error":{"type":)"
         R"("es_rejected_execution_exception","reason":"queue full"}}}]})");
  Outcomes items;
  IndexDocs(*es_, ctx, "idx", docs, items.Success(), items.Error());
  EXPECT_EQ(items.ok, std::vector<std::string>{"object:book:main:5"});
  EXPECT_EQ(items.errors["user:6"],
            R"(Item: "user:6" Document: "user:6": Error: es_rejected_execution_exception: )"
            R"(Reason: queue full)");

  // An answer without errors accepts every document; its items are only
  // counted, not read (an empty item would be unreadable). Errors reported,
  // or a false "errors" below the top level, send the items to be read.
  for (const auto& [body, accepted] : std::vector<std::pair<std::string, size_t>>{
           {R"({"took":1,"errors":false,"items":[{},{}]})", 2},
           {R"({"items":[{},{}],"took":1,"errors":false})", 2},
           {R"({"took":1,"errors":true,"items":[{},{}]})", 0},
           {R"({"took":1,"items":[{"errors":false},{}]})", 0},
           {R"({"took":1,"errors":false,"items":[{},[]]})", 0}}) {
    Answer("POST", 200, body);
    Outcomes clean;
    IndexDocs(*es_, ctx, "idx", docs, clean.Success(), clean.Error());
    EXPECT_EQ(clean.ok.size(), accepted) << body;
    EXPECT_EQ(clean.errors.size(), 2 - accepted) << body;
  }

  // A 500 for the whole request, and an answer that is no bulk answer:
  // every document is reported, none passes in silence.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, R"({"error":{"type":"x","reason":"node down"},"status":500})"},
           {200, R"({"took":1,"items":[]})"},
           // No errors, but an item short.
           {200,
            R"({"took":1,"errors":false,"items":[{"index":{"_id":"user:6","status":201}}]})"}}) {
    Answer("POST", status, body);
    Outcomes whole;
    IndexDocs(*es_, ctx, "idx", docs, whole.Success(), whole.Error());
    EXPECT_TRUE(whole.ok.empty());
    ASSERT_EQ(whole.errors.size(), 2u) << status;
    EXPECT_TRUE(whole.errors["user:6"].starts_with("bulk request failed"))
        << whole.errors["user:6"];
  }
  EXPECT_EQ(base::test::WhatOf([&] { IndexDocs(*es_, Context(), "idx", docs, nullptr, nullptr); }),
            "indexDocsBulk: Unable to index, systemconfig not in context");
}

TEST_F(ForwarderErrors, DeleteDocsGoesOnPastARefusalAndCountsIt) {
  f_.SetOverride([](const std::string& m, const std::string& target) -> std::optional<Canned> {
    if (m == "DELETE" && (target.ends_with("/pool:2") || target.ends_with("/pool%3A2"))) {
      return Canned{403, R"({"error":{"type":"security","reason":"read only"},"status":403})"};
    }
    if (m == "DELETE") return Canned{200, R"({"result":"deleted"})"};
    return std::nullopt;
  });
  Outcomes out;
  const IndexDocList docs{Doc("pool", 1, "{}"), Doc("pool", 2, "{}"), Doc("pool", 3, "{}")};
  const std::string failure = base::test::WhatOf(
      [&] { DeleteDocs(*es_, Context(), "idx", docs, out.Success(), out.Error()); });
  EXPECT_EQ(out.ok, (std::vector<std::string>{"pool:1", "pool:3"}));
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_NE(out.errors["pool:2"].find("read only"), std::string::npos) << out.errors["pool:2"];
  EXPECT_TRUE(failure.starts_with("failed indexing: 1 of 3 documents not deleted: ")) << failure;
}

}  // namespace
}  // namespace vyro::indexer
