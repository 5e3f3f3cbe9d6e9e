/*
 * Serves the list of rights and the right presets over HTTP. Reading calls for a user, while
 * saving and deleting call for the preset manager right, and each handler checks this before it
 * touches the request's input. The database work of a request runs in a single transaction, and
 * the answer is written after that has returned, so an exception inside it leaves no half-written
 * answer.
 */
#include "server/aclapi/endpoints.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/acl/preset.h"
#include "api/acl/right_check.h"
#include "api/acl/rights.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::aclapi {
// The handlers speak the acl package's own types.
using namespace acl;
namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes, the largest body a preset post may have.
constexpr size_t kMaxPresetBody = size_t{16} << 20;

// The right that guards preset changes: the one the catalogue lists, so
// that it can be granted to users other than root.
const std::string kPresetManager = "system.rightpresetmanager";

// The preset of the path, 0 for the route without one.
int64_t presetIdOf(const http::Request& req) {
  // 0 is free to mean "no id", because the route pattern admits only ids that start with 1 to 9.
  return req.Var("presetId").empty() ? 0 : answer::PathId(req, "presetId");
}

void rightGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  Rights rights =
      database::ExecReadTX(ctx, [](database::Tx& tx) { return GetRights(tx.Ctx(), {}); });
  answer::Reply(ctx, w, req, rights);
}

void rightPresetGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const std::string context(req.Var("context"));
  const right::RightContext c = right::ContextFromName(context);
  // Presets are served for these two contexts only; another name is answered like an endpoint that
  // does not exist.
  if (c != right::RightContext::kObject && c != right::RightContext::kCollection) {
    throw answer::ErrUnknownEndpointMethod().Method(req.Method).Endpoint(req.Path);
  }
  const int64_t id = presetIdOf(req);
  PresetList kept = database::ExecReadTX(ctx, [id, &context](database::Tx& tx) {
    PresetList loaded;
    if (id <= 0) {
      loaded = loadPresets(tx.Ctx(), "", {});
    } else if (auto p = LoadPresetById(tx.Ctx(), id)) {
      loaded.push_back(std::move(p));
    }
    // The filter also covers a preset loaded by id: a collection preset asked for under the object
    // context gives an empty list, just as an unknown id does, and not an error.
    return loaded.Filter([&context](const Preset& p) { return p.Context == context; });
  });
  CheckPresets(ctx, kept);
  answer::Reply(ctx, w, req, kept.ObjectToApi());
}

void rightPresetPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {kPresetManager});
  PresetApiList posted = answer::DecodeBody<PresetApiList>(req, kMaxPresetBody);
  posted.SetContext(req.Var("context"));
  const user::Session* session = user::SessionFromContext(ctx);
  const bool root = session->User->IsSystemRoot();
  // Converting, checking and saving share one write transaction, and the check stands before Save,
  // so a preset that makes it throw is never written. The answer is built from the saved objects,
  // not from the posted ones.
  PresetList saved = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    PresetList presets = posted.ApiToObject(tx.Ctx(), root);
    CheckPresets(tx.Ctx(), presets);
    presets.Save(tx.Ctx());
    return presets;
  });
  // Headers have to be set before Reply writes the answer.
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, saved.ObjectToApi());
}

void rightPresetDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {kPresetManager});
  const int64_t id = presetIdOf(req);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const user::PrefLang lang = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    // An id without a preset is skipped and still acknowledged, so repeating a delete gives the
    // same answer.
    if (auto p = LoadPresetById(tx.Ctx(), id)) {
      PresetList{std::move(p)}.Delete(tx.Ctx(), &query, lang.Frontend);
    }
  });
  answer::Reply(ctx, w, req,
                boost::json::value{{"status", boost::json::object{{"acknowledged", "ok"}}}});
}

}  // namespace

// The id pattern decides what reaches the handlers: "/presets/12" matches, while "/presets/0",
// "/presets/007" and "/presets/-1" match none of these routes.
void RegisterRightRoutes(http::Router& router) {
  router.Get("/right", answer::Bind(rightGET));
  router.Get("/right/{context}/presets", answer::Bind(rightPresetGET));
  router.Get("/right/{context}/presets/{presetId:[1-9][0-9]*}", answer::Bind(rightPresetGET));
  router.Post("/right/{context}/presets", answer::Bind(rightPresetPOST));
  router.Delete("/right/{context}/presets/{presetId:[1-9][0-9]*}", answer::Bind(rightPresetDELETE));
}

}  // namespace vyro::aclapi
