// group: the group record with its rows in tables "group" and
// "group_auth_mapping", the list type with load, save and delete, the
// bulk lookup by reference, the auth-group mapping rules that logins use,
// the pseudonymization rules, the IP subnet filter networks and the read
// filter that turns an owner and an ACL into the principal values of an
// index document.
//
// Contract: Load, Save, Delete and Find run on the caller's transaction
// (database::TX); Save and Delete need the request's write transaction and
// leave the rollback to its owner. Failures are thrown as base::Error with
// the texts given at each member. A group list owns its records; the
// request cache shares its system groups read-only (kGroupListKey), where
// the only lazily filled state, the parsed subnet filter, is guarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/right_list.h"
#include "api/acl/system_rights.h"
#include "api/right/right.h"
#include "base/intarr.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "core/global/run.h"
#include "loca/loca_value.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace re2 {
class RE2;
}

namespace vyro::database {
class Tx;
}
namespace vyro::group {

using Time = std::chrono::system_clock::time_point;

// One network of a group's IP subnet filter.
struct Network {
  std::string Text;         // the filter entry as written
  std::vector<uint8_t> Ip;  // 4 or 16 bytes
  int Bits = 0;

  // Whether the address (4 or 16 bytes; IPv4-mapped IPv6 counts as IPv4)
  // lies inside the network.
  bool Contains(const global::IPAddr& addr) const;
};

// A CIDR text ("10.0.0.0/8", "fd00::/8") as a network; empty when the text
// is no valid CIDR. Bits below the prefix may be set ("10.1.2.3/8").
std::optional<Network> ParseNetwork(std::string_view cidr);

// One auth-group mapping rule: an outside group name of an LDAP or SSO
// login that leads to the group.
struct GroupAuthGroupRule {
  int64_t GroupID = 0;
  std::string Type;    // "ldap" or "sso"
  std::string Method;  // "eq" or "regexp"
  std::string Value;
  // Compiled when the rule is first matched; shared by copies.
  mutable std::shared_ptr<const re2::RE2> compiled;

  static constexpr auto Fields() {
    using record::Field;
    using R = GroupAuthGroupRule;
    return record::Describe(Field("GroupID", &R::GroupID).Json("-").Column("group_id"),
                            Field("Type", &R::Type).Json("-").Column("type"),
                            Field("Method", &R::Method).Json("method").Column("method"),
                            Field("Value", &R::Value).Json("value").Column("value"));
  }
};

class GroupAuthGroupRules;

// The JSON form of a group's rules; a side without rules is null.
struct GroupApiAuthGroups {
  std::optional<std::vector<GroupAuthGroupRule>> Sso;
  std::optional<std::vector<GroupAuthGroupRule>> Ldap;

  // Checks the "ldap" rules, then the "sso" rules, and gives the "ldap"
  // rules (type "ldap") followed by the "sso" rules (type "sso").
  GroupAuthGroupRules ApiToObject() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Sso", &GroupApiAuthGroups::Sso).Json("sso"),
                            Field("Ldap", &GroupApiAuthGroups::Ldap).Json("ldap"));
  }
};

class GroupAuthGroupRules : public base::List<GroupAuthGroupRule> {
 public:
  using List::clear;
  using List::List;
  using List::operator[];
  using List::push_back;

  // Rule by rule: "eq" passes, "regexp" must compile ("Unable to compile
  // rule regexp %q: <message>"), any other method fails
  // "_auth_method_group_maps rule %q unknown.".
  void check() const;
  // "ldap" rules under "ldap", all others under "sso", in order.
  GroupApiAuthGroups ObjectToApi() const;
  GroupAuthGroupRules Filter(const std::function<bool(const GroupAuthGroupRule&)>& pred) const;
};

// Whether a rule matches an outside group name: "eq" exactly, "regexp"
// found anywhere in the name; any other method never.
std::function<bool(const GroupAuthGroupRule&)> GroupAuthRuleMatch(std::string name);

