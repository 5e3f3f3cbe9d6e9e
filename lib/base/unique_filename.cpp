/*
 * Gives back a requested name unchanged while its lower-case form is new and otherwise numbers it
 * until a free variant turns up, recording each handed-out name in used_ so that numbered results
 * also block later requests.
 */
#include "base/unique_filename.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace base {

namespace {

// Lower case, code point by code point; invalid bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  auto len = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    c = u_tolower(c);
    uint8_t buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

}  // namespace

std::string UniqueFilename::Add(std::string_view name) {
  std::string lower = Lower(name);
  if (used_.insert(lower).second) return std::string(name);

  std::string_view base = name;
  std::string_view ext;
  // Stopping at a separator keeps a dot in a directory out of the search: dir.d/FILE has no
  // extension and becomes dir.d/FILE_00001.
  for (size_t i = name.size(); i-- > 0;) {
    char c = name[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      base = name.substr(0, i);
      ext = name.substr(i);
      break;
    }
  }
  for (int counter = 1;; ++counter) {
    std::string candidate = fmt::format("{}_{:05d}{}", base, counter, ext);
    // The insert both tests and claims the candidate.
    if (used_.insert(Lower(candidate)).second) return candidate;
  }
}

}  // namespace base
