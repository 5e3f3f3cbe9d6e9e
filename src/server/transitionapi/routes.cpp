/*
 * Serves the global transition list over HTTP, as one unit for reading and for saving. Both
 * handlers check the caller first, do their database work inside one transaction callback and
 * write the answer only after that callback has returned. A failure in the transaction therefore
 * leaves before any part of a success answer is written.
 */
#include <boost/json.hpp>

#include "api/rightcheck/rightcheck.h"
#include "api/transition/transition.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "http/request.h"
#include "http/router.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/transitionapi/transitionapi.h"

namespace vyro::transitionapi {

namespace {

// Transition lists are configuration: a few kilobytes in practice.
constexpr size_t kMaxBody = 16 << 20;

void transitionsGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const transition::TransitionApiList list = database::ExecReadTX(ctx, [](database::Tx& tx) {
    return transition::LoadTransitionsWhere(tx.Ctx(), transition::kGlobalCondition).ObjectToApi();
  });
  answer::Reply(ctx, w, req, list);
}

void transitionsPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.poolmanager"});
  rightcheck::Require(ctx, {"system.objecttypemanager"});
  // Decoded before the transaction starts, so a malformed body never opens a write transaction.
  const auto posted =
      answer::DecodeBody<transition::TransitionApiList>(req, kMaxBody, answer::kStrictBody);
  const transition::TransitionApiList saved = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    transition::TransitionList list = transition::ApiToObject(tx.Ctx(), posted);
    list.Update(tx.Ctx());
    // The answer is built from the list just updated, not from a second load.
    return list.ObjectToApi();
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, saved);
}

}  // namespace

void RegisterTransitionRoutes(http::Router& r) {
  r.Get("/transitions", answer::Bind(transitionsGET));
  r.Post("/transitions", answer::Bind(transitionsPOST));
}

}  // namespace vyro::transitionapi
