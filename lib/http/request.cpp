#include "http/request.h"

#include "base/error.h"

namespace http {

std::string Request::ReadBody(size_t limit, std::string_view tooLarge) const {
  std::string out;
  if (Body == nullptr) return out;
  char buf[16384];
  for (;;) {
    size_t n = Body->Read(buf, sizeof buf);
    if (n == 0) break;
    if (out.size() + n > limit) throw StatusError(std::string(tooLarge), 413);
    out.append(buf, n);
  }
  return out;
}

}  // namespace http
