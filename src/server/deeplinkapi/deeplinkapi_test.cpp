// Deep links from outside: a real listener asked by curl on both
// databases, over the test data model (object type "person" with the
// string "name"); anonymous callers read as "system:deep_link".
#include "server/deeplinkapi/deeplinkapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/object/model/object.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/dbapi/endpoints.h"
#include "server/objecttypeapi/endpoints.h"

namespace vyro::deeplinkapi {
namespace {

using apiserver::testing::CurlAnswer;
namespace dmt = datamodel::testing;

class DeepLinks : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    dbapi::RegisterDbRoutes(v1);
    objecttypeapi::RegisterObjecttypeRoutes(v1);
    RegisterDeepLinkRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    server_->CacheLoads.push_back({.name = "deep links",
                                   .failureMessage = "",
                                   .load = [this](const global::Context& work, database::Tx&) {
                                     auto bc = std::make_shared<baseconfig::BaseConfig>(
                                         work.Get(baseconfig::kBaseConfigKey));
                                     bc->DeepLink = deepLink_;
                                     return work.With(baseconfig::kBaseConfigKey, bc);
                                   }});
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
    });
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    AddUser("nobody", 2);
    db_->Exec(
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
        "reference, owner_user_id) VALUES (5, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, "
        "'system', 'uuid-deep', 'deep_link', 'system:deep_link', 1)");
    // The deep-link user reads every person through the mask "person".
    const global::Context c = server_->cacheContext(global::Context());
    const int64_t mask = c.Get(datamodel::kCurrentKey).MaskByName("person", "person")->ApiId;
    CurlAnswer grant = Curl("POST", "/api/v1/objecttype", "root",
                            R"([{"_basetype": "objecttype", "objecttype": {"_id": 3,
        "_version": 2}, "_acl": [{"who": {"_basetype": "user", "user": {"_id": 5}},
        "rights": {"read": {}, "mask": {"mask_ids": {"3": [)" +
                                std::to_string(mask) + "]}}}}]}]");
    ASSERT_EQ(grant.status, 200) << grant.body;
    deepLink_.Enabled = deepLink_.AllowAccessById = deepLink_.AllowAccessByColumn = true;
    systemconfig::IncCacheID();
  }

  void Switch(bool enabled, bool byId, bool byColumn) {
    deepLink_.Enabled = enabled;
    deepLink_.AllowAccessById = byId;
    deepLink_.AllowAccessByColumn = byColumn;
    systemconfig::IncCacheID();
  }

  // Saves persons by name as root; gives each one's system object id and UUID.
  struct Saved {
    int64_t systemObjectId;
    std::string uuid;
  };
  std::vector<Saved> Persons(const std::vector<std::string>& names) {
    const global::Context ctx =
        server_->cacheContext(user::SessionWithUser(global::Context(), root_));
    return database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      object::ObjectApiList posted;
      for (const std::string& name : names) {
        object::ObjectApi api;
        api.UnmarshalJSON(
            R"({"_objecttype":"person","_mask":"_all_fields","person":{"_version":1,"name":")" +
            name + R"("}})");
        posted.push_back(std::move(api));
      }
      object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
      auto owner = std::make_shared<acl::Who>();
      owner->UserId = 1;
      for (const auto& o : list) o->Owner = owner;
      object::Save(tx, list, {});
      std::vector<Saved> out;
      for (const auto& o : list) out.push_back({o->SystemObjectId, o->Uuid});
      return out;
    });
  }

  static std::string Message(const CurlAnswer& a) {
    const boost::json::value& j = a.Json();
    if (const auto* o = j.if_object()) {
      if (const auto* d = o->if_contains("error"); d && d->is_string()) {
        return std::string(d->get_string());
      }
    }
    return a.body;
  }

  std::shared_ptr<user::User> root_;
  baseconfig::DeepLink deepLink_;
};

