/*
 * Turns event rows into the records that clients and the index receive, and posted records into
 * new rows. Load is the path from the database: it fetches the rows first and joins the acting
 * users in a second step, and the loads by id and for polling only add their condition and error
 * text. ObjectToApi copies a loaded event into an EventApi, and ObjectToApiIndex extends that
 * copy. The flags on the EventApi decide what ToJson and Cells write later. CreateEventIndexJobs
 * runs the whole chain, from ids to documents handed to a batch sender.
 */
#include "api/userevent/userevent.h"

#include <charconv>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "api/indexer/bulk.h"
#include "api/indexer/elastic_config.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "api/user/who_user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/json.h"

namespace vyro::userevent {
namespace {

// Without settings every type is refused. ApiToObject relies on a true result to mean that
// settings is not null and holds the type, since it looks the type up again without a check.
bool Allowed(const event::EventSettings* settings, const std::string& type) {
  if (settings == nullptr) return false;
  auto it = settings->Events.find(type);
  if (it == settings->Events.end()) return false;
  return it->second.GroupType == event::GROUP_FRONTEND ||
         it->second.GroupType == event::GROUP_PLUGIN;
}

std::string Rfc3339Seconds(rowsmith::Time t) {
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::nanoseconds>(t.time_since_epoch())));
}

// Flooring to the day first leaves a remainder from 0 up to but not including 24 hours, also for
// times before 1970. For example, 1682936430 s is day 19478 plus 37230 s, written as 2023-05-01
// 10:20:30.
std::string CsvTime(rowsmith::Time t) {
  const auto s = std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::nanoseconds>(t.time_since_epoch()));
  const auto day = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{s - day};
  return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Zero and the empty text count as "not set", so a reader of the record must take a missing key as
