#include "server/eventapi/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/rightcheck/rightcheck.h"
#include "api/search/event_list.h"
#include "api/user/user.h"
#include "api/userevent/userevent.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/text.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "json/codec.h"
#include "json/json.h"
#include "json/util.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::eventapi {
namespace {

// One event with an info of at most 64 KiB fits easily.
constexpr size_t kMaxEventBody = size_t{1} << 20;
constexpr int64_t kDefaultPollLimit = 25;
constexpr int64_t kMaxPollLimit = 1000;

// The store step: the posted record as an event, saved, and read back with
// its acting user.
userevent::EventApi store(database::Tx& tx, const userevent::PostedEvent& posted) {
  userevent::EventList list = userevent::ApiToObject(tx.Ctx(), {&posted, 1});
  event::EventList rows;
  for (const userevent::Event& e : list) rows.Add(e.Row);
  rows.Save(tx);
  userevent::LoadOptions withUsers;
  withUsers.Users = true;
  userevent::Load(tx, list, withUsers);
  return userevent::ObjectToApi(list.at(0));
}

bool background(const base::UrlValues& query) {
  const std::string v = base::AsciiLower(base::FirstValue(query, "background"));
  return v == "1" || v == "true" || v == "yes";
}

void eventPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const auto posted = answer::DecodeBody<userevent::PostedEvent>(req, kMaxEventBody);
  if (background(base::ParseQuery(req.RawQuery))) {
    const global::Context bg = tasks::Background(ctx, "event");
    // The task runs under the recovery guard; a failed store is only logged.
    tasks::Go(bg, "event", [bg, posted](std::stop_token) {
      try {
        database::ExecWriteTX(bg, [&](database::Tx& tx) { store(tx, posted); });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::G().Log(bg).Error().Err(e).Msg("Unable to store event");
      }
    });
    answer::Reply(ctx, w, req, boost::json::value{{"background", "ok"}});
    return;
  }
  const userevent::EventApi out =
      database::ExecWriteTX(ctx, [&](database::Tx& tx) { return store(tx, posted); });
  answer::Reply(ctx, w, req, out.ToJson());
}

void eventGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.event[get]"});
  const int64_t id = answer::PathId(req, "eventId");
  const boost::json::value out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    const int64_t ids[] = {id};
    userevent::EventList list = userevent::LoadEventsByIds(tx, ids);
    if (list.empty()) throw answer::ErrEventNotFound().Event(id);
    return userevent::ObjectToApi(list[0]).ToJson();
  });
  answer::Reply(ctx, w, req, out);
}

void eventDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.event[delete]"});
  const int64_t id = answer::PathId(req, "eventId");
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    const int64_t ids[] = {id};
    if (userevent::LoadEventsByIds(tx, ids).size() != 1) {
      throw answer::ErrEventNotFound().Event(id);
    }
    event::DeleteById(tx, {id});
  });
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

search::EventListQuery listQuery(const http::Request& req) {
  search::EventListQuery q;
  json::JsonUnmarshalQuery(base::ParseQuery(req.RawQuery), q);
  return q;
}

// The list writes its answer itself, page by page; a failure after the
// start of the answer follows what was written.
void eventListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.event[get]"});
  const search::EventListQuery q = listQuery(req);
  database::ExecReadTX(ctx, [&](database::Tx& tx) { q.Search(tx, w); });
}

void eventListDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.api.event[delete]"});
  const search::EventListQuery q = listQuery(req);
  database::ExecWriteTX(ctx, [&](database::Tx& tx) { q.Delete(tx); });
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

// Another user's event, polled without the right to read events: what it
// says of that user and where he came from stays out.
bool foreign(const global::Context& ctx, const userevent::EventApi& e) {
  const user::Session* s = user::SessionFromContext(ctx);
  return e.Event.UserId != 0 && (s == nullptr || s->UserId != e.Event.UserId);
}

int64_t pollLimit(const base::UrlValues& query) {
  const int64_t limit = base::GetInt(base::FirstValue(query, "limit"), 0);
  if (limit == 0) return kDefaultPollLimit;
  if (limit < 1 || limit > kMaxPollLimit) return kMaxPollLimit;
  return limit;
}

void eventPollGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const int64_t from = answer::PathId(req, "fromEventId");
  const int64_t limit = pollLimit(base::ParseQuery(req.RawQuery));
  bool mayRead = true;
  try {
    rightcheck::Require(ctx, {"system.api.event[get]"});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    mayRead = false;
  }
  userevent::EventApiList events = database::ExecReadTX(
      ctx, [&](database::Tx& tx) { return userevent::LoadPollableEvents(tx, from, limit); });
  boost::json::array out;
  out.reserve(events.size());
  for (userevent::EventApi& e : events) {
    if (!mayRead && foreign(ctx, e)) {
      e.Event.Info.reset();
      e.Event.RemoteAddr.clear();
    }
    out.push_back(e.ToJson());
  }
  answer::Reply(ctx, w, req, out);
}

}  // namespace

void RegisterEventRoutes(http::Router& router) {
  router.Get("/event/poll/{fromEventId:(?:0|[1-9][0-9]*)}", answer::Bind(eventPollGET));
  router.Post("/event", answer::Bind(eventPOST));
  router.Get("/event/{eventId:(?:0|[1-9][0-9]*)}", answer::Bind(eventGET));
  router.Delete("/event/{eventId:(?:0|[1-9][0-9]*)}", answer::Bind(eventDELETE));
  router.Get("/event/list", answer::Bind(eventListGET));
  router.Delete("/event/list", answer::Bind(eventListDELETE));
}

}  // namespace vyro::eventapi
