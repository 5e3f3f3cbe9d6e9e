// user display record: what a user shows of himself where he appears as a
// principal (owner, creator, ACL row, acting user of an event).
#pragma once

#include <boost/json/object.hpp>

namespace vyro::user {

struct User;

// "_id", "_version", "type", "login" (only for the types "email" and
// "collection": other logins are credentials, not names),
// "frontend_language" when set, "_generated_displayname" and "picture"
// null. byReference writes "lookup:_id" {"reference": ...} in place of
// "_id" (neither without a reference).
boost::json::object WhoUserApi(const User& u, bool byReference = false);

}  // namespace vyro::user
