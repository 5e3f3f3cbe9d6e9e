// rowsmith column kinds: how a C++ type is written as a value and read
// back from a column.
//
// ColumnType<T> is defined for the kinds a record member, a statement
// argument or a read target can have: integers of every width, enums (as
// their integer; named enums as their name), bool, float, double, std::string, Bytes,
// record::RawJson, Time, Value (a general value) and std::optional and record::Nullable of each (a
// reference: unset or null is NULL). A NULL column reads as the zero value, or as an unset
// optional. Other types get a specialisation of their own, with ToValue and Read.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "record/record.h"
#include "rowsmith/rows.h"
#include "rowsmith/value.h"

namespace rowsmith {

template <class T, class Enable = void>
struct ColumnType;

template <class T>
concept ColumnKind = requires(const T& v, RowReader& r, T& out) {
  { ColumnType<T>::ToValue(v) } -> std::convertible_to<Value>;
  ColumnType<T>::Read(r, 0, out);
};

namespace internal {
[[noreturn]] void ThrowOutOfRange(int64_t v, const char* type);
[[noreturn]] void ThrowUnknownName(std::string_view name);

// A text column into `out`; NULL gives the empty text.
inline void ReadTextColumn(RowReader& r, int col, std::string& out) {
  std::string_view t;
  if (r.ReadText(col, t)) {
    out.assign(t);
  } else {
    out.clear();
  }
}
}  // namespace internal

template <class I>
struct ColumnType<I, std::enable_if_t<internal::PlainInteger<I>>> {
  static constexpr bool kIsRef = false;
  static Value ToValue(I v) { return Value(v); }
  static void Read(RowReader& r, int col, I& out) {
    int64_t v = 0;
    if (!r.ReadInt(col, v)) {
      out = 0;
      return;
    }
    if constexpr (sizeof(I) == 8) {
      out = static_cast<I>(v);
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<I>::max())) {
        internal::ThrowOutOfRange(v,
                                  std::is_signed_v<I> ? "a signed integer" : "an unsigned integer");
      }
      out = static_cast<I>(v);
    }
  }
};

template <class E>
struct ColumnType<E, std::enable_if_t<std::is_enum_v<E> && !record::NamedEnum<E>>> {
  static constexpr bool kIsRef = false;
  using U = std::underlying_type_t<E>;
  static Value ToValue(E v) { return Value(static_cast<U>(v)); }
  static void Read(RowReader& r, int col, E& out) {
    U u{};
    ColumnType<U>::Read(r, col, u);
    out = static_cast<E>(u);
  }
};

// A named enum is stored as its name; a name it does not know reads as an
// error.
template <record::NamedEnum E>
struct ColumnType<E> {
  static constexpr bool kIsRef = false;
  static Value ToValue(E v) { return Value(std::string(record::EnumText(v))); }
  static void Read(RowReader& r, int col, E& out) {
    std::string_view t;
    if (!r.ReadText(col, t)) {
      out = E{};
      return;
    }
    auto e = record::EnumFromText<E>(t);
    if (!e) internal::ThrowUnknownName(t);
    out = *e;
  }
};

template <>
struct ColumnType<bool> {
  static constexpr bool kIsRef = false;
  static Value ToValue(bool v) { return Value(v); }
  static void Read(RowReader& r, int col, bool& out) {
    if (!r.ReadBool(col, out)) out = false;
  }
};

template <class F>
struct ColumnType<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr bool kIsRef = false;
  static Value ToValue(F v) { return Value(v); }
  static void Read(RowReader& r, int col, F& out) {
    double v = 0;
    out = r.ReadFloat(col, v) ? static_cast<F>(v) : F(0);
  }
};

template <>
struct ColumnType<std::string> {
  static constexpr bool kIsRef = false;
  static Value ToValue(const std::string& v) { return Value(v); }
  static void Read(RowReader& r, int col, std::string& out) {
    internal::ReadTextColumn(r, col, out);
  }
};

template <>
struct ColumnType<Bytes> {
  static constexpr bool kIsRef = false;
  static Value ToValue(const Bytes& v) { return Value(v); }
  static void Read(RowReader& r, int col, Bytes& out) {
    internal::ReadTextColumn(r, col, out.data);
  }
};

template <>
struct ColumnType<record::RawJson> {
  static constexpr bool kIsRef = false;
  static Value ToValue(const record::RawJson& v) { return Value(v); }
  static void Read(RowReader& r, int col, record::RawJson& out) {
    internal::ReadTextColumn(r, col, out.data);
  }
};

template <>
struct ColumnType<Time> {
  static constexpr bool kIsRef = false;
  static Value ToValue(Time v) { return Value(v); }
  static void Read(RowReader& r, int col, Time& out) {
    if (!r.ReadTime(col, out)) out = Time{};
  }
};

template <>
struct ColumnType<Value> {
  static constexpr bool kIsRef = false;
  static Value ToValue(const Value& v) { return v; }
  static void Read(RowReader& r, int col, Value& out) { out = r.Get(col); }
};

template <class T>
struct ColumnType<std::optional<T>, std::enable_if_t<ColumnKind<T>>> {
  static constexpr bool kIsRef = true;
  static Value ToValue(const std::optional<T>& v) { return Value(v); }
  static void Read(RowReader& r, int col, std::optional<T>& out) {
    if (r.IsNull(col)) {
      out.reset();
      return;
    }
    T v{};
    ColumnType<T>::Read(r, col, v);
    out = std::move(v);
  }
};

// Absent and null are both NULL; NULL reads as null.
template <class T>
struct ColumnType<record::Nullable<T>, std::enable_if_t<ColumnKind<T>>> {
  static constexpr bool kIsRef = true;
  static Value ToValue(const record::Nullable<T>& v) {
    return v.HasValue() ? ColumnType<T>::ToValue(v.Value()) : Value();
  }
  static void Read(RowReader& r, int col, record::Nullable<T>& out) {
    if (r.IsNull(col)) {
      out.SetNull();
      return;
    }
    ColumnType<T>::Read(r, col, out.Emplace());
  }
};

}  // namespace rowsmith
