// "/mask": the masks of a version, by name or generated, and the HEAD save.
#include <string>

#include "api/datamodel/mask_api.h"
#include "api/datamodel/store.h"
#include "api/rightcheck/rightcheck.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "db/systemconfig/systemconfig.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/apiserver/server.h"
#include "server/datamodelapi/body.h"

namespace vyro::datamodelapi {

namespace {

using global::Context;

void maskVersion(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  const std::string name(req.Var("mask"));
  datamodel::MaskSchemaApi out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    auto dm = datamodel::LoadByVersion(tx, req.Var("version"));
    const base::UrlValues query = base::ParseQuery(req.RawQuery);
    const bool longForm = base::FirstValue(query, "format") == "long";
    if (name == "_all_fields") return dm->AllFieldsMaskApi(c, "", longForm);
    datamodel::MaskSchemaApi api = dm->MaskObjectToApi(name, longForm);
    if (!name.empty() && api.Masks.empty()) {
      throw answer::ErrResourceNotFound().Resource("mask: " + name);
    }
    return api;
  });
  s.writeJSON(w, req, out);
}

void maskHeadPOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.datamodel[level=development]"});
  auto api = DecodeBody<datamodel::MaskSchemaApi>(req);
  datamodel::MaskSchemaApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    auto head = datamodel::LoadDatamodelHead(tx);
    head->MaskApiToObject(c, api);
    head->SaveMasks(tx);
    datamodel::MaskSchemaApi answer = head->MaskObjectToApi("", false);
    tx.AfterCommit([] { systemconfig::IncCacheID(); });
    return answer;
  });
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, out);
}

const bool kMaskRoutes = [] {
  apiserver::RegisterRoutes(10, [](apiserver::Server& s, http::Router& r) {
    http::Router& mask = r.Mount("/mask");
    auto read = [&s](http::Request& req, http::ResponseWriter& w) { maskVersion(s, req, w); };
    mask.Get("/{version}", read);
    mask.Get("/{version}/{mask}", read);
    mask.Post("/HEAD",
              [&s](http::Request& req, http::ResponseWriter& w) { maskHeadPOST(s, req, w); });
  });
  return true;
}();

}  // namespace

}  // namespace vyro::datamodelapi
