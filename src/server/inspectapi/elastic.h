// inspectapi elastic: the search-engine pages: the index settings and
// mappings as the index set-up sends them with a user's best-mask and read
// filters, a text analysis tool, one stored document of an index with its
// terms, and the cluster's indexes with the deletion of old ones.
//
// Contract: the pages read the engine through the process's client and
// change nothing but by the overview's deletion, which runs only for a
// POST (the root check has verified its anti-forgery token) and only for
// indexes that carry this instance's prefix and are none of its four
// current ones; any other name refuses the whole request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "server/inspectapi/inspect.h"

namespace vyro::indexer {
class ESClient;
}
namespace vyro::systemconfig {
class Config;
}

namespace vyro::inspectapi {

// The process's engine client; throws without one.
const indexer::ESClient& SearchEngine();
// The instance record of the request; throws without one.
const systemconfig::Config& InstanceConfig(const global::Context& ctx);

// One entry of the analysis tool's list (the page fills only Name).
struct AnalyzerListElem {
  std::string Name;
  bool Custom = false;
  std::string Tokenizer;
  std::vector<std::string> TokenFilters;
  std::vector<std::string> CharFilters;
};

// One row of the engine's cat-indices answer (all values texts).
struct elasticIndexCat {
  std::string DocsCount;    // "docs.count"
  std::string DocsDeleted;  // "docs.deleted"
  std::string Health;
  std::string Index;
  std::string Status;
  std::string StoreSize;  // "store.size"
};

// One index of the overview.
struct indexDump {
  std::string Name;
  std::string Storage;
  bool BaseRead = false;
  bool BaseWrite = false;
  bool ObjectRead = false;
  bool ObjectWrite = false;
  std::string Server;
  std::string Status;
  int64_t DocsCount = 0;
  int64_t DocsDeleted = 0;
  std::string Health;
  // The JSON keys in the page's order.
  boost::json::object Json() const;
};

struct elasticBackendDump {
  std::string Name;
  std::vector<indexDump> Indices;
  boost::json::object Json() const;
};

// The terms of one field of a document for one field type.
struct indexField {
  std::string Name;
  boost::json::object Caps;  // the field's capabilities for the type
  // The aggregation buckets ("key", "doc_count"); none: not aggregated.
  std::optional<boost::json::array> Terms;
  bool IsSet() const { return Terms.has_value(); }
  bool IsEmpty() const { return !Terms.has_value() || Terms->empty(); }
  boost::json::object Json() const;
};

// The page by the first path part ("analyze", "doc"), else by the key
// "overview" of the request values, else the settings page. post: the
// request is a POST (only then the overview deletes).
Page ApiDumpElastic(const global::Context& ctx, database::Tx& tx, const base::UrlValues& form,
                    const std::string& path0, const std::string& path1, bool post);

// The engine's answer for the document as a map, also for a missing one
// ("found" false); {"error": text} when it is no JSON object.
boost::json::object DumpObjectIndex(const global::Context& ctx, const std::string& index,
                                    const std::string& docId);

// The fields of the index with their capabilities and, for the
// aggregatable ones of a term type, the document's terms; sorted by name.
std::vector<indexField> getIndexTerms(const global::Context& ctx, const std::string& index,
                                      const std::string& docId);

// The names in requests of at most 50, in order; the first failing
// request ends the run (the requests before it stay done).
void deleteIndicesFromCluster(const global::Context& ctx, const std::vector<std::string>& names);

// The seven built-in analyzers of the engine, by name.
std::vector<AnalyzerListElem> listAnalyzers();

}  // namespace vyro::inspectapi
