// "/mask": the masks of a version, by name or generated, and the HEAD save.
#include <string>

#include "api/datamodel/mask_api.h"
#include "api/datamodel/store.h"
#include "api/rightcheck/rightcheck.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "db/systemconfig/systemconfig.h"
#include "http/router.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/datamodelapi/body.h"

namespace vyro::datamodelapi {

namespace {

using global::Context;

void maskVersion(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const std::string name(req.Var("mask"));
  datamodel::MaskSchemaApi out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    auto dm = datamodel::LoadByVersion(c, req.Var("version"));
    const base::UrlValues query = base::ParseQuery(req.RawQuery);
    const bool longForm = base::FirstValue(query, "format") == "long";
    if (name == "_all_fields") return dm->AllFieldsMaskApi(c, "", longForm);
    datamodel::MaskSchemaApi api = dm->MaskObjectToApi(name, longForm);
    if (!name.empty() && api.Masks.empty()) {
      throw answer::ErrResourceNotFound().Resource("mask: " + name);
    }
    return api;
  });
  answer::Reply(ctx, w, req, out);
}

void maskHeadPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.datamodel[level=development]"});
  auto api = answer::DecodeBody<datamodel::MaskSchemaApi>(req, kMaxBody, answer::kRecordBody);
  datamodel::MaskSchemaApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    auto head = datamodel::LoadDatamodelHead(c);
    head->MaskApiToObject(c, api);
    head->SaveMasks(c);
    datamodel::MaskSchemaApi answer = head->MaskObjectToApi("", false);
    tx.AfterCommit([] { systemconfig::IncCacheID(); });
    return answer;
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, out);
}

}  // namespace

void RegisterMaskRoutes(http::Router& r) {
  http::Router& mask = r.Mount("/mask");
  auto read = answer::Bind(maskVersion);
  mask.Get("/{version}", read);
  mask.Get("/{version}/{mask}", read);
  mask.Post("/HEAD", answer::Bind(maskHeadPOST));
}

}  // namespace vyro::datamodelapi
