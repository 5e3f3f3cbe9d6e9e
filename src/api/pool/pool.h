// pool: the pool tree in which objects live. A pool carries settings that
// its descendants inherit unless they set their own (watermark, metadata
// mapping profiles, preferred masks per object type, tag settings,
// transitions, ACL rows); this header holds the stored record, the linking
// of a flat list into a tree, the derivation of every inherited setting and
// the rights compiled for the request's session user. JSON form:
// pool_api.h; storage: pool_store.h; the API's right checks:
// pool_rights.h.
//
// Contract: lists hold shared records; a request works on its own loads or
// on copies of the cached list (LoadFromCache), never on the cached records
// themselves. A pool owns its Parent link (the chain up to the top-level
// pool stays alive with it); Children are weak links into the list that
// BuildTree linked, so a tree holds no ownership cycle. Copies share their
// ACL rows with the cache: nothing here writes into a linked record other
// than the pools of its own list, and the compiled mask ids of a row are
// kept per pool (CompiledRightList holds copies of the rows whose items
// carry mask ids), so compiling one pool never changes rows or presets that
// others share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/item.h"
#include "api/acl/right_list.h"
#include "api/baseconfig/custom_data.h"
#include "api/baseconfig/file.h"
#include "api/mapping/mapping.h"
#include "api/privatetag/privatetag.h"
#include "api/transition/transition.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "loca/language.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::datamodel {
class Mask;
}
namespace vyro::user {
struct User;
}

namespace vyro::pool {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kRefRoot = "system:root";
inline constexpr std::string_view kRefStandard = "system:standard";
inline constexpr std::string_view kRefNone = "system:none";

// The mapping choice words.
inline constexpr std::string_view kMappingParent = "parent";
inline constexpr std::string_view kMappingObjecttype = "objecttype";
inline constexpr std::string_view kMappingNone = "none";

struct PoolWatermarkParams {
  std::string Gravity;
  std::string Size;
  bool Tile = false;
  int64_t Dissolve = 0;

  // The image tools' name of the gravity ("se" is "SouthEast"); any other
  // text as it is.
  std::string CompileGravity() const;
  bool operator==(const PoolWatermarkParams&) const = default;

  static constexpr auto Fields() {
    using record::Field;
    using P = PoolWatermarkParams;
    return record::Describe(
        Field("Gravity", &P::Gravity).Json("gravity"), Field("Size", &P::Size).Json("size"),
        Field("Tile", &P::Tile).Json("tile"), Field("Dissolve", &P::Dissolve).Json("dissolve"));
  }
};

// A row of "pool_standard_mask".
struct PoolStandardMask {
  int64_t PoolId = 0;
  int64_t ObjecttypeApiId = 0;
  int64_t MaskApiId = 0;
  int64_t Position = 0;

  static constexpr auto Fields() {
    using record::Field;
    using M = PoolStandardMask;
    return record::Describe(Field("PoolId", &M::PoolId).Column("pool_id"),
                            Field("ObjecttypeApiId", &M::ObjecttypeApiId).Column("objecttype_id"),
                            Field("MaskApiId", &M::MaskApiId).Column("mask_api_id"),
                            Field("Position", &M::Position).Column("position"));
  }
};

// Ordered by object type and position.
using PoolStandardMasks = std::vector<PoolStandardMask>;

struct PoolApi;
struct PoolLookup;
class PoolList;

// One mapping choice: a chosen profile (loaded, or holding only its id) or
// a word.
struct PoolMapping {
  std::optional<int64_t> Id;
  std::string Word;
  std::shared_ptr<mapping::Mapping> Mapping;
};

// What a mapping of a pool resolves to: a profile, or the word
// "objecttype" or "none".
struct ResolvedMapping {
  std::shared_ptr<const mapping::Mapping> Mapping;
  std::string Word;
};

struct Pool : public acl::TypeKnowsStandardMask {
  // ---- stored columns
  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<int64_t> IdParent;
  std::optional<std::string> Reference;
  std::string Comment;
  int64_t Version = 0;
  std::optional<std::string> Shortname;
  std::optional<int64_t> OwnerUserId;   // set from Owner when saving
  std::optional<int64_t> OwnerGroupId;  // set from Owner when saving
  boost::json::object CustomData;
  std::optional<int64_t> WatermarkImage;
  PoolWatermarkParams WatermarkParams;
  loca::LocaValue Description;
  loca::LocaValue Name;
  bool IsSystemPool = false;
  std::optional<int64_t> ContactUserID;  // set from ContactUser when saving
  std::string MappingDcExportS;
  std::string MappingImageExportS;
  std::string MappingImageImportS;
  std::optional<int64_t> MappingDcExportID;
  std::optional<int64_t> MappingImageExportID;
  std::optional<int64_t> MappingImageImportID;
  bool HasChildren = false;  // computed by the load query, never written
  bool PrivateTransitions = false;
  bool PrivateTags = false;
  bool PrivateAcl = false;

