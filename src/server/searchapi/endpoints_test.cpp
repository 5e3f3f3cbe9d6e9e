// The search endpoints from outside: a real listener asked by curl, the
// objects saved in the database and indexed into the embedded engine.
#include "server/searchapi/endpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/right_list.h"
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
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/objecttypeapi/endpoints.h"

namespace vyro::searchapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;
namespace bj = boost::json;

// "%7B%22limit%22%3A5%7D" for {"limit":5}: every byte but letters and
// digits percent-encoded.
std::string Encoded(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class SearchEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterSearchRoutes(v1);
    objecttypeapi::RegisterObjecttypeRoutes(v1);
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
    plain_ = AddUser("plain", 2);
    // The plain user may use the mask person and reads what they own.
    const std::string mask = std::to_string(Person(As(root_))->ApiId);
    CurlAnswer grant = Curl("POST", "/api/v1/objecttype", "root",
                            R"([{"_basetype": "objecttype", "objecttype": {"_id": 3,
        "_version": 2}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 2}},
        "rights": {"mask": {"mask_ids": {"3": [)" +
                                mask + "]}}}}]}]");
    ASSERT_EQ(grant.status, 200) << grant.body;

    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    const global::Context ctx = As(root_);
    const systemconfig::IndexNames names = ctx.Get(systemconfig::kSystemConfigKey).IndexNames;
    indexer::IndexSettings s = indexer::LoadIndexSettings(global::G().Config);
    s.Mappings = datamodel::readFieldMapping(ctx, "base_mapping");
    es_->SetupIndex(ctx, names.BaseRead, s);
    s.Mappings = datamodel::ObjectMappings(ctx);
    es_->SetupIndex(ctx, names.ObjectRead, s);

    Index(Save(root_, "a"));
    Index(Save(root_, "b"));
    Index(Save(plain_, "c"));
  }
  void TearDown() override {
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
    ApiBlackBox::TearDown();
    global::G().Config.Vyro.Name = name_;
  }

  static const datamodel::Mask* Person(const global::Context& ctx) {
    return ctx.Get(datamodel::kCurrentKey).MaskByName("person", "person");
  }

  global::Context As(const std::shared_ptr<user::User>& u) {
    return server_->cacheContext(user::SessionWithUser(global::Context(), u));
  }

  // Saves a person as the user (its owner); its system object id.
  int64_t Save(const std::shared_ptr<user::User>& u, const std::string& name) {
    return database::ExecWriteTX(As(u), [&](database::Tx& tx) {
      object::ObjectApi api;
      api.UnmarshalJSON(R"({"_objecttype":"person","_mask":"person","person":{"_version":1,)"
                        R"("name":")" +
                        name + R"("}})");
      object::ObjectApiList posted;
      posted.push_back(std::move(api));
      object::ObjectList list =
          object::ExpandForSave(tx.Ctx(), posted.ApiToObject(tx.Ctx(), {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = u->Id;
      for (const auto& o : list) o->Owner = owner;
      object::Save(tx, list, {});
      return list[0]->SystemObjectId;
    });
  }

  // Indexes the latest version of the object as the workers do.
  void Index(int64_t sid) {
    const global::Context ctx = As(root_);
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = sid;
    object::ObjectList one{o};
    bj::object doc;
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      object::LoadContext lc = object::LoadContextByFormat("index");
      lc.Mask = Person(tx.Ctx());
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

  // The system object ids of a search answer's objects, ascending.
  static std::vector<int64_t> Sids(const CurlAnswer& a) {
    std::vector<int64_t> out;
    const bj::value& v = a.Json();
    if (!v.is_object() || !v.as_object().contains("objects")) return {-1};
    for (const auto& o : v.at("objects").as_array()) {
      out.push_back(o.at("_system_object_id").to_number<int64_t>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string name_;
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  std::shared_ptr<user::User> root_, plain_;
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
  EXPECT_EQ(get.body, post.body);

  // The first JSON value counts, unknown keys are ignored.
  const CurlAnswer first = Curl("POST", "/api/v1/search", "root",
                                R"({"limit": 1, "no_such_key": true} {"limit": 2} tail)");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json().at("objects").as_array().size(), 1u);

  // The plain user reads only their own person.
  const CurlAnswer plain = Curl("POST", "/api/v1/search", "plain", kLong);
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(Sids(plain), (std::vector<int64_t>{3})) << plain.body;
}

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

// The parse routes answer the compiled request, or run it as POST "/search"
// runs that request.
TEST_P(SearchEndpoints, ParseAnswersOrRunsTheRequest) {
  const std::string text = "_system_object_id == 1 || _system_object_id == 2";
  const std::string opts = json::Write(bj::object{{"query", text}});
  const CurlAnswer parsed = Curl("POST", "/api/v1/search/parse", "root", opts);
  ASSERT_EQ(parsed.status, 200) << parsed.body;
  const bj::value& element = parsed.Json().at("search").at(0);
  EXPECT_EQ(element.at("type"), "complex") << parsed.body;
  EXPECT_EQ(element.at("search").at(0).at("bool"), "should") << parsed.body;

  const std::string query = "query=" + Encoded(text);
  const CurlAnswer get = Curl("GET", "/api/v1/search/parse?" + query + "&search=false", "root");
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(get.body, parsed.body);

  const CurlAnswer searched = Curl("POST", "/api/v1/search", "root", parsed.body);
  ASSERT_EQ(searched.status, 200) << searched.body;
  EXPECT_EQ(Sids(searched), (std::vector<int64_t>{1, 2})) << searched.body;
  const CurlAnswer run = Curl("POST", "/api/v1/search/parse", "root",
                              json::Write(bj::object{{"query", text}, {"search", true}}));
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.body, searched.body);
  const CurlAnswer getRun = Curl("GET", "/api/v1/search/parse?search=true&" + query, "root");
  ASSERT_EQ(getRun.status, 200) << getRun.body;
  EXPECT_EQ(getRun.body, searched.body);

  // A sub-search runs for the user while the text compiles and when it runs:
  // the plain user's finds only what they may read.
  for (const auto& [sid, want] : {std::pair<int, std::vector<int64_t>>{3, {3}},
                                  std::pair<int, std::vector<int64_t>>{1, {}}}) {
    const std::string sub =
        "_system_object_id == ?(_system_object_id == " + std::to_string(sid) + ")";
    const CurlAnswer a = Curl("POST", "/api/v1/search/parse", "plain",
                              json::Write(bj::object{{"query", sub}, {"search", true}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Sids(a), want) << sub << ": " << a.body;
  }
}

TEST_P(SearchEndpoints, ParseFailures) {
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

INSTANTIATE_TEST_SUITE_P(Databases, SearchEndpoints, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace vyro::searchapi
