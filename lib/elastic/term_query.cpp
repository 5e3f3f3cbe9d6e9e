#include "elastic/term_query.h"

#include <boost/json.hpp>

namespace elastic {

boost::json::value TermQuery::Source() const {
  boost::json::object term;
  if (!boost_ && !caseInsensitive_ && queryName_.empty()) {
    term[name_] = value_;
  } else {
    boost::json::object params;
    params["value"] = value_;
    if (boost_) params["boost"] = *boost_;
    if (caseInsensitive_) params["case_insensitive"] = *caseInsensitive_;
    if (!queryName_.empty()) params["_name"] = queryName_;
    term[name_] = std::move(params);
  }
  boost::json::object out;
  out["term"] = std::move(term);
  return out;
}

}  // namespace elastic
