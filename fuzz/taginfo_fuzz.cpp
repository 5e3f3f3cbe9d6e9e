// The metadata tool's tag catalogue as it streams in: any bytes are either
// converted into valid JSON or refused with an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "vyro_metadata/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  std::string out;
  try {
    vyro::vyro_metadata::ExiftoolTagInfo(
        [&](char* buf, size_t n) {
          const size_t k = std::min({n, size - pos, size_t(4096)});
          std::memcpy(buf, data + pos, k);
          pos += k;
          return k;
        },
        [&](std::string_view piece) { out += piece; });
  } catch (const base::Error&) {
    return 0;
  }
  try {
    json::ParseStrict(out);
  } catch (const base::Error&) {
    std::abort();
  }
  return 0;
}
