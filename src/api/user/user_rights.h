// user rights: the checks that the user handlers run before they show,
// save or delete user records: read and delete by the compiled rights, and
// the save check that separates user managers (holders of "system.user")
// from users changing their own record, keeps managers from granting
// system rights they do not hold, and guards memberships with the groups'
// "link" and "unlink" rights.
//
// Contract: the records carry the rights compiled for the request's session
// user (CompileRights); the checks only read them and the session, and
// throw the first refusal: RightRequired or UserSelfUpdate (rightcheck),
// SystemRightRequired (acl). Without a session user they throw
// AuthSessRequired.
#pragma once

#include <memory>
#include <set>
#include <span>
#include <string>

#include "api/user/user.h"
#include "core/global/context_fwd.h"

namespace vyro::user {

// A user to be saved as the save check sees it: the posted record, its
// stored version (null for a new user), and the top-level keys that the
// posted JSON record carried ("_groups", "_acl", "_system_rights", "email",
// "phone", ...).
struct UserSave {
  std::shared_ptr<const user::User> User;
  std::shared_ptr<const user::User> Current;
  std::set<std::string, std::less<>> Sent;

  bool WasSent(std::string_view key) const { return Sent.contains(key); }
};

// Root passes; otherwise every user needs "read" among its compiled rights
// reduced to the session user (RightRequired "read").
void CheckUserReadRight(const global::Context& ctx, std::span<const std::shared_ptr<User>> users);
// The same with "delete".
void CheckUserDeleteRight(const global::Context& ctx, std::span<const std::shared_ptr<User>> users);
// Memberships and the write right of stored users (skipped for root), then
// the system rights: the manager case for holders of "system.user" and
// root, else self-service. The groups of a new user need "link" like the
// added groups of a stored user when "_groups" is sent.
void CheckUserSaveRight(const global::Context& ctx, std::span<const UserSave> users);

}  // namespace vyro::user
