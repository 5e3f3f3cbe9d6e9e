// collection: the collection tree (folders in which users gather objects):
// the record with its stored row of table "collection", the list that is
// the unit of load, save, delete and tree building, the navigation that
// WebDAV and deep links use (paths, names, children), and the rights a
// collection carries (inherited ACL rows, generated rights of the session
// user). Create-object settings: create_object.h; JSON form:
// collection_api.h; storage, top-level and ad-hoc users:
// collection_store.h; share notifications: sharing.h; the right checks of
// the collection handlers: collection_rights.h.
//
// Contract: records are built per request (or per worker run) and belong to
// it; a Parent record may be shared by the members of one load. Tree
// operations only follow the loaded Parent links. Absent optional columns
// are empty optionals; a collection without own create-object settings has
// a null CreateObject.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "base/intarr.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
struct User;
}

namespace vyro::collection {

using Time = std::chrono::system_clock::time_point;

struct Collection;
struct CollectionApi;
struct CollectionCreateObject;

// The stored row of table "collection".
struct CollectionRow {
  int64_t Id = 0;
  std::optional<int64_t> IdParent;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;
  bool ChildrenAllowed = false;
  bool ObjectsAllowed = false;
  bool IsSystemCollection = false;
  boost::json::object WebfrontendProps;
  loca::LocaValue Displayname;
  loca::LocaValue Description;
  std::optional<std::string> Reference;
  std::optional<std::string> Shortname;
  std::optional<int64_t> OwnerUserId;
  std::string Type;
  bool PrivateAcl = false;
  bool InvalidAcl = false;
  std::string PinCode;
  std::string UUID;
  int64_t ObjectCount = 0;
  bool HasChildren = false;  // computed by the load query

  static constexpr auto Fields() {
    using record::Field;
    using R = CollectionRow;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk"), Field("IdParent", &R::IdParent).Column("id_parent"),
        Field("CreatedAt", &R::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &R::UpdatedAt).Column("updated_at"),
        Field("Version", &R::Version).Column("version"),
        Field("ChildrenAllowed", &R::ChildrenAllowed).Column("children_allowed"),
        Field("ObjectsAllowed", &R::ObjectsAllowed).Column("objects_allowed"),
        Field("IsSystemCollection", &R::IsSystemCollection).Column("is_system_collection"),
        Field("WebfrontendProps", &R::WebfrontendProps).Column("webfrontend_props,json"),
        Field("Displayname", &R::Displayname).Column("displayname,json"),
        Field("Description", &R::Description).Column("description,json"),
        Field("Reference", &R::Reference).Column("reference"),
        Field("Shortname", &R::Shortname).Column("shortname"),
        Field("OwnerUserId", &R::OwnerUserId).Column("owner_user_id"),
        Field("Type", &R::Type).Column("type"),
        Field("PrivateAcl", &R::PrivateAcl).Column("private_acl"),
        Field("InvalidAcl", &R::InvalidAcl).Column("invalid_acl"),
        Field("PinCode", &R::PinCode).Column("pin_code"), Field("UUID", &R::UUID).Column("uuid"),
        Field("ObjectCount", &R::ObjectCount).Column("object_count"),
        Field("HasChildren", &R::HasChildren).Column("has_children,readonly"));
  }
};

// What Load of CollectionList reads (storage: collection_store.cpp).
struct LoadContext {
  std::string Where;         // SQL condition on "collection" aliased a, "?" placeholders
  rowsmith::Args WhereArgs;  // its values
  bool ForUpdate = false;    // lock the rows (PostgreSQL only)
};

// One node of the tree.
struct Collection : CollectionRow {
  std::shared_ptr<Collection> Parent;
  std::vector<std::shared_ptr<Collection>> Children;  // filled by BuildTree
  // While an update is prepared: the stored state of this collection.
  std::shared_ptr<Collection> CurrentCol;
  std::shared_ptr<CollectionCreateObject> CreateObject;  // own settings, or none
  std::shared_ptr<const acl::Who> Owner;                 // always a user principal
  std::shared_ptr<const user::User> OwnerUser;           // the owner's record, once loaded
  acl::RightList RightList;                              // own ACL rows
  acl::RightList CompiledRightList;                      // inherited and own rows
  acl::RightList UserRightList;                          // compiled rows of the session user
  // The collection rights of the session user; absent without one.
  std::optional<acl::AclItemRights> GeneratedRights;
  // The posted record this collection was built from, or none.
  std::shared_ptr<const collection::CollectionApi> CollectionApi;
  bool revealPin = false;  // the session user may see the pin code
  bool pinOK = false;      // the session user entered the pin code or needs none
  std::string webdavURL;   // empty while unknown

