// The bounds check of search request texts: any text either passes or is
// refused with the bound's error; nothing else escapes and nothing is held.
#include <cstdint>
#include <string_view>

#include "api/search/bounds.h"
#include "http/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vyro::search::RequestBounds bounds{.Elements = 3,
                                           .InValues = 3,
                                           .SortEntries = 3,
                                           .SubSearches = 3,
                                           .Facets = 3,
                                           .FieldPatterns = 3};
  try {
    vyro::search::CheckRequestText(std::string_view(reinterpret_cast<const char*>(data), size),
                                   bounds);
  } catch (const http::StatusError&) {
  }
  return 0;
}
