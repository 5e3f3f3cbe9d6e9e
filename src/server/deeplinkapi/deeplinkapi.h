// deeplinkapi: the deep-link road GET and HEAD "/objects" and every path
// below it: one object or one of its files, served to browsers and
// programs with the caller's rights, or those of "system:deep_link".
#pragma once

#include <string_view>

#include "core/global/context_fwd.h"

namespace http {
class Router;
}
namespace vyro::database {
class Tx;
}

namespace vyro::deeplinkapi {

// A context of tx whose session is that of the user with the reference;
// a missing user throws ErrUserNotFound, a failed load "Unable to get user
// %q: ...".
global::Context SessionWithUserByRef(database::Tx& tx, std::string_view reference);

void RegisterDeepLinkRoutes(http::Router& router);

}  // namespace vyro::deeplinkapi
