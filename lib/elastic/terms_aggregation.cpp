#include "elastic/terms_aggregation.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value TermsAggregation::Source() const {
  boost::json::object terms{{"field", field_}};
  PutIfSet(terms, "size", size_);
  return Wrap("terms", std::move(terms));
}

}  // namespace elastic
