/*
 * Turns setting text into a URL value, accepting relative references too; error messages quote the
 * text with its password masked.
 */
#include "core/config/url.h"

#include <boost/url/parse.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/config/secrets.h"

namespace vyro::config {

URL URL::Parse(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) throw base::Error(base::Sprintf("parse %q: ", MaskURLPassword(text)) + r.error().message());
  return URL(std::string(r->buffer()));
}

}  // namespace vyro::config
