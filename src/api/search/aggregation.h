// search aggregations: the facets a search request asks for under
// "aggregations" (terms with counts, terms with statistics of a second
// field, counts per date span, linked objects or pools with their paths),
// added to the engine request body as engine aggregations, and the engine's
// buckets read back into the facet results of the answer, with the display
// texts of all linked objects of all facets loaded in one batch.
//
// Contract: both calls run on the request's task and only read the
// context's data model, pool list and base configuration. The engine is
// asked for limit + offset + 1 terms, so that one extra term tells whether
// more exist.
//
// Failures: plain base::Error values with the texts below; the first
// failing entry ends the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/search/request.h"
#include "api/search/search_field.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace elastic {
class Aggregations;
class SearchSource;
}  // namespace elastic

namespace vyro::database {
class Tx;
}

namespace vyro::search {

// The facet requests of a search request by name (request.h).
using SearchReqAggs = std::map<std::string, SearchReqAgg>;

// ---- results --------------------------------------------------------------------

struct AggTerm {
  int64_t Count = 0;
  boost::json::value Term;  // the bucket key as the engine returns it
  // "term_stats" only.
  std::optional<double> Min, Max, Avg, Sum;
  std::optional<int64_t> TotalCount;

  static constexpr auto Fields() {
    using R = AggTerm;
    using record::Field;
    return record::Describe(
        Field("Count", &R::Count).Json("count"), Field("Term", &R::Term).Json("term"),
        Field("Min", &R::Min).Json("min,omitempty"), Field("Max", &R::Max).Json("max,omitempty"),
        Field("Avg", &R::Avg).Json("avg,omitempty"), Field("Sum", &R::Sum).Json("sum,omitempty"),
        Field("TotalCount", &R::TotalCount).Json("total_count,omitempty"));
  }
};

// One level of a linked object's or pool's path, top first.
struct LinkedObjectPathTerm {
  std::optional<int64_t> IdParent;  // null for the first
  int64_t Id = 0;
  std::optional<std::string> Text;  // null until set

  static constexpr auto Fields() {
    using R = LinkedObjectPathTerm;
    using record::Field;
    return record::Describe(Field("IdParent", &R::IdParent).Json("_id_parent"),
                            Field("Id", &R::Id).Json("_id"), Field("Text", &R::Text).Json("text"));
  }
};

struct LinkedObjectTerm {
  int64_t Count = 0;
  int64_t Id = 0;  // object id of the linked object, or pool id
  // A pool level that the pool's current path lacks stays null.
  std::optional<std::vector<std::optional<LinkedObjectPathTerm>>> Path;
  std::optional<std::string> Text;
  boost::json::value LinkedObject;  // the "standard" API form; null for pools

  static constexpr auto Fields() {
    using R = LinkedObjectTerm;
    using record::Field;
    return record::Describe(Field("Count", &R::Count).Json("count"),
                            Field("Id", &R::Id).Json("_id"),
                            Field("Path", &R::Path).Json("_path,omitempty"),
                            Field("Text", &R::Text).Json("text,omitempty"),
                            Field("LinkedObject", &R::LinkedObject).Json("_linked_object"));
  }
};

struct DateRangeBucket {
  int64_t DocCount = 0;
  std::string From;
  std::string To;
  std::string Key;  // "<from>-<to>"

  static constexpr auto Fields() {
    using R = DateRangeBucket;
    using record::Field;
    return record::Describe(Field("DocCount", &R::DocCount).Json("doc_count"),
                            Field("From", &R::From).Json("from"), Field("To", &R::To).Json("to"),
                            Field("Key", &R::Key).Json("key"));
  }
};

// The result of one facet; keys appear only when set.
struct ResAgg {
  std::optional<bool> HasMore;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Count;
  std::optional<std::string> Field;
  std::optional<std::vector<AggTerm>> Terms;  // [] when set and empty
  std::optional<std::vector<LinkedObjectTerm>> LinkedObjects;
  std::vector<DateRangeBucket> Buckets;  // left out when empty

  static constexpr auto Fields() {
    using R = ResAgg;
    using record::Field;
    return record::Describe(
        Field("HasMore", &R::HasMore).Json("has_more,omitempty"),
        Field("Limit", &R::Limit).Json("limit,omitempty"),
        Field("Count", &R::Count).Json("count,omitempty"),
        Field("Field", &R::Field).Json("field,omitempty"),
        Field("Terms", &R::Terms).Json("terms,omitempty"),
        Field("LinkedObjects", &R::LinkedObjects).Json("linked_objects,omitempty"),
        Field("Buckets", &R::Buckets).Json("buckets,omitempty"));
  }
};

using ResAggs = std::map<std::string, ResAgg>;

// Adds one engine aggregation per entry under the entry's name (the
// date_range entries get their bounds in seconds). opts are the request's
// search languages; an entry's "language" replaces them for that entry.
// Throws the entry's error: the field's lookup error wrapped with
// "agg: term \"field\" is not valid" (and the other kinds' texts),
// "Unsupported sort %q in aggregation %q", "agg linked_object: only field
// or objecttype can be set.", a date error wrapped with "date range
// invalid", "Search.Language %q not in database languages",
// "AddAggregation: Unsupported type %q".
void AddAggregation(const global::Context& ctx, elastic::SearchSource& body,
                    const SearchFields& fields, const SearchOpts& opts, SearchReqAggs& aggs);

// The facet results of the engine's answer, the linked objects' texts and
// API forms loaded in the transaction ("standard" format, one
// load for all facets). Throws "Unable to read aggregation result.",
// "Error unmarshaling facet term: %s. Error: %s", "unable to find mask
// %d", "read aggregations: <cause>", "unable to find object by %q".
ResAggs ReadAggregation(database::Tx& tx, const elastic::Aggregations& result,
                        const SearchFields& fields, const SearchOpts& opts,
                        const SearchReqAggs& aggs);

// The key of the text request table: "%d:%d:%d:%s" of object id, table API
// id, mask API id and language, and its reading back (false when the text
// is no such key).
std::string ObjTermMapKey(int64_t objectId, int64_t tableApiId, int64_t maskApiId,
                          const std::string& lang);
struct ObjTermMapKeyParts {
  int64_t ObjectId = 0;
  int64_t TableApiId = 0;
  int64_t MaskApiId = 0;
  std::string Lang;
};
bool splitObjTermMapKey(const std::string& key, ObjTermMapKeyParts& out);

}  // namespace vyro::search
