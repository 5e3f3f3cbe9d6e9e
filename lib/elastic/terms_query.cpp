/*
 * Renders a terms query with either its value list or a lookup object under the field name, and
 * turns plain strings into values for the factory.
 */
#include "elastic/terms_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value TermsLookup::Source() const {
  boost::json::object o;
  PutIfNotEmpty(o, "index", index_);
  PutIfNotEmpty(o, "type", type_);
  PutIfNotEmpty(o, "id", id_);
  PutIfNotEmpty(o, "path", path_);
  PutIfNotEmpty(o, "routing", routing_);
  return o;
}

boost::json::value TermsQuery::Source() const {
  boost::json::object terms;
  // A lookup wins over the values given to the constructor, which are then left out.
  if (lookup_) {
    terms[name_] = lookup_->Source();
  } else {
    // The key is written even for an empty list, giving {"terms": {name: []}}.
    terms[name_] = boost::json::array(values_.begin(), values_.end());
    PutIfSet(terms, "boost", boost_);
    PutIfNotEmpty(terms, "_name", queryName_);
  }
  return Wrap("terms", std::move(terms));
}

std::shared_ptr<TermsQuery> NewTermsQueryFromStrings(std::string name,
                                                     const std::vector<std::string>& texts) {
  std::vector<boost::json::value> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.emplace_back(t);
  return NewTermsQuery(std::move(name), std::move(values));
}

}  // namespace elastic
