// json codec: C++ values to and from JSON documents, records through their
// descriptor (record/record.h).
//
// Encode writes a record's fields in member order under their Json keys
// (embedded records' fields in their place); "omitempty" leaves out false,
// 0, "", empty lists and maps, unset optionals and the zero time, and
// "nullempty" writes those as null; an absent
// Nullable is always left out, a null one written as null. Maps are written
// sorted by key text. Time points are RFC 3339 text in UTC, the zero time
// "0001-01-01T00:00:00Z" (base/times.h); named enums are their name;
// RawJson is the document its text holds.
//
// Decode fills a target from a document under one of the decoding rules
// of DecodeMode (below, the one place they are named; kLenient is the
// default).
//
// In both, null leaves a plain member unchanged and empties optionals,
// Nullables (which become null), lists and maps; lists are replaced, maps
// merged. A value of the wrong type fails naming the path: "json: cannot
// unmarshal string into field \"limit\" of type integer".
//
// Supported: bool, integers, floating point, std::string, std::optional,
// record::Nullable, std::vector, std::map and std::unordered_map with text
// or integer keys, the boost::json document types, time points, named
// enums, record::RawJson and described records. A leaf value type of its
// own (a byte size, a localized text) converts through its Boost.JSON
// conversion (tag_invoke), the one hook for such types, and so do domain
// lists (base/list.h), as the vector of their elements. Failures throw
// base::Error.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/boxed.h"
#include "base/error.h"
#include "base/list.h"
#include "base/text.h"
#include "json/json.h"
#include "record/record.h"

namespace json {

// The decoding rules.
enum DecodeMode {
  // The default. Keys match a field's key exactly or else ignoring ASCII
  // case; members whose keys are absent keep their values; unknown keys are
  // ignored.
  kLenient,
  // kLenient, but an unknown key is refused ("json: unknown field
  // \"config.x\"", naming its path): for posted API input that is checked.
  kStrict,
};

template <class T>
boost::json::value Encode(const T& v);
template <class T>
void Decode(const boost::json::value& v, T& target, DecodeMode mode = kLenient);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<base::Boxed<T>> : std::true_type {};
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<record::Nullable<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsTime : std::false_type {};
template <class D>
struct IsTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

// A domain list (base/list.h) converts as the vector of its elements
// (through Boost.JSON, element by element), unless it converts itself.
template <class T>
concept OwnsConversion = requires(boost::json::value& jv, const T& t) {
  tag_invoke(boost::json::value_from_tag{}, jv, t);
};
template <class T>
constexpr bool kIsList = base::DomainList<T> && !OwnsConversion<T>;

template <class T>
constexpr bool kIsDoc =
    std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
    std::is_same_v<T, boost::json::array> || std::is_same_v<T, boost::json::string>;

template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The empty values that "omitempty" leaves out.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsNullable<T>::value) {
    return !v.HasValue();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsTime<T>::value) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, record::RawJson>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (kIsDoc<T>) {
    return v.empty();
  } else {
    return false;
  }
}

// The chain of keys down to the value being decoded, kept on the stack and
// rendered only for a failure text.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;
};

[[noreturn]] void ThrowType(const boost::json::value& v, const Path* path, std::string_view type);
[[noreturn]] void ThrowUnknownField(const Path* path, std::string_view key);
[[noreturn]] void ThrowConversion(const Path* path, const std::exception& e);
[[noreturn]] void ThrowBadText(const boost::json::value& v, const Path* path,
                               std::string_view type);

void EncodeTime(boost::json::value& out, std::chrono::sys_time<std::chrono::nanoseconds> t);
// False for a text that is no time.
bool DecodeTime(std::string_view text, std::chrono::sys_time<std::chrono::nanoseconds>& t);
void EncodeRaw(boost::json::value& out, const record::RawJson& raw);
void DecodeRaw(const boost::json::value& v, record::RawJson& raw);

