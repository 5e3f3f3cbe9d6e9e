// Release API answers: the first line is an ETag header value, the rest the
// list. Records come back cut to the known keys, assets too, and a tag is
// no longer than its header.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>

#include "server/docs/releases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view header = in.substr(0, nl);
  const std::string tag = vyro::docs::parseEtag(header);
  if (tag.size() + 2 > header.size() && !tag.empty()) abort();
  if (nl == std::string_view::npos) return 0;
  boost::json::array list;
  try {
    vyro::docs::DecodeReleases(in.substr(nl + 1), list);
  } catch (const std::exception&) {
  }
  for (const auto& r : list) {
    if (!r.is_object()) abort();
    if (r.as_object().size() > 20) abort();
    if (const auto* assets = r.as_object().if_contains("assets"); assets && assets->is_array()) {
      for (const auto& a : assets->as_array()) {
        if (!a.is_object() || a.as_object().size() > 13) abort();
      }
    }
  }
  return 0;
}
