// event: the event log, table "event": one row per thing worth recording
// (object changes, files, exports, logins, index runs, mails, errors, events
// posted by the front end and plugins), each queued for the search index
// where this build indexes events.
//
// Contract: a save stamps its events with one time (whole seconds), the
// acting user and the client address, keeps the user and copies chosen user
// fields as the event settings of the context ask, and inserts the rows and
// their index-queue rows in the context's write transaction, so that they
// commit or roll back with the caller's change (the queue rows only while
// IndexQueued). SaveWithTX runs a save in a write transaction of its own
// (never inside one: transactions do not nest). Events are insert-only;
// afterwards only the client address is cleared and rows are deleted.
// Loads and deletes run in the context's transaction too. The event
// settings and the catalogue are built once per cache rebuild and only
// read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "db/event/catalogue.h"
#include "rowsmith/rowsmith.h"

namespace vyro::database {
class Tx;
}
namespace vyro::event {

// The fields of the acting user that a save reads.
struct EventUser {
  int64_t Id = 0;
  std::optional<std::string> Login;
  std::optional<std::string> Reference;
  std::string Town;
  std::string Phone;
  std::string State;
  std::string Street;
  std::string Company;
  std::string Country;
  std::string LastName;
  std::string Department;
  std::string FirstName;
  std::string PostalCode;
  std::string HouseNumber;
  std::string AddressSupplement;
};

// Gives the request's user (none: no user). The package that keeps the
// session's user installs it once at start-up, before requests run; until
// then a save sees no request user.
using RequestUserFunc = std::function<std::shared_ptr<const EventUser>(const global::Context&)>;
void SetRequestUserFunc(RequestUserFunc fn);

// Whether saves, deletions and address clearings of events add rows to the
// index queue. Off by default: without a document builder for events the
// indexer would only delete those rows again. The start-up that installs
// such a builder turns it on, before requests run.
void SetIndexQueued(bool on);
bool IndexQueued();

// Free details of an event: text keys to JSON values, one JSON object.
class Info {
 public:
  using Map = std::map<std::string, boost::json::value>;

  Info() = default;
  Info(std::initializer_list<Map::value_type> entries) : entries_(entries) {}
  explicit Info(Map entries) : entries_(std::move(entries)) {}

  const Map& Entries() const { return entries_; }
  // Sets one entry, replacing an equal key.
  void Set(std::string key, boost::json::value value);
  // Copies every entry of other in, replacing equal keys.
  Info& Add(const Info& other);

  bool operator==(const Info&) const = default;

 private:
  Map entries_;
};

// The JSON object form, as the event row stores it.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Info& info);
Info tag_invoke(boost::json::value_to_tag<Info>, const boost::json::value& v);

// "" gives an empty map; other texts must be a JSON object. Throws "Unable
// to parse event info: <text>".
Info NewInfoFromStr(std::string_view text);

class EventSettings {
 public:
  // Every known type by name: the catalogue and the enabled plugins' types.
  EventByNameT Events;
  // The groups whose events keep the acting user.
  std::map<GroupType, bool> EventStoreUser;
  // User fields copied into the info of events that keep the user.
  std::vector<std::string> UserCopyToEvent;

  // A derived context holding a copy of the settings.
  global::Context Context(const global::Context& ctx) const;
};

// The context key of the event settings.
inline const global::Key<EventSettings> kEventSettingsKey{"EventSettings"};

// The settings in the context, or nullptr.
const EventSettings* SettingsFromContext(const global::Context& ctx);

struct Event {
  int64_t Id = 0;
  EventType Type = 0;  // not stored
  std::string TypeDB;  // the type's name as stored
  std::string GlobalObjectId;
  int64_t ObjectDbId = 0;
  int64_t ObjectId = 0;
  int64_t ObjectVersion = 0;
  std::string Schema;
  std::string Basetype;
  std::string Objecttype;
  rowsmith::Time Timestamp{};
  std::optional<bool> Pollable;
  std::optional<int64_t> UserID;
  std::vector<int64_t> GroupIDS;
  std::optional<event::Info> Info;
  std::string RemoteAddr;
  std::shared_ptr<const EventUser> User;  // not stored, read by the save

