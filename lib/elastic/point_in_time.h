// The point in time a search reads: a snapshot the engine keeps open.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

#include "record/record.h"

namespace elastic {

struct PointInTime {
  std::string Id;
  std::string KeepAlive;  // the engine's duration notation ("1m"); empty: none

  // {"id": Id, "keep_alive": KeepAlive}: "id" always, "keep_alive" only
  // when not empty.
  boost::json::value Source() const;

  // Its own JSON form (json::Encode / json::Decode), used in the search
  // API's request and answer: both keys left out when empty.
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Id", &PointInTime::Id).Json("id,omitempty"),
        Field("KeepAlive", &PointInTime::KeepAlive).Json("keep_alive,omitempty"));
  }
};

}  // namespace elastic
