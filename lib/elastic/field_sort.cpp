/*
 * Writes the sort entry with its direction spelled out, also for the default ascending order.
 */
#include "elastic/field_sort.h"

#include <boost/json.hpp>

namespace elastic {

boost::json::value FieldSort::Source() const {
  boost::json::object params;
  params["order"] = ascending_ ? "asc" : "desc";
  boost::json::object out;
  out[fieldName_] = std::move(params);
  return out;
}

}  // namespace elastic
