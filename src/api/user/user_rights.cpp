/*
 * Decides whether the session user may read, delete or save the given records, and reports a
 * refusal by throwing. Read and delete look for one named right in the compiled rows of each
 * record. A save goes over the list twice: memberships and the write right come first, then the
 * manager or the self-service rules, chosen once for the whole list. What a user had before is
 * taken from the stored version and compared with the posted one, so both have to be loaded before
 * the call. Nothing is written here.
 */
#include "api/user/user_rights.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "api/acl/errors.h"
#include "core/global/context.h"

namespace vyro::user {

namespace {

// Keeps a reference to the session's user record without owning it, so a caller must not outlive
// the context it was taken from.
struct caller {
  const User& user;
  acl::Who who;
  bool root;
};

caller callerOf(const global::Context& ctx) {
  const Session* s = SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return caller{*s->User, s->User->Who(), s->User->IsSystemRoot()};
}

// Narrows the rows to those that apply to `who` and then looks for the first that grants the name.
// The rows must be compiled beforehand.
bool holds(const acl::RightList& rows, const acl::Who& who, std::string_view name) {
  right::Check check;
  check.RightName = std::string(name);
  return rows.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
}

void needEach(const global::Context& ctx, std::span<const std::shared_ptr<User>> users,
              std::string_view name) {
  // Comes before the loop so that an empty list without a session user still throws.
  const caller c = callerOf(ctx);
  if (c.root) return;
  for (const auto& u : users) {
    // A null entry is refused like a missing right.
    if (u == nullptr || !holds(u->CompiledRightList, c.who, name)) {
      throw acl::ErrRightRequired().Right(std::string(name));
    }
  }
}

// The group record of a membership: the one loaded with it, else the
// request's group of that id.
std::shared_ptr<const Group> groupOf(const global::Context& ctx, const UserGroups& groups,
                                     int64_t id) {
  if (auto g = groups.ById(id)) return g;
  if (const GroupList* all = ctx.Find(kGroupListKey)) {
    for (const auto& g : *all) {
      if (g != nullptr && g->Id == id) return g;
    }
  }
  return nullptr;
}

// A group found neither in the memberships nor in the request's list is refused, so an unknown id
// cannot be linked. An empty id list passes.
void needInGroups(const global::Context& ctx, const caller& c, const UserGroups& groups,
                  const base::IntArr& ids, std::string_view name) {
  for (int64_t id : ids) {
    auto g = groupOf(ctx, groups, id);
    if (g == nullptr || !holds(g->CompiledRightList, c.who, name)) {
      throw acl::ErrRightRequired().Right(std::string(name));
    }
  }
}

void memberships(const global::Context& ctx, const caller& c, const UserSave& s) {
  const User& u = *s.User;
  const bool self = u.Id == c.user.Id;
  if (s.Current == nullptr) {
    // A new user has no stored memberships to compare with, so each posted group needs "link";
    // there is no stored row to ask for "write" either.
    if (s.WasSent("_groups")) needInGroups(ctx, c, u.Groups, u.Groups.GroupIds(), "link");
    return;
  }
  if (s.WasSent("_groups")) {
    const base::IntArr posted = u.Groups.GroupIds();
    const base::IntArr stored = s.Current->Groups.GroupIds();
    // With groups 7 and 8 posted and 8 stored, OnlyA is {7} and OnlyB is empty: 7 needs "link",
    // and the unchanged 8 needs nothing.
    const base::Int64IntersectResult diff = base::Int64Intersect(posted, stored);
    needInGroups(ctx, c, u.Groups, diff.OnlyA, "link");
    // Removed groups are looked up in the stored record, as the posted one no longer carries them.
    needInGroups(ctx, c, s.Current->Groups, diff.OnlyB, "unlink");
  }
  // Placed after the group checks: changing one's own record waives "write", but not "link" and
  // "unlink".
  if (self) return;
  // Owner and rows come from the stored version, so an owner posted in the same request has no
  // say.
  if (s.Current->Owner != nullptr && s.Current->Owner->MatchesWho(c.who)) return;
  if (!holds(s.Current->CompiledRightList, c.who, "write")) {
    throw acl::ErrRightRequired().Right("write");
  }
}

// The key being sent is enough for a refusal, even when its value is unchanged.
void refuseAclKeys(const UserSave& s) {
  if (s.WasSent("_system_rights")) throw acl::ErrUserSelfUpdate().Field("_system_rights");
  if (s.WasSent("_acl")) throw acl::ErrUserSelfUpdate().Field("_acl");
}

// The groups of new memberships grant their system rights to the member: a
// manager hands out only what it holds itself.
void grantsNoMore(const caller& c, const UserGroups& groups, const base::IntArr& ids) {
  std::vector<const acl::SystemRights*> granted;
  for (int64_t id : ids) {
    if (auto g = groups.ById(id)) granted.push_back(&g->SystemRights);
  }
  if (!granted.empty()) {
    // IsLessOrEqual refuses by throwing. A manager without "system.config" cannot add a member to
    // a group that grants it.
    acl::MergeSystemRights(granted).IsLessOrEqual(c.user.CompileUserSystemRights());
  }
}

void manager(const caller& c, const UserSave& s) {
  const User& u = *s.User;
  const bool self = u.Id == c.user.Id;
  if (s.Current == nullptr) {
    if (!c.root) {
      c.user.SystemRightParmBool("system.user", "create");
      // The groups of a new user grant their system rights; a manager
      // hands out only what it holds itself.
      grantsNoMore(c, u.Groups, u.Groups.GroupIds());
      if (s.WasSent("_acl")) c.user.SystemRightParmBool("system.user", "create_acl");
      if (s.WasSent("_system_rights")) {
        c.user.SystemRightParmBool("system.user", "create_system_rights");
      }
    }
  } else {
    if (!c.root && s.WasSent("_groups")) {
      // Groups the user already belongs to are left out, since this save grants nothing new
      // through them.
      const base::Int64IntersectResult diff =
          base::Int64Intersect(u.Groups.GroupIds(), s.Current->Groups.GroupIds());
      grantsNoMore(c, u.Groups, diff.OnlyA);
    }
    // Both types are tested, so a save that changes the type to or from system is covered. For
    // system users this binds root as well.
    if ((self && !c.root) || u.Type == kTypeSystem || s.Current->Type == kTypeSystem) {
      refuseAclKeys(s);
    }
    if (!c.root) {
      if (s.WasSent("_acl")) c.user.SystemRightParmBool("system.user", "edit_acl");
      if (s.WasSent("_system_rights")) {
        c.user.SystemRightParmBool("system.user", "edit_system_rights");
      }
    }
  }
  if (c.root || !s.WasSent("_system_rights")) return;
  const acl::SystemRights own = c.user.CompileUserSystemRights();
  const acl::SystemRights previous =
      s.Current != nullptr ? s.Current->SystemRights : acl::SystemRights{};
  // Lower bound: rights taken away must be the manager's own.
  if (s.Current != nullptr) u.SystemRights.Removed(previous).IsLessOrEqual(own);
  const std::array<const acl::SystemRights*, 2> tables{&own, &previous};
  // Upper bound: the manager's rights joined with the previous ones. If the user had
  // "system.config" and the manager lacks it, posting it again passes, while leaving it out fails
  // the check above.
  u.SystemRights.IsLessOrEqual(acl::MergeSystemRights(tables));
}

// What a user may change of its own record without "system.user" beyond
// the personal fields that "system.user.write_self" guards: its
// preferences and the record's identity. Everything else (type, owner,
// login, reference, login bounds, the password-change flag, passwords,
// pin codes) is a manager's; memberships need the groups' rights.
constexpr std::string_view kSelfKeys[] = {
    "_basetype",
    "user",
    "_id",
    "_version",
    "lookup:_id",
    "frontend_language",
    "database_languages",
    "search_languages",
    "frontend_prefs",
    "custom_data",
    "mail_schedule",
    "remarks",
    "picture",
    "_groups",
    // Output keys a client may send back unchanged; they are never read.
    "_generated_rights",
    "_generated_displayname",
    "_created_at",
    "_updated_at",
    "_archived_at",
    "_last_seen_at",
    "email_confirmed_at",
    "confirm_email_sent_at",
    "welcome_email_sent_at",
    "__who_read",
    "__who_preset",
};

// Each key here also needs an entry in kFields in selfService; without one it would be accepted
// with no parameter checked.
constexpr std::string_view kWriteSelfKeys[] = {
    "confirm_email", "first_name",   "last_name",   "displayname",
    "company",       "department",   "phone",       "address_supplement",
    "street",        "house_number", "postal_code", "town",
    "state",         "country",
};

void selfService(const caller& c, const UserSave& s) {
  if (s.User->Id != c.user.Id || s.Current == nullptr) {
    throw acl::ErrSystemRightRequired().Rights("system.user");
  }
  // This and the e-mail check run before the key lists, which would otherwise refuse the same keys
  // with the less exact SystemRightRequired.
  refuseAclKeys(s);
  if (s.WasSent("email")) throw acl::ErrUserSelfUpdate().Field("email");
  for (const std::string& key : s.Sent) {
    const auto listed = [&](std::span<const std::string_view> keys) {
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    if (!listed(kSelfKeys) && !listed(kWriteSelfKeys)) {
      throw acl::ErrSystemRightRequired().Rights("system.user");
    }
  }
  // Maps a posted key to the parameter that permits it; the seven address keys share "address".
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"confirm_email", "confirm_email"},
      {"first_name", "first_name"},
      {"last_name", "last_name"},
      {"displayname", "displayname"},
      {"company", "company"},
      {"department", "department"},
      {"phone", "phone"},
      {"address_supplement", "address"},
      {"street", "address"},
      {"house_number", "address"},
      {"postal_code", "address"},
      {"town", "address"},
      {"state", "address"},
      {"country", "address"},
  };
  for (const auto& [key, param] : kFields) {
    if (!s.WasSent(key)) continue;
    try {
      c.user.SystemRightParmBool("system.user.write_self", param);
    } catch (const acl::ErrSystemRightRequiredError&) {
      // Names the parameter, not the key: a refused "street" is reported as "address".
      throw acl::ErrUserSelfUpdate().Field(std::string(param));
    }
  }
}

}  // namespace

void CheckUserReadRight(const global::Context& ctx, std::span<const std::shared_ptr<User>> users) {
  needEach(ctx, users, "read");
}

void CheckUserDeleteRight(const global::Context& ctx,
                          std::span<const std::shared_ptr<User>> users) {
  needEach(ctx, users, "delete");
}

void CheckUserSaveRight(const global::Context& ctx, std::span<const UserSave> users) {
  const caller c = callerOf(ctx);
  if (!c.root) {
    // Runs over the whole list first, so a membership refusal for a later user comes ahead of a
    // system-right refusal for an earlier one.
    for (const UserSave& s : users) memberships(ctx, c, s);
  }
  const bool isManager = c.root || c.user.CompileUserSystemRights().has("system.user");
  for (const UserSave& s : users) {
    if (isManager) {
      manager(c, s);
    } else {
      selfService(c, s);
    }
  }
}

}  // namespace vyro::user
