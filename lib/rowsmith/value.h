// rowsmith values: what statements bind, escape and read back.
//
// A Value is one statement argument or one column value: null, a boolean,
// an integer of a given width, a float, a text, a byte string, raw JSON
// text, a time or a list of values. It remembers the C++ type it came from
// (for the type names of the debug and error texts) and whether it came from
// an optional ("a reference"), so that an unset optional stays apart from a
// plain null. Values are immutable once built and may be shared by threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/list.h"
#include "record/record.h"

namespace rowsmith {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// A byte string (stored as bytes, bound as a blob / bytea).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

enum class ValueType : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Text,
  Bytes,
  Json,
  Time,
  List,
};

class Value;
using Args = std::vector<Value>;

namespace internal {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class I>
constexpr ValueType IntType() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return ValueType::Int8;
    if constexpr (sizeof(I) == 2) return ValueType::Int16;
    if constexpr (sizeof(I) == 4) return ValueType::Int32;
    if constexpr (sizeof(I) == 8) return ValueType::Int64;
  } else {
    if constexpr (sizeof(I) == 1) return ValueType::Uint8;
    if constexpr (sizeof(I) == 2) return ValueType::Uint16;
    if constexpr (sizeof(I) == 4) return ValueType::Uint32;
    if constexpr (sizeof(I) == 8) return ValueType::Uint64;
  }
}

template <class T>
concept PlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;
}  // namespace internal

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(ValueType::Bool) { u_.i = b ? 1 : 0; }
  template <internal::PlainInteger I>
  Value(I i) : type_(internal::IntType<I>()) {
    if constexpr (std::is_signed_v<I>) {
      u_.i = i;
    } else {
      u_.u = i;
    }
  }
  template <class E>
  requires std::is_enum_v<E> Value(E e) : Value(static_cast<std::underlying_type_t<E>>(e)) {}
  Value(float f) : type_(ValueType::Float32) { u_.f = f; }
  Value(double f) : type_(ValueType::Float64) { u_.f = f; }
  Value(const char* s) : type_(ValueType::Text), s_(s) {}
  Value(std::string_view s) : type_(ValueType::Text), s_(s) {}
  Value(std::string&& s) : type_(ValueType::Text), s_(std::move(s)) {}
  Value(const std::string& s) : type_(ValueType::Text), s_(s) {}
  Value(Bytes b) : type_(ValueType::Bytes), s_(std::move(b.data)) {}
  Value(record::RawJson j) : type_(ValueType::Json), s_(std::move(j.data)) {}
  template <class D>
  Value(std::chrono::time_point<Clock, D> t) : type_(ValueType::Time) {
    u_.i = std::chrono::time_point_cast<std::chrono::nanoseconds>(t).time_since_epoch().count();
  }
  // An optional is a reference: unset gives a null that keeps the type.
  template <class T>
  Value(const std::optional<T>& o) {
    if (o.has_value()) {
      *this = Value(*o);
    } else {
      type_ = Value(T{}).type_;
      null_ = true;
    }
    ref_ = true;
  }
  // A list (of anything but Values, which would be ambiguous with Args).
  template <class T, class A>
  requires(!std::is_same_v<T, Value>) Value(const std::vector<T, A>& list)
      : type_(ValueType::List) {
    auto items = std::make_shared<std::vector<Value>>();
    items->reserve(list.size());
    for (const auto& item : list) items->push_back(Value(item));
    list_ = std::move(items);
    elem_ = Value(T{});
  }
  // A domain list (base/list.h) is the list of its elements.
  template <base::DomainList L>
  Value(const L& list) : Value(list.Items()) {}
  // A list of values built at run time; the first item gives the item type.
  static Value List(std::vector<Value> items);

  ValueType Type() const { return type_; }
  // True for null and for an unset optional.
  bool IsNull() const { return type_ == ValueType::Null || null_; }
  // True when the value came from an optional.
  bool IsRef() const { return ref_; }
  bool IsInteger() const;
  bool IsSigned() const;

  bool AsBool() const { return u_.i != 0; }
  int64_t AsInt() const { return u_.i; }
  uint64_t AsUint() const { return u_.u; }
  double AsFloat() const { return u_.f; }
  // Text, byte string or JSON bytes.
  const std::string& AsString() const { return s_; }
  Time AsTime() const { return Time(std::chrono::nanoseconds(u_.i)); }
  const std::vector<Value>& AsList() const;
  // The type of a list's items (from the C++ element type).
  ValueType ElemType() const { return elem_.type_; }
  bool ElemIsRef() const { return elem_.ref_; }

  // The zero test: null, an unset optional, 0, "", false, empty bytes, the
  // zero time. A set optional and a list are never zero: they are present.
  bool IsZero() const;

  // The name of the C++ type the value came from ("int64_t",
  // "std::optional<std::string>", "std::vector<int32_t>", ...).
  std::string TypeName() const;

 private:
  ValueType type_ = ValueType::Null;
  bool ref_ = false;
  bool null_ = false;
  union {
    int64_t i;
    uint64_t u;
    double f;
  } u_{0};
  std::string s_;
  std::shared_ptr<const std::vector<Value>> list_;
  struct Elem {
    ValueType type_ = ValueType::Null;
    bool ref_ = false;
    Elem() = default;
    Elem(const Value& v) : type_(v.type_), ref_(v.ref_) {}
  } elem_;
};

}  // namespace rowsmith
