// base Sprintf: Go's fmt formatting verbs over JSON values.
//
// Sprintf formats like Go's fmt.Sprintf with the verbs %v %s %d %q %t %x %X
// %f %g %e %c %U and %%, the flags "+-# 0", a width and a precision. The
// arguments are boost::json::value and stand for Go values: strings, int64
// and uint64, float64, bool, null for nil ("<nil>"), arrays for
// []interface{} ("[a b]") and objects for map[string]interface{}
// ("map[k:v k2:v2]", keys sorted). A verb that does not fit its argument
// prints Go's diagnostic instead of failing: "%!d(string=x)",
// "%!s(MISSING)", "%!(EXTRA int64=1)", "%!(NOVERB)". Width and precision
// count runes. All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

namespace base {

std::string Sprintf(std::string_view format, std::span<const boost::json::value> args);

// The forms that the message texts' arguments take in C++ code: texts,
// integers, floating-point numbers, bools, or JSON values.
template <class T>
concept SprintfArg = std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view> ||
    std::is_same_v<T, boost::json::value>;

namespace detail {
template <class T>
boost::json::value ToSprintfArg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return boost::json::value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else {
    return boost::json::value(std::string_view(v));
  }
}
}  // namespace detail

// Sprintf("%s has %d items", name, count).
template <SprintfArg... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<boost::json::value, sizeof...(A)> values{detail::ToSprintfArg(args)...};
  return Sprintf(format, std::span<const boost::json::value>(values.data(), values.size()));
}

// The forms below append to out and take the arguments by pointer, for
// callers that hold the values elsewhere (the template engine).
void AppendSprintf(std::string& out, std::string_view format,
                   std::span<const boost::json::value* const> args);
// Go's fmt.Sprint: each argument as %v, with a space between two operands
// when neither is a string.
void AppendSprint(std::string& out, std::span<const boost::json::value* const> args);
// Go's fmt.Sprintln: a space between any two operands and a final newline.
void AppendSprintln(std::string& out, std::span<const boost::json::value* const> args);
// Go's %v text of one value.
void AppendValue(std::string& out, const boost::json::value& v);

// Go's strconv.Quote, the text as %q writes it: in double quotes, with Go's
// escapes for quotes, backslashes, control and non-printing characters and
// invalid UTF-8 bytes.
std::string Quote(std::string_view s);

// The Go type name of a JSON value as %T writes it: "<nil>", "bool",
// "int64", "uint64", "float64", "string", "[]interface {}",
// "map[string]interface {}".
const char* TypeName(const boost::json::value& v);

}  // namespace base
