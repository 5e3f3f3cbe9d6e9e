/*
 * Writes, reads and deletes rows of the event log and keeps the search index queue in step with
 * them. The save functions of Event wrap the event in an EventList, so EventList::Save is the one
 * place where events are stamped, checked against the settings and inserted. Settings, request
 * user and client address are all taken from the transaction's context. Two process-wide values
 * steer this: the function that finds the request's user and the flag for index queueing. Both are
 * meant to be set at start-up, before requests run.
 */
#include "db/event/event.h"

#include <atomic>
#include <chrono>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/with_context.h"
#include "core/database/db.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "db/queue/queue.h"
#include "json/json.h"

namespace vyro::event {

namespace {

// The function object itself has no lock, so replacing it while a save runs on another thread
// would be a data race.
RequestUserFunc& RequestUser() {
  static RequestUserFunc fn;
  return fn;
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> indexQueued{false};

// The user fields an event may copy, by their names in the settings.
boost::json::value UserField(const EventUser& u, std::string_view name, bool& known) {
  // known separates two cases that both return null: a login or reference the user does not have
  // (known, stored as null) and a name that is not in the lists below (unknown, skipped by the
  // save).
  known = true;
  auto opt = [](const std::optional<std::string>& v) {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
  };
  if (name == "login") return opt(u.Login);
  if (name == "reference") return opt(u.Reference);
  // These fields are plain strings, so an unset one is copied as "" and not as null.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"town", &u.Town},
      {"phone", &u.Phone},
      {"state", &u.State},
      {"street", &u.Street},
      {"company", &u.Company},
      {"country", &u.Country},
      {"last_name", &u.LastName},
      {"department", &u.Department},
      {"first_name", &u.FirstName},
      {"postal_code", &u.PostalCode},
      {"house_number", &u.HouseNumber},
      {"address_supplement", &u.AddressSupplement},
  };
  for (const auto& [field, value] : texts) {
    if (name == field) return boost::json::value(*value);
  }
  known = false;
  return nullptr;
}

// Copies every stored column except Id, which the caller has already matched; Type and User are
// not columns. A column added to Event::Fields needs a line here, or loading by id will leave it
// unfilled. It copies rather than moves because one row may fill several list entries.
void CopyStored(Event& to, const Event& from) {
  to.ObjectId = from.ObjectId;
  to.ObjectDbId = from.ObjectDbId;
  to.ObjectVersion = from.ObjectVersion;
  to.Schema = from.Schema;
  to.Basetype = from.Basetype;
  to.RemoteAddr = from.RemoteAddr;
  to.Objecttype = from.Objecttype;
  to.Timestamp = from.Timestamp;
  to.Pollable = from.Pollable;
  to.Info = from.Info;
  to.GlobalObjectId = from.GlobalObjectId;
  to.TypeDB = from.TypeDB;
  to.UserID = from.UserID;
  to.GroupIDS = from.GroupIDS;
}

// The deletion and clearing share their shape: one statement over the ids,
// then one queue row per id.
void ChangeAndQueue(database::Tx& tx, const std::vector<int64_t>& ids, const char* stmt,
                    const char* action, const char* queueWrap) {
  if (ids.empty()) return;
  base::WithContext("Problems deleting events", [&] { tx.Exec(stmt, {ids}); });
  // The change itself is done by now; without queueing only the index rows are left out.
  if (!IndexQueued()) return;
  queue::IndexQueuer q = queue::NewIndexQueuer();
  q.AddIDs("event", ids, action);
  base::WithContext(queueWrap, [&] { q.Save(tx); });
}

}  // namespace

void SetRequestUserFunc(RequestUserFunc fn) { RequestUser() = std::move(fn); }

void SetIndexQueued(bool on) { indexQueued.store(on, std::memory_order_relaxed); }
bool IndexQueued() { return indexQueued.load(std::memory_order_relaxed); }

void Info::Set(std::string key, boost::json::value value) {
  entries_.insert_or_assign(std::move(key), std::move(value));
}

Info& Info::Add(const Info& other) {
  for (const auto& [k, v] : other.entries_) entries_.insert_or_assign(k, v);
  return *this;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Info& info) {
  boost::json::object& o = out.emplace_object();
  for (const auto& [k, v] : info.Entries()) o.emplace(k, v);
}

Info tag_invoke(boost::json::value_to_tag<Info>, const boost::json::value& v) {
  Info info;
  // as_object throws when the value is not a JSON object.
  for (const auto& [k, e] : v.as_object()) info.Set(std::string(k), e);
  return info;
}

Info NewInfoFromStr(std::string_view text) {
  // An empty text is not valid JSON, so it has to be caught before the parser sees it.
  if (text.empty()) return {};
  try {
    boost::json::value doc = json::ParseStrict(text);
    // A text such as [1] parses but is no object; it falls through to the same error as a text
    // that does not parse.
    if (const boost::json::object* o = doc.if_object()) {
      Info info;
      for (const auto& [k, v] : *o) info.Set(std::string(k), v);
      return info;
    }
  } catch (const std::exception&) {
  }
  throw base::Error("Unable to parse event info: " + std::string(text));
}

global::Context EventSettings::Context(const global::Context& ctx) const {
  // The context gets its own copy, so later changes to this object do not reach contexts derived
  // earlier.
  return ctx.With(kEventSettingsKey, std::make_shared<EventSettings>(*this));
}

const EventSettings* SettingsFromContext(const global::Context& ctx) {
  return ctx.Find(kEventSettingsKey);
}

// Goes from number to type to group. A custom plugin type (number 1) has no catalogue row, so the
// result is the empty group even when TypeDB holds its name.
GroupDefT Event::Group() const { return GroupDef(TypeDef(Type).GroupType); }

Event& Event::AddInfo(const event::Info& info) {
  if (!Info) Info.emplace();
  Info->Add(info);
  return *this;
}

void Event::Save(database::Tx& tx) {
  // The deleter does nothing because the caller owns this event; the list only borrows it for the
  // call. The save writes its stamps straight into this object.
  EventList list{std::shared_ptr<Event>(this, [](Event*) {})};
  list.Save(tx);
}

void Event::SaveWithTX(const global::Context& ctx) {
  EventList list{std::shared_ptr<Event>(this, [](Event*) {})};
  list.SaveWithTX(ctx);
}

void Event::SaveWithTXasNeeded(const global::Context& ctx) {
  if (!database::FindTX(ctx)) {
    // Stays outside the try block because SaveWithTX logs its own failures; inside, they would be
    // logged twice.
    SaveWithTX(ctx);
    return;
  }
  try {
    // The caller's open transaction, which only its context names.
    database::Tx tx = database::TX(ctx);
    Save(tx);
  } catch (const std::exception& e) {
    // Save with a transaction does not log, so this path does it before passing the error on.
    global::Log(ctx).Error().Err(e).Msg("event save failed");
    throw;
  }
}

void EventList::Save(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  const EventSettings* settings = SettingsFromContext(ctx);
  // Taken once before the loop, so all events of the list carry the same time. Rounding is
  // downwards: 12:00:05.9 becomes 12:00:05.
  const rowsmith::Time now = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  std::shared_ptr<const EventUser> requestUser;
  if (RequestUser()) requestUser = RequestUser()(ctx);
  const std::string addr = global::IPAddrStr(ctx);
  // Read once, so a list is queued either completely or not at all.
  const bool queued = IndexQueued();
  queue::IndexQueuer q = queue::NewIndexQueuer();

  for (const std::shared_ptr<Event>& ev : *this) {
    ev->Timestamp = now;
    // A non-zero UserID set by the caller wins and the request user is not consulted. Otherwise
    // the event's own User is used, then the request's; with neither, UserID stays as it was.
    if (!ev->UserID || *ev->UserID == 0) {
      if (!ev->User) ev->User = requestUser;
      if (ev->User) ev->UserID = ev->User->Id;
    }
    ev->RemoteAddr = addr;
    // A name set by the caller is kept, which is how custom plugin types are saved. For 0 and 1
    // ToString gives "", so without a name the next line refuses the event.
    if (ev->TypeDB.empty()) ev->TypeDB = ToString(ev->Type);
    if (ev->TypeDB.empty()) throw base::Error("Unable to save event with no type set");

    if (settings != nullptr) {
      const EventDefT def = settings->Events.Find(ev->TypeDB);
      // Only fills in a missing value: an explicit false from the caller survives even for a
      // pollable type.
      if (def.Pollable && !ev->Pollable) ev->Pollable = true;
      auto store = settings->EventStoreUser.find(def.GroupType);
      // A group without an entry counts as switched off. A type name the settings do not know
      // gives group 0 and is treated by the same rule.
      if (store == settings->EventStoreUser.end() || !store->second) {
        ev->UserID.reset();
      } else if (ev->User) {
        // Needs the user object, not just the number: an event saved with UserID 5 and no User
        // keeps the 5 but gets no "user." entries.
        for (const std::string& field : settings->UserCopyToEvent) {
          bool known = false;
          boost::json::value v = UserField(*ev->User, field, known);
          if (!known) continue;
          if (!ev->Info) ev->Info.emplace();
          // The field "town" becomes the key "user.town" and replaces an entry of that name set by
          // the caller.
          ev->Info->Set("user." + field, std::move(v));
        }
      }
    }
    // Whatever is still undecided is stored as false, not as null.
    if (!ev->Pollable) ev->Pollable = false;

    base::WithContext("event list save", [&] {
      // Not cut short by the request's end: the transaction decides.
      tx.Handle().Insert(rowsmith::Context{}, "event", *ev);
    });
    if (queued) q.Add(*ev, "index");
  }
  // The queue rows are written in one go after all inserts. An exception in the loop skips this,
  // so a caller that catches it should still roll back.
  if (queued) q.Save(tx);
}

void EventList::SaveWithTX(const global::Context& ctx) {
  try {
    database::ExecWriteTX(ctx, [this](database::Tx& tx) { Save(tx); });
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("event save failed");
    throw;
  }
}

void EventList::Load(database::Tx& tx, const LoadContext& options) {
  const global::Context& ctx = tx.Ctx();
  // The two ways of loading exclude each other: a condition appends new events, a list without one
  // is filled in place.
  if (!options.Where.empty() && !Empty()) {
    throw base::Error("EventList.Load: a condition needs an empty list");
  }
  if (options.Where.empty() && Empty()) return;

  std::string where = options.Where;
  rowsmith::Args args = options.WhereArgs;
  // One id may stand for several list entries, so each id maps to all of them.
  std::unordered_map<int64_t, std::vector<Event*>> byId;
  if (where.empty()) {
    std::vector<int64_t> ids;
    ids.reserve(events_.size());
    for (size_t i = 0; i < events_.size(); ++i) {
      Event* ev = events_[i].get();
      if (ev->Id == 0) {
        throw base::Error("Unable to load Event #" + std::to_string(i) + " with ID 0.");
      }
      auto& entries = byId[ev->Id];
      // Each id goes into the query once: the entries 7, 7, 9 ask for 7 and 9.
      if (entries.empty()) ids.push_back(ev->Id);
      entries.push_back(ev);
    }
    where = "(id IN ?)";
    // The whole vector is a single argument for the single placeholder.
    args = {ids};
  }
  std::string stmt = "SELECT * FROM " + rowsmith::DB::Esc("event") + " WHERE " + where;
  if (options.ForUpdate) stmt += tx.ForUpdate();
  std::vector<Event> rows;
  base::WithContext("EventList.Load", [&] { tx.Query(rows, stmt, args); });

  const EventSettings* settings = SettingsFromContext(ctx);
  // Counts list entries, not distinct ids, and found is counted the same way. For 7, 7, 9 with
  // only row 7 present, found is 2 of 3 and the load fails unless IgnoreMissing is set.
  const size_t wanted = events_.size();
  size_t found = 0;
  for (Event& row : rows) {
    // The number is not stored, so it is looked up again from the name; a name unknown to the
    // settings gives 0. Without settings in the context, Type is left untouched.
    const EventType type = settings != nullptr ? settings->Events.Find(row.TypeDB).Type : 0;
    if (!options.Where.empty()) {
      auto ev = std::make_shared<Event>(std::move(row));
      if (settings != nullptr) ev->Type = type;
      events_.push_back(std::move(ev));
      ++found;
      continue;
    }
    auto it = byId.find(row.Id);
    if (it == byId.end()) throw base::Panic("EventList: DB returned unrequested event id.");
    for (Event* ev : it->second) {
      // Fills the caller's own event objects, so whoever shares them sees the loaded values.
      CopyStored(*ev, row);
      if (settings != nullptr) ev->Type = type;
      ++found;
    }
  }
  // Runs after the filling, so the entries that were found keep their data when this throws.
  if (options.Where.empty() && found < wanted && !options.IgnoreMissing) {
    throw base::Error("EventList.Load: Not all events found in DB");
  }
}

std::vector<int64_t> EventList::Ids() const {
  std::vector<int64_t> ids;
  ids.reserve(events_.size());
  for (const auto& ev : events_) ids.push_back(ev->Id);
  return ids;
}

// The statement removes the rows, while the "delete" action tells the index to drop them too.
void DeleteById(database::Tx& tx, const std::vector<int64_t>& ids) {
  ChangeAndQueue(tx, ids, "DELETE FROM \"event\" WHERE id IN ?", "delete", "Queueing event delete");
}

// The rows stay, so they are queued with "index" to be indexed again without the address.
void DeleteRemoteAddrById(database::Tx& tx, const std::vector<int64_t>& ids) {
  ChangeAndQueue(tx, ids, "UPDATE \"event\" SET remote_addr = NULL WHERE id IN ?", "index",
                 "Queueing event index");
}

}  // namespace vyro::event
