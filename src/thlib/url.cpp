/*
 * Merges name/value pairs into the query of a URL and rebuilds the whole query from the merged
 * map.
 */
#include "thlib/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "corekit/http_query.h"
#include "verrors/typed.h"

namespace vyro::thlib {

std::string MustBuildURL(std::string_view url, std::span<const std::string> pairs) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    throw verrors::Panic("MustBuildURL: invalid URL: " + parsed.error().message());
  }
  boost::urls::url u(*parsed);
  corekit::UrlValues values;
  if (u.has_query()) values = corekit::ParseQuery(u.encoded_query());
  // An odd last element has no partner and is ignored.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    // An empty value leaves the URL's own parameter alone; a non-empty one replaces its whole
    // list: a=1&a=2 with {a, 3} gives a=3.
    if (!pairs[i + 1].empty()) values[pairs[i]] = {pairs[i + 1]};
  }
  std::string query;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      if (!query.empty()) query += '&';
      corekit::AppendQueryEscaped(query, name);
      query += '=';
      corekit::AppendQueryEscaped(query, value);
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
