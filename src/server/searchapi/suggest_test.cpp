// The suggest endpoints from outside: a real listener asked by curl, term
// documents in the base index of the embedded engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/search/object_search.h"
#include "api/user/session.h"
#include "base/query.h"
#include "base/test_support.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/searchapi/endpoints.h"

namespace vyro::searchapi {
namespace suggesttest {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;
namespace bj = boost::json;

// The text form-encoded as a query parameter value.
std::string Encoded(const std::string& text) {
  std::string out;
  base::AppendQueryEscaped(out, text);
  return out;
}

class SuggestEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterSearchRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    name_ = global::G().Config.Vyro.Name;
    global::G().Config.Vyro.Name = "vyro";
    ApiBlackBox::SetUp();
    search::InstallObjectSearch();
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
      systemconfig::UpdateUUID(tx, "uuid-7");
      systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
    });
    systemconfig::IncCacheID();
    root_ = AddUser("root", 1, R"({"system.root": {}})");

    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    const global::Context ctx =
        server_->cacheContext(user::SessionWithUser(global::Context(), root_));
    const systemconfig::IndexNames names = ctx.Get(systemconfig::kSystemConfigKey).IndexNames;
    indexer::IndexSettings s = indexer::LoadIndexSettings(global::G().Config);
    s.Mappings = datamodel::readFieldMapping(ctx, "base_mapping");
    es_->SetupIndex(ctx, names.BaseRead, s);

    // Twelve words in every mask of the table person (no pools).
    bj::array contexts;
    for (const auto& m : ctx.Get(datamodel::kCurrentKey).TableByName("person")->Masks) {
      contexts.emplace_back(std::to_string(m->ApiId) + ":0");
    }
    std::string body;
    for (int i = 1; i <= 12; ++i) {
      body += json::Write(bj::object{{"index", bj::object{{"_index", names.BaseRead},
                                                          {"_id", "term:" + std::to_string(i)}}}}) +
              "\n" +
              json::Write(bj::object{{"_basetype", "term"},
                                     {"term", bj::object{{"_id", i},
                                                         {"term", "word" + std::to_string(100 + i)},
                                                         {"count", i},
                                                         {"context", contexts}}}}) +
              "\n";
    }
    const elastic::Reply r = es_->Request(ctx, "POST", "/_bulk?refresh=true", body);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::ParseStrict(r.body).at("errors"), false) << r.body;
  }
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    ApiBlackBox::TearDown();
    global::G().Config.Vyro.Name = name_;
  }

  std::string name_;
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  std::shared_ptr<user::User> root_;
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
