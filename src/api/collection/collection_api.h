// collection JSON form: the record of the API (CollectionApi), the
// conversion of a collection into it, and of posted records into
// collections ready for the right checks and the save: lookups by
// reference, users named inline in ACL rows, partial updates merged with
// the stored state, version checks.
//
// Contract: ObjectToApi only reads. ApiToObject of a posted list runs on
// the caller's transaction: it reads (lookups, stored collections,
// mappings, tags) and saves the users named inline (with their top-level
// collections); the caller's transaction commits or rolls that back with
// the collections. Posted records remember the keys they carried (Sent); a
// key sent as null counts as sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_api.h"
#include "api/collection/collection.h"
#include "api/collection/create_object.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::collection {

// The "collection" object of the record.
struct CollectionDataApi {
  int64_t Id = 0;
  std::optional<int64_t> IdParent;
  int64_t Version = 0;
  bool ChildrenAllowed = false;
  bool ObjectsAllowed = false;
  bool IsSystemCollection = false;
  boost::json::object WebfrontendProps;
  loca::LocaValue Displayname;
  loca::LocaValue Description;
  std::optional<CollectionCreateObjectApi> CreateObject;  // null in index documents
  std::optional<std::string> Reference;
  std::optional<std::string> Shortname;
  std::string Type;
  std::optional<std::string> PinCode;
  std::string UUID;
  std::optional<boost::json::object> LookupId;
  std::optional<boost::json::object> LookupIdParent;

  static constexpr auto Fields() {
    using record::Field;
    using D = CollectionDataApi;
    return record::Describe(
        Field("Id", &D::Id).Json("_id,omitempty"),
        Field("IdParent", &D::IdParent).Json("_id_parent,omitempty"),
        Field("Version", &D::Version).Json("_version,omitempty"),
        Field("ChildrenAllowed", &D::ChildrenAllowed).Json("children_allowed"),
        Field("ObjectsAllowed", &D::ObjectsAllowed).Json("objects_allowed"),
        Field("IsSystemCollection", &D::IsSystemCollection).Json("is_system_collection"),
        Field("WebfrontendProps", &D::WebfrontendProps).Json("webfrontend_props"),
        Field("Displayname", &D::Displayname).Json("displayname"),
        Field("Description", &D::Description).Json("description"),
        Field("CreateObject", &D::CreateObject).Json("create_object"),
        Field("Reference", &D::Reference).Json("reference"),
        Field("Shortname", &D::Shortname).Json("shortname"), Field("Type", &D::Type).Json("type"),
        Field("PinCode", &D::PinCode).Json("pin_code,omitempty"),
        Field("UUID", &D::UUID).Json("uuid"),
        Field("LookupId", &D::LookupId).Json("lookup:_id,omitempty"),
        Field("LookupIdParent", &D::LookupIdParent).Json("lookup:_id_parent,omitempty"));
  }
};

// One element of "_path".
struct CollectionApiShort {
  struct Data {
    int64_t Id = 0;
    std::optional<int64_t> IdParent;
    int64_t Version = 0;
    loca::LocaValue Displayname;

    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(Field("Id", &Data::Id).Json("_id"),
                              Field("IdParent", &Data::IdParent).Json("_id_parent"),
                              Field("Version", &Data::Version).Json("_version"),
                              Field("Displayname", &Data::Displayname).Json("displayname"));
    }
  };
  Data Collection;
  std::string Basetype = "collection";

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Collection", &CollectionApiShort::Collection).Json("collection"),
                            Field("Basetype", &CollectionApiShort::Basetype).Json("_basetype"));
  }
};

struct CollectionApiFilesystemURL {
  std::string Type;
  std::string URL;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Type", &CollectionApiFilesystemURL::Type).Json("type"),
                            Field("URL", &CollectionApiFilesystemURL::URL).Json("url"));
  }
};

struct CollectionApi {
  CollectionDataApi Collection;
  std::string Basetype = "collection";
  int64_t Count = 0;
  std::optional<CollectionCreateObjectApi> CreateObjectCompiled;
  std::optional<acl::AclItemRights> GeneratedRights;
  bool HasAcl = false;
  bool HasChildren = false;
  int64_t Level = 0;
  std::optional<acl::RightApiList> Acl;
  bool PrivateAcl = false;
  bool InvalidAcl = false;
  std::vector<CollectionApiShort> Path;
  boost::json::value Owner;
  boost::json::value Objects;
  std::optional<std::vector<CollectionApiFilesystemURL>> HotfolderUploadUrls;
  bool HasPin = false;
  std::optional<bool> PinOK;
  std::optional<std::vector<std::string>> WhoRead;
  std::optional<std::vector<std::string>> WhoBagRead;
  std::optional<std::vector<std::string>> WhoPreset;
  // The keys a posted record carried, top-level and of "collection" in one
  // set; not part of the JSON form.
  std::set<std::string, std::less<>> Sent;

