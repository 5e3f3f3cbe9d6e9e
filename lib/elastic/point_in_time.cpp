/*
 * Builds the object that names a point in time; an empty Id is still written here, whereas Fields
 * drops it.
 */
#include "elastic/point_in_time.h"

#include <boost/json.hpp>

#include "elastic/settings.h"

namespace elastic {

boost::json::value PointInTime::Source() const {
  boost::json::object o{{"id", Id}};
  PutIfNotEmpty(o, "keep_alive", KeepAlive);
  return o;
}

}  // namespace elastic