  // ---- settings of the pool's own
  acl::RightList RightList;
  transition::TransitionList Transitions;
  privatetag::TagList Tags;
  PoolStandardMasks StandardMasks;

  // ---- links
  std::shared_ptr<Pool> Parent;
  std::vector<std::weak_ptr<Pool>> Children;  // set by BuildTree
  std::shared_ptr<const acl::Who> Owner;
  std::shared_ptr<const acl::Who> ContactUser;
  std::shared_ptr<Pool> CurrentPool;             // the stored state of a posted update
  std::shared_ptr<const pool::PoolApi> PoolApi;  // the posted record, or its last JSON form
  std::shared_ptr<baseconfig::File> Watermark;
  std::shared_ptr<PoolLookup> lookupId;
  std::shared_ptr<mapping::Mapping> MappingDcExport;
  std::shared_ptr<mapping::Mapping> MappingImageExport;
  std::shared_ptr<mapping::Mapping> MappingImageImport;
  baseconfig::FileList customDataFiles;

  // ---- compiled for the request (read-only once compiled: the pools
  // below a pool share its tag settings when they set none of their own,
  // and its generated rights when theirs come out the same)
  acl::RightList CompiledRightList;
  std::shared_ptr<const privatetag::TagList> CompiledTags;    // none before CompileRights
  std::shared_ptr<const acl::AclItemRights> GeneratedRights;  // none without a session user

  Pool() = default;
  Pool(const Pool&) = default;
  Pool(Pool&&) = default;
  Pool& operator=(const Pool&) = default;
  Pool& operator=(Pool&&) = default;

  // From the top-level pool down to this pool (this pool last), following
  // Parent links.
  std::vector<const Pool*> Path() const;
  int64_t Depth() const { return static_cast<int64_t>(Path().size()) - 1; }
  int64_t Level() const { return static_cast<int64_t>(Path().size()); }
  // The live children that BuildTree linked, in list order.
  PoolList ChildPools() const;

  // The watermark file (holding at least its id) with the params of the
  // same pool: this pool's, else the nearest ancestor's; none without.
  std::optional<std::pair<std::shared_ptr<baseconfig::File>, PoolWatermarkParams>>
  CompiledWatermark() const;
  ResolvedMapping CompileMappingDcExport() const;
  ResolvedMapping CompileMappingImageExport() const;
  ResolvedMapping CompileMappingImageImport() const;

  // The preferred masks of the object type: the pool's own entries for it
  // (even when none of their masks is in the committed data model any
  // more), else the parent's, else the object type's own order
  // (SetObjecttypePreferredMasks).
  std::vector<const datamodel::Mask*> PreferredMasks(const global::Context& ctx,
                                                     int64_t objecttypeApiId) const;
  int64_t GetStandardMaskApiId(const global::Context& ctx, int64_t objecttypeApiId) const override;

  // The effective tag settings: the cached tags' own flags, then the
  // object type's (objecttypeTags, when given and private), then each pool
  // of the path, sticky settings surviving every private level, then
  // every remaining tag disabled ("tags-filled").
  privatetag::TagList CompileTags(const global::Context& ctx,
                                  const privatetag::TagList* objecttypeTags = nullptr,
                                  int64_t objecttypeApiId = 0,
                                  std::string_view objecttypeName = {}) const;

  // The short name when set, else the best name for the languages.
  std::string APIname(std::span<const loca::LanguageTag> langs) const;
  // "[pool:<id>/<parent id> sys:<t>] <best name>", "/null" without parent.
  std::string String() const;

  int64_t GetId() const { return Id; }
  std::string GetName() const { return "pool"; }
  const acl::RightList& CompiledObjectRightList() const { return CompiledRightList; }
  const std::shared_ptr<const acl::Who>& GetOwner() const { return Owner; }

  // ---- rights (compiled for the request)
  // The effective rows: walking the path from the top, a private ACL drops
  // what is not sticky, then each pool's own rows are appended with their
  // mask ids compiled against that pool.
  acl::RightList CompileRightList(const global::Context& ctx) const;
  // The session user's bag rights on this pool (root or owner: all, but
  // "bag_create" on "system:none" and "bag_delete" on system pools).
  // base::Panic without a session user.
  acl::AclItemRights CompileGeneratedRights(const global::Context& ctx) const;
  // Whether the user (none: nobody) holds the right here. "create" and
  // "link" are never held in "system:root" and "system:none", not even by
  // root; otherwise root holds everything; ownership does not count.
  bool HasRight(const user::User* user, const right::Check& check) const;

