#include "elastic/terms_query.h"

#include <boost/json.hpp>

namespace elastic {

boost::json::value TermsLookup::Source() const {
  boost::json::object o;
  if (!index_.empty()) o["index"] = index_;
  if (!type_.empty()) o["type"] = type_;
  if (!id_.empty()) o["id"] = id_;
  if (!path_.empty()) o["path"] = path_;
  if (!routing_.empty()) o["routing"] = routing_;
  return o;
}

boost::json::value TermsQuery::Source() const {
  boost::json::object terms;
  if (lookup_) {
    terms[name_] = lookup_->Source();
  } else {
    terms[name_] = boost::json::array(values_.begin(), values_.end());
    if (boost_) terms["boost"] = *boost_;
    if (!queryName_.empty()) terms["_name"] = queryName_;
  }
  boost::json::object out;
  out["terms"] = std::move(terms);
  return out;
}

std::shared_ptr<TermsQuery> NewTermsQueryFromStrings(std::string name,
                                                     const std::vector<std::string>& texts) {
  std::vector<boost::json::value> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.emplace_back(t);
  return NewTermsQuery(std::move(name), std::move(values));
}

}  // namespace elastic
