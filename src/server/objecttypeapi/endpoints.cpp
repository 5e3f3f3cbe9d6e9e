/*
 * Serves the object type routes. The two reads load and normalise a list in a read transaction;
 * the save decodes the body, then writes and checks it in a write transaction. Each handler checks
 * the caller first, builds its API answer inside the transaction and replies after it has ended,
 * so a failure in the transaction leaves no reply half sent.
 */
#include "server/objecttypeapi/endpoints.h"

#include <cstddef>
#include <memory>
#include <string>

#include "api/objecttype/objecttype.h"
#include "api/rightcheck/rightcheck.h"
#include "base/error.h"
#include "base/numbers.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::objecttypeapi {
// The handlers speak the objecttype package's own types.
using namespace objecttype;
namespace {

// One record per top-level table; anything beyond this is not a settings
// list.
constexpr size_t kMaxObjecttypeBody = size_t{64} << 20;

void objecttypeListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  ObjecttypeApiList out = database::ExecReadTX(ctx, [](database::Tx& tx) {
    ObjecttypeList list = LoadAll(tx.Ctx());
    NormaliseObjecttypeList(tx.Ctx(), list);
    return list.ObjectToApi();
  });
  answer::Reply(ctx, w, req, out);
}

void objecttypeGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const int64_t id = answer::PathId(req, "id");
  ObjecttypeApiList out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    // A list of one, so the answer is an array just like that of the list route.
    ObjecttypeList list{LoadObjecttypeById(tx.Ctx(), id)};
    NormaliseObjecttypeList(tx.Ctx(), list);
    return list.ObjectToApi();
  });
  answer::Reply(ctx, w, req, out);
}

void objecttypePOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.objecttypemanager"});
  ObjecttypeApiList posted = answer::DecodeBody<ObjecttypeApiList>(req, kMaxObjecttypeBody);
  ObjecttypeApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    ObjecttypeList list = ApiToObject(tx.Ctx(), posted);
    list.Save(tx.Ctx());
    // The check runs on what was just saved; an exception from it leaves the lambda and the
    // transaction is rolled back, so a refused list is not stored.
    CheckObjecttypeList(tx.Ctx(), list);
    return list.ObjectToApi();
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, out);
}

}  // namespace

void RegisterObjecttypeRoutes(http::Router& router) {
  router.Get("/objecttype", answer::Bind(objecttypeListGET));
  // The pattern takes ids without a leading zero: "/objecttype/0" and "/objecttype/x" do not
  // match.
  router.Get("/objecttype/{id:[1-9][0-9]*}", answer::Bind(objecttypeGET));
  router.Post("/objecttype", answer::Bind(objecttypePOST));
}

}  // namespace vyro::objecttypeapi
