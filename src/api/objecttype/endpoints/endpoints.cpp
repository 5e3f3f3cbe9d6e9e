/*
 * Serves reading and saving of object types over HTTP. Each handler takes the context from the
 * request, checks the caller's rights before it touches the body or the database, does its work
 * inside one transaction lambda and writes the JSON after that lambda has returned. Reads need a
 * logged-in user, saves the object type manager right. The routes reach the server through a
 * start-up registration at namespace scope.
 */
#include "api/objecttype/endpoints/endpoints.h"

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
#include "server/answer/context.h"

namespace vyro::objecttype::endpoints {
namespace {

// One record per top-level table; anything beyond this is not a settings
// list.
constexpr size_t kMaxObjecttypeBody = size_t{64} << 20;

// Reads only want the items in their normal form; faults are for saves.
void cleanRights(const global::Context& ctx, const ObjecttypeList& list) {
  try {
    CheckObjecttypeList(ctx, list);
  } catch (const base::Panic&) {
    // Stands before the general handler so that a Panic, the sign of an impossible state, still
    // ends the request instead of being swallowed with ordinary ACL faults.
    throw;
  } catch (const std::exception&) {
  }
}

void objecttypeListGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  ObjecttypeApiList out = database::ExecReadTX(ctx, [](database::Tx& tx) {
    ObjecttypeList list = LoadAll(tx);
    // Must run before ObjectToApi, which reads the ACL rows that are cleaned here through the
    // list's shared pointers.
    cleanRights(tx.Ctx(), list);
    return list.ObjectToApi();
  });
  s.writeJSON(w, req, out);
}

void objecttypeGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  const int64_t id = base::GetInt(req.Var("id"), 0);
  ObjecttypeApiList out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    ObjecttypeList list{LoadObjecttypeById(tx, id)};
    cleanRights(tx.Ctx(), list);
    return list.ObjectToApi();
  });
  s.writeJSON(w, req, out);
}

void objecttypePOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.objecttypemanager"});
  ObjecttypeApiList posted;
  // The body limit is 64 << 20, that is 67108864 bytes.
  json::Decode(json::ParseStrict(req.ReadBody(kMaxObjecttypeBody)), posted);
  ObjecttypeApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    ObjecttypeList list = ApiToObject(tx, posted);
    list.Save(tx);
    // Runs inside the transaction, so a fault leaves the lambda as an exception instead of a
    // normal return.
    CheckObjecttypeList(tx.Ctx(), list);
    return list.ObjectToApi();
  });
  // Comes after the transaction, because Save registers the cache-id increment to follow the
  // commit, and before the body, since headers precede it.
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, out);
}

const bool kRegistered = [] {
  apiserver::RegisterRoutes(14, RegisterObjecttypeRoutes);
  return true;
}();

}  // namespace

void RegisterObjecttypeRoutes(apiserver::Server& s, http::Router& router) {
  auto bind = [&s](void (*fn)(apiserver::Server&, http::Request&, http::ResponseWriter&)) {
    // The server is held by reference and must outlive the router; fn is copied because bind's
    // parameter is gone by the time a request arrives.
    return [&s, fn](http::Request& req, http::ResponseWriter& w) { fn(s, req, w); };
  };
  router.Get("/objecttype", bind(objecttypeListGET));
  // The pattern wants a first digit from 1 to 9, so "/objecttype/0" does not match and the id
  // lookup gets no zero from it.
  router.Get("/objecttype/{id:[1-9][0-9]*}", bind(objecttypeGET));
  router.Post("/objecttype", bind(objecttypePOST));
}

}  // namespace vyro::objecttype::endpoints
