// indexer field mapping: one node of a search index mapping (a field with
// its type and options, its sub-fields and child properties), in the JSON
// form the search engine takes. Plain values; every key is left out when
// empty, false or 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "record/record.h"

namespace vyro::indexer {

struct FieldMapping;
using FieldMappingMap = std::map<std::string, FieldMapping, std::less<>>;

struct FieldMapping {
  std::string Dynamic;
  std::string Type;
  bool Index = false;
  bool IncludeInRoot = false;
  std::string CopyTo;
  bool Fielddata = false;
  int64_t IgnoreAbove = 0;
  std::string Format;
  std::string Analyzer;
  std::string SearchAnalyzer;
  // "fields"; named apart from the record's descriptor Fields().
  FieldMappingMap SubFields;
  FieldMappingMap Properties;
  std::string Country;
  std::string Language;
  std::string Variant;

  static constexpr auto Fields() {
    using record::Field;
    using F = FieldMapping;
    return record::Describe(
        Field("Dynamic", &F::Dynamic).Json("dynamic,omitempty"),
        Field("Type", &F::Type).Json("type,omitempty"),
        Field("Index", &F::Index).Json("index,omitempty"),
        Field("IncludeInRoot", &F::IncludeInRoot).Json("include_in_root,omitempty"),
        Field("CopyTo", &F::CopyTo).Json("copy_to,omitempty"),
        Field("Fielddata", &F::Fielddata).Json("fielddata,omitempty"),
        Field("IgnoreAbove", &F::IgnoreAbove).Json("ignore_above,omitempty"),
        Field("Format", &F::Format).Json("format,omitempty"),
        Field("Analyzer", &F::Analyzer).Json("analyzer,omitempty"),
        Field("SearchAnalyzer", &F::SearchAnalyzer).Json("search_analyzer,omitempty"),
        Field("SubFields", &F::SubFields).Json("fields,omitempty"),
        Field("Properties", &F::Properties).Json("properties,omitempty"),
        Field("Country", &F::Country).Json("country,omitempty"),
        Field("Language", &F::Language).Json("language,omitempty"),
        Field("Variant", &F::Variant).Json("variant,omitempty"));
  }
};

// Calls the visitor for every node of the map, depth first: a node, then
// its sub-fields, then its properties. The path (names and nodes from the
// top down to the node) is valid during the call only.
struct FieldMappingPathItem {
  std::string Name;
  const FieldMapping* Mapping = nullptr;
};
using FieldMappingPath = std::vector<FieldMappingPathItem>;
void Crawl(const FieldMappingMap& map,
           const std::function<void(const FieldMappingPath&, const FieldMapping&)>& visit);

}  // namespace vyro::indexer
