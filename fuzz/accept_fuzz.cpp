// Accept headers: parsing anything gives entries ordered by weight.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entries = http::ParseAccept(std::string_view(reinterpret_cast<const char*>(data), size));
  for (size_t i = 1; i < entries.size(); i++) {
    if (entries[i].Q > entries[i - 1].Q) abort();
  }
  for (const auto& e : entries) e.Mediatype();
  return 0;
}
