// The kinds of use a search field admits.
#pragma once

#include <cstdint>
#include <string>

namespace vyro::search {

enum class QueryType : int8_t {
  QUERY_IN = 1,               // "in" elements; exists
  QUERY_RANGE = 2,            // "range" elements
  QUERY_CHANGELOG_RANGE = 3,  // "changelog_range" elements
  QUERY_MATCH = 4,            // "text" and "match" elements
  AGG_TERM = 5,               // term and term_stats facets
  AGG_LINKED_OBJECT = 6,      // linked-object facets
  AGG_DATE_RANGE = 7,         // date-range facets
  FIELDS = 8,                 // the request's field lists
  SORT = 9,                   // sort entries
  EXPORT = 10,                // export definitions
};

inline constexpr int kQueryTypeMin = 1;
inline constexpr int kQueryTypeMax = 10;

// The kind's name ("QUERY_RANGE"), or its decimal number for a value
// without a name.
std::string String(QueryType kind);

}  // namespace vyro::search
