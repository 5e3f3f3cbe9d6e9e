// object principal names: the users and groups that the owners, creators
// and ACL principals of loaded objects name, read once per load, and the
// principal JSON they render with (kind, id, version, type, display name).
//
// Read-only once loaded; shared by the objects of one load.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "loca/language.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
struct User;
}
namespace vyro::group {
struct Group;
}

namespace vyro::object {

struct WhoNames {
  std::unordered_map<int64_t, std::shared_ptr<const user::User>> Users;
  std::unordered_map<int64_t, std::shared_ptr<const group::Group>> Groups;
};

// The users and groups the principals name, one query per kind; null when
// they name none. Ids without a stored record are left out.
std::shared_ptr<const WhoNames> LoadWhoNames(database::Tx& tx, const acl::WhoList& whos);

// The principal's JSON: a user or group found in names with its display
// record, anything else as acl::WhoToApi writes it. byReference writes
// "lookup:_id" {"reference": ...} in place of "_id" (neither without a
// reference); languages choose the group's display name.
boost::json::value WhoNamesToApi(const WhoNames* names, const acl::Who* who,
                                 std::span<const loca::LanguageTag> languages, bool byReference);

}  // namespace vyro::object
