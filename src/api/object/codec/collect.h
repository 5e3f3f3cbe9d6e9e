// object collected fields: the system keys of a rendered object gathered
// for the collect-field requests of a search, and the reduction of the
// gathered lists to their minimum, maximum, sum or average.
//
// The field values themselves are gathered by the record codecs
// (RecordCollectField); this adds the keys of the top level and of the
// object level, under the temporary keys "_pool" (the pool names from the
// root), "_tags._id" (the tag ids) and "_pool.pool._id" (object level),
// which are gone again afterwards. A data map shared by several objects
// keeps a running result: the average keeps the sum and count of every
// value seen (CollectFieldsData::AverageTotals).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/object/codec/object_to_api.h"

namespace vyro::vcontext {
class CollectFieldsData;
}

namespace vyro::object {

// Appends to the options' data the values of the map's keys that some
// request names (prefix + key); level: the object-level map for the second
// pass, none for the top level. Throws base::Error "Unable to map %q from
// collected data, has wrong data type %T" and "Unable to map %q from
// collected data, empty changelog" for change-log requests.
void CollectSystemFields(const ObjectApiOut& a, std::string_view prefix, boost::json::object& top,
                         boost::json::object* level);

// The value under key in each path entry's object-level map (with
// "_pool.pool._id") or top-level map; null where absent. Throws "collect
// _field: <cause>".
std::vector<boost::json::value> CollectPath(const ObjectApiOutList& path, std::string_view key,
                                            bool objectLevel);

// Both passes over the rendered object, then the reduction; no requests or
// no data map: nothing.
void CollectObjectFields(const ObjectApiOut& a);

// Replaces each list whose key has a mode by its one-entry result. Throws
// base::Error "Mode %q for key %q unknown.".
void ReduceCollected(vcontext::CollectFieldsData& data,
                     const std::map<std::string, std::string>& modeByKey);

}  // namespace vyro::object