template <class K>
std::string KeyText(const K& k) {
  if constexpr (kIsInt<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}

template <class T>
void EncodeInto(boost::json::value& out, const T& v);

// How a record's field is written: left out (skipped, absent, or empty
// with omitempty), as null (empty with nullempty), or as its value.
enum class FieldForm { kLeftOut, kNull, kValue };
template <class F, class M>
FieldForm FieldFormOf(const F& f, const M& m) {
  if (f.json.skip) return FieldForm::kLeftOut;
  if constexpr (IsNullable<M>::value) {
    if (m.IsAbsent()) return FieldForm::kLeftOut;
  }
  if ((f.json.omitEmpty || f.json.nullEmpty) && IsEmpty(m)) {
    return f.json.nullEmpty ? FieldForm::kNull : FieldForm::kLeftOut;
  }
  return FieldForm::kValue;
}

template <class T>
void EncodeRecord(boost::json::object& o, const T& v) {
  record::VisitFields(v, [&](const auto& f, const auto& m) {
    switch (FieldFormOf(f, m)) {
      case FieldForm::kLeftOut:
        return;
      case FieldForm::kNull:
        o[f.json.key] = nullptr;
        return;
      case FieldForm::kValue:
        EncodeInto(o[f.json.key], m);
        return;
    }
  });
}

template <class T>
void EncodeInto(boost::json::value& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (kIsInt<T> && std::is_signed_v<T>) {
    out = static_cast<int64_t>(v);
  } else if constexpr (kIsInt<T>) {
    out = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out = std::string_view(v);
  } else if constexpr (kIsDoc<T>) {
    out = v;
  } else if constexpr (IsTime<T>::value) {
    EncodeTime(out, std::chrono::time_point_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (record::NamedEnum<T>) {
    out = record::EnumText(v);
  } else if constexpr (std::is_same_v<T, record::RawJson>) {
    EncodeRaw(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      EncodeInto(out, *v);
    } else {
      out = nullptr;
    }
  } else if constexpr (IsNullable<T>::value) {
    if (v.HasValue()) {
      EncodeInto(out, v.Value());
    } else {
      out = nullptr;
    }
  } else if constexpr (IsVector<T>::value) {
    auto& a = out.emplace_array();
    a.reserve(v.size());
    for (const auto& e : v) EncodeInto(a.emplace_back(nullptr), e);
  } else if constexpr (kIsList<T>) {
    out = boost::json::value_from(v.Items());
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, m] : v) items.emplace_back(KeyText(k), &m);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& o = out.emplace_object();
    o.reserve(items.size());
    for (const auto& [k, m] : items) EncodeInto(o[k], *m);
  } else if constexpr (record::Described<T>) {
    EncodeRecord(out.emplace_object(), v);
  } else {
    out = boost::json::value_from(v);
  }
}

template <class T>
void DecodeInto(const boost::json::value& v, T& t, const Path* path, DecodeMode mode);

template <class T>
void DecodeRecord(const boost::json::object& obj, T& t, const Path* path, DecodeMode mode) {
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    auto tryField = [&](bool exact) {
      return record::VisitFields(t, [&](const auto& f, auto& m) {
        if (f.json.skip) return false;
        if (exact ? f.json.key != key : !base::EqualFoldAscii(f.json.key, key)) return false;
        Path here{path, f.json.key};
        DecodeInto(kv.value(), m, &here, mode);
        return true;
      });
    };
    if (tryField(true) || tryField(false)) continue;
    if (mode == kStrict) ThrowUnknownField(path, key);
  }
}

