// client datamodel: a remote server's data model read as CURRENT or HEAD
// and written as HEAD, its JSON form in a backup (DatamodelApi), and one
// page of the objects of an object type (Bucket).
//
// Contract: runs in the calling thread with its own records; failures throw
// base::Error with the texts given below.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/mask_api.h"
#include "api/datamodel/schema_api.h"
#include "api/object/model/object_api.h"
#include "client/client.h"
#include "core/global/context_fwd.h"

namespace vyro::client {

// The JSON form of a client data model: "schema", "mask", "keys".
struct DatamodelApi {
  datamodel::SchemaApi Schema;
  datamodel::MaskSchemaApi Mask;
  datamodel::LocaApi Keys;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Schema", &DatamodelApi::Schema).Json("schema"),
                            Field("Mask", &DatamodelApi::Mask).Json("mask"),
                            Field("Keys", &DatamodelApi::Keys).Json("keys"));
  }

  // A new model read from the three parts in order; the first failure is
  // thrown unchanged.
  class Datamodel ApiToObject(const global::Context& ctx);
};

class Datamodel {
 public:
  std::shared_ptr<datamodel::Datamodel> Model = std::make_shared<datamodel::Datamodel>();

  // Reads the "CURRENT" or "HEAD" model of the server (schema, masks,
  // localization), checks logged rather than thrown, then enriched.
  void Load(const Connection& c, std::string_view key);
  // Posts schema, masks and localization to the server's HEAD.
  void Save(const Connection& c) const;
  DatamodelApi ObjectToApi() const;
  // "%d tables".
  std::string String() const;
  // The model's tables, for the command's standard error.
  void Dump(std::ostream& err) const;
};

// One page of the objects of one object type, in their API form, each read
// and checked by the object reader.
struct Bucket {
  std::vector<object::ObjectApi> ObjectList;

  // GET "db/{type}/_all_fields/list" of the page; the objects are appended.
  void Load(const global::Context& ctx, const Connection& c, std::string_view objecttype,
            int64_t offset, int64_t limit, bool allVersions);
};

}  // namespace vyro::client
