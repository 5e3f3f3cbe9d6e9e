/*
 * Renders a term query in the short form when no option is set and in the object form otherwise.
 */
#include "elastic/term_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value TermQuery::Source() const {
  boost::json::object term;
  // Presence decides, not value: a boost of 0 or CaseInsensitive(false) also leads to the object
  // form.
  if (!boost_ && !caseInsensitive_ && queryName_.empty()) {
    term[name_] = value_;
  } else {
    boost::json::object params;
    params["value"] = value_;
    PutIfSet(params, "boost", boost_);
    PutIfSet(params, "case_insensitive", caseInsensitive_);
    PutIfNotEmpty(params, "_name", queryName_);
    term[name_] = std::move(params);
  }
  return Wrap("term", std::move(term));
}

}  // namespace elastic