  // The ancestors, top first and the parent last, along the loaded Parent
  // links; the collection itself is not included.
  std::vector<const Collection*> Path() const;
  size_t Depth() const { return Path().size(); }
  size_t Level() const { return Depth() + 1; }
  Time LastModified() const { return UpdatedAt ? *UpdatedAt : CreatedAt; }
  // The owner (when set), then the principal of each own ACL row.
  acl::WhoList GetWhos() const;

  int64_t GetId() const { return Id; }
  std::string GetName() const { return "collection"; }
  const acl::Who* GetOwner() const { return Owner.get(); }
  // The compiled rows, or none while the ACL is marked invalid.
  const acl::RightList& CompiledObjectRightList() const;

  // "<best name> [id: 12] acl: 2 owner: user:3".
  std::string String() const;

  // The name of this collection as one WebDAV path element, in the
  // session's front-end languages: "" for the root, "root" while no
  // ancestor is loaded, the owner's display name for a top-level
  // collection, else the best display name.
  std::string FSBase(const global::Context& ctx) const;
  // The WebDAV path below the ancestor of that uuid ("/" + uuid for the
  // collection's own uuid; every ancestor's name for an empty or unknown
  // uuid).
  std::string FSName(const global::Context& ctx, std::string_view ancestorUUID) const;
  // The front end's link to this collection for the recipient.
  std::string DeepLinkURL(const global::Context& ctx, const user::User& recipient) const;

  // The effective ACL: ancestors from the top down, then this collection;
  // a private ACL drops the non-sticky rows collected above it.
  acl::RightList CompileRightList() const;
  // The collection rights the session user holds: none without session
  // user; all eight for root and for the owner.
  std::optional<acl::AclItemRights> CompileGeneratedRights(const global::Context& ctx) const;
  // Root, the owner, or "bag_acl" in the compiled rows reduced to the user.
  bool HasBagAcl(const user::User& u) const;
};

// The collection rights, in the order they are shown.
inline constexpr std::string_view kCollectionRights[] = {
    "bag_read",   "bag_write", "bag_delete", "bag_acl",
    "bag_create", "link",      "unlink",     "create_in_collection"};

// An ordered list of collections.
class CollectionList : public base::List<std::shared_ptr<Collection>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;

  // Links the members into trees by their parent ids (a parent outside the
  // list leaves Parent empty), fills Children and HasChildren, and
  // compiles every member's rights.
  void BuildTree(const global::Context& ctx);
  // The member with that id or null; an id below 1 is base::Panic.
  std::shared_ptr<Collection> GetById(int64_t id) const;
  // Appends c unless a member with the same positive id is there; returns
  // the member in the list afterwards. A null c is base::Panic.
  std::shared_ptr<Collection> Push(std::shared_ptr<Collection> c);
  base::IntArr Ids() const;
  base::IntArr ParentIds() const;
  acl::WhoList GetWhos() const;
  std::vector<std::shared_ptr<const acl::Preset>> GetPresets() const;
  // The member ids joined by commas.
  std::string String() const;

  // Without Where: fills the members (each holding only its id; an id may
  // be listed several times) and throws verrors NotAllResourcesFound when
  // one is missing. With Where (only on an empty list): appends the
  // collections it selects. Owners, parents up to the root, ACL rows,
  // create-object settings, rights and pin flags come with them.
  void Load(database::Tx& tx, const LoadContext& lc = {});
  // Inserts new members (version 1: id from "collection.id" unless given,
  // uuid generated, created_at set) and updates the others, replacing
  // their create-object settings and ACL rows; queues index rows for them,
  // their parents and their descendants.
  void Save(database::Tx& tx);
  // Deletes the members with their sub-trees; queues "delete" rows for
  // them and every descendant, "index" rows for their parents and for the
  // latest versions of the objects they held.
  void Delete(database::Tx& tx) const;

  // CompiledRightList and GeneratedRights of every member.
  void CompileRights(const global::Context& ctx);
  // UserRightList of every member: its compiled rows reduced to the
  // session user (empty without one).
  void CompileUserRights(const global::Context& ctx);
  // Root: the list; otherwise the members whose compiled rows grant the
  // session user "bag_read" (ownership alone does not count).
  CollectionList FilterReadRight(const global::Context& ctx) const;
};

}  // namespace vyro::collection
