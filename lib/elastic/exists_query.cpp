/*
 * Builds the exists query body, with the query name inside the wrapped object beside the field.
 */
#include "elastic/exists_query.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value ExistsQuery::Source() const {
  boost::json::object exists{{"field", name_}};
  PutIfNotEmpty(exists, "_name", queryName_);
  return Wrap("exists", std::move(exists));
}

}  // namespace elastic
