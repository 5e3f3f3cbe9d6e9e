#include "http/request.h"

#include <vector>

#include "base/error.h"

namespace http {

std::string Request::ReadBody(size_t limit, std::string_view tooLarge) const {
  std::string out;
  if (Body == nullptr) return out;
  // Beyond a small body, in pieces of this size copied together once at the
  // end: a body refused at its limit has held no more than the limit (a
  // doubling buffer would have held up to twice as much).
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<std::string> full;
  size_t total = 0;
  char buf[16384];
  for (;;) {
    size_t n = Body->Read(buf, sizeof buf);
    if (n == 0) break;
    if (total + n > limit) throw StatusError(std::string(tooLarge), 413);
    total += n;
    if (out.size() + n > kPiece && out.size() >= kPiece / 2) {
      full.push_back(std::move(out));
      out = std::string();
      out.reserve(kPiece);
    }
    out.append(buf, n);
  }
  if (full.empty()) return out;
  std::string whole;
  whole.reserve(total);
  for (const std::string& piece : full) whole += piece;
  whole += out;
  return whole;
}

}  // namespace http
