// searchdb search, private: aggregations over the documents a search
// matched: terms (with include patterns and an order), range and stats,
// nested as sub-aggregations.
//
// ParseAggs reads the request's "aggs" object once (400 for a malformed or
// unsupported aggregation); RunAggs evaluates it over the matched root
// documents of every segment of a search and gives the answer's
// "aggregations" object. Counts are exact. Both are pure; a parsed
// request is immutable.
#pragma once

#include <roaring/roaring.hh>

#include <memory>
#include <vector>

#include "searchdb/search/search.h"

namespace searchdb::store {
class SearchIndex;
}

namespace searchdb::search {

struct AggRequest;

std::shared_ptr<const AggRequest> ParseAggs(const boost::json::value& aggs);

// The live root documents a search matched in one segment of a target.
struct SegmentDocs {
  size_t target = 0;
  const store::SearchIndex* index = nullptr;
  Roaring docs;
};

// Throws base::Error 400 when a field cannot be aggregated on, or
// too_many_buckets_exception beyond 65,535 buckets. threads bounds the
// threads (the caller's among them) that count the segments of one
// aggregation.
boost::json::object RunAggs(const AggRequest& aggs, const std::vector<Target>& targets,
                            const std::vector<SegmentDocs>& matched, size_t threads = 1);

}  // namespace searchdb::search