  bool WasSent(std::string_view key) const { return Sent.contains(key); }

  static constexpr auto Fields() {
    using record::Field;
    using A = CollectionApi;
    return record::Describe(
        Field("Collection", &A::Collection).Json("collection"),
        Field("Basetype", &A::Basetype).Json("_basetype"), Field("Count", &A::Count).Json("_count"),
        Field("CreateObjectCompiled", &A::CreateObjectCompiled)
            .Json("_create_object_compiled,omitempty"),
        Field("GeneratedRights", &A::GeneratedRights).Json("_generated_rights,omitempty"),
        Field("HasAcl", &A::HasAcl).Json("_has_acl"),
        Field("HasChildren", &A::HasChildren).Json("_has_children"),
        Field("Level", &A::Level).Json("_level"), Field("Acl", &A::Acl).Json("_acl,omitempty"),
        Field("PrivateAcl", &A::PrivateAcl).Json("_private_acl"),
        Field("InvalidAcl", &A::InvalidAcl).Json("_invalid_acl"),
        Field("Path", &A::Path).Json("_path"), Field("Owner", &A::Owner).Json("_owner,omitempty"),
        Field("Objects", &A::Objects).Json("_objects,omitempty"),
        Field("HotfolderUploadUrls", &A::HotfolderUploadUrls)
            .Json("_hotfolder_upload_urls,omitempty"),
        Field("HasPin", &A::HasPin).Json("_has_pin"),
        Field("PinOK", &A::PinOK).Json("_pin_ok,omitempty"),
        Field("WhoRead", &A::WhoRead).Json("__who_read,omitempty"),
        Field("WhoBagRead", &A::WhoBagRead).Json("__who_bag_read,omitempty"),
        Field("WhoPreset", &A::WhoPreset).Json("__who_preset,omitempty"));
  }
};

using CollectionApiList = std::vector<CollectionApi>;

// A posted record with the keys it carried; throws the decoder's failure.
CollectionApi CollectionApiFromJson(const boost::json::value& v);
// A posted JSON array of records.
CollectionApiList CollectionApiListFromJson(const boost::json::value& v);

// What the output of a collection shows.
struct CollectionOutput {
  // The top level of a search-index document: no "_acl",
  // "_create_object_compiled", "_hotfolder_upload_urls" or
  // "_generated_rights", and "create_object" null.
  bool ForIndexTopLevel = false;
};

CollectionApi ObjectToApi(const Collection& c, const CollectionOutput& options = {});
CollectionApiList ObjectToApi(const CollectionList& list, const CollectionOutput& options = {});
CollectionApiShort ObjectToApiShort(const Collection& c);
boost::json::value ObjectToApiJson(const Collection& c, const CollectionOutput& options = {});

// A reference to a collection inside a posted record.
struct CollectionLookup {
  std::string Reference;
  // Runs with the found row (no parent, owner or rights); a throw fails the
  // Find.
  std::function<void(const Collection&)> AfterLoad;
  bool found = false;

  // The JSON object {"reference": ...}.
  std::string String() const;
};

class CollectionLookups : public base::List<std::shared_ptr<CollectionLookup>> {
 public:
  using List::List;
  using List::push_back;
  // Resolves every lookup with one query. Throws "CollectionLookups.Find:
  // ...", "CollectionLookups: AfterLoad error: #<i> ...", and LookupNotFound
  // (verrors) with the JSON of the first lookup not found.
  void Find(database::Tx& tx);
};

// The collections of the posted records, in record order, ready for the
// save checks and the save (see the contract). Throws the first failure,
// wrapped "CollectionApiList.ApiToObject: ...", except the failures of
// resolving lookups, creating inline users and loading, which are thrown
// unchanged; VersionMismatch for an update that does not carry the stored
// version + 1; CollectionMoveIntoOwnTree for a collection whose new parent
// is itself or lies below it.
CollectionList ApiToObject(database::Tx& tx, const CollectionApiList& list);

}  // namespace vyro::collection
