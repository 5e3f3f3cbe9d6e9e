// object: one stored version of an object of an object type in memory:
// the row of table "object" (ids, version, owner, pool, timestamps,
// comments, the private-ACL switch), the records it refers to (object type,
// pool, principals), its values (Record, value.h), its place in hierarchies
// and reverse-nested fields, its ACL rows as posted and as compiled, the
// version it replaces, and the state that loading, decoding and saving keep
// on it (ObjectContext); the identity rules by which two objects are the
// same object, and the text forms of messages, logs and dumps.
//
// Contract: an object and its list belong to the request or worker that
// built them and are not shared between threads. The referenced object
// types, pools and data model masks are shared read-only; the context keeps
// the data model version its mask points into. The back references of the
// context (reverse parent, linked parent, ...) are plain pointers into the
// same object tree. Of the two owner columns exactly one is set on a stored
// row (the schema checks it).
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "api/object/model/value.h"
#include "base/list.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::objecttype {
struct Objecttype;
}
namespace vyro::pool {
struct Pool;
}
namespace vyro::mapping {
struct Mapping;
}
namespace vyro::collection {
class CollectionList;
}
namespace vyro::datamodel {
class Datamodel;
}

namespace vyro::object {

using Time = std::chrono::system_clock::time_point;

struct Object;
struct WhoNames;
// Filled by the tag, publication and check Parts of the object store.
struct ObjectTag;
struct SystemTag;
struct Publish;
using ObjectTagList = std::vector<std::shared_ptr<ObjectTag>>;
using SystemTags = std::vector<std::shared_ptr<SystemTag>>;
using PublishList = std::vector<std::shared_ptr<Publish>>;

// Objects by shared reference: the unit of loading, saving, right checks
// and output.
class ObjectList : public base::List<std::shared_ptr<Object>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;

  // Identity lookups (object_list.cpp), through an index by row id, system
  // object id, UUID and object id that is built on first use and follows
  // push_back. Ids an entry gains after it was indexed count once Reindex
  // was called for it.
  // Every entry equal to o, in list order.
  std::vector<std::shared_ptr<Object>> Find(const Object& o) const;
  // The first equal entry and true; else o appended, and false.
  std::pair<std::shared_ptr<Object>, bool> AppendUnique(std::shared_ptr<Object> o);
  // The same, but an equal entry counts only when it has o's mask.
  std::pair<std::shared_ptr<Object>, bool> AppendUniqueSameMask(std::shared_ptr<Object> o);
  void Reindex(const Object& o);

 private:
  struct Index;
  // A copied list starts without index.
  struct IndexSlot {
    std::shared_ptr<Index> p;
    IndexSlot() = default;
    IndexSlot(const IndexSlot&) {}
    IndexSlot& operator=(const IndexSlot&) {
      p.reset();
      return *this;
    }
  };
  Index& index() const;
  mutable IndexSlot index_;
};

// What decoding, loading and saving keep on an object; not stored.
struct ObjectContext {
  // Keeps the version alive that mask and field point into.
  std::shared_ptr<const datamodel::Datamodel> datamodel;
  const datamodel::Mask* mask = nullptr;    // "_mask"
  const datamodel::Field* field = nullptr;  // the field it was reached through
  // The context as first received, before the system changed the mask.
  std::shared_ptr<const ObjectContext> origContext;
  Object* reverseParent = nullptr;
  Value* reverseUplink = nullptr;
  Object* linkedParent = nullptr;
  Object* autoAddedParent = nullptr;  // the object that caused it to be added
  Value* linkedParentValue = nullptr;
  bool allowDefer = false;
  bool deferred = false;  // a reference whose load was deferred: no values
  bool loaded = false;
  bool alreadyLoaded = false;
  bool groupMode = false;
  // Its ACL rows and tags were read by an earlier load of the same
  // transaction: the next load keeps them instead of reading them again,
  // and clears the mark.
  bool rightsAndTagsRead = false;
  // Its object row (every column) was read by an earlier load of the same
  // transaction and is in place: the next load takes it instead of
  // reading it again, and clears the mark.
  bool rowRead = false;
  Object* samePayloadNewerVersion = nullptr;
  int32_t reverseNestedDepth = 0;
  // Whether the loading user may read it; kept on loaded linked objects,
  // parents and reverse children, whose output shows only the ids else.
  bool mayRead = true;

