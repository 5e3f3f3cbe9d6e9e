/*
 * Holds the built-in event types and groups as two constant arrays and answers lookups by number
 * or name from four maps built out of them. Catalogue builds the maps on the first call; the
 * accessors hand out references into that one object, while the single lookups return copies. A
 * miss gives a default definition instead of an error, and callers such as EventList::Save detect
 * it by the empty name. A new built-in type needs its constant in the header and a row in kTypes.
 */
#include "db/event/catalogue.h"

#include <algorithm>

namespace vyro::event {

namespace {

// Every group number used in kTypes needs a row here, or GroupDef gives an empty group for its
// types. PLUGIN has a row although no built-in type belongs to it.
const GroupDefT kGroups[] = {
    {"ADMIN", GROUP_ADMIN},   {"DOWNLOAD", GROUP_DOWNLOAD},
    {"EXPORT", GROUP_EXPORT}, {"FRONTEND", GROUP_FRONTEND},
    {"INDEX", GROUP_INDEX},   {"LOGIN_LOGOUT", GROUP_LOGIN_LOGOUT},
    {"PLUGIN", GROUP_PLUGIN}, {"SYSTEM", GROUP_SYSTEM},
    {"UPLOAD", GROUP_UPLOAD},
};

// name, number, group, user, pollable; in the order of the numbers.
const EventDefT kTypes[] = {
    {"BACKUP_DONE", BACKUP_DONE, GROUP_ADMIN, true, true},
    {"BACKUP_FAILED", BACKUP_FAILED, GROUP_ADMIN, true, true},
    {"BASE_CONFIG_ERROR", BASE_CONFIG_ERROR, GROUP_ADMIN, true, false},
    {"BASE_CONFIG_UPDATE", BASE_CONFIG_UPDATE, GROUP_ADMIN, true, true},
    {"FILE_DOWNLOAD", FILE_DOWNLOAD, GROUP_DOWNLOAD, true, false},
    {"FILE_DOWNLOAD_ERROR", FILE_DOWNLOAD_ERROR, GROUP_DOWNLOAD, true, false},
    {"OBJECT_DOWNLOAD", OBJECT_DOWNLOAD, GROUP_DOWNLOAD, true, false},
    {"EXPORT_FAILED", EXPORT_FAILED, GROUP_EXPORT, true, false},
    {"EXPORT_FINISH", EXPORT_FINISH, GROUP_EXPORT, true, false},
    {"EXPORT_FINISH_EMPTY", EXPORT_FINISH_EMPTY, GROUP_EXPORT, true, false},
    {"EXPORT_START", EXPORT_START, GROUP_EXPORT, true, false},
    {"EXPORT_TRANSPORT", EXPORT_TRANSPORT, GROUP_EXPORT, true, false},
    {"EXPORT_TRANSPORT_FAILED", EXPORT_TRANSPORT_FAILED, GROUP_EXPORT, true, false},
    {"EXPORT_TRANSPORT_FINISH", EXPORT_TRANSPORT_FINISH, GROUP_EXPORT, true, false},
    {"DETAIL_VIEW", DETAIL_VIEW, GROUP_FRONTEND, true, false},
    {"FRONTEND_ERROR", FRONTEND_ERROR, GROUP_FRONTEND, false, false},
    {"SEARCH", SEARCH, GROUP_FRONTEND, true, false},
    {"INDEX_SWITCH", INDEX_SWITCH, GROUP_INDEX, false, false},
    {"OBJECT_INDEX", OBJECT_INDEX, GROUP_INDEX, false, false},
    {"OBJECT_INDEX_ERROR", OBJECT_INDEX_ERROR, GROUP_INDEX, false, false},
    {"OBJECT_INDEX_REQUEUE", OBJECT_INDEX_REQUEUE, GROUP_INDEX, false, false},
    {"REINDEX_DONE", REINDEX_DONE, GROUP_INDEX, false, false},
    {"REINDEX_ERROR", REINDEX_ERROR, GROUP_INDEX, false, false},
    {"REINDEX_INDEX_PURGED", REINDEX_INDEX_PURGED, GROUP_INDEX, false, false},
    {"REINDEX_QUEUED", REINDEX_QUEUED, GROUP_INDEX, false, false},
    {"REINDEX_START", REINDEX_START, GROUP_INDEX, false, false},
    {"LDAP_DEBUG", LDAP_DEBUG, GROUP_LOGIN_LOGOUT, true, false},
    {"LDAP_ERROR", LDAP_ERROR, GROUP_LOGIN_LOGOUT, true, false},
    {"SAML_DEBUG", SAML_DEBUG, GROUP_LOGIN_LOGOUT, true, false},
    {"SAML_ERROR", SAML_ERROR, GROUP_LOGIN_LOGOUT, true, false},
    {"USER_LOGIN", USER_LOGIN, GROUP_LOGIN_LOGOUT, true, false},
    {"USER_LOGOUT", USER_LOGOUT, GROUP_LOGIN_LOGOUT, true, false},
    {"CUSTOM_DATA_TYPE_UPDATER_DEBUG", CUSTOM_DATA_TYPE_UPDATER_DEBUG, GROUP_SYSTEM, false, false},
    {"CUSTOM_DATA_TYPE_UPDATER_ERROR", CUSTOM_DATA_TYPE_UPDATER_ERROR, GROUP_SYSTEM, false, false},
    {"EMAIL_SENT", EMAIL_SENT, GROUP_SYSTEM, false, false},
    {"EMAIL_SENT_FAILED", EMAIL_SENT_FAILED, GROUP_SYSTEM, false, false},
    {"FILE_DELETE", FILE_DELETE, GROUP_SYSTEM, false, false},
    {"FILE_DELETE_ERROR", FILE_DELETE_ERROR, GROUP_SYSTEM, false, false},
    {"FILE_METADATA", FILE_METADATA, GROUP_SYSTEM, false, false},
    {"FILE_METADATA_ERROR", FILE_METADATA_ERROR, GROUP_SYSTEM, false, false},
    {"FILE_PRODUCE", FILE_PRODUCE, GROUP_SYSTEM, false, false},
    {"FILE_PRODUCE_ERROR", FILE_PRODUCE_ERROR, GROUP_SYSTEM, false, false},
    {"JANITOR", JANITOR, GROUP_SYSTEM, false, false},
    {"JANITOR_ERROR", JANITOR_ERROR, GROUP_SYSTEM, false, false},
    {"NOTIFICATION_SCHEDULER_FAILED", NOTIFICATION_SCHEDULER_FAILED, GROUP_SYSTEM, false, false},
    {"OBJECT_DELETE", OBJECT_DELETE, GROUP_SYSTEM, true, true},
    {"OBJECT_INSERT", OBJECT_INSERT, GROUP_SYSTEM, true, true},
    {"OBJECT_UPDATE", OBJECT_UPDATE, GROUP_SYSTEM, true, true},
    {"FILE_UPLOAD", FILE_UPLOAD, GROUP_UPLOAD, true, false},
    {"FILE_UPLOAD_ERROR", FILE_UPLOAD_ERROR, GROUP_UPLOAD, true, false},
    {"FILE_UPLOAD_REMOTE", FILE_UPLOAD_REMOTE, GROUP_UPLOAD, true, false},
};

// The maps hold their own copies of the array rows, so each definition exists once by number and
// once by name.
struct Tables {
  std::map<EventType, EventDefT> byNumber;
  EventByNameT byName;
  std::map<GroupType, GroupDefT> groupsByNumber;
  std::map<std::string, GroupDefT, std::less<>> groupsByName;

