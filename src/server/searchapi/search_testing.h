// The black-box fixture of the search endpoint tests: a real listener with
// the search routes, the committed example data model (persons), root,
// the embedded engine with the base and object read indexes, and persons
// saved in the database and indexed as the workers index them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/object/codec/index_document.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_api.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/search/object_search.h"
#include "api/user/session.h"
#include "api/vcontext/output.h"
#include "base/query.h"
#include "base/test_support.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/searchapi/endpoints.h"

namespace vyro::searchapi::testing {

// The text form-encoded as a query parameter value.
inline std::string Encoded(const std::string& text) {
  std::string out;
  base::AppendQueryEscaped(out, text);
  return out;
}

class SearchBlackBox : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    RegisterSearchRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  // The masks document of the data model before it is committed.
  virtual void AdjustMasks(boost::json::value& /*masks*/) {}

  // The committed data model, root, and the two read indexes; the object
  // index is created by SetUpObjectIndex so that a test may index the base
  // index first.
  void SetUp() override {
    name_ = global::G().Config.Vyro.Name;
    global::G().Config.Vyro.Name = "vyro";
    ApiBlackBox::SetUp();
    database::ExecWriteTX(global::Context(), [this](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      datamodel::testing::ApplySchema(*head, datamodel::testing::ReadDoc("schema_post.json"));
      boost::json::value masks = datamodel::testing::ReadDoc("masks_post.json");
      AdjustMasks(masks);
      datamodel::testing::ApplyMasks(*head, masks);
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
    const global::Context ctx = As(root_);
    settings_ = indexer::LoadIndexSettings(global::G().Config);
    settings_.Mappings = datamodel::readFieldMapping(ctx, "base_mapping");
    es_->SetupIndex(ctx, IndexNames().BaseRead, settings_);
  }
  void SetUpObjectIndex() {
    const global::Context ctx = As(root_);
    settings_.Mappings = datamodel::ObjectMappings(ctx);
    es_->SetupIndex(ctx, IndexNames().ObjectRead, settings_);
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

  systemconfig::IndexNames IndexNames() {
    return As(root_).Get(systemconfig::kSystemConfigKey).IndexNames;
  }

  // Sends a bulk body to the engine, refreshed.
  void Bulk(const std::string& body) {
    const elastic::Reply r = es_->Request(As(root_), "POST", "/_bulk?refresh=true", body);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json::ParseStrict(r.body).at("errors"), false) << r.body;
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
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = u->Id;
      for (const auto& o : list) o->Owner = owner;
      object::Save(tx, list, {});
      return list[0]->SystemObjectId;
    });
  }

  // Saves the object of its API form ({"_objecttype": ..., "_mask": ...,
  // <table>: {...}}) as the user (its owner) through the save road, which
  // queues it and its words for the index workers; its system object id.
  int64_t SaveObject(const std::shared_ptr<user::User>& u, const std::string& apiJson) {
    return database::ExecWriteTX(As(u), [&](database::Tx& tx) {
      object::ObjectApi api;
      api.UnmarshalJSON(apiJson);
      object::ObjectApiList posted;
      posted.push_back(std::move(api));
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = u->Id;
      for (const auto& o : list) {
        if (o->Owner == nullptr) o->Owner = owner;
      }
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
    boost::json::object doc;
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      object::LoadContext lc = object::LoadContextByFormat("index");
      lc.Mask = Person(tx.Ctx());
      object::Load(tx, one, lc);
      o->CompiledRightList = object::CompileRightList(tx.Ctx(), *o);
      vcontext::Output out = vcontext::OutputIndex(tx.Ctx());
      out.Mask = o->Mask();
      out.StandardLangs = tx.Ctx().Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
      doc = object::IndexDocument(tx.Ctx(), *o, out);
    });
    Bulk(json::Write(boost::json::object{
             {"index",
              boost::json::object{{"_index", IndexNames().ObjectRead},
                                  {"_id", "object:person:person:" + std::to_string(sid)}}}}) +
         "\n" + json::Write(doc) + "\n");
  }

  std::string name_;
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  indexer::IndexSettings settings_;
  std::shared_ptr<user::User> root_;
};

}  // namespace vyro::searchapi::testing
