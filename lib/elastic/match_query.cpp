/*
 * Turns the settings stored in a match or match_phrase builder into a request body: the parameters
 * are gathered in one object, which is put under the field's name and then wrapped in the query's
 * kind. The builder is only read, so a second call gives an equal value.
 */
#include "elastic/match_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value MatchQuery::Source() const {
  // The text goes in untested, so a null text is written as "query": null.
  boost::json::object params{{"query", text_}};
  PutIfNotEmpty(params, "operator", operator_);
  PutIfNotEmpty(params, "analyzer", analyzer_);
  PutIfNotEmpty(params, "fuzziness", fuzziness_);
  PutIfSet(params, "prefix_length", prefixLength_);
  PutIfSet(params, "max_expansions", maxExpansions_);
  PutIfNotEmpty(params, "minimum_should_match", minimumShouldMatch_);
  PutIfNotEmpty(params, "fuzzy_rewrite", fuzzyRewrite_);
  PutIfSet(params, "lenient", lenient_);
  PutIfSet(params, "fuzzy_transpositions", fuzzyTranspositions_);
  PutIfNotEmpty(params, "zero_terms_query", zeroTermsQuery_);
  PutIfSet(params, "cutoff_frequency", cutoffFrequency_);
  PutIfSet(params, "boost", boost_);
  PutIfNotEmpty(params, "_name", queryName_);
  boost::json::object match;
  match[name_] = std::move(params);
  return Wrap("match", std::move(match));
}

boost::json::value MatchPhraseQuery::Source() const {
  boost::json::object params{{"query", value_}};
  PutIfNotEmpty(params, "analyzer", analyzer_);
  PutIfSet(params, "slop", slop_);
  PutIfNotEmpty(params, "zero_terms_query", zeroTermsQuery_);
  PutIfSet(params, "boost", boost_);
  PutIfNotEmpty(params, "_name", queryName_);
  boost::json::object phrase;
  // params is a local copy, so moving it leaves the builder's own settings whole.
  phrase[name_] = std::move(params);
  return Wrap("match_phrase", std::move(phrase));
}

}  // namespace elastic
