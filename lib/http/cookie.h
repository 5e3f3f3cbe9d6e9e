// http cookies: the "Set-Cookie" form of a cookie and the reading of the
// request's "Cookie" headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  bool Secure = false;
  bool HttpOnly = false;
  // "Lax", "Strict", "None", or empty for no attribute.
  std::string SameSite;

  // The "Set-Cookie" value: name=value, then Path, Domain, Expires (in the
  // IMF-fixdate form), Secure, HttpOnly and SameSite where set. A value
  // with a blank or a comma is written in double quotes.
  std::string String() const;
};

// Adds one "Set-Cookie" header for the cookie.
void SetCookie(Headers& header, const Cookie& cookie);

// The value of the first cookie of that name in the request's "Cookie"
// headers (surrounding double quotes removed), or none.
std::optional<std::string> FindCookie(const Headers& header, std::string_view name);

}  // namespace http
