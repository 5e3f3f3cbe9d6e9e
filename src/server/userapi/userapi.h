// userapi: the user endpoints below "/api/v1/user": the caller's session,
// the user list, one user, saving users, deleting, archiving and
// unarchiving a user, and changing one's own password; and the save road
// of user records that the self-registration page shares.
//
// Contract: the routes register themselves at program initialisation
// (position 25 of the "/api/v1" list). Every handler runs its right check
// first, does its work in one transaction of the request and throws its
// failures to the error writer.
#pragma once

#include <vector>

#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "base/query.h"
#include "core/global/context_fwd.h"

namespace http {
class Router;
}

namespace vyro::database {
class Tx;
}

namespace vyro::userapi {

// Adds the "/user" routes to the "/api/v1" router.
void RegisterUserRoutes(http::Router& r);

// Converts, validates, checks the save rights (not in self-registration
// mode) and saves the records, then queues their pending mails and saves
// them again; inside the caller's write transaction.
user::UserList saveUserApis(database::Tx& tx, const std::vector<user::UserApi>& apis,
                            bool selfRegister, const base::UrlValues& query);

}  // namespace vyro::userapi
