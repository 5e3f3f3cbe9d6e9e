// group JSON and rights per caller: the record groups travel in (GroupApi),
// its conversions from stored groups and back with the version rules of a
// save, the index document of a group, and the rights of a group compiled
// for the caller of a request (the rows generated for him, his generated
// rights, the filter of a list by a right).
//
// Contract: the caller is passed in as a Requester, built from the
// request's session by the right checks (this package sits below the user
// records); no requester means a request without session user. The
// conversions read stored state through the caller's transaction when
// there is one and never write. Failures are thrown as base::Error with the
// texts given at each member, and as the typed errors named there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/item.h"
#include "api/acl/right_api.h"
#include "api/group/group.h"
#include "api/right/right.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::group {

// The caller of a request as the group rights see him.
struct Requester {
  acl::Who Who;  // the user with his compiled groups
  bool Root = false;
  // Holds "system.group[global_custom_bag_read]".
  bool GlobalCustomBagRead = false;
};

// The output flags that group records read.
struct Output {
  bool IDWithLookupReference = false;
  bool GroupLookupByReference = false;
  bool ForIndexTopLevel = false;
};

struct GroupLookupRef {
  std::string Reference;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Reference", &GroupLookupRef::Reference).Json("reference"));
  }
};

struct GroupDataApi {
  int64_t Id = 0;
  int64_t Version = 0;
  std::optional<std::string> Reference;
  std::optional<std::string> Name;
  std::optional<std::string> Comment;
  std::optional<loca::LocaValue> Displayname;
  std::optional<std::string> Type;
  std::optional<GroupLookupRef> LookupId;

  static constexpr auto Fields() {
    using record::Field;
    using D = GroupDataApi;
    return record::Describe(Field("Id", &D::Id).Json("_id,omitempty"),
                            Field("Version", &D::Version).Json("_version,omitempty"),
                            Field("Reference", &D::Reference).Json("reference,omitempty"),
                            Field("Name", &D::Name).Json("name,omitempty"),
                            Field("Comment", &D::Comment).Json("comment,omitempty"),
                            Field("Displayname", &D::Displayname).Json("displayname,omitempty"),
                            Field("Type", &D::Type).Json("type,omitempty"),
                            Field("LookupId", &D::LookupId).Json("lookup:_id,omitempty"));
  }
};

struct GroupApiAutomaticAuth {
  std::string Type;
  std::string Timestamp;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Type", &GroupApiAutomaticAuth::Type).Json("type"),
        Field("Timestamp", &GroupApiAutomaticAuth::Timestamp).Json("timestamp"));
  }
};

// The JSON record of a group. On input an absent key is "not given".
struct GroupApi {
  std::string Basetype = "group";
  GroupDataApi Group;
  std::optional<acl::AclItemRights> GeneratedRights;
  std::optional<acl::RightApiList> Acl;
  std::optional<boost::json::object> SystemRights;
  std::optional<GroupPseudo> Pseudonymization;
  std::optional<GroupApiAuthGroups> AuthMethodGroupMaps;
  record::Nullable<std::vector<std::string>> IPSubnetFilter;
  std::optional<boost::json::value> Owner;
  std::optional<std::vector<std::string>> WhoBagRead;
  std::optional<std::vector<std::string>> WhoPreset;
  std::optional<GroupApiAutomaticAuth> AutomaticAuth;

  // One record as a new group without stored state; "lookup:_id" is
  // resolved through lookups when given. Throws the pseudonymization and
  // mapping rule failures, InvalidSubnetFilter (acl), the system-right
  // parse failure unless skipSystemRightErrors (then logged), and the ACL
  // and owner conversion failures.
  std::shared_ptr<group::Group> ApiToObject(database::Tx& tx, GroupLookups* lookups,
                                            bool skipSystemRightErrors = false) const;

  static constexpr auto Fields() {
    using record::Field;
    using A = GroupApi;
    return record::Describe(
        Field("Basetype", &A::Basetype).Json("_basetype"), Field("Group", &A::Group).Json("group"),
        Field("GeneratedRights", &A::GeneratedRights).Json("_generated_rights,omitempty"),
        Field("Acl", &A::Acl).Json("_acl,omitempty"),
        Field("SystemRights", &A::SystemRights).Json("_system_rights,omitempty"),
        Field("Pseudonymization", &A::Pseudonymization).Json("_pseudonymization,omitempty"),
        Field("AuthMethodGroupMaps", &A::AuthMethodGroupMaps)
            .Json("_auth_method_group_maps,omitempty"),
        Field("IPSubnetFilter", &A::IPSubnetFilter).Json("_ip_subnet_filter"),
        Field("Owner", &A::Owner).Json("_owner,omitempty"),
        Field("WhoBagRead", &A::WhoBagRead).Json("__who_bag_read,omitempty"),
        Field("WhoPreset", &A::WhoPreset).Json("__who_preset,omitempty"),
        Field("AutomaticAuth", &A::AutomaticAuth).Json("_automatic_auth,omitempty"));
  }
};

using GroupApiList = std::vector<GroupApi>;

GroupApi ObjectToApi(const Group& g, const Output& output = {});
GroupApiList ObjectToApi(const GroupList& list, const Output& output = {});
// The short record: "_version", "reference", "displayname" (with a
// language), "type" (always) and the identity.
GroupApi ObjectToApiShort(const Group& g, const Output& output = {});
// The index document: the record for the index top level without
// "_system_rights", with who may read it ("bag_read").
GroupApi ObjectToApiIndex(const Group& g);

// The posted records as groups to save: lookups resolved, and with versionRules version 1 is new
// (an own id only from root, else SystemRightRequired "system.root"), any other version must be the
// stored one + 1 (verrors::VersionMismatch); stored groups are loaded with their ACL
// ("GroupApiList.ApiToObject: Error loading: ...") and lend what the record left out; "_acl" may
// only update rows of the same group. Every group without owner gets the requester; rights are
// compiled for the requester. "GroupApiList.ApiToObject: ..." for a record
// that does not convert, "Unable to load group #%d with version <= 0.",
// "Unable to load group #%d with version %d and id 0.".
GroupList ApiToObject(database::Tx& tx, const GroupApiList& list, const Requester* requester,
                      bool versionRules = true);

// The group's own rows, and for a qualifying requester (a member, or one
// with GlobalCustomBagRead on a group of a custom type) a generated active
// "bag_read" row naming him. Never stored.
acl::RightList CompileRightList(const Group& g, const Requester* requester);
// The six rights the requester holds on the group; none without requester.
std::optional<acl::AclItemRights> CompileGeneratedRights(const Group& g,
                                                         const Requester* requester);
// CompiledRightList, then GeneratedRights, on every group.
void CompileRights(GroupList& list, const Requester* requester);
// The groups on which the requester holds the check's right: all for
// root, none without requester.
GroupList FilterRight(const GroupList& list, const Requester* requester, const right::Check& check);

}  // namespace vyro::group