  static constexpr auto Fields() {
    using record::Field;
    using P = Pool;
    return record::Describe(
        Field("Id", &P::Id).Column("id,pk,omitempty"),
        Field("CreatedAt", &P::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &P::UpdatedAt).Column("updated_at"),
        Field("IdParent", &P::IdParent).Column("id_parent"),
        Field("Reference", &P::Reference).Column("reference"),
        Field("Comment", &P::Comment).Column("comment"),
        Field("Version", &P::Version).Column("version"),
        Field("Shortname", &P::Shortname).Column("shortname"),
        Field("OwnerUserId", &P::OwnerUserId).Column("owner_user_id"),
        Field("OwnerGroupId", &P::OwnerGroupId).Column("owner_group_id"),
        Field("CustomData", &P::CustomData).Column("custom_data,json"),
        Field("WatermarkImage", &P::WatermarkImage).Column("watermark_image"),
        Field("WatermarkParams", &P::WatermarkParams).Column("watermark_params,json"),
        Field("Description", &P::Description).Column("description,json"),
        Field("Name", &P::Name).Column("name,json"),
        Field("IsSystemPool", &P::IsSystemPool).Column("is_system_pool"),
        Field("ContactUserID", &P::ContactUserID).Column("contact_user_id"),
        Field("MappingDcExportS", &P::MappingDcExportS).Column("mapping_dc_export"),
        Field("MappingImageExportS", &P::MappingImageExportS).Column("mapping_image_export"),
        Field("MappingImageImportS", &P::MappingImageImportS).Column("mapping_image_import"),
        Field("MappingDcExportID", &P::MappingDcExportID).Column("mapping_dc_export_id"),
        Field("MappingImageExportID", &P::MappingImageExportID).Column("mapping_image_export_id"),
        Field("MappingImageImportID", &P::MappingImageImportID).Column("mapping_image_import_id"),
        Field("HasChildren", &P::HasChildren).Column("has_children,readonly"),
        Field("PrivateTransitions", &P::PrivateTransitions).Column("private_transitions"),
        Field("PrivateTags", &P::PrivateTags).Column("private_tags"),
        Field("PrivateAcl", &P::PrivateAcl).Column("private_acl"));
  }

  // Applies the mapping defaults: an empty word without id becomes
  // "parent" below a parent, else "objecttype"; a chosen id gets a
  // Mapping holding it, appended to toLoad when given.
  void setMappings(mapping::MappingList* toLoad);
};

// Pools by shared reference: the unit of load, save, delete and tree
// building.
class PoolList : public base::List<std::shared_ptr<Pool>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;
  using List::resize;

  // Links the list into trees in place (a parent missing from the list
  // leaves its child without Parent), then CompileRights.
  void BuildTree(const global::Context& ctx);
  // For every pool: CompiledRightList, CompiledTags and, with a session
  // user, GeneratedRights.
  void CompileRights(const global::Context& ctx);
  // The pools whose compiled rows grant the session user "bag_read" (all
  // for root, none without a session user); ownership does not count.
  PoolList FilterReadRight(const global::Context& ctx) const;

  // base::Panic for an id of 0 or less.
  std::shared_ptr<Pool> ById(int64_t id) const;
  // base::Panic for an empty reference.
  std::shared_ptr<Pool> ByReference(std::string_view reference) const;
  std::vector<int64_t> Ids() const;
  // Per pool its parent id, or 0.
  std::vector<int64_t> ParentIds() const;
  PoolList Filter(const std::function<bool(const Pool&)>& predicate) const;
  // The pool of the list with the pool's id (above 0), else the pool after
  // appending it. base::Panic for a null pool.
  std::shared_ptr<Pool> AppendUnique(std::shared_ptr<Pool> pool);
  // A derived context carrying this list as the request's pools.
  global::Context Context(const global::Context& ctx) const;
};

// The request's pool list, linked into a tree (the request cache).
inline const global::Key<PoolList> kPoolListKey{"PoolList"};

// The object type's own preferred masks, which the top of the pool tree
// falls back to. Installed once at program initialisation by the package
// that keeps object types; without it, or when it answers nothing (an
// object type it does not know), the fallback is the masks of the object
// type's table in the committed data model, in their order.
using ObjecttypeMasksFn = std::function<std::optional<std::vector<const datamodel::Mask*>>(
    const global::Context&, int64_t)>;
void SetObjecttypePreferredMasks(ObjecttypeMasksFn fn);

}  // namespace vyro::pool
