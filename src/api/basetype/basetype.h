// basetype: the record kinds that can dump their API form for debugging.
//
// A record implements Basetype by returning its API form (made with default
// output options) from ObjectToApiDump; its own DebugApi calls DebugApi here
// on itself. Both only read the record.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>

namespace vyro::basetype {

class Basetype {
 public:
  virtual ~Basetype() = default;
  // The record's API form, made with default output options. Never fails.
  virtual boost::json::value ObjectToApiDump() const = 0;
};

// The JSON text of b's API form, indented by three blanks per level. A
// failure to write it is a programming fault: base::Panic "Error in json
// marshal: <cause>.".
std::string DebugApi(const Basetype& b);

}  // namespace vyro::basetype
