#include "base/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/utf8.h"

namespace base {

std::string PadStr(std::string_view text, int n) {
  if (n <= 0) return std::string(text);
  std::size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < n) {
    pos += DecodeRune(text, pos).width;
    ++count;
  }
  std::string out(text.substr(0, pos));
  if (count < n) out.append(static_cast<std::size_t>(n - count), ' ');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string FoldStr(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

namespace {
char AsciiLowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLowerChar(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  }
  return true;
}

std::vector<std::string> StringByteChunks(std::string_view text, std::size_t limit) {
  std::vector<std::string> chunks;
  if (text.empty()) return chunks;
  if (text.size() <= limit) {
    chunks.emplace_back(text);
    return chunks;
  }
  std::string current;
  std::size_t chunkStart = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Rune c = DecodeRune(text, pos);
    if (pos + c.width - chunkStart > limit && !current.empty()) {
      chunks.push_back(std::move(current));
      current.clear();
      chunkStart = pos;
    }
    if (c.r == kRuneError && c.width == 1) {
      AppendRune(current, kRuneError);
    } else {
      current.append(text.substr(pos, c.width));
    }
    pos += c.width;
  }
  chunks.push_back(std::move(current));
  return chunks;
}

std::string PointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\'', '&', '<', '>', '\0'}) t[c] = true;
    return t;
  }();
  for (;;) {
    // Plain runs are copied whole: most texts need no reference at all.
    std::size_t at = 0;
    while (at < text.size() && !kSpecial[static_cast<unsigned char>(text[at])]) ++at;
    out.append(text.substr(0, at));
    if (at == text.size()) return;
    const char c = text[at];
    text.remove_prefix(at + 1);
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:  // NUL
        out += "\xEF\xBF\xBD";
    }
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

namespace detail {
std::string ValueText(int64_t v) { return Sprintf("%v", v); }
std::string ValueText(uint64_t v) { return Sprintf("%v", v); }
std::string ValueText(double v) { return Sprintf("%v", v); }
std::string ValueText(bool v) { return Sprintf("%v", v); }
std::string ValueText(const boost::json::value& v) { return Sprintf("%v", v); }
}  // namespace detail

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
  if (!re.ok()) throw Panic("RegexpMatch: invalid pattern: " + re.error());
  for (const auto& [name, value] : values) {
    if (RE2::PartialMatch(name, re)) return {name, value};
  }
  return {};
}

}  // namespace base
