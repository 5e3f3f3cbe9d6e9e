// pool JSON form: the full record PoolApi that the pool endpoints answer
// with and accept lists of, the short record PoolApiStandard that objects,
// exports and CSV files carry, the reading of posted lists into pools with
// every check, and the package's typed error.
//
// Contract: ObjectToApi only reads the pool. ApiToObject of a posted list
// runs on the caller's transaction (it loads parents and stored states,
// resolves lookups) and changes nothing in the database; every failure
// ends the whole list. Keys the server owns are ignored when posted:
// "is_system_pool" is kept from the stored pool (false for a new one), so
// no client can make a system pool deletable or a pool a system pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/item.h"
#include "api/acl/right_api.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/privatetag/privatetag.h"
#include "api/transition/transition.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::pool {

// clang-format off
VYRO_ERR(IllegalPathForPool, 400,
         "The pool #{{ .ID }} contains itself as parent and cannot be saved", (ID, Int))
// clang-format on

struct PoolApiDataWatermark {
  std::string Gravity;
  std::string Size;
  bool Tile = false;
  int64_t Dissolve = 0;
  std::optional<boost::json::value> Image;

  std::string CompileGravity() const {
    return PoolWatermarkParams{Gravity, Size, Tile, Dissolve}.CompileGravity();
  }

  static constexpr auto Fields() {
    using record::Field;
    using W = PoolApiDataWatermark;
    return record::Describe(
        Field("Gravity", &W::Gravity).Json("gravity"), Field("Size", &W::Size).Json("size"),
        Field("Tile", &W::Tile).Json("tile"), Field("Dissolve", &W::Dissolve).Json("dissolve"),
        Field("Image", &W::Image).Json("image,omitempty"));
  }
};

struct PoolApiData {
  int64_t Id = 0;
  std::optional<int64_t> IdParent;
  int64_t Version = 0;
  std::optional<std::string> Reference;
  std::optional<std::string> Shortname;
  std::string Comment;
  std::optional<boost::json::value> Contact;
  loca::LocaValue Description;
  loca::LocaValue Name;
  bool IsSystemPool = false;
  std::optional<boost::json::value> MappingDcExport;
  std::optional<boost::json::value> MappingImageExport;
  std::optional<boost::json::value> MappingImageImport;
  std::optional<PoolApiDataWatermark> Watermark;
  std::optional<boost::json::object> CustomData;
  std::optional<PoolLookup> LookupId;
  std::optional<PoolLookup> LookupIdParent;

  static constexpr auto Fields() {
    using record::Field;
    using D = PoolApiData;
    return record::Describe(
        Field("Id", &D::Id).Json("_id,omitempty"),
        Field("IdParent", &D::IdParent).Json("_id_parent,omitempty"),
        Field("Version", &D::Version).Json("_version"),
        Field("Reference", &D::Reference).Json("reference"),
        Field("Shortname", &D::Shortname).Json("shortname"),
        Field("Comment", &D::Comment).Json("comment"),
        Field("Contact", &D::Contact).Json("contact,omitempty"),
        Field("Description", &D::Description).Json("description"),
        Field("Name", &D::Name).Json("name"),
        Field("IsSystemPool", &D::IsSystemPool).Json("is_system_pool"),
        Field("MappingDcExport", &D::MappingDcExport).Json("mapping_dc_export"),
        Field("MappingImageExport", &D::MappingImageExport).Json("mapping_image_export"),
        Field("MappingImageImport", &D::MappingImageImport).Json("mapping_image_import"),
        Field("Watermark", &D::Watermark).Json("watermark,omitempty"),
        Field("CustomData", &D::CustomData).Json("custom_data"),
        Field("LookupId", &D::LookupId).Json("lookup:_id,omitempty"),
        Field("LookupIdParent", &D::LookupIdParent).Json("lookup:_id_parent,omitempty"));
  }
};

struct PoolApiDataStandard {
  int64_t Id = 0;
  std::optional<PoolLookup> LookupId;
  std::optional<int64_t> IdParent;
  loca::LocaValue Name;
  // Written in the XML form only.
  std::string Reference;
  std::string Shortname;

  static constexpr auto Fields() {
    using record::Field;
    using D = PoolApiDataStandard;
    return record::Describe(Field("Id", &D::Id).Json("_id,omitempty"),
                            Field("LookupId", &D::LookupId).Json("lookup:_id,omitempty"),
                            Field("IdParent", &D::IdParent).Json("_id_parent,omitempty"),
                            Field("Name", &D::Name).Json("name"),
                            Field("Reference", &D::Reference).Json("-"),
                            Field("Shortname", &D::Shortname).Json("-"));
  }
};

struct PoolApiStandard {
  std::string Basetype = "pool";
  PoolApiDataStandard Pool;
  std::vector<PoolApiStandard> Path;

