/*
 * Serves the right catalogue and the stored right presets over HTTP. Reading needs a logged-in
 * user, while saving and deleting need the preset manager right, checked before the body or the
 * database is touched. Each handler does its database work in one transaction and writes the
 * answer after it has ended. The routes are registered during static initialization.
 */
#include "api/acl/endpoints/endpoints.h"

#include <charconv>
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
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::acl::endpoints {
namespace {

// 16 * 2^20 = 16777216 bytes, the limit passed when the posted body is read.
constexpr size_t kMaxPresetBody = size_t{16} << 20;

// The right that guards preset changes: the one the catalogue lists, so
// that it can be granted to users other than root.
const std::string kPresetManager = "system.rightpresetmanager";

// Returns 0 when the text is empty, not a number or too large for int64_t. The end pointer must
// reach the end of the text, so "12x" gives 0 and not 12.
int64_t presetIdOf(const http::Request& req) {
  const std::string_view text = req.Var("presetId");
  int64_t id = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  return r.ec == std::errc{} && r.ptr == text.data() + text.size() ? id : 0;
}

void rightGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  // No version classes are passed here, unlike in the cache loader, which takes them from the base
  // configuration.
  Rights rights = database::ExecReadTX(ctx, [](database::Tx& tx) { return GetRights(tx, {}); });
  s.writeJSON(w, req, rights);
}

void rightPresetGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  const std::string context(req.Var("context"));
  const right::RightContext c = right::ContextFromName(context);
  if (c != right::RightContext::kObject && c != right::RightContext::kCollection) {
    throw answer::ErrUnknownEndpointMethod().Method(req.Method).Endpoint(req.Path);
  }
  const int64_t id = presetIdOf(req);
  PresetList kept = database::ExecReadTX(ctx, [id, &context](database::Tx& tx) {
    PresetList loaded;
    // The route without a preset id arrives here with 0 and loads the whole list.
    if (id <= 0) {
      loaded = loadPresets(tx, "", {});
    } else if (auto p = LoadPresetById(tx, id)) {
      loaded.push_back(std::move(p));
    }
    // The filter covers a single preset too: asked for under another context, it yields an empty
    // list and no error.
    return loaded.Filter([&context](const Preset& p) { return p.Context == context; });
  });
  CheckPresets(ctx, kept);
  s.writeJSON(w, req, kept.ObjectToApi());
}

void rightPresetPOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {kPresetManager});
  PresetApiList posted;
  json::Decode(json::ParseStrict(req.ReadBody(kMaxPresetBody)), posted);
  posted.SetContext(req.Var("context"));
  const user::Session* session = user::SessionFromContext(ctx);
  const bool root = session->User->IsSystemRoot();
  PresetList saved = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    // Conversion, check and save share one write transaction, and the check comes before Save so
    // that it sees the presets before they are stored.
    PresetList presets = posted.ApiToObject(tx, root);
    CheckPresets(tx.Ctx(), presets);
    presets.Save(tx);
    return presets;
  });
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, saved.ObjectToApi());
}

void rightPresetDELETE(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {kPresetManager});
  const int64_t id = presetIdOf(req);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const user::PrefLang lang = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    // An unknown id deletes nothing and is still acknowledged, so repeating a delete succeeds.
    if (auto p = LoadPresetById(tx, id)) {
      PresetList{std::move(p)}.Delete(tx, &query, lang.Frontend);
    }
  });
  s.writeJSON(w, req, boost::json::value{{"status", boost::json::object{{"acknowledged", "ok"}}}});
}

// The initializer runs for its side effect, adding RegisterRightRoutes to the server's route
// registrations before any server asks for it.
const bool kRegistered = [] {
  apiserver::RegisterRoutes(18, RegisterRightRoutes);
  return true;
}();

}  // namespace

void RegisterRightRoutes(apiserver::Server& s, http::Router& router) {
  // Adapts a handler taking the server to the router's two-argument form. The server is held by
  // reference, so it must outlive the routes.
  auto bind = [&s](void (*h)(apiserver::Server&, http::Request&, http::ResponseWriter&)) {
    return [&s, h](http::Request& req, http::ResponseWriter& w) { h(s, req, w); };
  };
  router.Get("/right", bind(rightGET));
  router.Get("/right/{context}/presets", bind(rightPresetGET));
  // The pattern admits no sign, zero or leading zero: "7" and "10" match, "0" and "07" do not.
  router.Get("/right/{context}/presets/{presetId:[1-9][0-9]*}", bind(rightPresetGET));
  router.Post("/right/{context}/presets", bind(rightPresetPOST));
  router.Delete("/right/{context}/presets/{presetId:[1-9][0-9]*}", bind(rightPresetDELETE));
}

}  // namespace vyro::acl::endpoints
