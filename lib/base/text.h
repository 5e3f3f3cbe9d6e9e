// base text: padding, case folding, ASCII case, chunking, HTML escaping,
// text forms of values, repeated replacement, text sets and pattern lookup
// in maps.
//
// Texts are UTF-8 byte strings. Where a helper walks characters, an invalid
// byte counts as one character (U+FFFD). All functions are pure and safe to
// call from any thread; a StringMatcher belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <boost/json/fwd.hpp>

namespace base {

// Pads the text with blanks at the end, or cuts it, to n characters (code
// points); n <= 0 returns the text unchanged.
std::string PadStr(std::string_view text, int n);

// Unicode full case folding, for comparing texts without regard to case.
std::string FoldStr(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; false for an invalid rune.
bool IsPrint(char32_t r);

// The text with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view text);
// The text without ASCII white space (space, \t, \n, \v, \f, \r) at
// either end.
std::string_view TrimSpace(std::string_view text);
// Appends the text with the characters that HTML and XML give a meaning
// written as references (" ' & < >; a NUL byte becomes U+FFFD).
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string HtmlEscape(std::string_view text);
// The address as %p prints it ("0x55d0c3a1b2c0"), for log lines.
std::string PointerText(const void* p);
// Whether the texts are equal when ASCII letters are compared without
// regard to case (header names, tokens, keywords).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Cuts the text into chunks of at most `limit` bytes without splitting a
// character (sizes counted on the input). The empty text gives no chunk; a
// text of at most `limit` bytes is its own only chunk; invalid bytes are
// written as U+FFFD. A character longer than the limit gets a chunk of its
// own (no chunk is ever empty).
std::vector<std::string> StringByteChunks(std::string_view text, std::size_t limit);

namespace detail {
// The default text form (Go's %v) for ToString, kept out of line so that
// this header does not need the formatter's.
std::string ValueText(int64_t v);
std::string ValueText(uint64_t v);
std::string ValueText(double v);
std::string ValueText(bool v);
std::string ValueText(const boost::json::value& v);
}  // namespace detail

// The text form of a value: nullptr gives ""; a text itself; an integer its
// decimal form; a pointer to (or optional) int64 the referenced value or
// "<nil>"; numbers, bools and JSON values their default text form
// (Go's %v); other types their fmt form.
template <class T>
std::string ToString(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, const int64_t*> || std::is_same_v<T, int64_t*>) {
    return v == nullptr ? "<nil>" : std::to_string(*v);
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    return v ? std::to_string(*v) : "<nil>";
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::ValueText(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return detail::ValueText(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return detail::ValueText(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::ValueText(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return detail::ValueText(v);
  } else {
    return fmt::format("{}", v);
  }
}

// Replaces all occurrences of `from` by `to`, again and again while each
// pass makes the text shorter; "a//b///c" with "//" -> "/" gives "a/b/c".
std::string ReplaceEndless(std::string_view text, std::string_view from, std::string_view to);

// A set of texts.
class StringMatcher {
 public:
  void Append(std::string text) { set_.insert(std::move(text)); }
  bool Match(const std::string& text) const { return set_.contains(text); }
  // All texts in ascending byte order.
  std::vector<std::string> SortedKeys() const;

 private:
  std::unordered_set<std::string> set_;
};

// The name and value of an entry whose name contains a match of `pattern`
// (any one of them when several match), or two empty texts. A malformed
// pattern throws Panic.
std::pair<std::string, std::string> RegexpMatch(std::string_view pattern,
                                                const std::map<std::string, std::string>& values);

}  // namespace base
