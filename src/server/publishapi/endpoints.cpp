/*
 * Answers the "/publish" requests for publication records. Each handler checks its system right
 * first, then reads the request, works in one transaction and replies once that has returned. Both
 * reads go through one loader, which picks the ids by SQL and has the object store fill in the
 * records.
 */
#include "server/publishapi/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/object/model/publish.h"
#include "api/object/store/publish_read.h"
#include "api/rightcheck/rightcheck.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::publishapi {
namespace {

// 16 * 1,048,576 = 16,777,216 bytes, the limit given to DecodeBody for a posted list.
constexpr size_t kMaxPublishBody = size_t{16} << 20;

void publishPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // Comes before the body is decoded, so a caller without the right costs no parsing.
  rightcheck::Require(ctx, {"system.api.publish[post]"});
  const auto posted = answer::DecodeBody<object::PublishApiList>(req, kMaxPublishBody);
  // The answer is made from the list after Save, so it carries the ids that the new records got.
  // An exception for one record leaves the whole list unsaved.
  const object::PublishApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    object::PublishList list = object::ApiToObject(posted, tx.Ctx());
    object::Save(tx, list);
    return object::ObjectToApi(list);
  });
  answer::Reply(ctx, w, req, out);
}

// The publications in id order: all of them, or those of one object.
object::PublishApiList loadPublications(const global::Context& ctx,
                                        std::optional<int64_t> systemObjectId) {
  return database::ExecReadTX(ctx, [systemObjectId](database::Tx& tx) {
    std::vector<int64_t> ids;
    base::WithContext("Loading publish failed", [&] {
      if (systemObjectId) {
        tx.Query(ids, "SELECT id FROM object_publish WHERE system_object_id = ? ORDER BY id ASC",
                 {*systemObjectId});
      } else {
        tx.Query(ids, "SELECT id FROM object_publish ORDER BY id ASC");
      }
    });
    object::PublishList list;
    list.reserve(ids.size());
    for (int64_t id : ids) {
      // A shell with just its id; Load fills it in place, so the answer keeps the order of the
      // query. Without rows the list stays empty and is answered as "[]".
      auto p = std::make_shared<object::Publish>();
      p->Id = id;
      list.push_back(std::move(p));
    }
    object::Load(tx, list);
    return object::ObjectToApi(list);
  });
}

void publishListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.publish[get]"});
  answer::Reply(ctx, w, req, loadPublications(ctx, std::nullopt));
}

void publishGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.publish[get]"});
  // The id of an object, not of a publication; an unknown one gives an empty list rather than an
  // error.
  const int64_t systemObjectId = answer::PathId(req, "systemObjectId");
  answer::Reply(ctx, w, req, loadPublications(ctx, systemObjectId));
}

void publishDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.publish[delete]"});
  const int64_t id = answer::PathId(req, "publishId");
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    auto p = std::make_shared<object::Publish>();
    p->Id = id;
    // The list shares the pointer p, so what Load fills in can be checked through p.
    const object::PublishList list{p};
    object::Load(tx, list);
    // Load leaves an id without a row as it was.
    if (p->Object == nullptr) {
      throw answer::ErrResourceNotFound().Resource("publish: " + std::to_string(id));
    }
    object::Delete(tx, list);
  });
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

}  // namespace

void RegisterPublishRoutes(http::Router& router) {
  // The id patterns take 1 or 42 but not 0, 007 or -1. The same path shape means an object's id
  // with GET and a publication's id with DELETE.
  router.Post("/publish", answer::Bind(publishPOST));
  router.Get("/publish", answer::Bind(publishListGET));
  router.Get("/publish/{systemObjectId:[1-9][0-9]*}", answer::Bind(publishGET));
  router.Delete("/publish/{publishId:[1-9][0-9]*}", answer::Bind(publishDELETE));
}

}  // namespace vyro::publishapi
