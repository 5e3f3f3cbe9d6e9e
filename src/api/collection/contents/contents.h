// collection contents: the ordered members of a collection (rows of table
// "collection_object"), one page of them, their JSON form in requests and
// answers, the conversion of posted entries into rows (local ids in
// canonical form, lookups resolved, read rights checked) and the loading of
// the members' objects. Changing the members: splice.h; the grant-rights
// validity: validity.h; saving objects straight into a collection:
// create.h. The member changes that need no object records (deletion of
// objects, the object count) are in the collection package (members.h).
//
// Contract: everything runs on the caller's transaction; rows, pages and
// their objects belong to the caller. A member is local (SystemObjectId and
// Version set) or foreign (ForeignGlobalObjectId set), never both. The
// instance's UUID comes from the context's system configuration
// (systemconfig::kSystemConfigKey). Failures throw base::Error with the
// texts given below, typed errors (verrors) where named.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/collection/collection.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::object {
struct Object;
struct LoadContext;
struct Lookups;
}  // namespace vyro::object

namespace vyro::collection::contents {

// One member row.
struct CollectionObject {
  int64_t Id = 0;  // from the sequence "collection_object.id"
  int64_t CollectionId = 0;
  int64_t Position = 0;
  std::optional<std::string> ForeignGlobalObjectId;
  std::optional<int64_t> SystemObjectId;
  std::optional<int64_t> Version;        // the member's version when the row was written
  boost::json::object WebfrontendProps;  // read with the row, used nowhere
  // "<sid>@<instance UUID>" of a local member; not stored.
  std::string GlobalObjectId;
  // The member object once known (a stub with its system object id after a
  // page load); none for a foreign member.
  std::shared_ptr<object::Object> Object;

  static constexpr auto Fields() {
    using record::Field;
    using R = CollectionObject;
    return record::Describe(
        Field("Id", &R::Id).Column("id,pk,omitempty"),
        Field("CollectionId", &R::CollectionId).Column("collection_id"),
        Field("Position", &R::Position).Column("position"),
        Field("ForeignGlobalObjectId", &R::ForeignGlobalObjectId)
            .Column("foreign_global_object_id"),
        Field("SystemObjectId", &R::SystemObjectId).Column("system_object_id"),
        Field("Version", &R::Version).Column("version"),
        Field("WebfrontendProps", &R::WebfrontendProps).Column("webfrontend_props,json"));
  }

  int64_t GetId() const { return Id; }
  // The object's text form, else the foreign id, else
  // "<collection object empty>".
  std::string String() const;
};

using CollectionObjectList = std::vector<std::shared_ptr<CollectionObject>>;

// One page of one collection's members, or the rows an operation adds or
// takes out (splice.h, validity.h). Collection is loaded with its owner and
// compiled ACL.
struct CollectionObjects {
  int64_t Offset = 0;
  int64_t Limit = 0;
  CollectionObjectList Objects;
  std::shared_ptr<collection::Collection> Collection;
};

// One entry of the JSON form.
struct CollectionObjectApi {
  std::string GlobalObjectId;
  // Accepted and ignored on input, written as null.
  boost::json::value WebfrontendProps;
  // Field values that find a local object (object lookups).
  std::optional<boost::json::object> Lookup;

  static constexpr auto Fields() {
    using record::Field;
    using R = CollectionObjectApi;
    return record::Describe(
        Field("GlobalObjectId", &R::GlobalObjectId).Json("_global_object_id"),
        Field("WebfrontendProps", &R::WebfrontendProps).Json("webfrontend_props"),
        Field("Lookup", &R::Lookup).Json("lookup:_global_object_id,omitempty"));
  }
};

using CollectionObjectApiList = std::vector<CollectionObjectApi>;

// The JSON form of a collection's contents, in requests and answers.
struct CollectionObjectsApi {
  int64_t Version = 0;            // answers: the collection's version; ignored in requests
  std::optional<int64_t> Count;   // answers: the object count; splice: how many to take out
  std::optional<int64_t> Index;   // splice: the start index; never written
  std::optional<int64_t> Offset;  // answers only
  std::optional<int64_t> Limit;   // answers only
  std::optional<CollectionObjectApiList> Objects;

  static constexpr auto Fields() {
    using record::Field;
    using R = CollectionObjectsApi;
    return record::Describe(Field("Version", &R::Version).Json("_version"),
                            Field("Count", &R::Count).Json("count,omitempty"),
                            Field("Index", &R::Index).Json("index,omitempty"),
                            Field("Offset", &R::Offset).Json("offset,omitempty"),
                            Field("Limit", &R::Limit).Json("limit,omitempty"),
                            Field("Objects", &R::Objects).Json("objects,omitempty"));
  }
};

// "<sid>@<instance UUID>".
std::string GlobalObjectIdOf(const global::Context& ctx, int64_t systemObjectId);

// One page of rows in position order; local rows get their global object
// id and an object stub carrying only the system object id. An empty page
// is no error; a negative offset or limit is.
CollectionObjects LoadCollectionObjects(database::Tx& tx, std::shared_ptr<collection::Collection> c,
                                        int64_t offset, int64_t limit);

// "_version", "count" (the stored object count, not the page's length),
// "offset", "limit" and "objects".
CollectionObjectsApi ObjectToApi(const CollectionObjects& page);
// "_version" and "count" only.
CollectionObjectsApi ObjectToApiShort(const collection::Collection& c);
CollectionObjectApi ObjectToApi(const CollectionObject& row);
CollectionObjectApiList ObjectToApi(const CollectionObjectList& rows);

// One entry; a local id or a lookup appends one lookup to the shared list,
// whose found object becomes the row's Object. Throws
// "CollectionObjectApi.ApiToObject: Unable to accept global object id and
// lookup.", "CollectionObjectApi.ApiToObject: Unable to accept empty global
// object id." and "CollectionObjectApi.ApiToObject: Unable to accept
// lookup: <map>: <cause>".
std::shared_ptr<CollectionObject> ApiToObject(const global::Context& ctx,
                                              const CollectionObjectApi& entry,
                                              object::Lookups& lookups);
// All entries in order with their lookups resolved together; the session
// user must read every object found. A failed resolution throws
// verrors::ObjectNotFound "<lookup>" wrapping the cause, a missing read
// right RightRequired "read".
CollectionObjectList ApiToObject(database::Tx& tx, const CollectionObjectApiList& list);
// The entries of "objects" as rows of the collection.
CollectionObjects ApiToObject(database::Tx& tx, const CollectionObjectsApi& api,
                              std::shared_ptr<collection::Collection> c);

// Loads the objects of the local rows, in row order, in one load; the rows'
// own Object records receive the data. The load's failure passes through.
void LoadObjects(database::Tx& tx, const CollectionObjectList& rows, const object::LoadContext& lc);

}  // namespace vyro::collection::contents
