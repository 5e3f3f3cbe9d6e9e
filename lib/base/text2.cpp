#include "base/text2.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/error.h"

namespace base {

std::string ReplaceEndless(std::string_view text, std::string_view from, std::string_view to) {
  std::string cur(text);
  if (from.empty()) return cur;
  std::string next;
  for (;;) {
    next.clear();
    std::size_t start = 0;
    for (std::size_t pos = cur.find(from); pos != std::string::npos; pos = cur.find(from, start)) {
      next.append(cur, start, pos - start);
      next.append(to);
      start = pos + from.size();
    }
    next.append(cur, start, std::string::npos);
    if (next.size() >= cur.size()) return cur;
    cur.swap(next);
  }
}

std::vector<std::string> StringMatcher::SortedKeys() const {
  std::vector<std::string> keys(set_.begin(), set_.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::pair<std::string, std::string> RegexpMatch(std::string_view pattern,
                                                const std::map<std::string, std::string>& values) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re.ok()) throw base::Panic("RegexpMatch: invalid pattern: " + re.error());
  for (const auto& [name, value] : values) {
    if (RE2::PartialMatch(name, re)) return {name, value};
  }
  return {};
}

void XmlAttrIntAppend(base::XmlStartElement& element, std::string_view name, int value) {
  base::XmlAttrInt64Append(element, name, value);
}

}  // namespace base
