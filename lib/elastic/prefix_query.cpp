/*
 * Writes a prefix query in its short form when no option is present, and in its long form
 * otherwise.
 */
#include "elastic/prefix_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value PrefixQuery::Source() const {
  boost::json::object prefix;
  // The optionals are tested for being set, not for their value, so Boost(0) or
  // CaseInsensitive(false) takes the long form.
  if (!boost_ && rewrite_.empty() && !caseInsensitive_ && queryName_.empty()) {
    prefix[name_] = prefix_;
  } else {
    boost::json::object params{{"value", prefix_}};
    PutIfSet(params, "boost", boost_);
    PutIfNotEmpty(params, "rewrite", rewrite_);
    PutIfSet(params, "case_insensitive", caseInsensitive_);
    PutIfNotEmpty(params, "_name", queryName_);
    prefix[name_] = std::move(params);
  }
  return Wrap("prefix", std::move(prefix));
}

}  // namespace elastic
