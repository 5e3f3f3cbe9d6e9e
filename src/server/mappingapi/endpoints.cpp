#include "server/mappingapi/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/filesync/metadata_job.h"
#include "api/mapping/mapping.h"
#include "api/rightcheck/rightcheck.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::mappingapi {
namespace {

constexpr size_t kMaxMappingBody = size_t{16} << 20;

// The path's mapping id; text that is no number counts as 0.
int64_t mappingId(const http::Request& req) { return base::GetInt(req.Var("mapping"), 0); }

void xmlMappingList(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const std::vector<mapping::ListedProfile> out = database::ExecReadTX(ctx, [](database::Tx& tx) {
    return base::WithContext("XMLMappingList", [&] { return mapping::List(tx); });
  });
  answer::Reply(ctx, w, req, out);
}

void xmlMappingProfile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const std::vector<mapping::ListedProfile> all = database::ExecReadTX(ctx, [](database::Tx& tx) {
    return base::WithContext("XMLMappingProfile", [&] { return mapping::List(tx); });
  });
  const std::string_view name = req.Var("profile");
  for (const mapping::ListedProfile& p : all) {
    if (p.Profile.Name != name) continue;
    mapping::ListedProfile one = p;
    one.Mappings.reset();
    answer::Reply(ctx, w, req, one);
    return;
  }
  throw base::Error(base::Sprintf("Unknown profile: %s", std::string(name)));
}

void xmlMappingMappingGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.profile"});
  const int64_t id = mappingId(req);
  const mapping::MappingApi out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    return mapping::ObjectToApi(
        *base::WithContext("LoadById", [&] { return mapping::LoadById(tx, id); }));
  });
  answer::Reply(ctx, w, req, out);
}

void xmlMappingMappingPOST(const global::Context& ctx, http::Request& req,
                           http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.profile"});
  auto posted = answer::DecodeBody<mapping::MappingApi>(req, kMaxMappingBody, answer::kRecordBody);
  if (req.Vars.contains("mapping")) {
    const int64_t id = mappingId(req);
    if (id <= 0) throw base::Error("Mapping needs to be > 0");
    posted.Id = id;
  }
  const mapping::MappingApi out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    mapping::MappingList list{posted.ApiToObject()};
    list.Save(tx);
    return mapping::ObjectToApi(*list[0]);
  });
  answer::Reply(ctx, w, req, out);
}

void xmlMappingMappingDELETE(const global::Context& ctx, http::Request& req,
                             http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.profile"});
  const int64_t id = mappingId(req);
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    const std::shared_ptr<mapping::Mapping> m =
        base::WithContext("LoadById", [&] { return mapping::LoadById(tx, id); });
    base::WithContext("Delete", [&] { m->Delete(tx); });
  });
  answer::Reply(ctx, w, req, boost::json::value{{"acknowledged", true}});
}

// The metadata tool's tags as the list job answers them, streamed as they
// arrive.
void xmlMappingTags(const global::Context& ctx, http::Request&, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.profile"});
  std::unique_ptr<baseconfig::callback::Answer> body = filesync::MetadataList(ctx);
  struct Closing {
    baseconfig::callback::Answer& a;
    ~Closing() { a.Close(); }
  } closing{*body};
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  char buf[64 * 1024];
  for (size_t n; (n = body->Read(buf, sizeof buf)) > 0;) w.Write(std::string_view(buf, n));
}

}  // namespace

void RegisterMappingRoutes(http::Router& router) {
  router.Get("/xmlmapping/list", answer::Bind(xmlMappingList));
  router.Get("/xmlmapping/tags", answer::Bind(xmlMappingTags));
  router.Get("/xmlmapping/profile/{profile}", answer::Bind(xmlMappingProfile));
  router.Put("/xmlmapping/mapping", answer::Bind(xmlMappingMappingPOST));
  router.Post("/xmlmapping/mapping/{mapping}", answer::Bind(xmlMappingMappingPOST));
  router.Get("/xmlmapping/mapping/{mapping}", answer::Bind(xmlMappingMappingGET));
  router.Delete("/xmlmapping/mapping/{mapping}", answer::Bind(xmlMappingMappingDELETE));
}

}  // namespace vyro::mappingapi