// How the data of users is disguised for a group.
struct GroupPseudoUser {
  std::string Login;
  std::string FirstName;
  std::string LastName;
  std::string Department;
  std::string Emails;

  static constexpr auto Fields() {
    using record::Field;
    using R = GroupPseudoUser;
    return record::Describe(Field("Login", &R::Login).Json("login"),
                            Field("FirstName", &R::FirstName).Json("first_name"),
                            Field("LastName", &R::LastName).Json("last_name"),
                            Field("Department", &R::Department).Json("department"),
                            Field("Emails", &R::Emails).Json("_emails"));
  }
};

struct GroupPseudo {
  GroupPseudoUser User;

  // Fills empty rules with "keep" and checks the others, key by key;
  // fails "_pseudonymization: %q not allowed in [keep random]" and the
  // like at the first value outside its list.
  void CheckAndSetDefault();

  static constexpr auto Fields() {
    return record::Describe(record::Field("User", &GroupPseudo::User).Json("user"));
  }
};

struct GroupApi;

// A group. Held by pointer; lists hold pointers.
struct Group {
  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;
  std::optional<std::string> Reference;
  std::string Name;
  loca::LocaValue Displayname;
  std::string Comment;
  std::string Type;  // "system", "ambrel" or a custom kind
  acl::RightList RightList;
  acl::RightList CompiledRightList;
  std::optional<acl::AclItemRights> GeneratedRights;
  acl::SystemRights SystemRights;
  GroupPseudo Pseudonymization;
  std::vector<std::string> IPSubnetFilter;  // CIDR texts; empty: no filter
  GroupAuthGroupRules AuthGroups;
  std::optional<int64_t> OwnerUserId;
  std::optional<int64_t> OwnerGroupId;
  std::shared_ptr<const acl::Who> Owner;
  // Of a posted group: the record it came from, and for an update the
  // stored state with its rights compiled for the request.
  std::shared_ptr<const GroupApi> groupApi;
  std::shared_ptr<const Group> currentGroup;

  // Sequence and queue item.
  int64_t GetId() const { return Id; }
  std::string GetName() const { return "group"; }
  // Read-filterable thing.
  const acl::Who* GetOwner() const { return Owner.get(); }
  const acl::RightList& CompiledObjectRightList() const { return CompiledRightList; }

  // The reference, "" without one.
  const std::string& Ref() const;
  // The best display name for the languages when the map holds one, else
  // the name, else the reference, else the decimal id.
  std::string CompileDisplayname(std::span<const loca::LanguageTag> languages = {}) const;
  // CompileDisplayname() "[" id "]".
  std::string String() const;
  // "group:" and the id.
  std::string IndexValue() const;
  // A principal naming this group.
  acl::Who Who() const;

  // Passes at the first expression the group's own system rights hold;
  // else throws SystemRightRequired naming them all.
  void HasSystemRight(std::span<const std::string> expressions) const;

  // The parsed subnet filter, entries that do not parse left out; parsed
  // once per record (copies share it), safe from any thread.
  const std::vector<Network>& Networks() const;

  static constexpr auto Fields() {
    using record::Field;
    using R = Group;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"), Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
        Field("Version", &R::Version).Column("version"),
        Field("Reference", &R::Reference).Column("reference"),
        Field("Name", &R::Name).Column("name"),
        Field("Displayname", &R::Displayname).Column("displayname,json"),
        Field("Comment", &R::Comment).Column("comment"), Field("Type", &R::Type).Column("type"),
        Field("SystemRights", &R::SystemRights).Column("system_rights,json"),
        Field("Pseudonymization", &R::Pseudonymization).Column("pseudonymization,json"),
        Field("IPSubnetFilter", &R::IPSubnetFilter).Column("ip_subnet_filter,json"),
        Field("OwnerUserId", &R::OwnerUserId).Column("owner_user_id"),
        Field("OwnerGroupId", &R::OwnerGroupId).Column("owner_group_id"));
  }

 private:
  struct netCache {
    std::once_flag once;
    std::vector<Network> nets;
  };
  std::shared_ptr<netCache> nets_ = std::make_shared<netCache>();
};

