// searchdb catalog: one index's definition (name, settings, mapping) and the
// catalogue file that keeps the definitions of an engine directory.
//
// An Index is built from its stored definition and is immutable; the engine
// shares it between requests through shared_ptr. Building validates the
// settings, the analysis and the mapping; a failure throws base::Error 400
// and builds nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "searchdb/analysis/registry.h"
#include "searchdb/catalog/mapping.h"

namespace boost::json {
class value;
class object;
}  // namespace boost::json

namespace searchdb::catalog {

// What the catalogue file keeps of an index.
struct IndexDefinition {
  std::string name;
  std::string uuid;
  int64_t creationDateMs = 0;
  // Flat settings: "index.number_of_shards" -> "1"; values are texts or
  // lists of texts, as Elasticsearch keeps them.
  std::shared_ptr<const boost::json::object> settings;
  // The normalised mapping (Mapping::ToJson).
  std::shared_ptr<const boost::json::value> mappings;
};

class Index {
 public:
  // Validates a creation request: body holds "settings" and "mappings"
  // (both optional); uuid and creation time are the caller's.
  static std::shared_ptr<const Index> Create(std::string_view name, const boost::json::value* body,
                                             std::string uuid, int64_t creationDateMs);
  // Rebuilds a stored index.
  static std::shared_ptr<const Index> Load(const IndexDefinition& definition);

  const IndexDefinition& Definition() const { return definition_; }
  const std::string& Name() const { return definition_.name; }
  const analysis::Registry& Analysis() const { return *analysis_; }
  const Mapping& GetMapping() const { return *mapping_; }
  int64_t NumberOfShards() const { return shards_; }
  int64_t NumberOfReplicas() const { return replicas_; }
  // Settings as GET /<index> shows them: nested objects of texts.
  boost::json::value SettingsTree() const;

 private:
  Index() = default;
  static std::shared_ptr<const Index> Build(IndexDefinition definition,
                                            const boost::json::value* mappings);

  IndexDefinition definition_;
  std::shared_ptr<const analysis::Registry> analysis_;
  std::shared_ptr<const Mapping> mapping_;
  int64_t shards_ = 1;
  int64_t replicas_ = 1;
};

// Index names: lower case, no reserved characters, at most 255 bytes.
// Throws base::Error 400 invalid_index_name_exception.
void CheckIndexName(std::string_view name);

// The catalogue file of an engine directory: a header line with the format
// version, the body's length and its CRC-32, then the body as JSON. Written
// to a temporary file, synced and renamed over the old one, so that a crash
// leaves the old or the new catalogue, never a torn one.
struct Catalogue {
  std::string clusterUuid;  // empty: none yet
  std::vector<IndexDefinition> indices;
};
// An absent file reads as an empty catalogue; a damaged one throws
// base::Error 500.
Catalogue ReadCatalogue(const std::filesystem::path& dir);
void WriteCatalogue(const std::filesystem::path& dir, const Catalogue& catalogue);

}  // namespace searchdb::catalog
