// rightcheck: the entry requirements that API handlers run before they
// decode or change anything (a session user, system rights), the
// validation of system-right values against the configuration, and the
// per-user ACL and system-right validation of posted users.
//
// Contract: every function reads the caller from the request context (the
// session and its user; a context without session, or a session without
// user, has no session user) and only request-scoped data; none writes to
// the database or keeps state. Failures are thrown as typed errors
// (errors.h, and SystemRightRequired / SystemRightWrongValue of acl).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/acl/system_rights.h"
#include "api/group/group_api.h"
#include "api/object/model/object.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "core/global/context_fwd.h"

namespace vyro::rightcheck {

// Throws AuthSessRequired without a session user.
void RequireUser(const global::Context& ctx);
// Throws AuthSessRequired without a session user; otherwise passes when the
// user's compiled system rights hold one of the names or "system.root",
// else throws SystemRightRequired naming the names and then "system.root"
// (joined by ", "). Names may carry parameter expressions ("system.group[create]").
void Require(const global::Context& ctx, std::span<const std::string> names);
void Require(const global::Context& ctx, std::initializer_list<std::string> names);

// Validates the parameter values of a user's or group's system rights: the
// version names of "preview-versions", the column API ids of
// "uxo-column-select" (the context's CURRENT data model), the object type
// API ids of "objecttype-select" and the pool ids of "pool-select"
// (acl::CheckLookups). Examines everything and changes nothing; throws the
// first SystemRightWrongValue ("<right>.<param>", the value as text).
void checkSystemRights(const global::Context& ctx, const acl::SystemRights& rights);

// checkSystemRights on the user's system rights (thrown at once), then the
// ACL validation of its rows in the "user" context, which cleans them.
void checkUser(const global::Context& ctx, user::User& u);
// checkUser on every user, the first fault thrown after all were seen.
void CheckUserList(const global::Context& ctx, std::span<const std::shared_ptr<user::User>> users);

// The caller of the request for the group rights; none without a session
// user.
std::optional<group::Requester> GroupRequester(const global::Context& ctx);

// checkSystemRights on the group's system rights (thrown at once), then the
// ACL validation of its rows in the "group" context, which cleans them.
void checkGroup(const global::Context& ctx, group::Group& g);
// checkGroup on every group, the first fault thrown after all were seen.
void CheckGroupList(const global::Context& ctx, const group::GroupList& groups);

// The group rights, for the session user (AuthSessRequired without one);
// root passes each. Read: the owner, else "bag_read". Save: a new group
// needs "system.group[create]", with "_system_rights" sent also
// "[create_system_rights]", with "_acl" sent "[create_acl]"
// (SystemRightRequired); a stored group needs ownership of the stored
// state or "bag_write" in it, and with those keys sent
// "[edit_system_rights]" / "[edit_acl]". Delete: "delete" in the compiled
// rows, owners included. Refusals are RightRequired naming the right; the
// first is thrown.
void CheckGroupReadRight(const global::Context& ctx, const group::GroupList& groups);
void CheckGroupSaveRight(const global::Context& ctx, const group::GroupList& groups);
void CheckGroupDeleteRight(const global::Context& ctx, const group::GroupList& groups);

// The ACL validation of every tag's rows in the "tag" context, which cleans
// them; every tag is examined, the first fault thrown.
void CheckTagList(const global::Context& ctx, const tag::TagList& tags);
// The cleaning of CheckTagList alone, for reads: faults are logged, not
// thrown.
void NormaliseTagList(const global::Context& ctx, const tag::TagList& tags);
// The same for every object's own rows in the "object" context.
void CheckObjectList(const global::Context& ctx, const object::ObjectList& objects);

}  // namespace vyro::rightcheck
