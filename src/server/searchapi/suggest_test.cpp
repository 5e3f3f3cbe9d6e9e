// The suggest endpoints from outside: a real listener asked by curl, term
// documents in the base index of the embedded engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/object/expand_save.h"
#include "api/object/index_document.h"
#include "api/object/load_context.h"
#include "api/object/object.h"
#include "api/object/object_api.h"
#include "api/object/object_api_list.h"
#include "api/object/object_load.h"
#include "api/object/object_rights.h"
#include "api/object/object_save.h"
#include "api/search/object_search.h"
#include "api/user/session.h"
#include "api/vcontext/output.h"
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
      // The person's name is searched in full text here.
      bj::value masks = dmt::ReadDoc("masks_post.json");
      for (auto& m : masks.at("masks").as_array()) {
        if (m.at("name") != "person") continue;
        bj::object& name = m.at("fields").at(0).as_object();
        name["search"] = bj::object{{"expert", true}, {"fulltext", true}};
        name["edit"] = bj::object{{"mode", "edit"}};
      }
      dmt::ApplyMasks(*head, masks);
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

    s.Mappings = datamodel::ObjectMappings(ctx);
    es_->SetupIndex(ctx, names.ObjectRead, s);
    for (const char* name : {"Anna", "Anton", "Anna", "Berta"}) Index(Save(name));
  }

  global::Context Root() {
    return server_->cacheContext(user::SessionWithUser(global::Context(), root_));
  }

  // Saves a person owned by root; its system object id.
  int64_t Save(const std::string& name) {
    return database::ExecWriteTX(Root(), [&](database::Tx& tx) {
      object::ObjectApi api;
      api.UnmarshalJSON(R"({"_objecttype":"person","_mask":"person","person":{"_version":1,)"
                        R"("name":")" +
                        name + R"("}})");
      object::ObjectApiList posted;
      posted.push_back(std::move(api));
      object::ObjectList list =
          object::ExpandForSave(tx.Ctx(), posted.ApiToObject(tx.Ctx(), {}), {});
      object::Save(tx, list, {});
      return list[0]->SystemObjectId;
    });
  }

  // Indexes the latest version of the object as the workers do.
  void Index(int64_t sid) {
    const global::Context ctx = Root();
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = sid;
    object::ObjectList one{o};
    bj::object doc;
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      object::LoadContext lc = object::LoadContextByFormat("index");
      lc.Mask = tx.Ctx().Get(datamodel::kCurrentKey).MaskByName("person", "person");
      object::Load(tx.Ctx(), one, lc);
      o->CompiledRightList = object::CompileRightList(tx.Ctx(), *o);
      vcontext::Output out = vcontext::OutputIndex(tx.Ctx());
      out.Mask = o->Mask();
      out.StandardLangs = tx.Ctx().Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
      doc = object::IndexDocument(tx.Ctx(), *o, out);
    });
    const std::string index = ctx.Get(systemconfig::kSystemConfigKey).IndexNames.ObjectRead;
    const std::string body =
        json::Write(bj::object{
            {"index", bj::object{{"_index", index},
                                 {"_id", "object:person:person:" + std::to_string(sid)}}}}) +
        "\n" + json::Write(doc) + "\n";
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
