// event catalogue: the fixed built-in event types and the groups they belong
// to. Code names event types by number; the event log stores the name.
//
// Contract: the four tables are built once, on first use, and never change;
// any thread reads them. A lookup of a key that is not there gives an empty
// definition (empty name, number 0, group 0, both flags false). Custom
// event types of plugins all carry the number 1 and the group PLUGIN and
// are known by name only: they live in the event settings, not here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vyro::event {

// The number of an event type: built-in 2 to 52, custom plugin types 1,
// none 0.
using EventType = int64_t;
// The number of a group, 1 to 9.
using GroupType = int64_t;

inline constexpr EventType BACKUP_DONE = 2;
inline constexpr EventType BACKUP_FAILED = 3;
inline constexpr EventType BASE_CONFIG_ERROR = 4;
inline constexpr EventType BASE_CONFIG_UPDATE = 5;
inline constexpr EventType FILE_DOWNLOAD = 6;
inline constexpr EventType FILE_DOWNLOAD_ERROR = 7;
inline constexpr EventType OBJECT_DOWNLOAD = 8;
inline constexpr EventType EXPORT_FAILED = 9;
inline constexpr EventType EXPORT_FINISH = 10;
inline constexpr EventType EXPORT_FINISH_EMPTY = 11;
inline constexpr EventType EXPORT_START = 12;
inline constexpr EventType EXPORT_TRANSPORT = 13;
inline constexpr EventType EXPORT_TRANSPORT_FAILED = 14;
inline constexpr EventType EXPORT_TRANSPORT_FINISH = 15;
inline constexpr EventType DETAIL_VIEW = 16;
inline constexpr EventType FRONTEND_ERROR = 17;
inline constexpr EventType SEARCH = 18;
inline constexpr EventType INDEX_SWITCH = 19;
inline constexpr EventType OBJECT_INDEX = 20;
inline constexpr EventType OBJECT_INDEX_ERROR = 21;
inline constexpr EventType OBJECT_INDEX_REQUEUE = 22;
inline constexpr EventType REINDEX_DONE = 23;
inline constexpr EventType REINDEX_ERROR = 24;
inline constexpr EventType REINDEX_INDEX_PURGED = 25;
inline constexpr EventType REINDEX_QUEUED = 26;
inline constexpr EventType REINDEX_START = 27;
inline constexpr EventType LDAP_DEBUG = 28;
inline constexpr EventType LDAP_ERROR = 29;
inline constexpr EventType SAML_DEBUG = 30;
inline constexpr EventType SAML_ERROR = 31;
inline constexpr EventType USER_LOGIN = 32;
inline constexpr EventType USER_LOGOUT = 33;
inline constexpr EventType CUSTOM_DATA_TYPE_UPDATER_DEBUG = 34;
inline constexpr EventType CUSTOM_DATA_TYPE_UPDATER_ERROR = 35;
inline constexpr EventType EMAIL_SENT = 36;
inline constexpr EventType EMAIL_SENT_FAILED = 37;
inline constexpr EventType FILE_DELETE = 38;
inline constexpr EventType FILE_DELETE_ERROR = 39;
inline constexpr EventType FILE_METADATA = 40;
inline constexpr EventType FILE_METADATA_ERROR = 41;
inline constexpr EventType FILE_PRODUCE = 42;
inline constexpr EventType FILE_PRODUCE_ERROR = 43;
inline constexpr EventType JANITOR = 44;
inline constexpr EventType JANITOR_ERROR = 45;
inline constexpr EventType NOTIFICATION_SCHEDULER_FAILED = 46;
inline constexpr EventType OBJECT_DELETE = 47;
inline constexpr EventType OBJECT_INSERT = 48;
inline constexpr EventType OBJECT_UPDATE = 49;
inline constexpr EventType FILE_UPLOAD = 50;
inline constexpr EventType FILE_UPLOAD_ERROR = 51;
inline constexpr EventType FILE_UPLOAD_REMOTE = 52;

inline constexpr GroupType GROUP_ADMIN = 1;
inline constexpr GroupType GROUP_DOWNLOAD = 2;
inline constexpr GroupType GROUP_EXPORT = 3;
inline constexpr GroupType GROUP_FRONTEND = 4;
inline constexpr GroupType GROUP_INDEX = 5;
inline constexpr GroupType GROUP_LOGIN_LOGOUT = 6;
inline constexpr GroupType GROUP_PLUGIN = 7;
inline constexpr GroupType GROUP_SYSTEM = 8;
inline constexpr GroupType GROUP_UPLOAD = 9;

struct GroupDefT {
  std::string Name;
  GroupType Type = 0;
  bool operator==(const GroupDefT&) const = default;

  // The names of the built-in types of this group, sorted ascending.
  std::vector<std::string> EventNames() const;
};

struct EventDefT {
  std::string Name;
  EventType Type = 0;
  event::GroupType GroupType = 0;
  bool User = false;      // events of this type can record the acting user
  bool Pollable = false;  // saved events of this type are pollable
  bool operator==(const EventDefT&) const = default;
};

struct EventDefTs : std::vector<EventDefT> {
  using std::vector<EventDefT>::vector;
  // The names, sorted in ascending byte order.
  std::vector<std::string> Names() const;
  // The definitions the predicate accepts, in order; no predicate accepts
  // all.
  EventDefTs Filter(const std::function<bool(const EventDefT&)>& accept = {}) const;
};

// Event types by name (the built-in ones, or those together with the custom
// types of plugins in the event settings).
struct EventByNameT : std::map<std::string, EventDefT, std::less<>> {
  // The definitions of the group, in no particular order.
  EventDefTs ByGroup(GroupType group) const;
  // The definition of the name, or the empty one.
  EventDefT Find(std::string_view name) const;
};

// The catalogue tables.
const std::map<EventType, EventDefT>& TypesByNumber();
const EventByNameT& TypesByName();
const std::map<GroupType, GroupDefT>& GroupsByNumber();
const std::map<std::string, GroupDefT, std::less<>>& GroupsByName();

// The catalogue name of the number; "" outside 2 to 52.
std::string ToString(EventType type);
// The definition of a built-in number, or the empty one.
EventDefT TypeDef(EventType type);
// The group of a number, or the empty one.
GroupDefT GroupDef(GroupType group);
// All nine groups, sorted by name.
std::vector<GroupDefT> Groups();

}  // namespace vyro::event
