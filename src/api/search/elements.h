// search elements: the compile of the leaf elements of a search list ("in",
// "range", "changelog_range", "text") into engine queries, and the
// expansion of field-name aliases. The bool assembly of the body builder
// (body.h) hands each element here by its type and wraps the errors with
// the element's compile name. For this package's .cpp files and tests.
//
// Every function runs on the request's task and reads the element, the
// request's search fields and aliases; only a sub-search request is
// changed (its empty type filled in, its sub-search mark set) and run.
// Failures are plain base::Error values with the texts given below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/search/search_field.h"
#include "core/global/context_fwd.h"
#include "elastic/interfaces.h"

namespace elastic {
class BoolQuery;
}

namespace vyro::search {

// The names with every alias replaced by the names it gives for value
// (nullptr: no value), in order; names without an alias pass unchanged.
// Without aliases the names come back as they are. The alias's error
// passes unchanged.
std::vector<std::string> Compile(const FieldNameAliases* aliases, const global::Context& ctx,
                                 const SearchFields& fields, const std::vector<std::string>& names,
                                 const boost::json::value* value);

// The fields of the names for the kind, each once, in the order of their
// first name. Throws the lookup error of the first name that fails.
std::vector<const SearchField*> filterFields(const std::vector<std::string>& names, QueryType kind,
                                             const SearchFields& fields);

// An "in" element: per field a terms query of the values, or with a null
// among them the must_not exists query too, all as alternatives. A
// sub-search gives its hits' values of its "field" first; one that finds
// nothing gives a query no document matches. Throws "subsearch %v needs
// field", "%v needs an non empty Array \"in\" and \"fields\"", the lookup
// error wrapped "\"fields\" are not valid" and the sub-search's error.
std::shared_ptr<elastic::BoolQuery> compileInQuery(const global::Context& ctx,
                                                   const SearchRequest& request,
                                                   const SearchOpts& opts, SearchObject& element,
                                                   const RequestSearchFields& fields);
// A "range" element: the field's range query. Throws "type: \"range\"
// needs from and/or to and field set.\"" and the lookup error wrapped
// "\"field\" is not valid".
elastic::QueryPtr compileRangeQuery(const global::Context& ctx, const SearchRequest& request,
                                    const SearchOpts& opts, const SearchObject& element,
                                    const RequestSearchFields& fields);
// A "changelog_range" element: the query of the "_changelog" field.
elastic::QueryPtr compileChangelogRangeQuery(const global::Context& ctx, const SearchOpts& opts,
                                             const SearchFields& fields,
                                             const SearchObject& element);
// A "text" element ("_fulltext" without fields): with "query" "token" one
// terms query on "_token", else the fields' text queries as alternatives.
// Throws the lookup error wrapped "\"fields\" are not valid" and a field's
// error wrapped "TextQuery for %q failed".
elastic::QueryPtr compileTextQuery(const global::Context& ctx, const SearchRequest& request,
                                   const SearchOpts& opts, const SearchObject& element,
                                   const RequestSearchFields& fields);

}  // namespace vyro::search
