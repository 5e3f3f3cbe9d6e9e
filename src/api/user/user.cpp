/*
 * Turns a user's memberships into the groups and rights that count for one request, and renders
 * users and groups as JSON or text. UpdateRightsInContext drives this: it filters the memberships
 * by the caller's IP address, adds the system groups that the user's type earns, and then compiles
 * the rights from the result. The compiled groups are stored in the user and read by later calls,
 * such as Who and the system right checks, so those reflect the last compilation. Whose view is
 * compiled depends on the session in the context, which may belong to another user.
 */
#include "api/user/user.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "core/global/context.h"

namespace vyro::user {

namespace {

// The rights reported for a user record. Root, owners and everyone else are answered from this one
// list, so a name added here takes effect in both branches of CompileGeneratedRights.
constexpr std::array<std::string_view, 3> kUserRights = {"read", "write", "delete"};

// Makes an active "read" row held by the session's user, for either a group or a user; callers set
// one of the two ids. Who() copies the compiled group ids at this moment, so the session user's
// groups should be compiled before.
std::shared_ptr<acl::Right> generatedRead(const User& session, std::optional<int64_t> groupId,
                                          std::optional<int64_t> userId) {
  auto r = std::make_shared<acl::Right>();
  r->Active = true;
  r->WhoUserId = session.Id;
  r->Who = std::make_shared<const acl::Who>(session.Who());
  r->GroupId = groupId;
  r->UserId = userId;
  r->Rights = acl::AclItemRights{{"read", std::make_shared<acl::RightItemApi>()}};
  return r;
}

boost::json::object displaynameJson(const Group& g) {
  boost::json::object dn;
  for (const auto& [lang, text] : g.Displayname.Entries()) dn[lang] = text;
  return dn;
}

// The configured database languages, else their defaults.
std::vector<std::string> configuredDatabaseLanguages(const global::Context& ctx) {
  // The defaults apply only when the context has no base configuration. One that lists no database
  // languages gives an empty result.
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  const baseconfig::LanguageConfigs& langs =
      bc != nullptr ? bc->DatabaseLanguages : baseconfig::DefaultLanguageConfigs();
  std::vector<std::string> out;
  out.reserve(langs.size());
  for (const baseconfig::LanguageConfig& lc : langs) out.push_back(lc.Name());
  return out;
}

// With byReference the numeric id is replaced by a lookup on the reference, so the record does not
// depend on this database's ids. A group without a reference then gets neither key. A version of 0
// is left out.
boost::json::object groupRecord(const Group& g, bool byReference) {
  boost::json::object grp;
  if (!byReference) {
    grp["_id"] = g.Id;
  } else if (!g.Ref().empty()) {
    grp["lookup:_id"] = boost::json::object{{"reference", g.Ref()}};
  }
  if (g.Version != 0) grp["_version"] = g.Version;
  if (!g.Ref().empty()) grp["reference"] = g.Ref();
  if (!g.Displayname.Entries().empty()) grp["displayname"] = displaynameJson(g);
  grp["type"] = g.Type;
  return grp;
}

}  // namespace

std::string UserGroup::String() const {
  return base::Sprintf("%s: %s %d %d", Type, base::FormatRfc3339(CreatedAt), UserId, GroupId);
}

// Panics unless the group was loaded with the membership. Memberships of a type other than "api"
// also say how and when they came about; an empty type counts as "api", as in Find.
boost::json::value UserGroup::GroupApiShort(bool byReference) const {
  if (Group == nullptr) throw base::Panic("UserGroup.GroupApiShort: group not loaded");
  boost::json::object out{{"_basetype", "group"}, {"group", groupRecord(*Group, byReference)}};
  if (!Type.empty() && Type != "api") {
    out["_automatic_auth"] = boost::json::object{
        {"type", Type}, {"timestamp", base::FormatRfc3339(base::TimeNs(CreatedAt))}};
  }
  return out;
}

base::IntArr UserGroups::GroupIds() const {
  base::IntArr ids;
  ids.reserve(size());
  for (const UserGroup& ug : *this) ids.push_back(ug.GroupId);
  return ids;
}

std::map<int64_t, bool> UserGroups::GroupIdsMap() const {
  std::map<int64_t, bool> m;
  for (const UserGroup& ug : *this) m[ug.GroupId] = true;
  return m;
}

// The result is null both when there is no such membership and when the membership's group was not
// loaded.
std::shared_ptr<const Group> UserGroups::ById(int64_t groupId) const {
  for (const UserGroup& ug : *this) {
    if (ug.GroupId == groupId) return ug.Group;
  }
  return nullptr;
}

// Keeps one element per membership, including null for a group that was not loaded, so callers
// have to check each pointer.
std::vector<std::shared_ptr<const Group>> UserGroups::Groups() const {
  std::vector<std::shared_ptr<const Group>> out;
  out.reserve(size());
  for (const UserGroup& ug : *this) out.push_back(ug.Group);
  return out;
}

// Order does not matter but repetition does: ids {2, 1} equal {1, 2}, while {1, 1, 2} do not.
bool UserGroups::EqualGroupIds(const UserGroups& other) const {
  base::IntArr a = GroupIds(), b = other.GroupIds();
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Matches on type, group and user, not on the time. The pointer refers to an element of this list
// and is invalid once the list is changed or destroyed.
const UserGroup* UserGroups::Find(const UserGroup& ug) const {
  auto typeOf = [](const std::string& t) {
    return t.empty() ? std::string_view("api") : std::string_view(t);
  };
  for (const UserGroup& g : *this) {
    if (typeOf(g.Type) == typeOf(ug.Type) && g.GroupId == ug.GroupId && g.UserId == ug.UserId) {
      return &g;
    }
  }
  return nullptr;
}

// Tells whether a user of the given type belongs to a system group without a membership. Apart
// from the first two references, the text after "system::" must be one of the listed types and
// equal the user's own; any other reference is refused.
bool SystemGroupGranted(std::string_view ref, std::string_view type) {
  if (ref == "system::all") return true;
  if (ref == "system::non_system") return type != kTypeSystem;
  static constexpr std::array<std::string_view, 7> kByType = {kTypeSso,
                                                              kTypeLdap,
                                                              kTypeEmail,
                                                              kTypeAmbrel,
                                                              kTypeAnonymous,
                                                              kTypeCollection,
                                                              kTypeAmbrelSelfRegister};
  for (std::string_view t : kByType) {
    // 8 is the length of "system::". Comparing the full length first rules out short references,
    // on which substr(8) would throw.
    if (ref.size() == 8 + t.size() && ref.starts_with("system::") && ref.substr(8) == t) {
      return type == t;
    }
  }
  return false;
}

// Takes the first name that is filled in: the display name, the last name with the first name
// before it if there is one, the first name, login, email. The id comes last, so the result is
// never empty.
std::string User::CompileDisplayname() const {
  if (!Displayname.empty()) return Displayname;
  if (!LastName.empty()) return FirstName.empty() ? LastName : FirstName + " " + LastName;
  if (!FirstName.empty()) return FirstName;
  if (Login && !Login->empty()) return *Login;
  if (Email && !Email->empty()) return *Email;
  return base::Sprintf("User: %d", Id);
}

std::vector<std::string> User::Emails() const {
  if (Email && !Email->empty()) return {*Email};
  return {};
}

std::string User::OpenIDSubject() const { return UUID.empty() ? std::to_string(Id) : UUID; }

std::string User::TopLevelCollectionRef() const {
  if (Reference) return "user:ref:" + *Reference;
  if (Login) return "user:login:" + *Login;
  return base::Sprintf("user:id%d", Id);
}

// The user's own list replaces the configured languages here; it is not put in front of them as in
// UserPrefLang.
std::vector<std::string> User::CompileDatabaseLanguages(const global::Context& ctx) const {
  if (!DatabaseLanguages.empty()) return DatabaseLanguages;
  return configuredDatabaseLanguages(ctx);
}

std::vector<std::string> User::CompileSearchLanguages(const global::Context& ctx) const {
  if (!SearchLanguages.empty()) return SearchLanguages;
  return configuredDatabaseLanguages(ctx);
}

// Returns normally when login is allowed; otherwise the first failing check decides which error is
// thrown. Both time limits are inclusive: a login at exactly LoginValidFrom or LoginValidTo
// passes.
void User::CheckLogin(Time now) const {
  if (LoginDisabled) throw acl::ErrLoginDisabled();
  if (ArchivedAt) throw acl::ErrLoginUserArchived();
  if (LoginValidFrom && *LoginValidFrom > now) throw acl::ErrLoginValidFrom().From(*LoginValidFrom);
  if (LoginValidTo && *LoginValidTo < now) throw acl::ErrLoginValidTo().To(*LoginValidTo);
}

// Collects the groups in effect: first the memberships whose IP filter admits the caller, then
// system groups by user type. ignoreIpFilter takes all loaded memberships. A group reached through
// several memberships, say of different types, is taken once from them.
GroupList User::compileGroupListInContext(const global::Context& ctx, bool ignoreIpFilter) const {
  const global::IPAddr* ip = ctx.Find(global::kIPAddrKey);
  const std::string ipText = global::IPAddrStr(ctx);
  const logging::Logger& log = global::Log(ctx);
  GroupList out;
  std::map<int64_t, bool> seen;
  for (const UserGroup& ug : Groups) {
    if (seen.contains(ug.GroupId) || ug.Group == nullptr) continue;
    const Group& g = *ug.Group;
    bool add = ignoreIpFilter || g.IPSubnetFilter.empty();
    // A group with a filter is left out when the caller's address is unknown, so a missing address
    // can never widen the rights.
    if (!add && (ip == nullptr || ip->empty())) {
      log.Debug().Msgf("User.CompileGroups: group %q not added, no IP in context, filter %v",
                       g.Ref(), boost::json::value_from(g.IPSubnetFilter));
    } else if (!add) {
      // One matching network is enough, and the search stops there.
      for (const Network& n : g.Networks()) {
        if (n.Contains(*ip)) {
          log.Debug().Msgf("User.CompileGroups: group %q: IP check ok %q is in %q", g.Ref(), ipText,
                           n.Text);
          add = true;
          break;
        }
        log.Debug().Msgf("User.CompileGroups: group %q: IP check failed %q is not in %q", g.Ref(),
                         ipText, n.Text);
      }
    }
    if (!add) continue;
    seen[ug.GroupId] = true;
    out.push_back(ug.Group);
  }
  // System groups come from the group list in the context, not from the memberships. Without that
  // list none are added.
  if (const GroupList* all = ctx.Find(kGroupListKey)) {
    for (const std::shared_ptr<const Group>& g : *all) {
      if (g != nullptr && g->Type == "system" && SystemGroupGranted(g->Ref(), Type)) {
        out.push_back(std::make_shared<const Group>(*g));
      }
    }
  }
  return out;
}

// The order matters: CompileRights reads CompiledGroupList for this user's group rows and, when
// the session is this same user, for the requester's identity. Run the other way round, it would
// use the groups of an earlier request.
void User::UpdateRightsInContext(const global::Context& ctx) {
  CompiledGroupList = compileGroupListInContext(ctx, false);
  CompileRights(ctx);
}

base::IntArr User::CompiledGroupIds() const {
  base::IntArr ids;
  if (!CompiledGroupList) return ids;
  ids.reserve(CompiledGroupList->size());
  for (const auto& g : *CompiledGroupList) ids.push_back(g->Id);
  return ids;
}

std::map<int64_t, bool> User::CompiledGroupIdsMap() const {
  std::map<int64_t, bool> m;
  for (int64_t id : CompiledGroupIds()) m[id] = true;
  return m;
}

// An uncompiled list is a caller's mistake and panics, unlike in CompiledGroupIds, which returns
// no ids. A compiled but empty list gives an empty array.
boost::json::value User::GroupApiList() const {
  if (!CompiledGroupList) throw base::Panic("User.GroupApiList: No groups compiled for user");
  boost::json::array out;
  for (const auto& g : *CompiledGroupList) {
    boost::json::object grp{{"_id", g->Id}, {"_version", g->Version}, {"reference", g->Ref()}};
    if (!g->Displayname.Entries().empty()) grp["displayname"] = displaynameJson(*g);
    grp["type"] = g->Type;
    out.push_back(boost::json::object{{"_basetype", "group"}, {"group", std::move(grp)}});
  }
  return out;
}

acl::Who User::Who() const {
  acl::Who w;
  w.UserId = Id;
  w.UserGroupIds = CompiledGroupIds();
  return w;
}

// Builds the rows that decide what the session's user may do with this user. It starts with this
// user's own rows; without a session user it ends there.
acl::RightList User::CompileRightList(const global::Context& ctx) const {
  acl::RightList out = RightList;
  const Session* s = ctx.Find(kSessionKey);
  if (s == nullptr || s->User == nullptr) return out;
  const User& session = *s->User;

  // The rows of this user's own groups: a group's rows apply to its
  // members, never to whoever merely looks at them.
  const GroupList own = CompiledGroupList ? *CompiledGroupList : Groups.Groups();
  for (const std::shared_ptr<const Group>& g : own) {
    if (g != nullptr)
      out.insert(out.end(), g->CompiledRightList.begin(), g->CompiledRightList.end());
  }
  // Lets members of a common group read each other. With this user in groups 3 and 5 and the
  // session's user in 5 and 8, one row for group 5 is added. Both sides use memberships, so the IP
  // filter has no influence here.
  const std::map<int64_t, bool> mine = Groups.GroupIdsMap();
  for (const UserGroup& ug : session.Groups) {
    if (mine.contains(ug.GroupId)) out.push_back(generatedRead(session, ug.GroupId, std::nullopt));
  }
  // Users can read their own record even without any group or explicit row.
  if (session.Id == Id) out.push_back(generatedRead(session, std::nullopt, Id));
  return out;
}

// Distinguishes "no session user" (nullopt) from "a session user without any right" (an empty
// table). Root and a matching owner get every right in kUserRights without a look at the rows.
std::optional<acl::AclItemRights> User::CompileGeneratedRights(const global::Context& ctx) const {
  const Session* s = ctx.Find(kSessionKey);
  if (s == nullptr || s->User == nullptr) return std::nullopt;
  const acl::Who requester = s->User->Who();
  acl::AclItemRights out;
  if (s->User->IsSystemRoot() || (Owner != nullptr && Owner->MatchesWho(requester))) {
    for (std::string_view r : kUserRights) {
      out.emplace(std::string(r), std::make_shared<acl::RightItemApi>());
    }
    return out;
  }
  // Reads the stored CompiledRightList, so CompileRights has to assign that before it calls this
  // method.
  const acl::RightList reduced = CompiledRightList.ReduceForWho(requester);
  for (std::string_view r : kUserRights) {
    right::Check check;
    check.RightName = std::string(r);
    if (auto item = reduced.MatchesFirstRight(check)) out.emplace(std::string(r), std::move(item));
  }
  return out;
}

void User::CompileRights(const global::Context& ctx) {
  CompiledRightList = CompileRightList(ctx);
  GeneratedRights = CompileGeneratedRights(ctx);
}

// Merges the user's own system rights with those of the compiled groups, anew on each call. Before
// groups are compiled only the user's own rights count.
acl::SystemRights User::CompileUserSystemRights() const {
  std::vector<const acl::SystemRights*> tables{&SystemRights};
  if (CompiledGroupList) {
    for (const auto& g : *CompiledGroupList) {
      if (g != nullptr) tables.push_back(&g->SystemRights);
    }
  }
  return acl::MergeSystemRights(tables);
}

void User::HasSystemRight(std::span<const std::string> expressions) const {
  CompileUserSystemRights().HasSystemRight(expressions);
}

// Returns normally when the right is held and its parameter is set to true. A missing right, a
// missing parameter and a false value all throw the same error, which names them as
// "right[param]".
void User::SystemRightParmBool(std::string_view right, std::string_view param) const {
  const acl::SystemRights merged = CompileUserSystemRights();
  auto r = merged.find(right);
  if (r != merged.end()) {
    auto p = r->second.Params.find(param);
    if (p != r->second.Params.end() && p->second.Bool) return;
  }
  throw acl::ErrSystemRightRequired().Rights(std::string(right) + "[" + std::string(param) + "]");
}

// The name needs a local variable because the span only points to it.
void User::HasSystemRoot() const {
  const std::string root = "system.root";
  HasSystemRight(std::span<const std::string>(&root, 1));
}

bool User::IsSystemRoot() const { return CompileUserSystemRights().has("system.root"); }

std::string User::IndexValue() const { return base::Sprintf("user:%d", Id); }

// Lists the ids of all memberships, which may differ from the groups in effect for the request.
std::string User::String() const {
  return base::Sprintf("%s [%d] <groups: %v>", CompileDisplayname(), Id,
                       boost::json::value_from(Groups.GroupIds().Items()));
}

}  // namespace vyro::user
