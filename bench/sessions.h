// Benchmark support: the sessions and right rows that the search
// benchmarks give their worlds: a plain user in groups, root, and a pool
// row granting "read" on an object type with the use of some masks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "api/acl/right_list.h"
#include "api/group/group.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/intarr.h"

namespace vyro::bench {

// The session of user 2, a member of `groups` groups with the ids from 101.
inline user::Session GroupMemberSession(int groups) {
  auto u = std::make_shared<user::User>();
  u->Id = 2;
  user::GroupList list;
  for (int g = 0; g < groups; ++g) {
    auto grp = std::make_shared<group::Group>();
    grp->Id = 101 + g;
    list.push_back(grp);
  }
  u->CompiledGroupList = list;
  user::Session s;
  s.UserId = 2;
  s.User = u;
  return s;
}

// The session of user 1, who holds "system.root".
inline user::Session RootSession() {
  auto r = std::make_shared<user::User>();
  r->Id = 1;
  r->SystemRights["system.root"] = {};
  user::Session s;
  s.UserId = 1;
  s.User = r;
  return s;
}

// An active row of who: "read" on the object type, "mask" with the masks.
inline std::shared_ptr<acl::Right> ReadAndMaskRow(std::shared_ptr<const acl::Who> who,
                                                  int64_t objecttype, std::vector<int64_t> masks) {
  auto r = std::make_shared<acl::Right>();
  r->Who = std::move(who);
  r->Active = true;
  auto read = std::make_shared<acl::RightItemApi>();
  read->ObjecttypeApiIds = base::IntArr{objecttype};
  auto mask = std::make_shared<acl::RightItemApi>();
  mask->CompiledMaskIds = base::IntArr(std::move(masks));
  r->Rights = acl::AclItemRights{{"read", read}, {"mask", mask}};
  return r;
}

}  // namespace vyro::bench
