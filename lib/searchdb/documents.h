// searchdb, private: checking a document's _source against its index's
// mapping, and the fields dynamic mapping adds.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>

#include "searchdb/catalog/index.h"

namespace searchdb {

// The dynamic fields a batch of documents introduces: their mapping
// (a "properties" tree to merge into the index's mapping) and their types
// by path, so that later documents of the batch are checked against them.
struct DynamicFields {
  boost::json::object properties;
  std::map<std::string, catalog::FieldType, std::less<>> types;
  bool Empty() const { return types.empty(); }
};

// Checks source (a JSON text) as the document id of index: types, coercion,
// nested object limit, immense keyword terms; adds the fields it introduces
// to added. Returns the source as compact JSON. Throws base::Error 400
// (mapper_parsing_exception, strict_dynamic_mapping_exception,
// illegal_argument_exception) and then leaves added unchanged.
struct CheckedDocument {
  std::string source;
  uint32_t nested = 0;  // nested objects: documents of their own, hidden
};
CheckedDocument CheckDocument(const catalog::Index& index, std::string_view id,
                              std::string_view source, DynamicFields& added);

// The index's mapping with the dynamic fields merged in.
boost::json::value MergeDynamic(const boost::json::value& mappings, const DynamicFields& added);

}  // namespace searchdb
