#include <boost/json.hpp>

#include "api/rightcheck/rightcheck.h"
#include "api/transition/transition.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "http/request.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/context.h"
#include "server/apiserver/server.h"
#include "server/transitionapi/transitionapi.h"

namespace vyro::transitionapi {

namespace {

// Transition lists are configuration: a few kilobytes in practice.
constexpr size_t kMaxBody = 16 << 20;

void transitionsGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  const transition::TransitionApiList list = database::ExecReadTX(ctx, [](database::Tx& tx) {
    return transition::LoadTransitionsWhere(tx, transition::kGlobalCondition).ObjectToApi();
  });
  s.writeJSON(w, req, list);
}

void transitionsPOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.poolmanager"});
  rightcheck::Require(ctx, {"system.objecttypemanager"});
  transition::TransitionApiList posted;
  try {
    const boost::json::value body = json::ParseStrict(req.ReadBody(kMaxBody));
    if (!body.is_null()) json::Decode(body, posted, json::kStrict);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode transitions");
  }
  const transition::TransitionApiList saved = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    transition::TransitionList list = transition::ApiToObject(tx, posted);
    list.Update(tx);
    return list.ObjectToApi();
  });
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, saved);
}

const bool kRegistered = [] {
  apiserver::RegisterRoutes(24, &RegisterTransitionRoutes);
  return true;
}();

}  // namespace

void RegisterTransitionRoutes(apiserver::Server& s, http::Router& r) {
  r.Get("/transitions",
        [&s](http::Request& req, http::ResponseWriter& w) { transitionsGET(s, req, w); });
  r.Post("/transitions",
         [&s](http::Request& req, http::ResponseWriter& w) { transitionsPOST(s, req, w); });
}

}  // namespace vyro::transitionapi
