// Test support of the pool package: sessions of the small cast that the
// pool tests share.
#pragma once

#include <memory>

#include "api/group/group.h"
#include "api/user/user.h"
#include "core/global/context.h"

namespace vyro::pool::testing {

// A context with the session of user id: 1 holds "system.root", 2 is a
// member of group 7, every other id is a plain user.
inline global::Context SessionOf(int64_t id) {
  auto u = std::make_shared<user::User>();
  u->Id = id;
  user::GroupList groups;
  if (id == 2) {
    auto g = std::make_shared<group::Group>();
    g->Id = 7;
    groups.push_back(g);
  }
  u->CompiledGroupList = groups;
  if (id == 1) u->SystemRights["system.root"] = {};
  user::Session s;
  s.UserId = id;
  s.User = u;
  return global::Context().WithValue(user::kSessionKey, std::move(s));
}

}  // namespace vyro::pool::testing
