// The dispatch by search type, and sub-searches run against the embedded
// engine through it.
#include "api/search/dispatch.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/objecttype/objecttype.h"
#include "api/search/body.h"
#include "api/search/search_field.h"
#include "api/search/test_model.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "elastic/bool_query.h"
#include "elastic/golden_test.h"
#include "elastic/search_result.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace dispatchtest {
namespace {

using base::test::WhatOf;
using elastic::SameJson;

// An answer of the common part and the engine's answer.
class EngineAnswer : public SearchResponse {
 public:
  SearchResponseCommon Common;
  std::optional<elastic::SearchResult> Result;

  const elastic::SearchResult* GetElasticSearchResult() const override {
    return Result ? &*Result : nullptr;
  }
  boost::json::value ToJson() const override { return json::Encode(Common); }
};

global::Context ShopContext() {
  static const auto dm = testing::ShopModel();
  auto list = std::make_shared<objecttype::ObjecttypeList>();
  for (const char* name : {"book", "review"}) {
    auto ot = std::make_shared<objecttype::Objecttype>();
    ot->Table = dm->TableByName(name);
    ot->ApiId = ot->Table->ApiId;
    list->push_back(ot);
  }
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->DatabaseLanguages = baseconfig::DefaultLanguageConfigs();
  return datamodel::ContextCurrent(global::Context(), dm)
      .With(objecttype::kObjecttypeListKey, list)
      .With(baseconfig::kBaseConfigKey, bc);
}

SearchRequest Decoded(std::string_view text) {
  SearchRequest r;
  json::Decode(json::ParseStrict(text), r, json::kStrict);
  return r;
}

// Records the requests the object search gets.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTypeSearch("object", [this](const global::Context&, SearchRequest& r) {
      seen_.push_back(json::Encode(r));
      if (fail_) throw base::Error("engine down");
      return std::make_unique<EngineAnswer>();
    });
  }
  void TearDown() override { SetTypeSearch("object", nullptr); }

  std::vector<boost::json::value> seen_;
  bool fail_ = false;
};

TEST_F(DispatchTest, ObjectSearchGetsTheDeletedElementAndTheLimit) {
  const char* kDeleted =
      R"({"type":"in","fields":["_latest_version_deleted_at"],"bool":"must","in":[null]})";
  const struct {
    const char* name;
    const char* request;
    std::string want;
  } cases[] = {
      {"no type, no limit", R"({})",
       std::string(R"({"type":"object","objecttypes":null,"search":[)") + kDeleted +
           R"(],"generate_rights":false,"limit":100,"include_deleted":false})"},
      {"limit above 1000", R"({"type": "object", "limit": 5000, "include_deleted": true})",
       R"({"type":"object","objecttypes":null,"search":[],"generate_rights":false,"limit":1000,
           "include_deleted":true})"},
      {"limit 0 and -1 pass", R"({"limit": 0, "include_deleted": true})",
       R"({"type":"object","objecttypes":null,"search":[],"generate_rights":false,"limit":0,
           "include_deleted":true})"},
      {"the element after the request's own",
       R"({"limit": -1, "objecttypes": ["book"], "search": [{"type": "text", "string": "x"}]})",
       std::string(
           R"({"type":"object","objecttypes":["book"],"search":[{"type":"text","string":"x"},)") +
           kDeleted + R"(],"generate_rights":false,"limit":-1,"include_deleted":false})"},
  };
  for (const auto& c : cases) {
    seen_.clear();
    SearchRequest r = Decoded(c.request);
    ASSERT_NE(Search(global::Context(), r), nullptr) << c.name;
    ASSERT_EQ(seen_.size(), 1u) << c.name;
    EXPECT_TRUE(SameJson(seen_[0], c.want)) << c.name;
  }
}

TEST_F(DispatchTest, TypesAndErrors) {
  const struct {
    const char* type;
    const char* want;
  } cases[] = {
      {"USER", R"(Search error for type "USER": Unknown search type: USER.)"},
      {"objects", R"(Search error for type "objects": Unknown search type: objects.)"},
      {"acl", R"(Search error for type "acl": Search type "acl" is not available yet)"},
      {"collection",
       R"(Search error for type "collection": Search type "collection" is not available yet)"},
  };
  for (const auto& c : cases) {
    SearchRequest r;
    r.Type = c.type;
    EXPECT_EQ(WhatOf([&] { Search(global::Context(), r); }), c.want) << c.type;
  }
  EXPECT_TRUE(seen_.empty());
  fail_ = true;
  SearchRequest r;
  EXPECT_EQ(WhatOf([&] { Search(global::Context(), r); }),
            R"(Search error for type "object": engine down)");

  // A runner of another type gets the request as it is.
  SetTypeSearch("pool", [](const global::Context&, SearchRequest& req) {
    auto a = std::make_unique<EngineAnswer>();
    a->Common.Type = req.Type;
    return a;
  });
  SearchRequest pool;
  pool.Type = "pool";
  const SearchResponsePtr a = Search(global::Context(), pool);
  SetTypeSearch("pool", nullptr);
  EXPECT_TRUE(SameJson(a->ToJson(), R"({"type":"pool","count":0,"offset":0,"limit":0})"));
  EXPECT_TRUE(pool.Search.empty());
}

// The embedded engine with five documents; the object search runs the body
// of the request on them.
class SubSearchTest : public ::testing::Test {
 protected:
  static constexpr const char* kIndex = "vyro-subsearch-object-1";