  // A full record holding the short record's id, parent id, name and
  // lookup.
  pool::PoolApi PoolApi() const;

  static constexpr auto Fields() {
    using record::Field;
    using S = PoolApiStandard;
    return record::Describe(Field("Basetype", &S::Basetype).Json("_basetype"),
                            Field("Pool", &S::Pool).Json("pool"),
                            Field("Path", &S::Path).Json("_path,omitempty"));
  }
};

struct PoolApi {
  std::string Basetype = "pool";
  PoolApiData Pool;
  bool HasChildren = false;
  std::optional<bool> PrivateAcl;
  std::optional<acl::RightApiList> Acl;
  std::optional<acl::AclItemRights> GeneratedRights;
  std::optional<bool> PrivateTransitions;
  std::optional<transition::TransitionApiList> Transitions;
  std::optional<bool> PrivateTags;
  std::optional<privatetag::TagApiList> Tags;
  int64_t Level = 0;
  std::vector<PoolApiStandard> Path;
  std::optional<boost::json::value> Owner;
  std::optional<privatetag::TagApiList> CompiledTags;
  std::optional<std::map<std::string, std::vector<int64_t>>> StandardMasks;
  std::optional<std::vector<std::string>> WhoBagRead;

  static constexpr auto Fields() {
    using record::Field;
    using A = PoolApi;
    return record::Describe(
        Field("Basetype", &A::Basetype).Json("_basetype"), Field("Pool", &A::Pool).Json("pool"),
        Field("HasChildren", &A::HasChildren).Json("_has_children"),
        Field("PrivateAcl", &A::PrivateAcl).Json("_private_acl"),
        Field("Acl", &A::Acl).Json("_acl"),
        Field("GeneratedRights", &A::GeneratedRights).Json("_generated_rights,omitempty"),
        Field("PrivateTransitions", &A::PrivateTransitions).Json("_private_transitions"),
        Field("Transitions", &A::Transitions).Json("_transitions"),
        Field("PrivateTags", &A::PrivateTags).Json("_private_tags"),
        Field("Tags", &A::Tags).Json("_tags"), Field("Level", &A::Level).Json("_level"),
        Field("Path", &A::Path).Json("_path,omitempty"),
        Field("Owner", &A::Owner).Json("_owner,omitempty"),
        Field("CompiledTags", &A::CompiledTags).Json("_compiled_tags"),
        Field("StandardMasks", &A::StandardMasks).Json("_standard_masks"),
        Field("WhoBagRead", &A::WhoBagRead).Json("__who_bag_read,omitempty"));
  }
};

using PoolApiList = std::vector<PoolApi>;

// What a conversion writes besides the plain full record.
struct PoolOutput {
  // The short forms of CompileStandardApi, in the order they win.
  bool PoolLookupByReference = false;
  bool StandardPool = false;
  bool ShortPool = false;
};

PoolApi ObjectToApi(const Pool& pool, const PoolOutput& output = {});
PoolApiList ObjectToApi(const PoolList& list, const PoolOutput& output = {});
// The full record plus "__who_bag_read": the owner and the principals whose
// compiled rows grant "bag_read".
PoolApi ObjectToApiIndex(const Pool& pool);
PoolApiStandard ObjectToApiShort(const Pool& pool);
PoolApiStandard ObjectToApiStandard(const Pool& pool);
// Throws base::Error "pool <id> needs a reference for
// PoolLookupByReference" for a pool without lookup and reference.
PoolApiStandard ObjectToApiLookup(const Pool& pool);
// None for no pool; else the form the output asks for, or none.
std::optional<PoolApiStandard> CompileStandardApi(const Pool* pool, const PoolOutput& output);
// "<prefix>_pool.<lang>" per language of the name, "<prefix>_pool_id".
std::map<std::string, std::string> MarshalCSVRecord(const PoolApiStandard& pool,
                                                    std::string_view columnPrefix = {});

// Reads one posted record; lookups may be null (then "lookup:_id" and
// "lookup:_id_parent" are ignored), so may the other collectors.
std::shared_ptr<Pool> ApiToObject(database::Tx& tx, const PoolApi& api, PoolLookups* lookups,
                                  mapping::MappingList* mappings, tag::TagLookups* tagLookups);

// Reads a posted list: each record, the lookups of all of them, their
// parents and stored states (loaded with their ancestors), then per pool
// the cycle check against the new parents of the whole list, the merge of
// absent keys from the stored pool, the version check, the default owner,
// the name and top-level mapping checks, and CompileRights. Throws
// "PoolApiList.ApiToObject: ...", "Pool needs a parent pool",
// ErrIllegalPathForPool, verrors VersionMismatch, "Pool name must not be
// empty", "Top level pool cannot have a mapping \"parent\"".
PoolList ApiToObject(database::Tx& tx, const PoolApiList& list);

}  // namespace vyro::pool
