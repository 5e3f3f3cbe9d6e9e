/*
 * Decodes and encodes percent escapes and splits query strings into lists of values by name. One
 * decoding loop reports where a broken escape sits; the query variant turns that position into a
 * thrown Error, and the parser catches it pair by pair, so a bad pair does not cost the others.
 * The two escapers append to the caller's string and leave its earlier content alone.
 */
#include "base/query.h"

#include "base/error.h"
#include "base/sprintf.h"

namespace base {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t PercentDecode(std::string_view s, bool plusAsBlank, std::string& out) {
  out.clear();
  // Decoding never lengthens the text, since an escape shrinks from three bytes to one, so this
  // reserve is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      // A missing digit counts as a bad one. For "a%4" the "%" is at 1 and index 3 is past the
      // end, so lo is -1 and 1 is returned; out then holds just "a".
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return i;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step moves past the "%".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return std::string_view::npos;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  if (size_t bad = PercentDecode(s, true, out); bad != std::string_view::npos) {
    throw Error("invalid URL escape " + Quote(s.substr(bad, 3)));
  }
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: as a negative char, 0xC3 would give a negative index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

void AppendPathEscaped(std::string& out, std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

UrlValues ParseQuery(std::string_view query, std::string* firstError) {
  UrlValues out;
  auto fail = [&](std::string text) {
    // Keeps the first failure only. Text the caller left in firstError also counts as a first
    // failure and stays.
    if (firstError != nullptr && firstError->empty()) *firstError = std::move(text);
  };
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=" eq is npos, so the whole pair becomes the name and the value is empty.
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    try {
      // Both parts are decoded before out is touched, so a bad value leaves no name without values
      // behind.
      std::string key = QueryUnescape(rawKey);
      std::string value = QueryUnescape(rawValue);
      out[std::move(key)].push_back(std::move(value));
    } catch (const Error& e) {
      fail(e.Message());
    }
  }
  return out;
}

std::string_view FirstValue(const UrlValues& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace base
