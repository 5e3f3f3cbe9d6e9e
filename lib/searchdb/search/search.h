// searchdb search: running a search over the snapshots of indexes: the
// query, the sort, search_after and the page.
//
// Run is called by the search handler with the snapshot of each index it
// resolved; it reads the snapshots only, so any number of searches run at
// once and beside writes, refreshes and merges. A failure that belongs to
// one index (its mapping refuses the query or the sort) is reported per
// index; a malformed request throws base::Error 400.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "searchdb/base/error.h"
#include "searchdb/catalog/index.h"
#include "searchdb/store/shard.h"

namespace searchdb::search {

struct AggRequest;
struct HighlightRequest;

struct SortSpec {
  // "_score", "_doc", "_shard_doc" (the place of a document in a fixed set
  // of snapshots: a tiebreaker under a point in time) or a field's path
  std::string field;
  bool descending = false;
  bool missingFirst = false;
  bool unmappedType = false;  // unmapped_type given: absent fields sort as missing
  std::string mode;           // "min", "max"; empty: min ascending, max descending
  // A field of nested objects: the value is taken over the objects of this
  // path (those nestedFilter matches, when given) that the hit holds.
  std::string nestedPath;
  const boost::json::value* nestedFilter = nullptr;
};

struct SearchRequest {
  const boost::json::value* query = nullptr;  // null: match_all
  std::vector<SortSpec> sort;                 // empty: by score
  int64_t from = 0;
  int64_t size = 10;
  const boost::json::array* searchAfter = nullptr;
  int64_t maxTermsCount = 65536;
  const AggRequest* aggs = nullptr;             // null: no aggregations
  const HighlightRequest* highlight = nullptr;  // null: no highlighting
  // Whether the hits carry their stored sources; without, a source is read
  // only where highlighting or inner hits need it, and Hit::source stays
  // empty.
  bool source = true;
  // Numeric fields whose values each hit carries (Hit::docValues), read
  // from the search structures, not from the source.
  std::vector<std::string> docValueFields;
};

struct Target {
  std::shared_ptr<const catalog::Index> index;
  std::shared_ptr<const store::Snapshot> snapshot;
};

struct Hit {
  size_t target = 0;
  std::string id;
  std::string source;
  std::optional<double> score;  // absent under a sort that does not use it
  boost::json::array sort;      // the hit's sort values; empty without a sort
  boost::json::object highlight;
  std::vector<std::string> matchedQueries;  // the names of the named queries it matches
  boost::json::object innerHits;            // by name, in the answer's form
  // Of SearchRequest::docValueFields: each field the hit holds, with its
  // values ascending.
  boost::json::object docValues;
};

struct Result {
  uint64_t total = 0;
  std::optional<double> maxScore;
  std::vector<Hit> hits;
  boost::json::object aggregations;                      // with SearchRequest::aggs
  std::vector<std::pair<size_t, base::Error>> failures;  // by target
};

// Throws base::Error 400 for aggregations that cannot run (a field that
// cannot be aggregated on, too many buckets).
Result Run(const std::vector<Target>& targets, const SearchRequest& request);

}  // namespace searchdb::search
