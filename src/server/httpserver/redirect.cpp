/*
 * Applies a redirect rule by turning From into an anchored regular expression and filling the
 * captured texts into To. The expression is built and compiled anew on each call, so a Redirect
 * keeps no state.
 */
#include <re2/re2.h>

#include "base/error.h"
#include "base/sprintf.h"
#include "server/httpserver/httpserver.h"

namespace vyro::httpserver {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of a placeholder "{letters}" at the start of s, or 0.
size_t PlaceholderAt(std::string_view s) {
  if (s.empty() || s[0] != '{') return 0;
  size_t i = 1;
  while (i < s.size() && IsAsciiLetter(s[i])) ++i;
  // "{id}/view" gives 4; "{}", "{id1}" and an unclosed "{id" give 0 and stay literal.
  if (i == 1 || i >= s.size() || s[i] != '}') return 0;
  return i + 1;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty text is found at every position, so the loop would never end.
  if (from.empty()) return;
  std::string out;
  size_t start = 0;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start);
    out += to;
    // Continues after the replaced part, so inserted text is not searched again.
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

}  // namespace

MatchResult Redirect::Match(std::string_view url) const {
  std::string pattern = "^";
  std::vector<std::string> placeholders;
  std::string literal;
  std::string_view rest = From;
  while (!rest.empty()) {
    if (const size_t n = PlaceholderAt(rest); n > 0) {
      // The literal text so far must go in before the group to keep the order of From; quoting
      // makes "." match only a dot.
      pattern += RE2::QuoteMeta(literal);
      literal.clear();
      pattern += "(.*?)";
      placeholders.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
      continue;
    }
    literal += rest[0];
    rest.remove_prefix(1);
  }
  pattern += RE2::QuoteMeta(literal);
  pattern += "$";

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) {
    throw base::Wrap(base::Error(re.error()), base::Sprintf("From %q doesn't compile", From));
  }
  // Group 0 is the whole match, so placeholder i is in group i + 1.
  std::vector<re2::StringPiece> groups(placeholders.size() + 1);
  if (!re.Match(url, 0, url.size(), RE2::ANCHOR_BOTH, groups.data(),
                static_cast<int>(groups.size()))) {
    return {std::string(url), false};
  }
  std::string target = To;
  for (size_t i = 0; i < placeholders.size(); ++i) {
    ReplaceAll(target, placeholders[i],
               std::string_view(groups[i + 1].data(), groups[i + 1].size()));
  }
  return {std::move(target), true};
}

}  // namespace vyro::httpserver
