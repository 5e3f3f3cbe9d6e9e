/*
 * Splits a URI reference into parts with Boost.URL and keeps them beside the original text. Parse
 * and Scan both have Fill write into a fresh URL and set the text last, so a failure throws before
 * a caller's object has changed. The JSON hooks carry the text alone, and reading it parses it
 * again.
 */
#include "url/url.h"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/error.h"
#include "base/sprintf.h"

namespace url {

namespace {

// The parse, or the reason it failed.
std::optional<std::string> Fill(std::string_view text, URL& out, std::string& scheme,
                                std::string& user, std::string& host, std::string& path,
                                std::string& query, std::string& fragment) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return r.error().message();
  const boost::urls::url_view& v = *r;
  scheme = v.scheme();
  // The parts keep their percent-encoding: "/a%20b/c" stays as written.
  user = v.encoded_userinfo();
  // The host excludes the port, which has no field here: "example.org:8443" gives "example.org",
  // and the port remains in the text alone.
  host = v.encoded_host();
  path = v.encoded_path();
  query = v.encoded_query();
  fragment = v.encoded_fragment();
  (void)out;
  return std::nullopt;
}

}  // namespace

URL URL::Parse(std::string_view text) {
  URL u;
  if (auto why = Fill(text, u, u.scheme_, u.user_, u.host_, u.path_, u.query_, u.fragment_)) {
    throw base::Wrap(base::Error(*why), base::Sprintf("Could not parse url \"%s\"", text));
  }
  u.text_ = text;
  return u;
}

void URL::Scan(std::optional<std::string_view> value) {
  if (!value) return;
  // Filling a temporary keeps *this whole when the text is refused.
  URL u;
  if (auto why = Fill(*value, u, u.scheme_, u.user_, u.host_, u.path_, u.query_, u.fragment_)) {
    throw base::Wrap(base::Error(*why), base::Sprintf("Could not parse url from \"%v\"", *value));
  }
  u.text_ = *value;
  *this = std::move(u);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const URL& u) {
  jv = u.Value();
}

URL tag_invoke(const boost::json::value_to_tag<URL>&, const boost::json::value& jv) {
  if (jv.is_null()) return {};
  if (!jv.is_string()) throw base::Error("json: cannot unmarshal into url: not a string");
  return URL::Parse(jv.get_string());
}

}  // namespace url