template <class T>
void DecodeInto(const boost::json::value& v, T& t, const Path* path, DecodeMode mode) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    t = v;
  } else if constexpr (std::is_same_v<T, record::RawJson>) {
    DecodeRaw(v, t);
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      t.reset();
      return;
    }
    if (!t.has_value()) t.emplace();
    DecodeInto(v, *t, path, mode);
  } else if constexpr (IsNullable<T>::value) {
    if (v.is_null()) {
      t.SetNull();
      return;
    }
    DecodeInto(v, t.Emplace(), path, mode);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      t.clear();
      return;
    }
    const auto* a = v.if_array();
    if (a == nullptr) ThrowType(v, path, "array");
    T fresh;
    fresh.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) DecodeInto((*a)[i], fresh[i], path, mode);
    t = std::move(fresh);
  } else if constexpr (IsMap<T>::value) {
    if (v.is_null()) {
      t.clear();
      return;
    }
    const auto* o = v.if_object();
    if (o == nullptr) ThrowType(v, path, "object");
    using K = typename T::key_type;
    for (const auto& kv : *o) {
      typename T::mapped_type m{};
      DecodeInto(kv.value(), m, path, mode);
      if constexpr (kIsInt<K>) {
        K k{};
        std::string_view ks = kv.key();
        auto r = std::from_chars(ks.data(), ks.data() + ks.size(), k);
        if (r.ec != std::errc{} || r.ptr != ks.data() + ks.size()) {
          ThrowType(boost::json::value(ks), path, "integer map key");
        }
        t[k] = std::move(m);
      } else {
        t[K(std::string_view(kv.key()))] = std::move(m);
      }
    }
  } else if constexpr (std::is_same_v<T, boost::json::object> ||
                       std::is_same_v<T, boost::json::array> ||
                       std::is_same_v<T, boost::json::string>) {
    if (v.is_null()) return;
    if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!v.is_object()) ThrowType(v, path, "object");
      t = v.get_object();
    } else if constexpr (std::is_same_v<T, boost::json::array>) {
      if (!v.is_array()) ThrowType(v, path, "array");
      t = v.get_array();
    } else {
      if (!v.is_string()) ThrowType(v, path, "string");
      t = v.get_string();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_null()) return;
    if (!v.is_bool()) ThrowType(v, path, "bool");
    t = v.get_bool();
  } else if constexpr (kIsInt<T>) {
    if (v.is_null()) return;
    if (v.is_int64()) {
      int64_t i = v.get_int64();
      if constexpr (std::is_signed_v<T>) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          ThrowType(v, path, "integer");
        }
      } else {
        if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<T>::max()) {
          ThrowType(v, path, "unsigned integer");
        }
      }
      t = static_cast<T>(i);
    } else if (v.is_uint64()) {
      uint64_t u = v.get_uint64();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        ThrowType(v, path, std::is_signed_v<T> ? "integer" : "unsigned integer");
      }
      t = static_cast<T>(u);
    } else {
      ThrowType(v, path, std::is_signed_v<T> ? "integer" : "unsigned integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_null()) return;
    if (!v.is_number()) ThrowType(v, path, "float");
    double d = v.to_number<double>();
    if (!std::isfinite(d)) ThrowType(v, path, "float");
    t = static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_null()) return;
    if (!v.is_string()) ThrowType(v, path, "string");
    t.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (IsTime<T>::value) {
    if (v.is_null()) return;
    if (!v.is_string()) ThrowType(v, path, "time");
    std::chrono::sys_time<std::chrono::nanoseconds> ns;
    if (!DecodeTime(v.get_string(), ns)) ThrowBadText(v, path, "time");
    t = std::chrono::time_point_cast<typename T::duration>(ns);
  } else if constexpr (record::NamedEnum<T>) {
    if (v.is_null()) return;
    if (!v.is_string()) ThrowType(v, path, "string");
    auto e = record::EnumFromText<T>(v.get_string());
    if (!e) ThrowBadText(v, path, "enum");
    t = *e;
  } else if constexpr (record::Described<T>) {
    if (v.is_null()) return;
    const auto* o = v.if_object();
    if (o == nullptr) ThrowType(v, path, "object");
    DecodeRecord(*o, t, path, mode);
  } else {
    try {
      if constexpr (kIsList<T>) {
        t = T(boost::json::value_to<std::vector<typename T::value_type>>(v));
      } else {
        t = boost::json::value_to<T>(v);
      }
    } catch (const base::Error&) {
      // A type's own decoder reports in its own words, as its callers expect.
      throw;
    } catch (const std::exception& e) {
      ThrowConversion(path, e);
    }
  }
}

}  // namespace detail

template <class T>
boost::json::value Encode(const T& v) {
  boost::json::value out;
  detail::EncodeInto(out, v);
  return out;
}

template <class T>
void Decode(const boost::json::value& v, T& target, DecodeMode mode) {
  detail::DecodeInto(v, target, nullptr, mode);
}

}  // namespace json