  // As a queue item of the search index.
  int64_t GetId() const { return Id; }
  std::string GetName() const { return "event"; }

  // The group of Type, or the empty group.
  GroupDefT Group() const;
  // Creates Info when absent and copies the entries in.
  Event& AddInfo(const event::Info& info);

  void Save(database::Tx& tx);
  void SaveWithTX(const global::Context& ctx);
  // In the caller's transaction when it carries one, else SaveWithTX.
  void SaveWithTXasNeeded(const global::Context& ctx);

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &Event::Id).Column("id,pk,omitempty"),
        Field("TypeDB", &Event::TypeDB).Column("type"),
        Field("GlobalObjectId", &Event::GlobalObjectId).Column("global_object_id"),
        Field("ObjectDbId", &Event::ObjectDbId).Column("object_db_id"),
        Field("ObjectId", &Event::ObjectId).Column("object_id"),
        Field("ObjectVersion", &Event::ObjectVersion).Column("object_version"),
        Field("Schema", &Event::Schema).Column("schema"),
        Field("Basetype", &Event::Basetype).Column("basetype"),
        Field("Objecttype", &Event::Objecttype).Column("objecttype"),
        Field("Timestamp", &Event::Timestamp).Column("timestamp"),
        Field("Pollable", &Event::Pollable).Column("pollable"),
        Field("UserID", &Event::UserID).Column("user_id"),
        Field("GroupIDS", &Event::GroupIDS).Column("group_ids,json"),
        Field("Info", &Event::Info).Column("info,json"),
        Field("RemoteAddr", &Event::RemoteAddr).Column("remote_addr"));
  }
};

struct LoadContext {
  bool User = false;  // for the callers that resolve the users afterwards
  std::string Where;  // fixed SQL condition with "?" placeholders
  bool IgnoreMissing = false;
  bool ForUpdate = false;  // PostgreSQL: lock the rows until the transaction ends
  rowsmith::Args WhereArgs;
};

class EventList {
 public:
  EventList() = default;
  EventList(std::initializer_list<std::shared_ptr<Event>> events) : events_(events) {}

  void Add(std::shared_ptr<Event> event) { events_.push_back(std::move(event)); }
  void Reserve(size_t n) { events_.reserve(n); }
  size_t Size() const { return events_.size(); }
  bool Empty() const { return events_.empty(); }
  const std::shared_ptr<Event>& operator[](size_t i) const { return events_[i]; }
  auto begin() const { return events_.begin(); }
  auto end() const { return events_.end(); }

  // Stamps and inserts the events in list order and queues them. Throws
  // "Unable to save event with no type set" (the events before it stay in
  // the transaction), "event list save: ..." or the queue's failure.
  void Save(database::Tx& tx);
  // Save in a write transaction of its own; a failure is logged ("event
  // save failed") and thrown.
  void SaveWithTX(const global::Context& ctx);
  // Without Where: fills the listed events by id (every one needs an id;
  // entries sharing an id are all filled). With Where (only on an empty
  // list): appends the events the condition selects, in database order.
  // Throws "EventList.Load: Not all events found in DB" (after filling
  // those found) unless IgnoreMissing.
  void Load(database::Tx& tx, const LoadContext& options);
  std::vector<int64_t> Ids() const;

 private:
  std::vector<std::shared_ptr<Event>> events_;
};

// Deletes the events and queues their removal from the index.
void DeleteById(database::Tx& tx, const std::vector<int64_t>& ids);
// Clears the stored client address and queues the events for indexing.
void DeleteRemoteAddrById(database::Tx& tx, const std::vector<int64_t>& ids);

}  // namespace vyro::event
