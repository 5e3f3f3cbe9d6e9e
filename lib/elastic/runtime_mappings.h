// Runtime mappings of a body: fields computed at search time, by name.
#pragma once

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace elastic {

struct RuntimeMappings {
  boost::json::object Fields;  // field name to its definition, written unchanged

  boost::json::value Source() const { return Fields; }
};

}  // namespace elastic
