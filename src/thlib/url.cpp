#include "thlib/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "corekit/http_query.h"
#include "verrors/typed.h"

namespace vyro::thlib {

namespace {

// Form encoding of one query component: blanks as "+", everything but
// letters, digits and "-_.~" percent-encoded.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

std::string MustBuildURL(std::string_view url, std::span<const std::string> pairs) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    throw verrors::Panic("MustBuildURL: invalid URL: " + parsed.error().message());
  }
  boost::urls::url u(*parsed);
  corekit::UrlValues values;
  if (u.has_query()) values = corekit::ParseQuery(u.encoded_query());
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!pairs[i + 1].empty()) values[pairs[i]] = {pairs[i + 1]};
  }
  std::string query;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      if (!query.empty()) query += '&';
      AppendQueryEscaped(query, name);
      query += '=';
      AppendQueryEscaped(query, value);
    }
  }
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

}  // namespace vyro::thlib
