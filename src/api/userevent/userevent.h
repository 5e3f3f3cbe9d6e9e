// userevent: the event log as clients see it: an event row with its acting
// user, its JSON record (the API form and the index form), the flat CSV
// record of the event list, the conversion of events posted by clients
// (front-end and plugin types only), the loads by id and for polling, and
// the index documents of events.
//
// Contract: loads run in the caller's transaction; CreateEventIndexJobs
// opens a read transaction of its own. Failures are thrown as base::Error
// wrapped as each function says, or as the typed errors below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/indexer/worker.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "csvwriter/csvwriter.h"
#include "db/event/event.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
struct User;
}

namespace vyro::userevent {

// clang-format off
VYRO_ERR(EventTypeNotAllowed, 400, "The event type {{ .Type }} is not allowed", (Type, Text))
VYRO_ERR(EventInfoInvalid, 400,
         "The info of an event must be a JSON object of at most {{ .Limit }} bytes", (Limit, Int))
// clang-format on

// The largest "info" a client may post with one event, as JSON text.
inline constexpr size_t kMaxPostedInfo = size_t{64} << 10;

// One row of the event log and, when the load asked for users, the user
// who acted.
struct Event {
  std::shared_ptr<event::Event> Row;
  std::shared_ptr<const user::User> Who;

  // "[event:<id>]".
  std::string String() const;
};

using EventList = std::vector<Event>;

// The "event" object of the record.
struct EventDataApi {
  int64_t Id = 0;
  std::string Type;
  int64_t ObjectId = 0;
  int64_t ObjectVersion = 0;
  std::string GlobalObjectId;
  std::string Schema;
  std::string Basetype;
  std::string Objecttype;
  std::string Timestamp;  // RFC 3339 in UTC with seconds, "...Z"
  bool Pollable = false;
  std::optional<boost::json::object> Info;
  std::string RemoteAddr;
  // The index form only.
  std::vector<std::string> InfoKey;
  std::string UserGeneratedDisplayname;
  std::string UserType;
  int64_t UserId = 0;
};

// The JSON record of an event.
struct EventApi {
  EventDataApi Event;
  // The acting user's display record; absent without one and in the index
  // form.
  std::optional<boost::json::object> User;
  bool Index = false;  // written as the index form
  // The stored time, for the CSV record.
  rowsmith::Time Time{};
  // CSV: the info map as "info.<key>" columns, list values joined by
  // ExplodeArrayConcat when it is not empty.
  bool Explode = false;
  std::string ExplodeArrayConcat;

  boost::json::value ToJson() const;
  // The CSV record: column name to text.
  std::map<std::string, std::string> Map() const;
  // The cells of that record handed to the sink one by one, without the
  // map: the fixed columns in the order of the event list's columns, then
  // the info keys in the info's order.
  void Cells(csvwriter::CellSink& sink) const;
};

using EventApiList = std::vector<EventApi>;

// What a post carries: "event" with "type", "info", "object_id",
// "objecttype" and "object_version"; every other key is ignored.
struct PostedEventData {
  std::string Type;
  std::optional<boost::json::value> Info;
  int64_t ObjectId = 0;
  std::string Objecttype;
  int64_t ObjectVersion = 0;

  static constexpr auto Fields() {
    using record::Field;
    using P = PostedEventData;
    return record::Describe(Field("Type", &P::Type).Json("type"),
                            Field("Info", &P::Info).Json("info"),
                            Field("ObjectId", &P::ObjectId).Json("object_id"),
                            Field("Objecttype", &P::Objecttype).Json("objecttype"),
                            Field("ObjectVersion", &P::ObjectVersion).Json("object_version"));
  }
};
struct PostedEvent {
  PostedEventData Event;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Event", &PostedEvent::Event).Json("event"));
  }
};

// The posted records as events to save, in order, the session user acting.
// A type unknown to the context's event settings or outside the groups
// FRONTEND and PLUGIN refuses the whole list (EventTypeNotAllowed); an info
// that is no object or longer than kMaxPostedInfo refuses it too
// (EventInfoInvalid).
EventList ApiToObject(const global::Context& ctx, std::span<const PostedEvent> posted);

EventApi ObjectToApi(const Event& e);
EventApiList ObjectToApi(const EventList& list);
// The index form: the acting user's name, type and id, the info's keys,
// "pollable" always, no "user".
EventApi ObjectToApiIndex(const Event& e);

// Acting users by id that earlier loads in the same transaction read (none
// for an id without a user), for loads that read many pages of events.
using KnownUsers = std::unordered_map<int64_t, std::shared_ptr<const user::User>>;

// The rows the condition selects (or, without one, the listed events by
// id) and, with users, each row's acting user, all users in one load. With
// Known, users found there are not read again and those read are added
// (the map is emptied first when it holds kMaxKnownUsers).
struct LoadOptions {
  bool Users = false;
  std::string Where;
  rowsmith::Args WhereArgs;
  bool IgnoreMissing = false;
  bool ForUpdate = false;
  KnownUsers* Known = nullptr;
};
inline constexpr size_t kMaxKnownUsers = 10000;
void Load(database::Tx& tx, EventList& list, const LoadOptions& options);

// The events of the ids with their users, in database order; no query for
// no ids. Throws "loading error: ...". Ids without a row are left out.
EventList LoadEventsByIds(database::Tx& tx, std::span<const int64_t> ids);
// The pollable events above afterId in id order, at most limit, without
// users. Throws "Error loading events: ...".
EventApiList LoadPollableEvents(database::Tx& tx, int64_t afterId, int64_t limit);

// The CSV text of one info value: booleans and numbers in their default
// text form (1e+06, 1.5), other values as JSON (texts keep their quotes),
// a list joined element by element by a non-empty join text.
std::string FormatValue(const boost::json::value& v, const std::string& join);

// The indexer's job for queue rows of type "event": documents "event:<id>"
// of the base index; their indexing logs no event.
indexer::IndexDocsStat CreateEventIndexJobs(const global::Context& ctx,
                                            std::span<const int64_t> ids, int64_t priority,
                                            const indexer::IndexJobFunc& job);

// The inspection pages "/events/" and "/events/{path0}/" on the caller's
// transaction. A non-empty path0 (an integer, 0 when it is none) gives the
// page "event" with "Event" and its user ("Events: Event could not be
// loaded: <path0>"). Else the page "events": "filter" (an integer above 0
// selects that id; else every blank-separated word, upper-cased, is a
// LIKE condition on the type, any one matching), "limit" (100 when empty,
// unreadable, 0 or negative), "offset" (0 when empty, unreadable or
// negative), newest first, with "Events", "Filter", "Offset", "Limit",
// "Prev" and "Next" (-1 when there is no such page).
struct DumpPage {
  std::string Template;
  boost::json::object Data;
};
DumpPage ApiDump(database::Tx& tx, const base::UrlValues& query, std::string_view path0);

}  // namespace vyro::userevent
