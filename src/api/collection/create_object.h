// collection create-object settings: how objects are made from files that
// are dropped into a collection (object type and mask, pool, file field,
// treatment of existing objects, metadata mapping, series and versions,
// tags), their rows in "collection_create_object" and
// "collection_create_object_tag", their JSON form checked against the
// committed data model of the request, and their inheritance down the tree
// (CompileCreateObject).
//
// Contract: conversions read only the request context (the committed data
// model under datamodel::kCurrentKey, the skip-API-errors flag) and queue
// the pools, mappings, tags and object types they name on the shared
// CreateObjectLoads of the posted list; the caller loads those in one step
// afterwards. Resolved members point into the request's data model and
// are valid while it is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/mapping/mapping.h"
#include "api/tag/tag.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::datamodel {
class Field;
class Mask;
class Table;
}  // namespace vyro::datamodel

namespace vyro::collection {

struct Collection;

// One tag of the settings (table "collection_create_object_tag").
struct CollectionCreateObjectTag {
  int64_t CollectionID = 0;
  int64_t TagID = 0;

  static constexpr auto Fields() {
    using record::Field;
    using T = CollectionCreateObjectTag;
    return record::Describe(
        Field("CollectionID", &T::CollectionID).Json("-").Column("collection_id"),
        Field("TagID", &T::TagID).Json("_id").Column("tag_id"));
  }
};

// The stored row (table "collection_create_object").
struct CollectionCreateObjectRow {
  int64_t CollectionID = 0;
  int64_t ObjecttypeID = 0;
  int64_t MaskApiID = 0;
  std::optional<int64_t> PoolID;
  std::optional<int64_t> LinkedPoolID;
  std::string UxoFieldApiName;
  std::map<std::string, int64_t> LinkedObjectPoolIDs;
  std::optional<int64_t> MappingID;
  bool MappingStandard = false;
  bool RecognizeSeries = false;
  bool RecognizeVersion = false;
  std::string UpdateSearchFieldApiName;
  std::string UpdateMode;
  std::string UpdatePolicy;

  static constexpr auto Fields() {
    using record::Field;
    using R = CollectionCreateObjectRow;
    return record::Describe(
        Field("CollectionID", &R::CollectionID).Column("collection_id,pk"),
        Field("ObjecttypeID", &R::ObjecttypeID).Column("objecttype_id"),
        Field("MaskApiID", &R::MaskApiID).Column("mask_api_id"),
        Field("PoolID", &R::PoolID).Column("pool_id"),
        Field("LinkedPoolID", &R::LinkedPoolID).Column("linked_pool_id"),
        Field("UxoFieldApiName", &R::UxoFieldApiName).Column("uxo_field_api_name"),
        Field("LinkedObjectPoolIDs", &R::LinkedObjectPoolIDs).Column("linked_object_pool_ids,json"),
        Field("MappingID", &R::MappingID).Column("mapping_id"),
        Field("MappingStandard", &R::MappingStandard).Column("mapping_standard"),
        Field("RecognizeSeries", &R::RecognizeSeries).Column("recognize_series"),
        Field("RecognizeVersion", &R::RecognizeVersion).Column("recognize_version"),
        Field("UpdateSearchFieldApiName", &R::UpdateSearchFieldApiName)
            .Column("update_search_field_api_name"),
        Field("UpdateMode", &R::UpdateMode).Column("update_mode"),
        Field("UpdatePolicy", &R::UpdatePolicy).Column("update_policy"));
  }
};

// The settings with what they name, resolved.
struct CollectionCreateObject : CollectionCreateObjectRow {
  const datamodel::Table* Objecttype = nullptr;  // the object type's table
  const datamodel::Mask* Mask = nullptr;
  const datamodel::Field* UxoField = nullptr;
  const datamodel::Field* UpdateSearchField = nullptr;
  std::shared_ptr<mapping::Mapping> Mapping;
  tag::TagList TagList;

  // Resolves the stored ids against the request: data model (mask, file
  // and search fields) and the cached tags; the mapping stays a record
  // holding its id for the caller to load.
  void Resolve(const global::Context& ctx);
};

// What the conversions of one posted list name, loaded together afterwards.
struct CreateObjectLoads {
  std::vector<int64_t> PoolIds;
  std::vector<int64_t> ObjecttypeIds;
  mapping::MappingList Mappings;
  tag::TagList Tags;
};

// The JSON form.
struct CollectionCreateObjectApi {
  std::string Objecttype;
  int64_t MaskId = 0;
  int64_t PoolId = 0;
  int64_t LinkedPoolId = 0;
  std::optional<boost::json::value> Pool;
  std::optional<boost::json::value> LinkedPool;
  std::string UxoField;
  std::optional<std::map<std::string, boost::json::value>> LinkedObjectPools;
  boost::json::value Mapping;  // "standard", "none", a mapping id, or null
  bool RecognizeSeries = false;
  bool RecognizeVersion = false;
  std::string UpdateSearchField;
  std::string UpdateMode;
  std::string UpdatePolicy;
  std::optional<std::vector<CollectionCreateObjectTag>> Tags;

  // The settings of the record, or none for an empty "objecttype" (and,
  // while API errors are skipped, for a pool that the object type does not
  // take or lacks). Throws base::Error with the texts of the checks.
  std::shared_ptr<CollectionCreateObject> ApiToObject(const global::Context& ctx,
                                                      CreateObjectLoads& loads) const;

  static constexpr auto Fields() {
    using record::Field;
    using A = CollectionCreateObjectApi;
    return record::Describe(
        Field("Objecttype", &A::Objecttype).Json("objecttype"),
        Field("MaskId", &A::MaskId).Json("mask_id"),
        Field("PoolId", &A::PoolId).Json("pool_id,omitempty"),
        Field("LinkedPoolId", &A::LinkedPoolId).Json("linked_pool_id,omitempty"),
        Field("Pool", &A::Pool).Json("pool,omitempty"),
        Field("LinkedPool", &A::LinkedPool).Json("linked_pool,omitempty"),
        Field("UxoField", &A::UxoField).Json("uxo_field"),
        Field("LinkedObjectPools", &A::LinkedObjectPools).Json("linked_object_pools,omitempty"),
        Field("Mapping", &A::Mapping).Json("mapping"),
        Field("RecognizeSeries", &A::RecognizeSeries).Json("recognize_series"),
        Field("RecognizeVersion", &A::RecognizeVersion).Json("recognize_version"),
        Field("UpdateSearchField", &A::UpdateSearchField).Json("update_search_field,omitempty"),
        Field("UpdateMode", &A::UpdateMode).Json("update_mode"),
        Field("UpdatePolicy", &A::UpdatePolicy).Json("update_policy,omitempty"),
        Field("Tags", &A::Tags).Json("tags"));
  }
};

// The JSON form of the settings; none gives the empty record.
CollectionCreateObjectApi ObjectToApi(const CollectionCreateObject* co);

// The settings in force: the collection's own, else those of the nearest
// ancestor along the loaded Parent links that has some, else none.
const CollectionCreateObject* CompileCreateObject(const Collection& c);

}  // namespace vyro::collection
