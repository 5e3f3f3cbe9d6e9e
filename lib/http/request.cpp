#include "http/request.h"

#include "base/error.h"

namespace http {

std::string Request::ReadBody(size_t limit) const {
  std::string out;
  if (body == nullptr) return out;
  char buf[16384];
  for (;;) {
    size_t n = body->Read(buf, sizeof buf);
    if (n == 0) break;
    if (out.size() + n > limit) throw base::Error("request body too large");
    out.append(buf, n);
  }
  return out;
}

}  // namespace http
