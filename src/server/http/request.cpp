/*
 * Reads the request body to its end into one string, in blocks of at most 16 KiB.
 */
#include "server/http/request.h"

#include "corekit/error.h"

namespace vyro::server::http {

std::string Request::ReadBody(size_t limit) const {
  std::string out;
  if (body == nullptr) return out;
  char buf[16384];
  for (;;) {
    size_t n = body->Read(buf, sizeof buf);
    if (n == 0) break;
    // Tested before appending, so a body of exactly limit bytes still passes.
    if (out.size() + n > limit) throw corekit::Error("request body too large");
    out.append(buf, n);
  }
  return out;
}

}  // namespace vyro::server::http
