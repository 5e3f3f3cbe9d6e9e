/*
 * Serves the tag tree over HTTP: a read that needs a user and a save that replaces the whole tree
 * and needs the tag manager right. Both handlers check rights before they open a transaction,
 * build the answer inside it and write the answer only after the transaction call has returned.
 * The routes register themselves through a static initialiser at program start.
 */
#include "api/tag/endpoints/endpoints.h"

#include <cstddef>
#include <memory>
#include <string>

#include "api/rightcheck/rightcheck.h"
#include "api/tag/tag.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/context.h"

namespace vyro::tag::endpoints {
namespace {

// A tag tree is small; anything beyond this is not one.
constexpr size_t kMaxTagsBody = size_t{64} << 20;

void tagsGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::RequireUser(ctx);
  TagGroupApiList out = database::ExecReadTX(ctx, [](database::Tx& tx) {
    TagGroupList groups = LoadTagGroups(tx);
    // Only the normal form of the items matters here; faults are for saves.
    try {
      // The list shares its tag records with the groups, so what the check normalises in them
      // shows up in the answer built from the groups.
      rightcheck::CheckTagList(tx.Ctx(), groups.TagList());
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
    }
    return ObjectToApi(groups);
  });
  s.writeJSON(w, req, out);
}

void tagsPOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.tagmanager"});
  TagGroupApiList posted;
  json::Decode(json::ParseStrict(req.ReadBody(kMaxTagsBody)), posted);
  TagGroupApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    TagGroupList groups = ApiToObject(tx, posted);
    rightcheck::CheckTagList(tx.Ctx(), groups.TagList());
    groups.Update(tx);
    // Reads the tree back after the save, so the answer shows the stored state in database order.
    return ObjectToApi(LoadTagGroups(tx));
  });
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, out);
}

const bool kRegistered = [] {
  apiserver::RegisterRoutes(23, RegisterTagRoutes);
  return true;
}();

}  // namespace

void RegisterTagRoutes(apiserver::Server& s, http::Router& router) {
  router.Get("/tags", [&s](http::Request& req, http::ResponseWriter& w) { tagsGET(s, req, w); });
  router.Post("/tags", [&s](http::Request& req, http::ResponseWriter& w) { tagsPOST(s, req, w); });
}

}  // namespace vyro::tag::endpoints
