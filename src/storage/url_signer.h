// storage URL signer: time-limited HMAC-SHA256 URLs for the keys of a
// local-directory location, served by the backend under "/fileblob/".
//
// A URL carries "obj" (the key), "expiry" (Unix seconds), "method" and
// "signature": the unpadded URL-safe Base64 of the HMAC-SHA256, keyed with
// the signing key, of the form encoding of obj, expiry and method (and
// "contentType" when one was signed) sorted by name. Read-only after
// construction; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace vyro::storage {

class UrlSigner {
 public:
  // base: scheme, host, port and path of the URLs, with query parameters
  // of its own that every URL keeps (unsigned).
  UrlSigner(boost::urls::url base, std::string key);

  // A URL for the key and method, valid until now + validity.
  std::string URLFromKey(
      std::string_view key, std::string_view method, std::chrono::seconds validity,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // The "obj" of a URL made by this signer, if its expiry second has not
  // passed, its signature matches and its method is the request's method;
  // otherwise throws "retrieving blob key from URL: key cannot be retrieved".
  std::string KeyFromURL(
      boost::urls::url_view url, std::string_view method,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  const boost::urls::url& Base() const { return base_; }

 private:
  std::string sign(std::string_view obj, std::string_view expiry, std::string_view method,
                   const std::string* contentType) const;

  boost::urls::url base_;
  std::string key_;
};

// Go's url.QueryEscape: blanks as "+", every byte but A-Z a-z 0-9 - _ . ~
// as %XX.
std::string FormEscape(std::string_view s);

}  // namespace vyro::storage
