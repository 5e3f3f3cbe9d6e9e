/*
 * Converts group records between their JSON form and the stored form, and compiles what a
 * requester may do with each group. A posted list is first converted record by record, then
 * references are resolved, stored groups are loaded, unsent sections are filled in and rights are
 * compiled last. Output runs the other way and only reads the group. The rights functions depend
 * on order: generated rights, list filtering and the index document read CompiledRightList, which
 * CompileRights fills.
 */
#include "api/group/group_api.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/acl/system_rights.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "core/verrors/catalogue.h"

namespace vyro::group {
namespace {

// The names CompileGeneratedRights probes; a right missing from this list does not show up in a
// group's generated rights.
constexpr std::array<std::string_view, 6> kGroupRights = {"bag_read", "bag_write", "bag_delete",
                                                          "read",     "write",     "delete"};

// Strips blanks at both ends and keeps inner ones: for "  x y " b is 2 and e is 4, so three
// characters from position 2 remain, "x y". Blank input gives "".
std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The sections a record gave, which an update does not take from the
// stored group.
void takeUnsent(Group& g, const GroupApi& api, const Group& stored) {
  if (!api.Group.Reference) g.Reference = stored.Reference;
  if (!api.Owner) g.Owner = stored.Owner;
  if (!api.Group.Name) g.Name = stored.Name;
  if (!api.Group.Type) g.Type = stored.Type;
  if (!api.Group.Displayname) g.Displayname = stored.Displayname;
  if (!api.Group.Comment) g.Comment = stored.Comment;
  if (!api.Pseudonymization) g.Pseudonymization = stored.Pseudonymization;
  if (!api.AuthMethodGroupMaps) g.AuthGroups = stored.AuthGroups;
  // Only an absent key keeps the stored filter; an explicit null leaves the converted filter empty
  // and so removes it.
  if (api.IPSubnetFilter.IsAbsent()) g.IPSubnetFilter = stored.IPSubnetFilter;
  if (!api.SystemRights) g.SystemRights = stored.SystemRights;
  if (api.Acl) {
    g.RightList.CanUpdate(stored.RightList);
  } else {
    g.RightList = stored.RightList;
  }
}

}  // namespace

std::shared_ptr<Group> GroupApi::ApiToObject(database::Tx& tx, GroupLookups* lookups,
                                             bool skipSystemRightErrors) const {
  const global::Context& ctx = tx.Ctx();
  auto g = std::make_shared<group::Group>();
  g->groupApi = std::make_shared<const GroupApi>(*this);
  g->Id = Group.Id;
  g->Version = Group.Version;
  if (Group.Name) g->Name = *Group.Name;
  if (Group.Comment) g->Comment = *Group.Comment;
  if (Pseudonymization) {
    g->Pseudonymization = *Pseudonymization;
    g->Pseudonymization.CheckAndSetDefault();
  }
  if (AuthMethodGroupMaps) g->AuthGroups = AuthMethodGroupMaps->ApiToObject();
  if (IPSubnetFilter.HasValue()) {
    for (const std::string& entry : IPSubnetFilter.Value()) {
      std::string net = trimmed(entry);
      // Blank entries are skipped before parsing, so they raise no error; a list of nothing but
      // blanks ends as an empty filter.
      if (net.empty()) continue;
      // Rejected here because Group::Networks() leaves out entries that do not parse, so a typo
      // would otherwise vanish without notice.
      if (!ParseNetwork(net)) throw acl::ErrInvalidSubnetFilter().Filter(net);
      g->IPSubnetFilter.push_back(std::move(net));
    }
  }
  // For an update without a type this default is provisional: takeUnsent later replaces it with
  // the stored type.
  g->Type = Group.Type ? *Group.Type : "ambrel";
  if (SystemRights) {
    acl::SystemRightsParse parsed = acl::ApiToObject(ctx, *SystemRights);
    if (parsed.Err) {
      // With skipSystemRightErrors the problem is only logged, and the group takes whatever rights
      // the parse returned beside the error.
      if (!skipSystemRightErrors) parsed.Err->Rethrow();
      global::Log(ctx).Warn().Err(*parsed.Err).Msg("Ignoring problems loading SystemRights");
    }
    g->SystemRights = std::move(parsed.Rights);
  }
  if (Group.Reference) {
    std::string ref = trimmed(*Group.Reference);
    if (!ref.empty()) g->Reference = std::move(ref);
  }
  if (Group.Displayname) g->Displayname = *Group.Displayname;
  if (Acl) g->RightList = acl::ApiToObject(*Acl);
  if (Owner) g->Owner = acl::WhoFromApi(*Owner);
  if (Group.LookupId && lookups != nullptr) {
    auto lookup = std::make_shared<GroupLookup>(Group.LookupId->Reference);
    // The callback holds a plain pointer, so the returned group must stay alive until
    // lookups->Find has run; the list conversion below keeps it in groups.
    group::Group* target = g.get();
    lookup->AfterLoad([target](const group::Group& found) {
      target->Id = found.Id;
      // A record that names its group by reference may omit the version: if the found group has
      // version 6, it becomes 7, which satisfies the later stored + 1 check. A version that was
      // sent is kept and checked as it is.
      if (target->Version == 0) target->Version = found.Version + 1;
    });
    lookups->push_back(std::move(lookup));
  }
  return g;
}

GroupApi ObjectToApi(const Group& g, const Output& output) {
  GroupApi a;
  a.Group.Version = g.Version;
  a.Group.Reference = g.Reference;
  a.Group.Name = g.Name;
  a.Group.Comment = g.Comment;
  if (!g.Type.empty()) a.Group.Type = g.Type;
  a.Group.Displayname = g.Displayname.IsEmpty() ? loca::LocaValue::Empty() : g.Displayname;
  if (g.Owner != nullptr) a.Owner = acl::WhoToApi(g.Owner.get());
  a.Acl = acl::ObjectToApi(g.RightList);
  if (g.GeneratedRights && !output.ForIndexTopLevel) a.GeneratedRights = g.GeneratedRights;
  GroupPseudo pseudo;
  if (!g.Pseudonymization.User.FirstName.empty()) {
    // Defaults are filled into a copy, since g is const and must not change by being output.
    pseudo = g.Pseudonymization;
    pseudo.CheckAndSetDefault();
  }
  a.Pseudonymization = pseudo;
  a.AuthMethodGroupMaps = g.AuthGroups.ObjectToApi();
  if (g.IPSubnetFilter.empty()) {
    a.IPSubnetFilter.SetNull();
  } else {
    a.IPSubnetFilter.Emplace() = g.IPSubnetFilter;
  }
  a.SystemRights = g.SystemRights.ObjectToApi();
  if (!output.IDWithLookupReference) {
    a.Group.Id = g.Id;
  } else if (g.Reference) {
    a.Group.LookupId = GroupLookupRef{*g.Reference};
  }
  return a;
}

GroupApiList ObjectToApi(const GroupList& list, const Output& output) {
  GroupApiList out;
  out.reserve(list.size());
  for (const auto& g : list) out.push_back(ObjectToApi(*g, output));
  return out;
}

GroupApi ObjectToApiShort(const Group& g, const Output& output) {
  GroupApi a;
  a.Group.Version = g.Version;
  a.Group.Reference = g.Reference;
  if (!g.Displayname.IsEmpty()) a.Group.Displayname = g.Displayname;
  a.Group.Type = g.Type;
  if (!output.GroupLookupByReference) {
    a.Group.Id = g.Id;
  } else if (g.Reference) {
    a.Group.LookupId = GroupLookupRef{*g.Reference};
  }
  return a;
}

GroupApi ObjectToApiIndex(const Group& g) {
  Output forIndex;
  forIndex.ForIndexTopLevel = true;
  GroupApi a = ObjectToApi(g, forIndex);
  a.SystemRights.reset();
  right::Check check;
  check.RightName = "bag_read";
  // The filter is built from the compiled rows, so CompileRights must have run on g; with a null
  // requester it adds no generated row that would end up in the document.
  RightFilter filter = CompileRightFilter(g, check);
  a.WhoBagRead = std::move(filter.Right);
  a.WhoPreset = std::move(filter.Preset);
  return a;
}

GroupList ApiToObject(database::Tx& tx, const GroupApiList& list, const Requester* requester,
                      bool versionRules) {
  GroupList groups;
  GroupLookups lookups;
  groups.reserve(list.size());
  for (const GroupApi& api : list) {
    try {
      groups.push_back(api.ApiToObject(tx, &lookups));
    } catch (const std::exception& e) {
      throw base::Wrap(e, "GroupApiList.ApiToObject");
    }
  }
  // Must precede the loop below, which judges Id and Version, both possibly filled in by a lookup.
  lookups.Find(tx);

  GroupList stored;
  std::vector<size_t> storedAt;
  for (size_t k = 0; k < groups.size(); ++k) {
    Group& g = *groups[k];
    if (versionRules) {
      if (g.Version == 1) {
        if (g.Id != 0 && (requester == nullptr || !requester->Root)) {
          throw acl::ErrSystemRightRequired().Rights("system.root");
        }
        // New groups have no stored state, so stored can be shorter than groups. For versions 1,
        // 4, 1 storedAt is {1}, and stored[0] belongs to groups[1].
        continue;
      }
      if (g.Version <= 0) {
        throw base::Error(base::Sprintf("Unable to load group #%d with version <= 0.", k));
      }
      if (g.Id == 0) {
        throw base::Error(
            base::Sprintf("Unable to load group #%d with version %d and id 0.", k, g.Version));
      }
    }
    auto s = std::make_shared<Group>();
    s->Id = g.Id;
    stored.push_back(std::move(s));
    storedAt.push_back(k);
  }
  LoadContext withAcl;
  withAcl.RightList = true;
  try {
    stored.Load(tx, withAcl);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "GroupApiList.ApiToObject: Error loading");
  }
  // Compiled before the stored groups are attached as currentGroup, so they show the requester's
  // rights as they were before the update.
  CompileRights(stored, requester);
  for (size_t i = 0; i < stored.size(); ++i) {
    Group& g = *groups[storedAt[i]];
    takeUnsent(g, list[storedAt[i]], *stored[i]);
    g.currentGroup = stored[i];
    // A stored version 3 accepts only 4; a second save based on the same old state fails here.
    if (versionRules && g.Version != stored[i]->Version + 1) {
      throw verrors::VersionMismatch().Expected(stored[i]->Version + 1).Got(g.Version);
    }
  }
  // Runs after takeUnsent, so a stored owner wins over the requester, and before the final
  // CompileRights, which grants an owner all six rights.
  if (requester != nullptr && requester->Who.UserId) {
    acl::Who user;
    user.UserId = requester->Who.UserId;
    auto owner = std::make_shared<const acl::Who>(std::move(user));
    for (auto& g : groups) {
      if (g->Owner == nullptr) g->Owner = owner;
    }
  }
  CompileRights(groups, requester);
  return groups;
}