class GroupLookups;

// Load options of groups.
struct LoadContext {
  bool RightList = false;      // load the groups' ACL
  std::string Where{};         // SQL condition with "?" placeholders
  rowsmith::Args WhereArgs{};  // its arguments
  int Depth = 0;               // nesting depth of principal loading
  GroupLookups* Lookups = nullptr;
  bool SkipSystemRightErrors = false;
};

class GroupList : public base::List<std::shared_ptr<Group>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;
  using List::resize;

  // With Where (only on an empty list): appends the groups it selects.
  // Without: fills the listed groups by id (an id may be listed several
  // times). Throws "GroupList.Load: Unable to use LoadContext.Where on
  // non-empty list", "Unable to load <nil> group", "Unable to load Group
  // #%d with ID 0.", "GroupList: DB returned unrequested group id %d",
  // "GroupList.Load: Not all groups found in DB.", "GroupList.Load:
  // Loading of auth mapping failed: ...", "GroupList.Load: ...".
  void Load(database::Tx& tx, const LoadContext& options);
  // Inserts the groups of version 1 and updates the others, with their
  // mapping rules, ACL, index jobs for them and their members, events and
  // a cache id raise after commit. Checks neither versions nor rights.
  void Save(database::Tx& tx);
  // Deletes the groups (memberships and rules go by cascade), queues
  // their removal from the index and their former members for
  // re-indexing, records events and raises the cache id after commit.
  void Delete(database::Tx& tx) const;

  std::shared_ptr<Group> ById(int64_t id) const;
  std::shared_ptr<Group> ByRef(std::string_view ref) const;
  base::IntArr Ids() const;
  GroupList Filter(const std::function<bool(const Group&)>& pred) const;
  // "GroupList: %d entries" and "#%d: %s" per group, logged at debug level.
  void Dump() const;
};

// One group with its ACL; "group.LoadById: Error loading: ..." on failure.
std::shared_ptr<Group> LoadGroupById(database::Tx& tx, int64_t id);

// A pending lookup of a group by its reference.
class GroupLookup {
 public:
  explicit GroupLookup(std::string reference) : Reference(std::move(reference)) {}

  std::string Reference;
  bool Found = false;

  void AfterLoad(std::function<void(const Group&)> fn) { afterLoad_.push_back(std::move(fn)); }
  // {"reference":"..."}.
  std::string String() const;

 private:
  friend class GroupLookups;
  std::vector<std::function<void(const Group&)>> afterLoad_;
};

class GroupLookups : public base::List<std::shared_ptr<GroupLookup>> {
 public:
  using List::List;
  using List::push_back;
  // Resolves every lookup with one query. Throws "GroupLookups.Find:
  // ...", "GroupLookups: AfterLoad error: #%d ...", "GroupLookups: Did
  // not find lookup: %s".
  void Find(database::Tx& tx) const;
};

// The principal values of an index document that name who may read the
// thing.
struct RightFilter {
  std::vector<std::string> Right;   // "user:3", "group:7"
  std::vector<std::string> Preset;  // "group:7:12"
};

// The owner's value, then for each active compiled ACL row: its preset
// value when it uses a preset on an object or collection row (or one not
// loaded), else its principal's value when its rights (a preset's on rows
// of other contexts) hold a name of the check's ladder whose parameters
// satisfy the check in the row's context.
template <class Thing>
RightFilter CompileRightFilter(const Thing& thing, const right::Check& check);

RightFilter compileRightFilter(const acl::Who* owner, const acl::RightList& rows,
                               const right::Check& check);

template <class Thing>
RightFilter CompileRightFilter(const Thing& thing, const right::Check& check) {
  return compileRightFilter(thing.GetOwner(), thing.CompiledObjectRightList(), check);
}

// The request cache's system groups, in load order.
using SharedGroups = std::vector<std::shared_ptr<const Group>>;
inline const global::Key<SharedGroups> kGroupListKey{"GroupList"};

}  // namespace vyro::group
