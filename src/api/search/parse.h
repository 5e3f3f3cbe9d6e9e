// search parse: a query-language text turned into a checked search request
// (Parse), and the request record of the parse endpoint (ParseOpts).
//
// Contract: runs on the request's task with a context that carries the
// data model and object types (as a search does). Parse compiles the
// request once so that field errors show at once; building its body runs
// every sub-search against the index, so a text with sub-searches queries
// the engine already here. Nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>

#include "api/search/request.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::search {

// What the parse endpoint reads: the text and whether to run it.
struct ParseOpts {
  std::string Query;
  bool Search = false;

  static constexpr auto Fields() {
    using O = ParseOpts;
    using record::Field;
    return record::Describe(Field("Query", &O::Query).Json("query"),
                            Field("Search", &O::Search).Json("search"));
  }
};

// The search request of the text, its search fields compiled and its body
// built once (the body is dropped). A syntax error or a failed action
// throws query::ErrParse; the errors of the field compile and of the body
// build (an unknown field, a field that does not admit the comparison, a
// failed sub-search) pass through unchanged.
SearchRequest Parse(const global::Context& ctx, std::string_view text);

}  // namespace vyro::search