// that value.
void PutIf(boost::json::object& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
void PutIf(boost::json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

std::string Event::String() const { return base::Sprintf("[event:%d]", Row ? Row->Id : 0); }

// The object keeps its keys in insertion order, so the order of the statements here is the order
// in the written text.
boost::json::value EventApi::ToJson() const {
  const EventDataApi& e = Event;
  boost::json::object d;
  d["_id"] = e.Id;
  PutIf(d, "type", e.Type);
  PutIf(d, "object_id", e.ObjectId);
  PutIf(d, "object_version", e.ObjectVersion);
  PutIf(d, "global_object_id", e.GlobalObjectId);
  PutIf(d, "schema", e.Schema);
  PutIf(d, "basetype", e.Basetype);
  PutIf(d, "objecttype", e.Objecttype);
  d["timestamp"] = e.Timestamp;
  // The API form has the key only when it is true; a missing key means false there.
  if (e.Pollable || Index) d["pollable"] = e.Pollable;
  if (e.Info && !e.Info->empty()) d["info"] = *e.Info;
  PutIf(d, "remote_addr", e.RemoteAddr);
  if (Index) {
    if (!e.InfoKey.empty()) {
      boost::json::array keys;
      for (const std::string& k : e.InfoKey) keys.emplace_back(k);
      d["info_key"] = std::move(keys);
    }
    PutIf(d, "user_generated_displayname", e.UserGeneratedDisplayname);
    PutIf(d, "user_type", e.UserType);
    PutIf(d, "user_id", e.UserId);
  }
  boost::json::object o;
  o["_basetype"] = "event";
  o["event"] = std::move(d);
  if (User && !Index) o["user"] = *User;
  return o;
}

// Nested lists are flattened, because the join text is passed down: [1,[2,3]] with "|" gives
// 1|2|3. An empty list gives an empty text when there is a join text and [] when there is none.
std::string FormatValue(const boost::json::value& v, const std::string& join) {
  if (v.is_bool() || v.is_number()) {
    std::string out;
    // Numbers of a stored info map are floating-point values.
    base::AppendValue(out, v.is_number() ? boost::json::value(v.to_number<double>()) : v);
    return out;
  }
  if (v.is_array() && !join.empty()) {
    std::string out;
    bool first = true;
    for (const boost::json::value& el : v.get_array()) {
      if (!first) out += join;
      first = false;
      out += FormatValue(el, join);
    }
    return out;
  }
  return json::Write(v);
}

// The texts handed to the sink are views, some of them into buffers that the next cell overwrites
// or into temporaries, so a sink must copy what it wants to keep.
void EventApi::Cells(csvwriter::CellSink& sink) const {
  const EventDataApi& e = Event;
  const auto cell = [&](std::string_view key, std::string_view text) {
    sink.Cell(key, text, std::string::npos);
  };
  // The longest int64_t text has 20 characters, so to_chars cannot run out of room and its error
  // code needs no check.
  char digits[24];
  const auto number = [&](std::string_view key, int64_t v) {
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    cell(key, std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  };
  // The acting user's record, when there is one, names the user.
  std::string_view displayname = e.UserGeneratedDisplayname;
  int64_t userId = e.UserId;
  // The API form carries the name in User and leaves UserGeneratedDisplayname empty, while the
  // index form does the reverse. Looking at both places gives the same name and id cells for
  // either form.
  if (User) {
    if (const auto* name = User->if_contains("_generated_displayname"); name && name->is_string()) {
      displayname = name->get_string();
    }
    if (const auto* id = User->if_contains("_id"); id && id->is_int64()) userId = id->get_int64();
  }
  number("_id", e.Id);
  cell("basetype", e.Basetype);
  cell("global_object_id", e.GlobalObjectId);
  number("object_id", e.ObjectId);
  number("object_version", e.ObjectVersion);
  cell("schema", e.Schema);
  cell("timestamp", CsvTime(Time));
  cell("type", e.Type);
  cell("user_generated_displayname", displayname);
  cell("user_type", e.UserType);
  number("user_id", userId);
  cell("remote_addr", e.RemoteAddr);
  if (Explode && e.Info) {
    std::string key;
    for (const auto& [k, v] : *e.Info) {
      // The prefix keeps an info key such as "type" apart from the fixed column of that name.
      key.assign("info.").append(k);
      cell(key, FormatValue(v, ExplodeArrayConcat));
    }
  }
}

std::map<std::string, std::string> EventApi::Map() const {
  struct Collect final : csvwriter::CellSink {
    std::map<std::string, std::string> m;
    void Cell(std::string_view key, std::string_view text, size_t) override {
      // The map sorts by key, so the column order of Cells is lost here.
      m.insert_or_assign(std::string(key), std::string(text));
    }
  } collect;
  Cells(collect);
  // A member of a local object is not moved implicitly; without std::move the map would be copied.
  return std::move(collect.m);
}

// A refusal throws in the middle of the loop, so the events converted up to then are discarded
// with out and the caller gets all of them or none.
EventList ApiToObject(const global::Context& ctx, std::span<const PostedEvent> posted) {
  const event::EventSettings* settings = event::SettingsFromContext(ctx);
  const user::Session* session = user::SessionFromContext(ctx);
  EventList out;
  out.reserve(posted.size());
  for (const PostedEvent& p : posted) {
    const PostedEventData& d = p.Event;
    if (!Allowed(settings, d.Type)) throw ErrEventTypeNotAllowed().Type(d.Type);
    auto row = std::make_shared<event::Event>();
    row->TypeDB = d.Type;
    row->Type = settings->Events.Find(d.Type).Type;
    row->ObjectId = d.ObjectId;
    row->Objecttype = d.Objecttype;
    row->ObjectVersion = d.ObjectVersion;
    // A JSON null counts as no info. The size is taken from the value written again, not from the
    // posted text, so blanks between the tokens of a post do not count; exactly kMaxPostedInfo
    // bytes still pass.
    if (d.Info && !d.Info->is_null()) {
      if (!d.Info->is_object() || json::Write(*d.Info).size() > kMaxPostedInfo) {
        throw ErrEventInfoInvalid().Limit(static_cast<int64_t>(kMaxPostedInfo));
      }
      row->Info = tag_invoke(boost::json::value_to_tag<event::Info>{}, *d.Info);
    }
    Event e{.Row = std::move(row), .Who = nullptr};
    if (session != nullptr) e.Who = session->User;
    out.push_back(std::move(e));
  }
  return out;
}

// Needs an event with a Row, which is dereferenced unchecked; Who may be null. The time is kept
// twice, as text for JSON and as api.Time, from which Cells makes its own format.
EventApi ObjectToApi(const Event& e) {
  EventApi api;
  const event::Event& r = *e.Row;
  EventDataApi& d = api.Event;
  d.Id = r.Id;
  d.Type = r.TypeDB;
  d.ObjectId = r.ObjectId;
  d.ObjectVersion = r.ObjectVersion;
  d.GlobalObjectId = r.GlobalObjectId;
  d.Schema = r.Schema;
  d.Basetype = r.Basetype;
  d.Objecttype = r.Objecttype;
  d.Timestamp = Rfc3339Seconds(r.Timestamp);
  d.Pollable = r.Pollable.value_or(false);
  if (r.Info) {
    boost::json::value v;
    tag_invoke(boost::json::value_from_tag{}, v, *r.Info);
    d.Info = std::move(v.as_object());
  }
  d.RemoteAddr = r.RemoteAddr;
  // Written in the index form only; the CSV record and the poll read it.
  d.UserId = r.UserID.value_or(0);
  api.Time = r.Timestamp;
  if (e.Who) api.User = user::WhoUserApi(*e.Who);
  return api;
}

EventApiList ObjectToApi(const EventList& list) {
  EventApiList out;
  out.reserve(list.size());
  for (const Event& e : list) out.push_back(ObjectToApi(e));
  return out;
}

EventApi ObjectToApiIndex(const Event& e) {
  EventApi api = ObjectToApi(e);
  api.Index = true;
  if (e.Who) {
    // These values replace the nested user record with flat fields; without a loaded user, only
    // the id from the row remains.
    api.Event.UserGeneratedDisplayname = e.Who->CompileDisplayname();
    api.Event.UserType = e.Who->Type;
    api.Event.UserId = e.Who->Id;
  }
  if (api.Event.Info) {
    for (const auto& kv : *api.Event.Info) api.Event.InfoKey.emplace_back(kv.key());
  }
  api.User.reset();
  return api;
}

// With a condition, the list is replaced by the rows found. Without one it is not rebuilt, so its
// events see the loaded data only through the row pointers they share with rows.
void Load(database::Tx& tx, EventList& list, const LoadOptions& options) {
  event::EventList rows;
  for (const Event& e : list) rows.Add(e.Row);
  event::LoadContext lc;
  lc.Where = options.Where;
  lc.IgnoreMissing = options.IgnoreMissing;
  lc.ForUpdate = options.ForUpdate;
  lc.WhereArgs = options.WhereArgs;
  rows.Load(tx, lc);
  if (!options.Where.empty()) {
    list.clear();
    list.reserve(rows.Size());
    for (const auto& r : rows) list.push_back(Event{.Row = r, .Who = nullptr});
  }
  if (!options.Users) return;
  KnownUsers own;
  KnownUsers& users = options.Known != nullptr ? *options.Known : own;
  // Emptied before this call's ids are collected, never in between, so that no user needed below
  // is lost. The map can therefore exceed the limit by the users of one load.
  if (users.size() >= kMaxKnownUsers) users.clear();
  std::vector<int64_t> ids;
  for (const Event& e : list) {
    // The null entry marks an id as asked for, which removes duplicates and also remembers ids
    // without a user. For user ids 5, 5 and 7, where 7 has no user, one query asks for 5 and 7;
    // afterwards 5 maps to its user and 7 to null, and a later load with the same map asks for
    // neither.
    if (e.Row->UserID && *e.Row->UserID > 0 && users.emplace(*e.Row->UserID, nullptr).second) {
      ids.push_back(*e.Row->UserID);
    }
  }
  if (!ids.empty()) {
    for (const auto& u : user::LoadUsersByIds(tx, ids)) {
      if (u) users[u->Id] = u;
    }
  }
  for (Event& e : list) {
    // An event whose row names no user keeps the Who it came with.
    if (!e.Row->UserID) continue;
    const auto found = users.find(*e.Row->UserID);
    e.Who = found != users.end() ? found->second : nullptr;
  }
}

// An id given twice yields one event, because the ids only form an IN condition.
EventList LoadEventsByIds(database::Tx& tx, std::span<const int64_t> ids) {
  EventList list;
  if (ids.empty()) return list;
  LoadOptions options;
  options.Users = true;
  options.Where = "id IN ?";
  options.WhereArgs = {std::vector<int64_t>(ids.begin(), ids.end())};
  base::WithContext("loading error", [&] { Load(tx, list, options); });
  return list;
}

// Ordering by id lets a poller go on from the last id it received: with pollable rows 99, 101 and
// 103, afterId 100 and limit 2 give 101 and 103.
EventApiList LoadPollableEvents(database::Tx& tx, int64_t afterId, int64_t limit) {
  EventList list;
  LoadOptions options;
  options.Where = "pollable IS TRUE AND id > ? ORDER BY id LIMIT ?";
  options.WhereArgs = {afterId, limit};
  base::WithContext("Error loading events", [&] { Load(tx, list, options); });
  return ObjectToApi(list);
}

indexer::IndexDocsStat CreateEventIndexJobs(const global::Context& ctx,
                                            std::span<const int64_t> ids, int64_t /*priority*/,
                                            const indexer::IndexJobFunc& job) {
  EventList events;
  // The transaction covers only the load, so it is not held open while documents are built and
  // sent. An id whose row is gone gets no document.
  database::ExecReadTX(ctx, [&](database::Tx& tx) { events = LoadEventsByIds(tx, ids); });
  const uint64_t maxMem = global::G().Config.Section(indexer::kElasticSection).MaxMem.Bytes();
  indexer::BatchSender sender(indexer::kBaseIndex, maxMem, job);
  for (Event& e : events) {
    auto d = std::make_shared<indexer::IndexDoc>();
    d->Table = "event";
    d->ID = e.Row->Id;
    d->Doc = base::WithContext("Marshal failed",
                               [&] { return json::Write(ObjectToApiIndex(e).ToJson()); });
    sender.Append(ctx, std::move(d));
    // Drops this event's hold on its row and user once its text exists, so that rows and documents
    // do not pile up side by side.
    e = {};
  }
  sender.SendAndInit(ctx, true);
  return sender.Stat();
}

}  // namespace vyro::userevent
