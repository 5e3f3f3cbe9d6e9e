// http request: what a handler sees of an incoming HTTP request.
//
// The server engine fills a Request per request and keeps it alive until the
// handler returns. The body is a stream: read it once, in pieces; the engine
// enforces the size limit. No type of the HTTP library shows here.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "http/matched_route.h"

namespace http {

// A failure of reading a request that has an HTTP status of its own: 413
// for a body over its limit, 400 for a malformed one, 408 for one that
// came too slowly. The error writer answers with that status.
class StatusError : public base::ErrorBase<StatusError> {
 public:
  StatusError(std::string message, int status) : ErrorBase(std::move(message)), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// A request body read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; returns 0 at the end of the body. Throws
  // base::Error when the body cannot be read (time-out, broken), a
  // StatusError with 413 when it is longer than its limit.
  virtual size_t Read(char* buf, size_t n) = 0;
  // Sets the most bytes the body may have, in place of the listener's
  // limit; for the handlers that stream large uploads to storage. Call it
  // before the first Read.
  virtual void SetLimit(uint64_t /*limit*/) {}
};

struct Request {
  std::string Method;      // "GET", "PUT", ...
  std::string Target;      // the request target as sent: path and query
  std::string Path;        // the path part of target, percent-decoded
  std::string RawQuery;    // the query part of target without "?", not decoded
  std::string Host;        // the Host header (or the authority of target)
  std::string RemoteAddr;  // the peer's address and port, "ip:port"
  bool Tls = false;        // received over TLS
  int VersionMajor = 1;
  int VersionMinor = 1;
  http::Headers Headers;
  BodyReader* Body = nullptr;  // null when there is no body
  // The serving program's per-request values (its request context). The
  // engine leaves it empty; the program's request wrapper fills it, and a
  // middleware that derives new values replaces it for the handlers inside.
  std::any Context;
  // Path variables matched by the router, by name.
  std::map<std::string, std::string, std::less<>> Vars;
  // The route that took the request (owned by the router), or null.
  const MatchedRoute* Route = nullptr;

  // The path variable, or empty.
  std::string_view Var(std::string_view name) const {
    auto it = Vars.find(name);
    return it == Vars.end() ? std::string_view{} : std::string_view{it->second};
  }
  // Reads the whole remaining body; throws StatusError(tooLarge, 413) when
  // it is longer than limit bytes, before holding more than limit bytes.
  std::string ReadBody(size_t limit, std::string_view tooLarge = "request body too large") const;
};

}  // namespace http
