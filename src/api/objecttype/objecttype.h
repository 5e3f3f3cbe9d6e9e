// objecttype: the settings of each top-level table of the committed data
// model seen as an object type (display switches, mapping profiles,
// standard masks and their tag filters, tag settings, own transitions,
// column filters, custom data, file-name templates of exported files, the
// ACL), stored in "objecttype" and the tables hanging off it; their JSON
// form, the mask preference order, the placeholders of file-name templates,
// the compiled rights and tags, the request's cached list of all object
// types, the object counts per object type and the ACL validation of posted
// object types.
//
// Contract: the rows of "objecttype" are created and removed by the data
// model's commit only; Save updates existing rows and replaces what hangs
// off them. Lists hold shared records owned by one request; the cached list
// (kObjecttypeListKey) is built once per cache generation and only read
// afterwards: LoadFromCache copies its entries (the lists inside stay
// shared and must not be changed). A loaded or converted object type points
// into the committed data model of the context it was made in (Table) and
// keeps that version alive (model). Loads and saves run on the context's
// transaction (database::TX); Save needs the request's write transaction,
// which the caller commits or rolls back, and registers the cache-id
// increment after its commit. Failures are thrown as base::Error (typed
// where errors.h or verrors name a code) with the texts given below; the
// impossible cases (an id of 0 in a save, rows nobody asked for, a stored
// object type without data-model table) are base::Panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_api.h"
#include "api/acl/right_list.h"
#include "api/baseconfig/file.h"
#include "api/basetype/basetype.h"
#include "api/columnfilter/columnfilter.h"
#include "api/datamodel/datamodel.h"
#include "api/mapping/mapping.h"
#include "api/privatetag/privatetag.h"
#include "api/right/right.h"
#include "api/tag/tag.h"
#include "api/tagfilter/tagfilter.h"
#include "api/transition/transition.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "loca/loca_value.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {
struct User;
}

namespace vyro::objecttype {

using Time = std::chrono::system_clock::time_point;

// The file name of an exported file whose field has no template.
inline constexpr std::string_view kDefaultExportAssetFilename =
    "%_asset.original_filename_base%%_asset.append_version%%_asset.append_extension%";

// One row of "objecttype_standard_mask".
struct ObjecttypeStandardMask {
  int64_t ObjecttypeId = 0;
  int64_t MaskApiId = 0;
  int64_t Position = 0;  // 0 for the first

  static constexpr auto Fields() {
    using record::Field;
    using S = ObjecttypeStandardMask;
    return record::Describe(Field("ObjecttypeId", &S::ObjecttypeId).Column("objecttype_id"),
                            Field("MaskApiId", &S::MaskApiId).Column("mask_api_id"),
                            Field("Position", &S::Position).Column("position"));
  }
};

// Per file field (by full API name) the placeholders a file-name template of
// that field may use.
using FilenameReplacements = std::map<std::string, std::vector<std::string>>;

struct ObjecttypeApi;

struct Objecttype : basetype::Basetype, acl::TypeKnowsStandardMask {
  int64_t ApiId = 0;  // the API id of the table
  int64_t Version = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<int64_t> MappingImageExportID;
  std::optional<int64_t> MappingImageImportID;
  std::optional<int64_t> MappingDcExportID;
  bool ShowInCollections = false;
  bool ShowInFacetGrouping = false;
  std::string ShowInMainMenuWithIcon;
  loca::LocaValue Description;
  // The table of ApiId in the committed data model; none while a converted
  // record's table is missing.
  const datamodel::Table* Table = nullptr;
  acl::RightList RightList;
  bool PrivateTransitions = false;
  transition::TransitionList Transitions;  // by position
  bool PrivateTags = false;
  privatetag::TagList Tags;
  std::vector<ObjecttypeStandardMask> StandardMasks;  // by position
  // The mask filters: one row per tag, each with its mask's API id.
  tagfilter::TagfilterList Tagfilters;
  columnfilter::ColumnfilterList Columnfilters;  // by position
  std::optional<boost::json::object> CustomData;
  std::map<std::string, loca::LocaValue> ExportAssetFilenames;

