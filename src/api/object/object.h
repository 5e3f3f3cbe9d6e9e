// object: one stored version of an object of an object type, as the rest of
// the server reads it: the row of table "object" (ids, version, owner,
// pool, timestamps, comments, the private-ACL switch), the records it
// refers to (object type, pool, principals), the stored version it
// replaces, and its ACL rows as posted and as compiled.
//
// Contract: an object and its list belong to the request or worker that
// built them and are not shared between threads. The referenced object
// types, pools and data model masks are shared read-only. Of the two owner
// columns exactly one is set on a stored row (the schema checks it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "base/list.h"
#include "record/record.h"

namespace vyro::objecttype {
struct Objecttype;
}
namespace vyro::pool {
struct Pool;
}

namespace vyro::object {

using Time = std::chrono::system_clock::time_point;

struct Object {
  int64_t Id = 0;        // row id of this version; 0 while not stored
  int64_t ObjectId = 0;  // number within the object type, "_id"
  int64_t TableApiId = 0;
  std::shared_ptr<const objecttype::Objecttype> Objecttype;
  int64_t DatamodelId = 0;
  int64_t SystemObjectId = 0;  // the same in all versions, "_system_object_id"
  int64_t Version = 0;         // 1 for the first; 0 while not set
  bool LatestVersion = false;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string Uuid;
  std::optional<int64_t> PoolId;
  std::shared_ptr<pool::Pool> Pool;
  std::optional<int64_t> OwnerUserId;
  std::optional<int64_t> OwnerGroupId;
  std::shared_ptr<const acl::Who> Owner;
  std::optional<int64_t> CreateUserId;
  std::shared_ptr<const acl::Who> CreateUser;
  std::optional<int64_t> UpdateUserId;
  std::shared_ptr<const acl::Who> UpdateUser;
  std::optional<int64_t> DeleteUserId;
  std::shared_ptr<const acl::Who> DeleteUser;
  std::string Comment;
  std::string CommentDeleted;
  // The object does not take over the non-sticky ACL rows of its parents.
  bool PrivateAcl = false;
  bool HasChildren = false;
  // The stored version that this one replaces; none for a new object.
  std::shared_ptr<Object> CurrentObject;
  acl::RightList RightList;    // its own ACL rows, "_acl"
  bool RightListSent = false;  // "_acl" was posted
  std::string RightListGroupMode;
  acl::RightList CompiledRightList;
  acl::AclItemRights GeneratedRights;  // the session user's, "_generated_rights"

  static constexpr auto Fields() {
    using record::Field;
    using O = Object;
    return record::Describe(Field("Id", &O::Id).Column("id,pk,omitempty"),
                            Field("ObjectId", &O::ObjectId).Column("object_id"),
                            Field("TableApiId", &O::TableApiId).Column("table_api_id"),
                            Field("DatamodelId", &O::DatamodelId).Column("datamodel_id"),
                            Field("SystemObjectId", &O::SystemObjectId).Column("system_object_id"),
                            Field("Version", &O::Version).Column("version"),
                            Field("LatestVersion", &O::LatestVersion).Column("latest_version"),
                            Field("CreatedAt", &O::CreatedAt).Column("created_at"),
                            Field("UpdatedAt", &O::UpdatedAt).Column("updated_at"),
                            Field("DeletedAt", &O::DeletedAt).Column("deleted_at"),
                            Field("Uuid", &O::Uuid).Column("uuid"),
                            Field("PoolId", &O::PoolId).Column("pool_id"),
                            Field("OwnerUserId", &O::OwnerUserId).Column("owner_user_id"),
                            Field("OwnerGroupId", &O::OwnerGroupId).Column("owner_group_id"),
                            Field("CreateUserId", &O::CreateUserId).Column("create_user_id"),
                            Field("UpdateUserId", &O::UpdateUserId).Column("update_user_id"),
                            Field("DeleteUserId", &O::DeleteUserId).Column("delete_user_id"),
                            Field("Comment", &O::Comment).Column("comment"),
                            Field("CommentDeleted", &O::CommentDeleted).Column("comment_deleted"),
                            Field("PrivateAcl", &O::PrivateAcl).Column("private_acl"));
  }
};

// Objects by shared reference: the unit of loading, saving, right checks
// and output.
class ObjectList : public base::List<std::shared_ptr<Object>> {
 public:
  using List::List;
  using List::operator[];
};

}  // namespace vyro::object
