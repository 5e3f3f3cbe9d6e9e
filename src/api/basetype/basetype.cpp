#include "api/basetype/basetype.h"

#include "core/verrors/typed.h"
#include "json/json.h"

namespace vyro::basetype {

std::string DebugApi(const Basetype& b) {
  json::WriteOptions options;
  options.Indent = "   ";
  try {
    return json::Write(b.ObjectToApiDump(), options);
  } catch (const std::exception& e) {
    throw base::Panic("Error in json marshal: " + std::string(e.what()) + ".");
  }
}

}  // namespace vyro::basetype