  // While an update is converted and saved: the stored state and the
  // posted record.
  std::shared_ptr<Objecttype> currentOt;
  std::shared_ptr<const ObjecttypeApi> objecttypeApi;
  // The stored files that CustomData refers to.
  baseconfig::FileList customDataFiles;

  // Compiled after every load and every conversion with a database.
  acl::RightList CompiledRightList;
  privatetag::TagList CompiledTags;
  objecttype::FilenameReplacements FilenameReplacements;
  // The profiles of the three ids (records holding only the id until the
  // mapping list is loaded).
  std::shared_ptr<mapping::Mapping> MappingDcExport;
  std::shared_ptr<mapping::Mapping> MappingImageExport;
  std::shared_ptr<mapping::Mapping> MappingImageImport;
  // Keeps the data model version that Table points into.
  std::shared_ptr<const datamodel::Datamodel> model;

  int64_t GetId() const { return ApiId; }
  // The JSON form (ObjectToApi) as a document, and as indented text.
  boost::json::value ObjectToApiDump() const override;
  std::string DebugApi() const;
  // The table's name; "" without table.
  std::string Name() const;

  // The table's masks in preference order: with standard masks those
  // masks by position (masks the table no longer has are left out, no
  // others added); else the first preferred mask, then the others in
  // table order.
  std::vector<const datamodel::Mask*> PreferredMasks() const;
  // 0 when tableApiId is not this object type's table, else the first of
  // PreferredMasks (0 when there is none).
  int64_t GetStandardMaskApiId(const global::Context& ctx, int64_t tableApiId) const override;
  // Whether the table has tags and no pool management.
  bool CanHaveTransitions() const;
  // The placeholders of every file field of the table's generated mask with
  // system columns, nested tables included, link masks not entered.
  objecttype::FilenameReplacements CompileFilenameReplacements(const global::Context& ctx) const;

  // Copies of the ACL rows with the mask ids of their items compiled
  // against this object type; the rows, items and presets of RightList are
  // left unchanged.
  acl::RightList CompileRightList(const global::Context& ctx) const;
  // The effective tag settings over the request's tag list (kTagListKey):
  // without own settings every tag's own flags ("tags"); with them the
  // sticky tags, then the own settings ("ot:<id>:<name>") of tags not yet
  // listed, then the other tags disabled ("tags-filled").
  privatetag::TagList CompileTags(const global::Context& ctx) const;
  // "system.root" holds every right; otherwise whether an active compiled
  // row of the user (none: nobody) grants the check.
  bool HasRight(const user::User* user, const right::Check& check) const;

