// Redirect targets of the account pages: whatever the text, the kept
// target is the text itself or nothing, and a kept target names no other
// host than the external URL's.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "server/accountpages/accountpages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string kept =
      vyro::accountpages::SafeRedirect(target, "https://vyro.example.org:8443/base");
  if (kept.empty()) return 0;
  if (kept != target) abort();
  const auto ref = boost::urls::parse_uri_reference(kept);
  if (!ref) abort();
  if (ref->has_authority()) {
    std::string host(ref->encoded_host());
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host != "vyro.example.org") abort();
  }
  if (!ref->has_scheme() && kept.front() != '/') abort();
  return 0;
}