TEST_P(DeepLinks, PathsAnswerTheObjectOrTheirRefusal) {
  const std::vector<Saved> p = Persons({"Ada", "Twin", "Twin"});
  const std::string uuid = p[0].uuid, id = std::to_string(p[0].systemObjectId);
  struct Case {
    std::string path;
    int status;
    std::string want;  // a text of the answer (body or error message)
  };
  const std::vector<Case> cases = {
      {"/uuid/" + uuid, 200, uuid},
      {"//uuid//" + uuid + "///", 200, uuid},
      {"/uuid/" + uuid + "/version/1/mask/person", 200, uuid},
      {"/id/" + id + "/latest", 200, uuid},
      {"/column/person/name/Ada", 200, uuid},
      {"/uuid/" + uuid + "/format/json/ada.json/mask/person", 200, uuid},
      {"/id/" + id + "/uuid/" + uuid, 400, "path needs exactly one object selection"},
      {"/format/json", 400, "path needs exactly one object selection"},
      {"/id/0", 400, R"(id needs to be > 0 but is "0")"},
      {"/id/x", 400, R"(id needs to be > 0 but is "x")"},
      {"/uuid/" + uuid + "/version/0", 400, R"(version needs to be >= 1 but is "0")"},
      {"/uuid/" + uuid + "/version/7", 400, "object version 7 not found"},
      {"/id/" + id + "/version/7", 400, "Object not found"},
      {"/uuid/" + uuid + "/date/2020-01-01", 400, "VersionDate not implemented yet"},
      // A value two persons share picks neither.
      {"/column/person/name/Twin", 400, "Unable to find object"},
      {"/column/person/name/Nobody", 400, "Unable to find object"},
      {"/column/nosuch/name/x", 400, "column needs objecttype for selection"},
      {"/column/person/nosuch/x", 400, "column not found person.nosuch"},
      {"/uuid/" + uuid + "/mask", 400, "mask must be provided"},
      {"/uuid/" + uuid + "/mask/nosuch", 400, R"(Mask "nosuch" not found for objecttype "person")"},
      {"/uuid/" + uuid + "/mask/person/mask/person", 400, "path needs maximal one mask selection"},
      {"/uuid/" + uuid + "/file/column/picture/next", 400, R"(path element "next" not recognized)"},
      {"/uuid/" + uuid + "/file/all/1/format/json", 400,
       R"(Format "json" not supported for file export)"},
      {"/uuid/" + uuid + "/file/nosuch", 400, R"(file/"nosuch" is invalid)"},
      {"/uuid/" + uuid + "/file/all/0", 400, R"(file/all number must be >= 1 but is "0")"},
      {"/uuid/" + uuid + "/file/standard/1", 400, "file/standard 1 not found (have 0)."},
      {"/uuid/" + uuid + "/file_version/size/x", 400,
       "file_version/size is invalid, use file_version/name or file_version/group instead"},
      {"/uuid/" + uuid + "/disposition/maybe", 400, R"(disposition/"maybe" is invalid)"},
      {"/uuid/" + uuid + "/format/pdf", 400,
       R"(format "pdf" is unknown, allowed "json", "xml_ambrel", "csv", "html", "xslt", "iiif".)"},
      {"/uuid/" + uuid + "/format/xslt/nosuch", 400, "xslt/nosuch file not found"},
      {"/uuid/" + uuid + "/format/iiif/v2", 400, "iiif/ missing additonal path information"},
      {"/uuid/" + uuid + "/format/iiif/v3/manifest.json/x", 400,
       "iiif/ for objects must end in iiif/v3/manifest.json"},
      {"/uuid/" + uuid + "/nonsense", 400, R"(path element "nonsense" not recognized)"},
  };
  for (const Case& c : cases) {
    CurlAnswer a = listener_->Curl("-L", "/api/v1/objects" + c.path);
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.body;
    const std::string text = c.status == 200 ? a.body : Message(a);
    EXPECT_NE(text.find(c.want), std::string::npos) << c.path << "\n" << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.Code(), "ApiObjectPath") << c.path << "\n" << a.body;
    } else {
      EXPECT_EQ(a.Header("Cache-Control"), "no-cache, must-revalidate") << c.path;
      EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8") << c.path;
      EXPECT_EQ(a.Header("Content-Disposition").rfind("inline", 0), 0u) << c.path;
    }
  }
}

