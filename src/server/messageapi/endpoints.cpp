#include "server/messageapi/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/group/group_api.h"
#include "api/message/message.h"
#include "api/rightcheck/rightcheck.h"
#include "base/numbers.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::messageapi {
namespace {

constexpr size_t kMaxMessagesBody = size_t{16} << 20;
constexpr int64_t kDefaultLimit = 1000;

void requireRight(const global::Context& ctx) { rightcheck::Require(ctx, {"system.message"}); }

void messagePOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRight(ctx);
  const auto body =
      answer::DecodeBody<boost::json::value>(req, kMaxMessagesBody, answer::kRecordBody);
  const boost::json::value out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    message::MessageList list = message::ApiToObjectList(tx, body);
    list.Save(tx);
    // The answer shows what is stored, the linked groups' records included.
    message::MessageList saved;
    for (const auto& m : list) {
      auto s = std::make_shared<message::Message>();
      s->Id = m->Id;
      saved.push_back(std::move(s));
    }
    saved.Load(tx, {});
    return message::ObjectToApi(saved, {});
  });
  answer::Reply(ctx, w, req, out);
}

// A number given as it is (negative ones included); missing, "0" or text
// gives the default.
int64_t numberOr(const base::UrlValues& query, std::string_view name, int64_t def) {
  const int64_t v = base::GetInt(base::FirstValue(query, name), 0);
  return v == 0 ? def : v;
}

void messageListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRight(ctx);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  const int64_t limit = numberOr(query, "limit", kDefaultLimit);
  const int64_t offset = numberOr(query, "offset", 0);
  const boost::json::value out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    message::MessageList list;
    list.Load(tx, message::LoadContext{.Where = "1=1 ORDER BY id LIMIT ? OFFSET ?",
                                       .WhereArgs = {limit, offset}});
    return message::ObjectToApi(list, {});
  });
  answer::Reply(ctx, w, req, out);
}

void messageGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRight(ctx);
  const int64_t id = answer::PathId(req, "id");
  const boost::json::value out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    return message::ObjectToApi(message::MessageList{message::LoadById(tx, id)}, {});
  });
  answer::Reply(ctx, w, req, out);
}

void messageDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRight(ctx);
  const int64_t id = answer::PathId(req, "id");
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    message::MessageList list{message::LoadById(tx, id)};
    list.Delete(tx);
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

}  // namespace

void RegisterMessageRoutes(http::Router& router) {
  router.Post("/message", answer::Bind(messagePOST));
  router.Put("/message", answer::Bind(messagePOST));
  router.Get("/message", answer::Bind(messageListGET));
  router.Get("/message/{id:[1-9][0-9]*}", answer::Bind(messageGET));
  router.Delete("/message/{id:[1-9][0-9]*}", answer::Bind(messageDELETE));
}

}  // namespace vyro::messageapi