  Tables() {
    for (const GroupDefT& g : kGroups) {
      // Assignment by key means a repeated name or number would silently keep the last row and
      // leave the map one entry short; the table sizes checked in the tests would show it.
      groupsByName[g.Name] = g;
      groupsByNumber[g.Type] = g;
    }
    for (const EventDefT& t : kTypes) {
      byNumber[t.Type] = t;
      byName[t.Name] = t;
    }
  }
};

const Tables& Catalogue() {
  // A function-local static: the language guarantees that it is built once even when several
  // threads make the first call together. Being const, it can then be read without a lock.
  static const Tables t;
  return t;
}

}  // namespace

std::vector<std::string> GroupDefT::EventNames() const {
  EventDefTs defs;
  for (const EventDefT& t : kTypes) {
    // Matches by group name, not by Type, so a GroupDefT with only the Name filled in works too.
    // "UPLOAD" gives the three FILE_UPLOAD types; "PLUGIN" and an empty name give an empty list.
    if (GroupDef(t.GroupType).Name == Name) defs.push_back(t);
  }
  return defs.Names();
}

std::vector<std::string> EventDefTs::Names() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const EventDefT& d : *this) names.push_back(d.Name);
  // The list can be in any order, such as that of the numbers, where FILE_DOWNLOAD (6) comes
  // before EXPORT_FAILED (9). Equal names are all kept.
  std::sort(names.begin(), names.end());
  return names;
}

EventDefTs EventDefTs::Filter(const std::function<bool(const EventDefT&)>& accept) const {
  EventDefTs out;
  for (const EventDefT& d : *this) {
    // The empty function is tested first because calling it would throw std::bad_function_call.
    if (!accept || accept(d)) out.push_back(d);
  }
  return out;
}

EventDefTs EventByNameT::ByGroup(GroupType group) const {
  EventDefTs out;
  // Compares the stored group number in a walk over the whole map, so the result comes out in name
  // order. On a map that also holds plugin types, those of the group are included.
  for (const auto& [name, def] : *this) {
    if (def.GroupType == group) out.push_back(def);
  }
  return out;
}

EventDefT EventByNameT::Find(std::string_view name) const {
  // The map's std::less<> comparator lets a string_view be looked up without building a
  // std::string. The result is a copy and stays valid if the map goes away.
  auto it = find(name);
  return it == end() ? EventDefT{} : it->second;
}

const std::map<EventType, EventDefT>& TypesByNumber() { return Catalogue().byNumber; }
const EventByNameT& TypesByName() { return Catalogue().byName; }
const std::map<GroupType, GroupDefT>& GroupsByNumber() { return Catalogue().groupsByNumber; }
const std::map<std::string, GroupDefT, std::less<>>& GroupsByName() {
  return Catalogue().groupsByName;
}

// Knows the built-in numbers only. Custom plugin types share the number 1, which has no row, so
// TypeDef(1) is the empty definition just like TypeDef(0) or TypeDef(53).
EventDefT TypeDef(EventType type) {
  auto it = TypesByNumber().find(type);
  return it == TypesByNumber().end() ? EventDefT{} : it->second;
}

// Group 0, which an empty event definition carries, has no row either, so
// GroupDef(TypeDef(1).GroupType) ends in the empty group.
GroupDefT GroupDef(GroupType group) {
  auto it = GroupsByNumber().find(group);
  return it == GroupsByNumber().end() ? GroupDefT{} : it->second;
}

// The empty result for 0 and 1 matters to EventList::Save: an event with such a number must bring
// its type name along, or the save is refused.
std::string ToString(EventType type) { return TypeDef(type).Name; }

std::vector<GroupDefT> Groups() {
  std::vector<GroupDefT> out;
  // The order by name comes from the map's key order; no sort is needed.
  for (const auto& [name, g] : GroupsByName()) out.push_back(g);
  return out;
}

}  // namespace vyro::event
