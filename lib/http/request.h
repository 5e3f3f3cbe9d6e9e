// http request: what a handler sees of an incoming HTTP request.
//
// The server engine fills a Request per request and keeps it alive until the
// handler returns. The body is a stream: read it once, in pieces; the engine
// enforces the size limit. No type of the HTTP library shows here.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

// A request body read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; returns 0 at the end of the body. Throws
  // base::Error when the body cannot be read (time-out, too large).
  virtual size_t Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;      // "GET", "PUT", ...
  std::string target;      // the request target as sent: path and query
  std::string path;        // the path part of target, percent-decoded
  std::string rawQuery;    // the query part of target without "?", not decoded
  std::string host;        // the Host header (or the authority of target)
  std::string remoteAddr;  // the peer's address and port, "ip:port"
  bool tls = false;        // received over TLS
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  BodyReader* body = nullptr;  // null when there is no body
  // Path variables matched by the router, by name.
  std::map<std::string, std::string, std::less<>> vars;

  // The path variable, or empty.
  std::string_view Var(std::string_view name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string_view{} : std::string_view{it->second};
  }
  // Reads the whole remaining body; throws base::Error when it is longer
  // than limit bytes.
  std::string ReadBody(size_t limit) const;
};

}  // namespace http
