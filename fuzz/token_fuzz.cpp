// The readers of a request's access token and cookies: the input is a
// request head ("<method> <target>" and header lines), read into a request
// as the engine would hand it over; then the token is taken from its
// "Authorization" headers, query or token cookie, and named cookies are
// looked up in its "Cookie" headers.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/cookie.h"
#include "http/request.h"
#include "server/apiserver/server.h"
#include "server/oauth/browser_client.h"

namespace {

std::string_view Line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Request req;
  std::string_view first = Line(in);
  size_t blank = first.find(' ');
  req.Method = std::string(first.substr(0, blank));
  req.Target = blank == std::string_view::npos ? "/" : std::string(first.substr(blank + 1));
  size_t q = req.Target.find('?');
  req.Path = req.Target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
  while (!in.empty()) {
    std::string_view l = Line(in);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.Headers.Add(std::string(l.substr(0, colon)), std::string(value));
  }
  try {
    (void)vyro::apiserver::requestToken(req);
  } catch (const base::Error&) {
  }
  for (std::string_view name :
       {std::string_view("vyro-access-token-api"), vyro::oauth::kBrowserClientCookie,
        std::string_view("a"), std::string_view("")}) {
    (void)http::FindCookie(req.Headers, name);
  }
  return 0;
}
