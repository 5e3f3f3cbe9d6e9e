// datamodel mapping: the search index mappings that follow the data model:
// the mapping of the object indexes of every object type of the CURRENT
// version, the mapping of the fields of one mask, and the mapping
// templates they start from.
//
// Templates are the files "templates.json" and "<name>.json" in the folder
// "datamodel" of the resource directory, read and rendered as text
// templates on every call. The template data holds the database languages
// of the base configuration ("BaseConfig") and the search-engine settings
// without the user name and password ("ElasticConfig"). The per-language
// parts come from the base configuration in the context (no languages
// without one). Everything here only reads; failures throw base::Error.
#pragma once

#include <string_view>

#include "api/datamodel/datamodel.h"
#include "api/indexer/field_mapping.h"

namespace vyro::baseconfig {
struct BaseConfig;
}

namespace vyro::datamodel {

// The mapping of one template.
indexer::FieldMapping readFieldMapping(const global::Context& ctx, std::string_view name);

// Mappings with one property per database language: keyword with the
// sub-fields "text" (and, with sort, "sort"); plain keyword; the standard
// display's levels "1", "2", "3"; lower-cased keyword text.
indexer::FieldMapping locaFieldMapping(const baseconfig::BaseConfig* bc, bool withSort);
indexer::FieldMapping locaFieldSortMapping(const baseconfig::BaseConfig* bc);
indexer::FieldMapping standardFieldMapping(const baseconfig::BaseConfig* bc);
indexer::FieldMapping langFoldedKeywordMapping(const baseconfig::BaseConfig* bc);

// The mapping of the object indexes for the context's CURRENT version.
indexer::FieldMapping ObjectMappings(const global::Context& ctx);
// The mappings of a generated all-fields mask's fields (or of one of its
// sub-masks) by column API name.
indexer::FieldMappingMap ElasticMappingForMask(const global::Context& ctx, const Mask& mask);

}  // namespace vyro::datamodel
