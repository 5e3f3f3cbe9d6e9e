// thlib texts: text forms of values, repeated replacement, text sets,
// pattern lookup in maps, and integer attributes on XML elements.
//
// Plain functions and values; a StringMatcher belongs to one thread at a
// time.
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

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/sprintf.h"
#include "base/xml_attr.h"

namespace base {

// The text form of a value: nullptr gives ""; a text itself; an integer its
// decimal form; a pointer to (or optional) int64 the referenced value or
// "<nil>"; numbers, bools and JSON values their default text form; other
// types their fmt form.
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
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, boost::json::value>) {
    return base::Sprintf("%v", v);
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

// Appends the attribute `name` (no namespace) with the decimal value.
void XmlAttrIntAppend(base::XmlStartElement& element, std::string_view name, int value);

}  // namespace base
