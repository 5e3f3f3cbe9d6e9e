// config section_json: the JSON form of section records, for the .cpp files
// that instantiate it for the sections their headers declare (section.h).
#pragma once

#include <boost/json/value.hpp>

#include "core/config/section.h"
#include "json/codec.h"

namespace vyro::config {

template <class T>
boost::json::value SectionJson(const void* value) {
  return json::Encode(*static_cast<const T*>(value));
}

}  // namespace vyro::config
