// searchdb search, private: highlighting of hits: the values of text and
// keyword fields with the terms the query matched on wrapped in tags, cut
// into fragments.
//
// ParseHighlight reads the request's "highlight" object once (400 for a
// malformed or unsupported option). Highlight works on one hit's _source
// with the mapping of its index and what the compiled query looks for;
// fields the query does not touch get no highlight (unless
// require_field_match is false). Fragments are about fragment_size (100)
// characters, cut at token starts, the number_of_fragments (5) best by the
// distinct terms they hold, given in text order (or by score with order
// "score"); 0 fragments gives each whole value. Pure functions.
#pragma once

#include <memory>

#include "searchdb/search/query.h"

namespace boost::json {
class object;
}

namespace searchdb::search {

struct HighlightRequest;

std::shared_ptr<const HighlightRequest> ParseHighlight(const boost::json::value& highlight);

// The hit's "highlight" object; empty when nothing is tagged.
boost::json::object Highlight(const HighlightRequest& request, const catalog::Index& index,
                              const HighlightTerms& terms, const boost::json::object& source);

}  // namespace searchdb::search
