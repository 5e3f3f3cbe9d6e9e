// objects from file metadata: an unsaved object of a mask whose values a
// metadata mapping takes from a stored file's embedded and technical
// metadata, and its JSON form.
//
// Contract: runs on the caller's transaction (the lookups of linked
// objects read in it; the metadata read job writes its event into it). The
// metadata document is parsed once per call with network access, entity
// substitution and DTD loading off, and every search of the mapping runs
// on it. The built object has no ids, version or pool and belongs to the
// caller. Failures of the read, the document and the lookups throw
// base::Error with the texts below; failures of single searches, nodes and
// values are logged and lose only those values.
#pragma once

#include <memory>

#include <boost/json/fwd.hpp>

#include "core/global/context_fwd.h"

namespace vyro::baseconfig {
struct File;
}
namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {
class Mask;
struct MappingField;
}  // namespace vyro::datamodel
namespace vyro::mapping {
struct Mapping;
}

namespace vyro::object {

struct Object;
struct Value;
class Record;

// Adds the value to the record, in a new row of the nested value of its
// holding column when the mapping field's column (its LinkedObjectColumn
// when set) lies in a nested table. Throws "Unable to map \"%s\" into
// nested nested." for a nested table inside a nested table, and the merge's
// failure.
void addValueToRecord(const global::Context& ctx, Record& record, std::shared_ptr<Value> value,
                      const datamodel::MappingField& mf);
// Appends the value, or merges it into the record's value of the same
// column (Value::Merge, whose failure is thrown).
void mergeValueWithRecord(const global::Context& ctx, Record& record, std::shared_ptr<Value> value);

// The object of the mask filled from the file's metadata (read in format
// "xml" by the base configuration's "exif_read" job, with the technical
// metadata appended when the file is "done") through the mapping's import
// searches. Throws "Files: Unable to get XML Metadata: ...",
// "XmlTechnicalMetadata failed: ...", "Unable to build XML to map metadata:
// ..." and "Lookup failed.: ...".
std::shared_ptr<Object> ObjectFromMetadata(database::Tx& tx, baseconfig::File& file,
                                           const mapping::Mapping& m, const datamodel::Mask& mask);

// The JSON form of ObjectFromMetadata's object in the "mapped_metadata"
// options (values only, linked objects alike, the database languages).
// Throws ObjectFromMetadata's failures and "ObjectToApi failed.: ...".
boost::json::object ObjectApiFromMetadata(database::Tx& tx, baseconfig::File& file,
                                          const mapping::Mapping& m, const datamodel::Mask& mask);

}  // namespace vyro::object
