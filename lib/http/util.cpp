/*
 * Parses and writes pieces of HTTP headers, and cuts request paths to the part their route
 * matched. The media type parser works by small consumers that take a piece off the front of a
 * view and return the rest; ParseAccept runs it on each part of its header. Range and address
 * parsing stand alone. Malformed input throws base::Error, or gives false from SplitHostPort,
 * while a bad route expression or template throws base::Panic. The one shared state is the cache
 * of compiled route expressions, guarded by a mutex.
 */
#include "http/util.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/error.h"
#include "base/text.h"
#include "http/byte_ranges.h"

namespace http {

namespace {

bool IsTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsTokenChar(char c) {
  // The cast makes bytes from 0x80 up compare as large values rather than negative ones; they are
  // no token characters, nor are blanks and controls.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a leading token off s.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// A token or a quoted string; an unterminated quote gives no value and the
// input unchanged.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view s) {
  if (s.empty()) return {{}, s};
  // An unquoted value is a plain token and may come back empty; the caller detects that by the
  // unchanged rest.
  if (s[0] != '"') {
    auto [tok, rest] = ConsumeToken(s);
    return {std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return {out, s.substr(i + 1)};
    // A backslash escapes only special characters, so that unescaped
    // Windows paths in file names survive.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      // Keeps the escaped character and drops the backslash: \" becomes a quote, while the
      // backslash in C:\dir stays because "d" is not special.
      out.push_back(s[i + 1]);
      ++i;
    } else if (c == '\r' || c == '\n') {
      // A line break inside quotes makes the whole value invalid.
      return {{}, s};
    } else {
      out.push_back(c);
    }
  }
  return {{}, s};
}

// The key and value are copies, but rest points into the parsed text and is valid just as long as
// that text.
struct Param {
  std::string key;
  std::string value;
  std::string_view rest;
};

// "; key=value" at the start of s; an empty key when there is none.
Param ConsumeMediaParam(std::string_view s) {
  std::string_view rest = TrimLeftBlanks(s);
  if (rest.empty() || rest[0] != ';') return {{}, {}, s};
  rest = TrimLeftBlanks(rest.substr(1));
  auto [name, afterName] = ConsumeToken(rest);
  if (name.empty()) return {{}, {}, s};
  rest = TrimLeftBlanks(afterName);
  if (rest.empty() || rest[0] != '=') return {{}, {}, s};
  rest = TrimLeftBlanks(rest.substr(1));
  auto [value, afterValue] = ConsumeValue(rest);
  // An empty value with nothing consumed is a failure. The quoted empty string also has an empty
  // value but consumed two characters, so it is accepted.
  if (value.empty() && afterValue.size() == rest.size()) return {{}, {}, s};
  // The lower-case key lets the duplicate check and the lookup of "q" ignore the case of the
  // header.
  return {base::AsciiLower(name), std::move(value), afterValue};
}

// Digits only, no sign, no overflow.
bool ParseDigits(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars would accept a minus sign, so the characters are checked first; overflow is then
  // reported by its error code.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

MediaType ParseMediaType(std::string_view text) {
  size_t semi = text.find(';');
  std::string_view base = text.substr(0, semi);
  MediaType mt;
  mt.Type = base::AsciiLower(TrimSpace(base));

  // The views point into mt.Type, which must not change while they are in use. A single token
  // without a slash is accepted, so "attachment" or "*" passes here.
  auto [first, afterFirst] = ConsumeToken(mt.Type);
  if (first.empty()) throw base::Error("mime: no media type");
  if (!afterFirst.empty()) {
    if (afterFirst[0] != '/') throw base::Error("mime: expected slash after first token");
    auto [sub, afterSub] = ConsumeToken(afterFirst.substr(1));
    if (sub.empty()) throw base::Error("mime: expected token after slash");
    if (!afterSub.empty()) throw base::Error("mime: unexpected content after media subtype");
  }

  // Starts at the semicolon, not after it, as ConsumeMediaParam expects one before each parameter;
  // without a semicolon this is empty.
  std::string_view v = text.substr(base.size());
  while (!v.empty()) {
    v = TrimLeftBlanks(v);
    if (v.empty()) break;
    Param p = ConsumeMediaParam(v);
    if (p.key.empty()) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is harmless
      throw base::Error("mime: invalid media parameter");
    }
    if (mt.Params.contains(p.key)) throw base::Error("mime: duplicate parameter name");
    mt.Params.emplace(std::move(p.key), std::move(p.value));
    // A parsed parameter has a non-empty key, so the rest is shorter each round and the loop ends.
    v = p.rest;
  }
  return mt;
}

std::string Accept::Mediatype() const { return Type + "/" + SubType; }

std::vector<Accept> ParseAccept(std::string_view header) {
  std::vector<Accept> out;
  while (true) {
    size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    // An empty header or an empty part between commas throws here for want of a type and is
    // skipped, so an empty header gives an empty list.
    try {
      MediaType mt = ParseMediaType(part);
      Accept a;
      size_t slash = mt.Type.find('/');
      if (mt.Type == "*") {
        a.Type = "*";
        a.SubType = "*";
      } else if (slash != std::string::npos && mt.Type.find('/', slash + 1) == std::string::npos) {
        a.Type = mt.Type.substr(0, slash);
        a.SubType = mt.Type.substr(slash + 1);
      } else {
        throw base::Error("not a media range");
      }
      if (auto it = mt.Params.find("q"); it != mt.Params.end()) {
        std::string_view q = it->second;
        // from_chars does not take a leading plus.
        if (!q.empty() && q.front() == '+') q.remove_prefix(1);
        double d = 0;
        auto r = std::from_chars(q.data(), q.data() + q.size(), d);
        // The number must fill the whole value: "0.5x" gives weight 0, which sorts the part behind
        // those with a positive weight but keeps it in the list.
        a.Q = (r.ec != std::errc{} || r.ptr != q.data() + q.size()) ? 0 : d;
        mt.Params.erase(it);
      }
      a.Params = std::move(mt.Params);
      out.push_back(std::move(a));
    } catch (const base::Error&) {
      // A part that does not parse is skipped.
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // Stable, so equal weights keep the order of the header: "a/b;q=0.5, c/d;q=0.9, e/f;q=0.5" gives
  // c/d, a/b, e/f.
  std::stable_sort(out.begin(), out.end(),
                   [](const Accept& a, const Accept& b) { return a.Q > b.Q; });
  return out;
}

// Expects the extension without its dot, in any case: "JPG" matches, ".jpg" does not.
bool IsDisplayableInBrowser(std::string_view extension) {
  std::string ext = base::AsciiLower(extension);
  for (const char* known : {"jpg", "jpeg", "png", "gif", "webp", "svg", "bmp"}) {
    if (ext == known) return true;
  }
  return false;
}

std::pair<std::string, std::string> ContentDisposition(std::string_view disposition,
                                                       std::string_view filename) {
  std::string value = disposition.empty() ? "inline" : std::string(disposition);
  if (!filename.empty()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    value += "; filename*=UTF-8''";
    for (char c : filename) {
      // Bytes are escaped one by one, so "ä b" in UTF-8 becomes "%C3%A4%20b". The unsigned value
      // keeps the shift below within 0 to 15, the range of kHex.
      auto u = static_cast<unsigned char>(c);
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
      if (keep) {
        value.push_back(c);
      } else {
        value.push_back('%');
        value.push_back(kHex[u >> 4]);
        value.push_back(kHex[u & 0xf]);
      }
    }
  }
  return {"Content-Disposition", std::move(value)};
}

namespace {

// The compiled expression of a route, compiled once: the expressions come
// from the route list only, so the cache holds one per route.
const RE2& RouteExpression(const std::string& text) {
  static std::mutex mu;  // guards compiled
  static std::unordered_map<std::string, std::unique_ptr<const RE2>> compiled;
  std::lock_guard lock(mu);
  // Inserts a null entry for a new text, to be filled below. A failed compilation erases it, and
  // re must not be used after that.
  auto& re = compiled[text];
  if (re == nullptr) {
    auto fresh = std::make_unique<const RE2>(text);
    if (!fresh->ok()) {
      compiled.erase(text);
      throw base::Panic("Route: invalid route expression: " + fresh->error());
    }
    re = std::move(fresh);
  }
  // The reference stays valid after the lock is released: the expression lives on the heap, and an
  // entry that compiled is not erased. Matching with a const RE2 needs no lock.
  return *re;
}

}  // namespace

std::string Route(std::string_view path, const MatchedRoute* route) {
  if (route == nullptr) return std::string(path);
  if (route->PathRegexp.empty()) throw base::Panic("Route: the matched route has no path template");
  const RE2& re = RouteExpression(route->PathRegexp);
  re2::StringPiece input(path.data(), path.size());
  re2::StringPiece match;
  // A path the expression does not match comes back whole, like one without a route.
  if (!re.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return std::string(path);
  // The result runs from the start of the path to the end of the match. For "/api/saml/acs" and a
  // match of "/api/saml" at 0, end is 9. As the search is unanchored, text before a later match is
  // kept too.
  size_t end = static_cast<size_t>(match.data() - input.data()) + match.size();
  return std::string(path.substr(0, end));
}

std::vector<HttpRange> ParseRange(std::string_view header, int64_t size) {
  if (header.empty()) return {};
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) throw base::Error("invalid range");
  std::vector<HttpRange> ranges;
  bool noOverlap = false;
  size_t count = 0;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = TrimSpace(rest.substr(0, comma));
    if (!part.empty()) {
      // Counts the non-empty parts before reading them, including those that turn out to lie past
      // the end.
      if (++count > kMaxRanges) throw base::Error("invalid range: too many ranges");
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) throw base::Error("invalid range");
      std::string_view first = TrimSpace(part.substr(0, dash));
      std::string_view last = TrimSpace(part.substr(dash + 1));
      HttpRange r;
      // The form "-n" asks for the last n bytes: "-300" of 1000 gives start 700 and length 300. A
      // larger n than the size gives the whole content.
      if (first.empty()) {
        int64_t n = 0;
        if (!ParseDigits(last, n)) throw base::Error("invalid range");
        n = std::min(n, size);
        r.Start = size - n;
        r.Length = n;
        ranges.push_back(r);
      } else {
        int64_t start = 0;
        if (!ParseDigits(first, start)) throw base::Error("invalid range");
        // A start past the end is not an error yet: "bytes=0-9,2000-" of 1000 bytes still gives
        // its first range. The check after the loop throws when no range is left.
        if (start >= size) {
          noOverlap = true;
        } else {
          r.Start = start;
          if (last.empty()) {
            r.Length = size - start;
          } else {
            int64_t end = 0;
            if (!ParseDigits(last, end) || end < start) throw base::Error("invalid range");
            // Both ends are inclusive, so "900-2000" of 1000 bytes is cut to 999 and has length
            // 100.
            end = std::min(end, size - 1);
            r.Length = end - start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) throw base::Error("invalid range: failed to overlap");
  return ranges;
}

// Writes host and port only on success. The port is not checked and may be empty, as in "h:".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    // For "[::1]:80" close is 4, so the host is "::1" without brackets and the port starts at 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // unbracketed v6
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return true;
}

}  // namespace http