  static constexpr auto Fields() {
    using record::Field;
    using O = Objecttype;
    return record::Describe(
        Field("ApiId", &O::ApiId).Column("id,pk"), Field("Version", &O::Version).Column("version"),
        Field("CreatedAt", &O::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &O::UpdatedAt).Column("updated_at"),
        Field("Description", &O::Description).Column("description,json"),
        Field("MappingDcExportID", &O::MappingDcExportID).Column("mapping_dc_export_id"),
        Field("MappingImageExportID", &O::MappingImageExportID).Column("mapping_image_export_id"),
        Field("MappingImageImportID", &O::MappingImageImportID).Column("mapping_image_import_id"),
        Field("ShowInCollections", &O::ShowInCollections).Column("show_in_collections"),
        Field("ShowInFacetGrouping", &O::ShowInFacetGrouping).Column("show_in_facet_grouping"),
        Field("ShowInMainMenuWithIcon", &O::ShowInMainMenuWithIcon)
            .Column("show_in_main_menu_with_icon"),
        Field("PrivateTags", &O::PrivateTags).Column("private_tags"),
        Field("CustomData", &O::CustomData).Column("custom_data,json"),
        Field("PrivateTransitions", &O::PrivateTransitions).Column("private_transitions"),
        Field("ExportAssetFilenames", &O::ExportAssetFilenames)
            .Column("export_asset_filenames,json"));
  }
};

using ObjecttypeApiList = std::vector<ObjecttypeApi>;

// The collections whose ACL validity must be checked again after a save.
struct ChangedCollections {
  std::vector<int64_t> Ids;
  bool Changed = false;
};

// Object types by shared reference: the unit of load and save.
class ObjecttypeList : public base::List<std::shared_ptr<Objecttype>> {
 public:
  using List::at;
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // The first entry with the id; nullptr when none has it. An id of 0 or
  // less is base::Panic "GetById needs id > 0.".
  std::shared_ptr<Objecttype> ByApiId(int64_t id) const;
  // The first entry whose table's name is exactly the text.
  std::shared_ptr<Objecttype> ByName(std::string_view name) const;
  // The entry with ot's id (above 0) when there is one, else ot appended.
  // A null ot is base::Panic.
  std::shared_ptr<Objecttype> AppendUnique(std::shared_ptr<Objecttype> ot);
  std::vector<int64_t> Ids() const;
  // A derived context carrying a copy of this list as the request's object
  // types.
  global::Context Context(const global::Context& ctx) const;

  // Fills the entries (given by id; an id may stand several times) with
  // their row, ACL, transitions, tag settings, standard masks, mask
  // filters, column filters, mapping profiles and custom-data files, then
  // compiles them (CompileRights). Throws "Unable to load objecttype #%d
  // with ID 0.", "ObjecttypeList.Load: ...", "ObjecttypeList.Load: Not all
  // objecttypes found in DB", "ObjecttypeList.Load: Problem loading
  // <transitions|tags|standard masks|tagfilters|columnfilters>: ...",
  // "Mapping load failed: ...", "Loading files failed: ...".
  void Load(database::Tx& tx);
  // Copies each entry's cached record (kObjecttypeListKey; absent counts as
  // empty) into it. Throws "Objecttype.LoadFromCache: Objecttype %d not
  // found."; an id of 0 or less is base::Panic.
  void LoadFromCache(const global::Context& ctx);
  // Stores entries made by ApiToObject of ObjecttypeApiList (versions
  // checked): updates each row, replaces the ACL, standard masks, tag
  // settings, own transitions, column filters, mask filters and system-file
  // rows of all of them, and registers the cache-id increment. Writes no
  // events. An empty list stores nothing. Throws "ObjecttypeList.Update:
  // ...", "ObjecttypeList.Save: Update ACL: ...", "ObjecttypeList.Save:
  // <Delete|INSERT> Standard Masks: ...", "ObjecttypeList.Save: <Delete|
  // INSERT> Tags: ...", "ObjecttypeList.Save: Transitions: ...",
  // "ObjecttypeList.Save: Columnfilters: ...", "ObjecttypeList.save:
  // <Delete|Insert> tagfilters failed: ...", "ObjecttypeList.save: <Delete|
  // Insert> system_file failed: ...".
  void Save(database::Tx& tx);
  // FilenameReplacements, CompiledRightList and CompiledTags of every
  // entry, in order.
  void CompileRights(const global::Context& ctx);
  // The collections holding current objects of the entries whose ACL
  // differs from their stored one (entries with currentOt only). The query
  // failure is thrown.
  ChangedCollections ChangedCollectionIDs(database::Tx& tx) const;