TEST_P(DeepLinks, SwitchesRightsAndMethods) {
  const std::vector<Saved> p = Persons({"Ada"});
  const std::string uuid = p[0].uuid, id = std::to_string(p[0].systemObjectId);
  const std::string link = "/api/v1/objects/uuid/" + uuid;

  // A user's token reads with that user's rights, who may read nothing.
  EXPECT_EQ(Curl("GET", link, "nobody").status, 403) << Curl("GET", link, "nobody").body;
  EXPECT_EQ(Curl("GET", link, "root").status, 200);

  // HEAD runs the same steps: the headers without a body.
  CurlAnswer head = listener_->Curl("-I", link);
  EXPECT_EQ(head.status, 200) << head.headers;
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(head.body.find("_uuid"), std::string::npos) << head.body;

  // An attachment only when the path asks for one.
  CurlAnswer att = Curl("GET", link + "/disposition/attachment");
  EXPECT_EQ(att.status, 200) << att.body;
  EXPECT_EQ(att.Header("Content-Disposition").rfind("attachment", 0), 0u) << att.headers;

  // Access by id and by column switched off; the id tested before its range.
  Switch(true, false, false);
  for (const std::string& path : {"/id/" + id, std::string("/id/0")}) {
    CurlAnswer a = Curl("GET", "/api/v1/objects" + path);
    EXPECT_EQ(a.Code(), "DeepLinkAccessByIdDisabled") << path << "\n" << a.body;
  }
  EXPECT_EQ(Curl("GET", "/api/v1/objects/column/nosuch").Code(), "DeepLinkAccessByColumnDisabled");
  EXPECT_EQ(Curl("GET", link).status, 200);

  // Without the deep-link user anonymous links fail by name; users' links work.
  db_->Exec("UPDATE \"user\" SET reference = 'gone' WHERE id = 5");
  EXPECT_EQ(Curl("GET", link).Code(), "UserNotFound") << Curl("GET", link).body;
  EXPECT_EQ(Curl("GET", link, "root").status, 200);

  // Deep links off: every path below the road.
  Switch(false, true, true);
  for (const std::string& path :
       {link, std::string("/api/v1/objects"), std::string("/api/v1/objects/nonsense")}) {
    CurlAnswer a = Curl("GET", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.Code(), "DeepLinkAccessDisabled") << path << "\n" << a.body;
    EXPECT_EQ(
        Message(a).rfind(R"("The deep link access needs to be enabled in the base config.")", 0),
        0u);
    EXPECT_EQ(a.Header("Cache-Control"), "no-cache, must-revalidate");
  }
  // Neighbours of the road are not taken by it.
  for (const std::string path : {"/api/v1/objectsfoo", "/api/v1/oai/"}) {
    CurlAnswer a = Curl("GET", path);
    EXPECT_NE(a.Code(), "DeepLinkAccessDisabled") << path << "\n" << a.body;
    EXPECT_NE(a.Header("Cache-Control"), "no-cache, must-revalidate") << path;
  }
}

TEST_P(DeepLinks, FormatsReadBack) {
  const std::vector<Saved> p = Persons({"Ada"});
  const std::string link = "/api/v1/objects/uuid/" + p[0].uuid + "/format/";
  struct Case {
    std::string format;
    std::string contentType;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"csv", "text/csv; charset=utf-8", p[0].uuid},
      {"html", "text/html; charset=utf-8", "<article class=\"object\""},
      {"xml_ambrel", "text/xml; charset=utf-8", p[0].uuid},
      {"iiif/v3/manifest.json", "application/json; charset=utf-8", "\"type\": \"Manifest\""},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl("GET", link + c.format);
    EXPECT_EQ(a.status, 200) << c.format << "\n" << a.body;
    EXPECT_EQ(a.Header("Content-Type"), c.contentType) << c.format;
    EXPECT_TRUE(a.BodyHas(c.want)) << c.format << "\n" << a.body;
  }
  // The JSON answer is one object record.
  CurlAnswer j = Curl("GET", link + "json");
  ASSERT_TRUE(j.Json().is_object() || j.Json().is_array()) << j.body;
}

INSTANTIATE_TEST_SUITE_P(Drivers, DeepLinks, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::deeplinkapi
