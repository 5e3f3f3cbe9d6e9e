/*
 * Parses JSON text into boost::json values and writes them back as text. Both parse functions go
 * through ParseWith and differ only in the options they pass. Write collects in a new string what
 * WriteTo appends to a given one.
 */
#include "corekit/json.h"

#include <boost/json.hpp>

#include "corekit/error.h"

namespace corekit::json {

namespace {
boost::json::value ParseWith(std::string_view text, const boost::json::parse_options& opts) {
  // With an error_code Boost reports bad syntax through ec instead of throwing, so callers see an
  // Error.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) throw Error("invalid JSON: " + ec.message());
  return v;
}
}  // namespace

boost::json::value Parse(std::string_view text) { return ParseWith(text, {}); }

boost::json::value ParseLenient(std::string_view text) {
  boost::json::parse_options opts;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  return ParseWith(text, opts);
}

std::string Write(const boost::json::value& v, const WriteOptions& options) {
  std::string out;
  WriteTo(out, v, options);
  return out;
}

void WriteTo(std::string& out, const boost::json::value& v, const WriteOptions&) {
  // Placeholder writer: compact, no HTML escaping.
  out += boost::json::serialize(v);
}

}  // namespace corekit::json
