/*
 * Decides whether a browser may be sent to a target: it screens the characters first, then accepts
 * local paths, and otherwise compares the parsed target with the external URL.
 */
#include "server/answer/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>

#include "base/text.h"

namespace vyro::answer {

bool RedirectAllowed(std::string_view target, std::string_view externalURL) {
  if (target.empty()) return false;
  // Browsers drop tabs and line breaks inside URLs ("/\t/host" is "//host").
  for (char c : target) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // here.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (target[0] == '/') {
    // "//host" and "/\host" name another host in browsers.
    return target.size() == 1 || (target[1] != '/' && target[1] != '\\');
  }
  if (externalURL.empty()) return false;
  auto t = boost::urls::parse_absolute_uri(target);
  auto ext = boost::urls::parse_absolute_uri(externalURL);
  if (!t || !ext) return false;
  // Makes the default port explicit, so an https URL without a port equals one with :443.
  auto port = [](const boost::urls::url_view& u) {
    if (u.has_port()) return std::string(u.port());
    return std::string(u.scheme() == "https" ? "443" : u.scheme() == "http" ? "80" : "");
  };
  return base::EqualFoldAscii(t->scheme(), ext->scheme()) &&
         base::EqualFoldAscii(t->encoded_host(), ext->encoded_host()) && port(*t) == port(*ext) &&
         !t->has_userinfo();
}

}  // namespace vyro::answer
