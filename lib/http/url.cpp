/*
 * Merges name and value pairs into the query of a URL, relative ones included. The old query is
 * decoded into a map and the whole of it is encoded anew.
 */
#include "http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/query.h"
#include "base/error.h"

namespace http {

std::string MustBuildURL(std::string_view url, std::span<const std::string> pairs) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    throw base::Panic("MustBuildURL: invalid URL: " + parsed.error().message());
  }
  boost::urls::url u(*parsed);
  base::UrlValues values;
  if (u.has_query()) values = base::ParseQuery(u.encoded_query());
  // Testing i + 1 keeps an odd last name from reading past the span.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!pairs[i + 1].empty()) values[pairs[i]] = {pairs[i + 1]};
  }
  std::string query;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      if (!query.empty()) query += '&';
      base::AppendQueryEscaped(query, name);
      query += '=';
      base::AppendQueryEscaped(query, value);
    }
  }
  // Removing the query also drops a bare "?".
  if (query.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

}  // namespace http
