#include "basetype/basetype.h"

#include "corekit/json.h"
#include "verrors/typed.h"

namespace vyro::basetype {

std::string DebugApi(const Basetype& b) {
  corekit::json::WriteOptions options;
  options.indent = "   ";
  try {
    return corekit::json::Write(b.ObjectToApiDump(), options);
  } catch (const std::exception& e) {
    throw verrors::Panic("Error in json marshal: " + std::string(e.what()) + ".");
  }
}

}  // namespace vyro::basetype
