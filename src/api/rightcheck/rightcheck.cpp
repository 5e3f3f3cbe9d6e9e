/*
 * Guards API requests: it takes the caller from the session in the request context and either
 * returns or throws a typed error. Checks of posted users and groups test the system-right values
 * first and the ACL rows second, and their list forms collect faults in a FirstFault, so entries
 * behind a faulty one are still examined. The group read, save and delete checks work differently:
 * root passes at once, and the first refusal ends the loop.
 */
#include "api/rightcheck/rightcheck.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/errors.h"
#include "api/acl/right_check.h"
#include "api/datamodel/datamodel.h"
#include "core/global/context.h"

namespace vyro::rightcheck {

namespace {

// Returns the session's own user, not a copy, so the reference must not be kept beyond the
// request's context. A missing session and a session with a null user end in the same error.
const user::User& sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return *s->User;
}

}  // namespace

void RequireUser(const global::Context& ctx) { (void)sessionUser(ctx); }

// Works on a copy, so the caller's list stays as it was. Root goes in last, which is also its
// place in the error text, and an empty list becomes a check for root alone.
void Require(const global::Context& ctx, std::span<const std::string> names) {
  const user::User& u = sessionUser(ctx);
  std::vector<std::string> withRoot(names.begin(), names.end());
  withRoot.emplace_back("system.root");
  u.HasSystemRight(withRoot);
}

void Require(const global::Context& ctx, std::initializer_list<std::string> names) {
  Require(ctx, std::span<const std::string>(names.begin(), names.size()));
}

void checkSystemRights(const global::Context& ctx, const acl::SystemRights& rights) {
  const acl::CheckLookups& lookups = acl::LookupsOf(ctx);
  // May be null when the context carries no data model; every column id then counts as unknown.
  const datamodel::Datamodel* model = ctx.Find(datamodel::kCurrentKey);
  acl::FirstFault first;
  // Records the fault without throwing, so the loops go on to the remaining values. Right
  // "plugin.x" with parameter "p" is reported as "plugin.x.p".
  auto wrong = [&first](const std::string& right, const std::string& param, std::string value) {
    first.Keep(std::make_exception_ptr(
        acl::ErrSystemRightWrongValue().Right(right + "." + param).Value(std::move(value))));
  };
  for (const auto& [name, right] : rights) {
    for (const auto& [paramName, value] : right.Params) {
      // Without a parameter definition there is no type to check the value against.
      if (!value.Param) continue;
      const std::string& type = value.Param->Type;
      if (type == "preview-versions") {
        for (const auto& v : value.StringList.value_or(std::vector<std::string>{})) {
          if (!lookups.RightsManagedVersion(v)) wrong(name, paramName, v);
        }
        continue;
      }
      // A plain function pointer, so the lambdas below can capture nothing and get the lookups and
      // the model as arguments.
      bool (*known)(const acl::CheckLookups&, const datamodel::Datamodel*, int64_t) = nullptr;
      if (type == "uxo-column-select") {
        known = [](const acl::CheckLookups&, const datamodel::Datamodel* m, int64_t id) {
          return id > 0 && m != nullptr && m->ColumnByApiId(id) != nullptr;
        };
      } else if (type == "objecttype-select") {
        known = [](const acl::CheckLookups& l, const datamodel::Datamodel*, int64_t id) {
          return l.HasObjecttype(id);
        };
      } else if (type == "pool-select") {
        known = [](const acl::CheckLookups& l, const datamodel::Datamodel*, int64_t id) {
          return l.HasPool(id);
        };
      } else {
        // Leaves before the loop below, which would otherwise call a null pointer.
        continue;
      }
      for (int64_t id : value.Int64List.value_or(std::vector<int64_t>{})) {
        if (!known(lookups, model, id)) wrong(name, paramName, std::to_string(id));
      }
    }
  }
  first.Throw();
}

void checkUser(const global::Context& ctx, user::User& u) {
  // A wrong value throws here, so the rows of this user are then neither checked nor cleaned.
  checkSystemRights(ctx, u.SystemRights);
  acl::CheckRightList(ctx, right::RightContext::kUser, u.RightList);
}

void CheckUserList(const global::Context& ctx, std::span<const std::shared_ptr<user::User>> users) {
  acl::FirstFault first;
  for (const auto& u : users) {
    if (u != nullptr) first.Run([&] { checkUser(ctx, *u); });
  }
  first.Throw();
}

// Unlike sessionUser, this reports a missing user as an empty result and does not throw.
std::optional<group::Requester> GroupRequester(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) return std::nullopt;
  group::Requester r;
  r.Who = s->User->Who();
  r.Root = s->User->IsSystemRoot();
  r.GlobalCustomBagRead =
      s->User->CompileUserSystemRights().has("system.group[global_custom_bag_read]");
  return r;
}