  const datamodel::Field* Field() const { return field; }
};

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
  // The users and groups its principals name, shared by one load; null
  // before a load or when it names none.
  std::shared_ptr<const WhoNames> PrincipalNames;
  std::string Comment;
  std::string CommentDeleted;
  // The object does not take over the non-sticky ACL rows of its parents.
  bool PrivateAcl = false;
  ObjectTagList Tags;     // "_tags"
  bool TagsSent = false;  // "_tags" was posted, also as an empty list
  object::SystemTags SystemTags;
  std::string TagsGroupMode;  // "_tags:group_mode"
  ObjectTagList TagsAllVersions;
  // The values of the top level; none when values were not loaded.
  std::shared_ptr<object::Record> Record;
  std::shared_ptr<Object> Parent;  // in a hierarchical object type
  std::optional<int32_t> ParentChildIdx;
  std::string ParentChildNumbering;
  ObjectList PolyParents;  // "_parents"
  bool PolyParentsSent = false;
  std::string GlobalObjectId;
  std::string CallbackHash;
  bool HasChildren = false;
  // The stored version that this one replaces; none for a new object.
  std::shared_ptr<Object> CurrentObject;
  // On a stored version: the posted object that replaces it.
  Object* receivedObject_ = nullptr;
  acl::RightList RightList;    // its own ACL rows, "_acl"
  bool RightListSent = false;  // "_acl" was posted
  std::string RightListGroupMode;
  acl::RightList CompiledRightList;
  acl::AclItemRights GeneratedRights;  // the session user's, "_generated_rights"
  int32_t BackupLevel = 0;
  // Posted "lookup:_id" and "lookup:_id_parent": key to raw JSON text.
  std::map<std::string, std::string, std::less<>> lookupId_;
  std::map<std::string, std::string, std::less<>> lookupIdParent_;
  bool idParentSent_ = false;
  bool versionAutoInc_ = false;
  ObjectContext context_;
  // Output options of a linked object found through an XML lookup.
  std::shared_ptr<const vcontext::Output> OutputContext;
  bool MappedMetadataCreated = false;
  ObjectList AllVersions;
  std::shared_ptr<collection::CollectionList> Collections;  // "_collections"
  object::PublishList PublishList;                          // "_published"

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

  // ---- identity
  // Whether both denote the same object: the first of the identity rules
  // that decides (same positive Id; different positive versions; different
  // masks; a latest object without version against an older one; same
  // system object id; same UUID; same object type and object id).
  bool Equals(const Object& other) const;
  // A non-zero Id, system object id, or object id with table API id.
  bool IsLoadable() const;
  // The ids and the context in a new object; none when not loadable.
  std::shared_ptr<Object> LoadableCopy() const;
  // This object becomes the next version of itself: a shallow copy of it
  // becomes CurrentObject, Id becomes 0 and Version grows by 1.
  void SaveAsNewVersion();
  int64_t GetId() const { return Id; }
  std::string GetName() const { return "object"; }
  const std::shared_ptr<const acl::Who>& GetOwner() const { return Owner; }

  // ---- context
  const datamodel::Mask* Mask() const { return context_.mask; }
  const datamodel::Mask* GetMask() const { return context_.mask; }
  void SetMask(const datamodel::Mask* mask) { context_.mask = mask; }
  void SetMaskFromOrigContext();
  void SetAutoAdded(Object* other) { context_.autoAddedParent = other; }
  int32_t GetReverseNestedDepth() const { return context_.reverseNestedDepth; }
  ObjectContext Context() const { return context_; }
  // The table name of the object type, or "<objecttype nil>".
  std::string ObjecttypeName() const;

  // ---- hierarchy and reverse nesting
  // The Parent chain, the top-most first.
  std::vector<Object*> Path() const;
  int64_t Depth() const { return static_cast<int64_t>(Path().size()); }
  // Whether the candidate is among the ancestors (through parents and
  // poly parents, by system object id or UUID).
  bool containsParent(const Object& candidate) const;
  // The reverse parents, the outermost first.
  std::vector<Object*> ReversePath() const;
  // Every reverse-nested child a crawl of the record through the mask meets.
  ObjectList ReverseObjects();
  // The children of the top-level "reverse" values, in record order; of
  // the first top-level "reverse_hierarchical" value.
  ObjectList ReverseChildren() const;
  ObjectList ReverseHierarchyChildren() const;
  // Attaches child to the reverse-nested value of field (made when
  // missing) and returns it. A field without sub-mask that does not dive is
  // a Panic "field.SubMask is nil, unable to load reverse field.".
  std::shared_ptr<Object> AppendReverseChild(const datamodel::Field& field,
                                             std::shared_ptr<Object> child);

  // The value of the field's column in the nearest ancestor that has one
  // (parents of a hierarchical table, first poly parents of a
  // polyhierarchical one), marked inherited; none for a field that does not
  // inherit.
  Value* getInheritedValue(const datamodel::Field& field) const;

  // ---- mappings: the pool's when it names one, none when it says "none",
  // else the object type's.
  std::shared_ptr<const mapping::Mapping> CompileMappingDcExport() const;
  std::shared_ptr<const mapping::Mapping> CompileMappingImageExport() const;
  std::shared_ptr<const mapping::Mapping> CompileMappingImageImport() const;

  // ---- storage
  // The value rows to store, in crawl order through the committed
  // "_all_fields" mask: parent links first, nested rows as their RECORD head
  // followed by their values, localized texts one row per language. Throws
  // base::Error "GetValues failed: ..." or "Object.AfterSave: Error during
  // crawl: ...".
  std::vector<std::shared_ptr<Value>> GetValues(const global::Context& ctx);

  // ---- text forms
  std::string StringShort() const;
  std::string String() const;
  // "sid:<id>/<mask>", "id:<id>/<mask>", "oid:<id>/<table>/<mask>", "<nil>".
  std::string DebugId() const;
  // Writes the short form and the record to out (a debugging aid).
  void Dump(std::ostream& out, int depth = 0) const;
};

std::string StringShort(const Object* o);  // "<nil>" for none

// A new object of the named mask of the named table with the system object
// id; throws base::Error "NewObject: mask could not be found: ...".
std::shared_ptr<Object> NewObject(std::shared_ptr<const datamodel::Datamodel> dm,
                                  int64_t systemObjectId, std::string_view tableName,
                                  std::string_view maskName);

// The text per language of one standard level (1 to 3), as the output
// formats compute the standard display; level 0 or below takes the first
// of the levels 1, 2, 3 with a text. None without a text.
using StandardInfo = std::map<int, loca::LocaValue>;
std::optional<loca::LocaValue> PickStandardLevel(const StandardInfo& info, int level);

}  // namespace vyro::object
