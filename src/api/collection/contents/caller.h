// The session user as the contents operations see it (package-internal).
#pragma once

#include <string_view>

#include "api/acl/right_list.h"
#include "api/collection/collection.h"
#include "api/right/right.h"
#include "core/global/context_fwd.h"

namespace vyro::user {
struct User;
}

namespace vyro::collection::contents {

struct Caller {
  const user::User& user;
  acl::Who who;
  bool root = false;

  // The collection's owner principal covers the user.
  bool Covered(const collection::Collection& c) const {
    return c.Owner != nullptr && c.Owner->MatchesWho(who);
  }
  // The collection's compiled rows, reduced to the user, grant the check.
  bool Holds(const collection::Collection& c, const right::Check& check) const {
    return c.CompiledRightList.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
  }
  bool Holds(const collection::Collection& c, std::string_view right) const {
    right::Check check;
    check.RightName = std::string(right);
    return Holds(c, check);
  }
};

// The session user; acl AuthSessRequired without one.
Caller CallerOf(const global::Context& ctx);
// The session user or null.
const user::User* SessionUser(const global::Context& ctx);

}  // namespace vyro::collection::contents