void checkGroup(const global::Context& ctx, group::Group& g) {
  checkSystemRights(ctx, g.SystemRights);
  acl::CheckRightList(ctx, right::RightContext::kGroup, g.RightList);
}

void CheckGroupList(const global::Context& ctx, const group::GroupList& groups) {
  acl::FirstFault first;
  for (const auto& g : groups) {
    if (g != nullptr) first.Run([&] { checkGroup(ctx, *g); });
  }
  first.Throw();
}

namespace {

// Reduces the compiled rows to those that apply to the caller, then looks for the named right. It
// reads CompiledRightList, not the posted RightList, so the compiled rows must be filled
// beforehand.
bool holdsOn(const group::Group& g, const acl::Who& who, std::string_view name) {
  right::Check check;
  check.RightName = std::string(name);
  return g.CompiledRightList.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
}

// A group without an owner is owned by nobody.
bool owns(const group::Group& g, const acl::Who& who) {
  return g.Owner != nullptr && g.Owner->MatchesWho(who);
}

}  // namespace

// Entries must not be null here, unlike in CheckGroupList.
void CheckGroupReadRight(const global::Context& ctx, const group::GroupList& groups) {
  const user::User& u = sessionUser(ctx);
  if (u.IsSystemRoot()) return;
  const acl::Who who = u.Who();
  for (const auto& g : groups) {
    if (!owns(*g, who) && !holdsOn(*g, who, "bag_read")) {
      throw acl::ErrRightRequired().Right("bag_read");
    }
  }
}

void CheckGroupSaveRight(const global::Context& ctx, const group::GroupList& groups) {
  const user::User& u = sessionUser(ctx);
  if (u.IsSystemRoot()) return;
  const acl::Who who = u.Who();
  auto need = [&u](const char* param) {
    const std::vector<std::string> names{std::string("system.group[") + param + "]", "system.root"};
    u.HasSystemRight(names);
  };
  for (const auto& g : groups) {
    const group::GroupApi* api = g->groupApi.get();
    // Tells whether the key was sent at all. An empty table that was sent still needs the extra
    // right, an absent one does not.
    const bool rightsSent = api != nullptr && api->SystemRights.has_value();
    const bool aclSent = api != nullptr && api->Acl.has_value();
    if (g->Version == 1 || g->currentGroup == nullptr) {
      need("create");
      if (rightsSent) need("create_system_rights");
      if (aclSent) need("create_acl");
      // The group's members get its system rights: a manager hands out
      // only what it holds itself.
      if (rightsSent) g->SystemRights.IsLessOrEqual(u.CompileUserSystemRights());
      // A new group has no stored state, which everything below relies on.
      continue;
    }
    // Ownership and "bag_write" are read from the stored state; otherwise the posted rows could
    // grant the very right being checked.
    const group::Group& stored = *g->currentGroup;
    if (!owns(stored, who) && !holdsOn(stored, who, "bag_write")) {
      throw acl::ErrRightRequired().Right("bag_write");
    }
    if (rightsSent) need("edit_system_rights");
    if (aclSent) need("edit_acl");
    if (rightsSent) {
      // What it grants or takes away beyond the stored state, it must hold.
      const acl::SystemRights own = u.CompileUserSystemRights();
      // With stored rights {A} and a caller holding {B}, posting {A, B} passes both steps. Posting
      // {A, C} fails because C is in neither table, and posting {B} fails because A is taken away
      // without being held.
      g->SystemRights.Removed(stored.SystemRights).IsLessOrEqual(own);
      const std::array<const acl::SystemRights*, 2> tables{&own, &stored.SystemRights};
      g->SystemRights.IsLessOrEqual(acl::MergeSystemRights(tables));
    }
  }
}

void CheckGroupDeleteRight(const global::Context& ctx, const group::GroupList& groups) {
  const user::User& u = sessionUser(ctx);
  if (u.IsSystemRoot()) return;
  const acl::Who who = u.Who();
  for (const auto& g : groups) {
    // Ownership is not consulted, so an owner without a matching "delete" row is refused too.
    if (!holdsOn(*g, who, "delete")) throw acl::ErrRightRequired().Right("delete");
  }
}

void CheckTagList(const global::Context& ctx, const tag::TagList& tags) {
  acl::CheckEachRightList(ctx, right::RightContext::kTag, tags);
}

void NormaliseTagList(const global::Context& ctx, const tag::TagList& tags) {
  acl::NormaliseEachRightList(ctx, right::RightContext::kTag, tags);
}

void CheckObjectList(const global::Context& ctx, const object::ObjectList& objects) {
  acl::CheckEachRightList(ctx, right::RightContext::kObject, objects);
}

}  // namespace vyro::rightcheck