  ObjecttypeApiList ObjectToApi() const;
};

// The request's object types: every object type of the cache generation.
inline const global::Key<ObjecttypeList> kObjecttypeListKey{"ObjecttypeList"};

// Every stored object type by id, loaded.
ObjecttypeList LoadAll(database::Tx& tx);
// Throws "objecttype.LoadById: Error loading: <cause>".
std::shared_ptr<Objecttype> LoadObjecttypeById(database::Tx& tx, int64_t id);
// The table of that name in the committed data model (its failure as it
// is), then LoadObjecttypeById.
std::shared_ptr<Objecttype> LoadObjecttypeByName(database::Tx& tx, std::string_view name);

// The counts of current objects (latest version, not deleted) under the
// condition (SQL text with "?" placeholders, e.g. "pool_id IN ?"), one text
// "<count> <name>" per object type, the name the best of the table's
// localized names for the session's front-end languages. Failures are
// thrown as they are.
std::vector<std::string> ObjectStat(database::Tx& tx, std::string_view condition,
                                    const rowsmith::Args& args);

// The ACL validation of every object type's rows in the
// "objecttype-without-pool" context, which cleans them; every object type
// is examined, the first fault thrown.
void CheckObjecttypeList(const global::Context& ctx, const ObjecttypeList& list);
// The cleaning of CheckObjecttypeList alone, for reads: faults are logged,
// not thrown.
void NormaliseObjecttypeList(const global::Context& ctx, const ObjecttypeList& list);

// JSON form.

struct MaskfilterApi {
  std::optional<tagfilter::TagfilterApi> Tagfilter;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Tagfilter", &MaskfilterApi::Tagfilter).Json("tagfilter"));
  }
};

struct ObjecttypeDataApi {
  int64_t Id = 0;
  int64_t Version = 0;
  std::string Name;
  // Written null; posted values are ignored.
  std::optional<boost::json::object> Contact;
  // A profile id, or "none" / null for no profile.
  boost::json::value MappingImageExport;
  boost::json::value MappingImageImport;
  boost::json::value MappingDcExport;
  std::optional<bool> ShowInCollections;
  std::optional<bool> ShowInFacetGrouping;
  std::optional<std::string> ShowInMainMenuWithIcon;
  // Written empty; posted values are ignored.
  std::string StandardNumbering;
  loca::LocaValue Description;
  std::optional<boost::json::object> CustomData;

  static constexpr auto Fields() {
    using record::Field;
    using D = ObjecttypeDataApi;
    return record::Describe(
        Field("Id", &D::Id).Json("_id"), Field("Version", &D::Version).Json("_version"),
        Field("Name", &D::Name).Json("name"), Field("Contact", &D::Contact).Json("contact"),
        Field("MappingImageExport", &D::MappingImageExport).Json("mapping_image_export"),
        Field("MappingImageImport", &D::MappingImageImport).Json("mapping_image_import"),
        Field("MappingDcExport", &D::MappingDcExport).Json("mapping_dc_export"),
        Field("ShowInCollections", &D::ShowInCollections).Json("show_in_collections"),
        Field("ShowInFacetGrouping", &D::ShowInFacetGrouping).Json("show_in_facet_grouping"),
        Field("ShowInMainMenuWithIcon", &D::ShowInMainMenuWithIcon)
            .Json("show_in_main_menu_with_icon"),
        Field("StandardNumbering", &D::StandardNumbering).Json("standard_numbering"),
        Field("Description", &D::Description).Json("description"),
        Field("CustomData", &D::CustomData).Json("custom_data"));
  }
};

// What one conversion collects for the whole posted list.
struct ApiLookups {
  mapping::MappingList Mappings;
  tag::TagLookups Tags;
};

struct ObjecttypeApi {
  std::string Basetype = "objecttype";
  ObjecttypeDataApi Objecttype;
  std::optional<std::vector<int64_t>> StandardMasks;
  std::map<std::string, loca::LocaValue> ExportAssetFilenames;
  std::optional<acl::RightApiList> Acl;
  std::optional<bool> PrivateTransitions;
  std::optional<transition::TransitionApiList> Transitions;
  std::optional<bool> PrivateTags;
  std::optional<privatetag::TagApiList> Tags;
  std::optional<privatetag::TagApiList> CompiledTags;  // written only
  std::map<int64_t, MaskfilterApi> Maskfilters;
  std::optional<columnfilter::ColumnfilterApiList> Columnfilters;
  std::optional<objecttype::FilenameReplacements> FilenameReplacements;  // written only

