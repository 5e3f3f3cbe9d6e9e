// search user list: a page of the users the caller may read, in user id
// order, filtered by type, group, time of the last change and archive
// state, read through the user search of the base index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
class UserList;
}

namespace vyro::search {

// The query of the user list, as json::JsonUnmarshalQuery fills it from the
// URL. A number given for "group_ids" or a date counts as its decimal text.
struct UserListQuery {
  int64_t Limit = 0;  // 0 or below: 100; the user search caps it at 1000
  int64_t Offset = 0;
  boost::json::value GroupIds;  // comma-separated ids
  std::string Type;             // comma-separated user types
  boost::json::value ChangedSince;
  boost::json::value ArchivedSince;  // a date, or the text "null": not archived
  bool IncludePassword = false;      // read by the endpoint only

  static constexpr auto Fields() {
    using Q = UserListQuery;
    using record::Field;
    return record::Describe(Field("Limit", &Q::Limit).Json("limit"),
                            Field("Offset", &Q::Offset).Json("offset"),
                            Field("GroupIds", &Q::GroupIds).Json("group_ids"),
                            Field("Type", &Q::Type).Json("type"),
                            Field("ChangedSince", &Q::ChangedSince).Json("changed_since"),
                            Field("ArchivedSince", &Q::ArchivedSince).Json("archived_since"),
                            Field("IncludePassword", &Q::IncludePassword).Json("include_password"));
  }

  // The users of the page in user id order, as the user search of the
  // caller finds them (SearchAcl with a "user" request), on a copy of the
  // query. Throws "Unable to parse changed_since: ..." and "Unable to parse
  // archived_since: ..." for a text that is no ISO 8601 date, and the
  // search's errors unchanged.
  user::UserList Search(database::Tx& tx) const;

 private:
  // Not JSON: what parse works out.
  std::vector<std::string> groupIds_;
  std::vector<std::string> types_;
  std::optional<std::string> changedFrom_;   // RFC 3339, UTC
  std::optional<std::string> archivedFrom_;  // RFC 3339, UTC
  bool notArchived_ = false;

  void parse();
};

}  // namespace vyro::search
