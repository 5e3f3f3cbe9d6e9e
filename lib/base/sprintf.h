// base Sprintf: Go's fmt formatting verbs.
//
// Sprintf formats like Go's fmt.Sprintf with the verbs %v %s %d %q %t %x %X
// %f %g %e %c %U and %%, the flags "+-# 0", a width and a precision. The
// arguments (FormatArg) stand for Go values: texts, int64 and uint64,
// float64, bool, nil ("<nil>"), and JSON documents, whose arrays print as
// []interface{} ("[a b]") and objects as map[string]interface{}
// ("map[k:v k2:v2]", keys sorted). A verb that does not fit its argument
// prints Go's diagnostic instead of failing: "%!d(string=x)",
// "%!s(MISSING)", "%!(EXTRA int64=1)", "%!(NOVERB)". Width and precision
// count runes. All functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/fwd.hpp>

namespace base {

class FormatArg;

namespace detail {
template <class T>
concept FormatNumber = std::is_arithmetic_v<T>;
// Anything that reads as a text (std::string, const char*, literals) but a
// string_view itself, a FormatArg or a JSON value.
template <class T>
concept FormatText = !std::is_arithmetic_v<T> && !std::is_same_v<T, boost::json::value> &&
                     !std::is_same_v<T, std::string_view> && !std::is_same_v<T, FormatArg> &&
                     std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

// One formatting argument: a view of a number, a bool, a text, nil or a JSON
// document. It copies numbers and refers to texts and documents, so it must
// not outlive the value it was made from (a call's arguments live until
// the call returns).
class FormatArg {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kText, kJson };

  constexpr FormatArg() noexcept {}
  constexpr FormatArg(std::nullptr_t) noexcept {}
  // Signed integers (char included) are int64, unsigned ones uint64, and
  // floating-point numbers float64.
  template <detail::FormatNumber T>
  constexpr FormatArg(T v) noexcept {
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::kBool;
      bool_ = v;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      kind_ = Kind::kUint;
      uint_ = static_cast<std::uint64_t>(v);
    } else {
      kind_ = Kind::kDouble;
      double_ = static_cast<double>(v);
    }
  }
  constexpr FormatArg(std::string_view s) noexcept
      : kind_(Kind::kText), text_{s.data(), s.size()} {}
  template <detail::FormatText T>
  FormatArg(const T& s) noexcept : FormatArg(std::string_view(s)) {}
  // A JSON document, printed as its Go value (strings as texts, numbers
  // by their JSON kind, arrays and objects as above).
  constexpr FormatArg(const boost::json::value& v) noexcept : kind_(Kind::kJson), json_(&v) {}

  constexpr Kind GetKind() const { return kind_; }
  constexpr bool Bool() const { return bool_; }
  constexpr std::int64_t Int() const { return int_; }
  constexpr std::uint64_t Uint() const { return uint_; }
  constexpr double Double() const { return double_; }
  constexpr std::string_view Text() const { return {text_.data, text_.size}; }
  constexpr const boost::json::value& Json() const { return *json_; }

 private:
  struct TextView {
    const char* data;
    std::size_t size;
  };
  Kind kind_ = Kind::kNull;
  union {
    bool bool_;
    std::int64_t int_;
    std::uint64_t uint_;
    double double_;
    TextView text_;
    const boost::json::value* json_ = nullptr;
  };
};

// The C++ values a formatting argument can be made from. JSON values are
// tested first: they are only declared here.
template <class T>
concept SprintfArg = std::is_same_v<T, boost::json::value> || std::is_same_v<T, FormatArg> ||
    std::is_same_v<T, std::nullptr_t> || std::is_arithmetic_v<T> ||
    std::is_convertible_v<const T&, std::string_view>;

std::string Sprintf(std::string_view format, std::span<const FormatArg> args);
// For callers that hold their arguments as a JSON list.
std::string Sprintf(std::string_view format, std::span<const boost::json::value> args);

// Sprintf("%s has %d items", name, count).
template <SprintfArg... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> values{FormatArg(args)...};
  return Sprintf(format, std::span<const FormatArg>(values.data(), values.size()));
}

// The forms below append to out and take JSON arguments by pointer, for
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