  void SetUp() override {
    indexer::ElasticClientSettings s;
    s.Addresses = {"embedded:" + dir_.path().string()};
    es_ = indexer::NewClient(global::Context(), s);
    Send("PUT", std::string("/") + kIndex, R"({"mappings": {"dynamic": "strict", "properties": {
        "_system_object_id": {"type": "long"},
        "_created": {"type": "long"},
        "_latest_version_deleted_at": {"type": "date"},
        "__mask_id_pool_id": {"type": "keyword"}}}})");
    for (int id = 1; id <= 5; ++id) {
      boost::json::object doc{{"_system_object_id", id}, {"_created", 100 + id}};
      if (id == 5) doc["_latest_version_deleted_at"] = "2020-01-01T00:00:00Z";
      Send("PUT", std::string("/") + kIndex + "/_doc/" + std::to_string(id) + "?refresh=true",
           json::Write(doc));
    }
    SetTypeSearch("object", [this](const global::Context& ctx, SearchRequest& r) {
      CompileSearchFields(ctx, r);
      const indexer::SearchSource body = NewSearchSource(ctx, r, nullptr, -1);
      bodies_.push_back(body.Source());
      auto a = std::make_unique<EngineAnswer>();
      a->Result = es_->Search(ctx, kIndex, body);
      return a;
    });
  }
  void TearDown() override { SetTypeSearch("object", nullptr); }

  void Send(std::string_view method, const std::string& target, const std::string& body) {
    const elastic::Reply r = es_->Request(global::Context(), method, target, body);
    ASSERT_LT(r.status, 300) << method << " " << target << ": " << r.body;
  }

  // The outer request's "in" element query of the body last sent.
  boost::json::value OuterElement() const {
    return bodies_.back().at("query").at("bool").at("must").at("bool").at("must");
  }

  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  std::vector<boost::json::value> bodies_;
};

TEST_F(SubSearchTest, HitsGiveTheValuesOfTheField) {
  // The sub-search finds 3 and 4 (5 is deleted); its page of 1 hit, sorted
  // descending, gives 4 only, after the element's own value 9.
  SearchRequest r = Decoded(R"({"objecttypes": ["book"], "include_deleted": true, "search": [
      {"type": "in", "fields": ["_created"], "in": [9], "subsearch": {
        "field": "_system_object_id", "limit": 1,
        "sort": [{"field": "_system_object_id", "order": "DESC"}],
        "search": [{"type": "range", "field": "_system_object_id", "from": 3}]}}]})");
  const SearchResponsePtr a = Search(ShopContext(), r);
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_TRUE(SameJson(bodies_[0].at("fields"), R"(["_system_object_id"])"));
  EXPECT_EQ(bodies_[0].at("size"), 1);
  EXPECT_TRUE(SameJson(OuterElement(), R"({"bool":{"should":{"terms":{"_created":[9,4]}},
                                           "minimum_should_match":"1"}})"));
  EXPECT_EQ(a->GetElasticSearchResult()->TotalHits(), 0);
  // The sub-search took the type of the request and the sub-search mark;
  // the element's own list is unchanged.
  const SearchRequest& sub = *r.Search[0].Subsearch;
  EXPECT_EQ(sub.Type, "object");
  EXPECT_TRUE(sub.IsSubSearch);
  EXPECT_EQ(r.Search[0].In.size(), 1u);
}

TEST_F(SubSearchTest, NoHitsMatchNoDocument) {
  // Also when the element's own list is empty: no field check follows.
  SearchRequest r = Decoded(R"({"objecttypes": ["book"], "include_deleted": true, "search": [
      {"type": "in", "fields": ["_unknown"], "subsearch": {
        "field": "_system_object_id",
        "search": [{"type": "range", "field": "_system_object_id", "from": 5}]}}]})");
  Search(ShopContext(), r);
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_TRUE(SameJson(OuterElement(), R"({"bool":{"must":{"terms":{"__mask_id_pool_id":["0:0"]}},
                                           "minimum_should_match":"1"}})"));
}

TEST_F(SubSearchTest, Errors) {
  const struct {
    const char* name;
    const char* element;
    const char* want;
  } cases[] = {
      {"sub-search without field",
       R"({"type": "in", "fields": ["_created", "x"], "subsearch": {}})",
       "subsearch [_created x] needs field"},
      {"the sub-search's own error",
       R"({"type": "in", "fields": ["_created"], "subsearch": {"field": "_system_object_id",
           "search": [{"type": "range", "field": "_nope", "from": 1}]}})",
       R"(Search error for type "object": Unable to build search query: CompileRangeQuery failed: "field" is not valid: Field "_nope" not found)"},
  };
  for (const auto& c : cases) {
    SearchRequest r =
        Decoded(std::string(R"({"objecttypes": ["book"], "search": [)") + c.element + "]}");
    EXPECT_EQ(
        WhatOf([&] { Search(ShopContext(), r); }),
        std::string(
            R"(Search error for type "object": Unable to build search query: CompileInQuery failed: )") +
            c.want)
        << c.name;
  }
  // A limit below -1 never reaches the engine.
  bodies_.clear();
  SearchRequest r = Decoded(R"({"objecttypes": ["book"], "limit": -2})");
  EXPECT_EQ(WhatOf([&] { Search(ShopContext(), r); }),
            R"(Search error for type "object": Invalid limit -2, must be -1 or more)");
  EXPECT_TRUE(bodies_.empty());
}

}  // namespace
}  // namespace dispatchtest
}  // namespace vyro::search