acl::RightList CompileRightList(const Group& g, const Requester* requester) {
  // Works on a copy: the generated row must stay out of g.RightList, the list that holds the
  // group's own rows.
  acl::RightList out = g.RightList;
  if (requester == nullptr || !requester->Who.UserId) return out;
  const auto& mine = requester->Who.UserGroupIds;
  const bool member = std::find(mine.begin(), mine.end(), g.Id) != mine.end();
  const bool custom = g.Type != "system" && g.Type != "ambrel";
  // GlobalCustomBagRead helps only on custom types: a non-member holding it gets the row on a
  // group of type "team", but not on one of type "system".
  if (!member && !(custom && requester->GlobalCustomBagRead)) return out;
  auto r = std::make_shared<acl::Right>();
  r->Active = true;
  r->GroupId = g.Id;
  r->WhoUserId = requester->Who.UserId;
  r->Who = std::make_shared<const acl::Who>(requester->Who);
  r->Rights = acl::AclItemRights{{"bag_read", std::make_shared<acl::RightItemApi>()}};
  out.push_back(std::move(r));
  return out;
}

std::optional<acl::AclItemRights> CompileGeneratedRights(const Group& g,
                                                         const Requester* requester) {
  // No requester gives no value at all, whereas a requester without rights gets an empty map.
  if (requester == nullptr) return std::nullopt;
  acl::AclItemRights out;
  // Root and the owner get every right without a look at the ACL rows.
  if (requester->Root || (g.Owner != nullptr && g.Owner->MatchesWho(requester->Who))) {
    for (std::string_view r : kGroupRights) {
      out.emplace(std::string(r), std::make_shared<acl::RightItemApi>());
    }
    return out;
  }
  const acl::RightList reduced = g.CompiledRightList.ReduceForWho(requester->Who);
  for (std::string_view r : kGroupRights) {
    right::Check check;
    check.RightName = std::string(r);
    if (auto item = reduced.MatchesFirstRight(check)) out.emplace(std::string(r), std::move(item));
  }
  return out;
}

void CompileRights(GroupList& list, const Requester* requester) {
  for (auto& g : list) {
    // The order matters: CompileGeneratedRights reads the CompiledRightList assigned here,
    // including the generated "bag_read" row.
    g->CompiledRightList = CompileRightList(*g, requester);
    g->GeneratedRights = CompileGeneratedRights(*g, requester);
  }
}

GroupList FilterRight(const GroupList& list, const Requester* requester,
                      const right::Check& check) {
  if (requester == nullptr) return {};
  if (requester->Root) return list;
  return list.Filter([&](const Group& g) {
    // Decides on the compiled rows alone, so CompileRights must have run on the list for the same
    // requester.
    return g.CompiledRightList.ReduceForWho(requester->Who).MatchesFirstRight(check) != nullptr;
  });
}

}  // namespace vyro::group