  // One posted record as an object type, collecting what must be looked up
  // (the caller resolves it). Throws "ObjecttypeApi.ApiToObject:
  // objecttype._id needs to be set", UnknownField, UnsupportedFieldType,
  // "Objecttype: %d not found in Datamodel", "Int64OrString: ...",
  // ObjecttypeNeedsStandardMask, "Objecttype: Mask %d not found in
  // Datamodel", "Objecttype: Tagfilter looks wrong: ...", "Objecttype %q
  // cannot have own transitions. Pool: %v, Tags: %v" and the failures of
  // the ACL, transition, tag-setting, custom-data and column-filter
  // conversions. The "changed" ids of a mask filter are checked with the
  // filter and then dropped: mask filters keep only "any", "all" and "not".
  std::shared_ptr<objecttype::Objecttype> ApiToObject(const global::Context& ctx,
                                                      ApiLookups& lookups) const;
  // The tag filter that "_maskfilters" holds for the mask, or none.
  std::optional<tagfilter::TagfilterApi> Tagfilter(const datamodel::Mask& mask) const;

  static constexpr auto Fields() {
    using record::Field;
    using A = ObjecttypeApi;
    return record::Describe(
        Field("Basetype", &A::Basetype).Json("_basetype"),
        Field("Objecttype", &A::Objecttype).Json("objecttype"),
        Field("StandardMasks", &A::StandardMasks).Json("_standard_masks"),
        Field("ExportAssetFilenames", &A::ExportAssetFilenames).Json("_export_asset_filenames"),
        Field("Acl", &A::Acl).Json("_acl"),
        Field("PrivateTransitions", &A::PrivateTransitions).Json("_private_transitions"),
        Field("Transitions", &A::Transitions).Json("_transitions"),
        Field("PrivateTags", &A::PrivateTags).Json("_private_tags"),
        Field("Tags", &A::Tags).Json("_tags"),
        Field("CompiledTags", &A::CompiledTags).Json("_compiled_tags,omitempty"),
        Field("Maskfilters", &A::Maskfilters).Json("_maskfilters"),
        Field("Columnfilters", &A::Columnfilters).Json("_columnfilters"),
        Field("FilenameReplacements", &A::FilenameReplacements).Json("_filename_replacements"));
  }
};

// The first record whose "_id" is the id, or nullptr.
const ObjecttypeApi* ByApiId(const ObjecttypeApiList& list, int64_t id);

// The posted list converted, in posted order, without reading the database
// (the model comes from the context). Conversion failures are wrapped with
// "ObjecttypeApiList.ApiToObject".
ObjecttypeList ApiToObject(const global::Context& ctx, const ObjecttypeApiList& list);
// The posted list as object types to save, in posted order: converted as
// above, then every version must be above 0 ("Unable to load Objecttype #%d with version <=
// 0"), the stored states are loaded (ObjecttypeLoading wrapping the cause),
// the lookups resolved, each record merged with its stored state (keys left
// out or null keep the stored value for the switches, transitions, tag
// settings, column filters and custom data; all others are taken as
// posted), its version checked (VersionMismatch: stored + 1 expected) and
// the list compiled. Conversion failures are wrapped with
// "ObjecttypeApiList.ApiToObject".
ObjecttypeList ApiToObject(database::Tx& tx, const ObjecttypeApiList& list);

ObjecttypeApi ObjectToApi(const Objecttype& ot);

// Hands the pool tree the mask order of the request's cached object types
// (pool::SetObjecttypePreferredMasks); an object type the cache lacks
// leaves the pool's own fallback. Runs once at program start, before any
// request.
void InstallPoolMaskOrder();

}  // namespace vyro::objecttype
