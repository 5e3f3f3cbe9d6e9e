// json codec: converts C++ values to and from JSON documents with
// the rules of Go's encoding/json.
//
// A record declares its JSON form once, as a static member function that
// lists its fields in member order:
//
//   struct PoolApi {
//     int64_t id = 0;
//     std::string name;
//     std::optional<std::string> note;
//     static constexpr auto JsonFields() {
//       using json::Field;
//       return std::tuple{Field("id", &PoolApi::id), Field("name", &PoolApi::name),
//                         Field("note", &PoolApi::note, json::kOmitEmpty)};
//     }
//   };
//
// Encode writes the fields in that order (kOmitEmpty leaves out false, 0,
// "", empty lists and maps, empty optionals). Decode fills only the members
// whose keys are present, matching a key exactly or else ignoring ASCII
// case; null leaves a plain member unchanged and empties optionals, lists
// and maps; unknown keys are ignored unless RejectUnknownFields is set.
// Where absent and null mean different things, use Nullable<T>.
//
// Supported besides records: bool, integers, floating point, std::string,
// std::optional, Nullable, std::vector, std::map and std::unordered_map
// with text or integer keys (written sorted by key text, as Go writes maps),
// the boost::json document types, and types with a member ToJson() (and a
// static FromJson(value) for decoding). Any other type converts through
// Boost.JSON's value_from / value_to (tag_invoke). Failures throw
// base::Error with texts like "json: cannot unmarshal string into field
// \"limit\" of type integer" and "json: unknown field \"x\"".
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/error.h"
#include "base/text.h"
#include "json/json.h"

namespace json {

// A member that tells "absent" (key missing), "null" and a value apart.
template <class T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(T v) : state_(State::kValue), value_(std::move(v)) {}  // NOLINT: implicit on purpose
  static Nullable Null() {
    Nullable n;
    n.state_ = State::kNull;
    return n;
  }

  bool IsAbsent() const { return state_ == State::kAbsent; }
  bool IsNull() const { return state_ == State::kNull; }
  bool HasValue() const { return state_ == State::kValue; }
  const T& Value() const { return value_; }
  T& Value() { return value_; }

  void SetNull() {
    state_ = State::kNull;
    value_ = T{};
  }
  void Reset() {
    state_ = State::kAbsent;
    value_ = T{};
  }
  T& Emplace() {
    if (state_ != State::kValue) value_ = T{};
    state_ = State::kValue;
    return value_;
  }

  bool operator==(const Nullable&) const = default;

 private:
  enum class State : uint8_t { kAbsent, kNull, kValue };
  State state_ = State::kAbsent;
  T value_{};
};

enum FieldFlags : unsigned { kNoFlags = 0, kOmitEmpty = 1 };

template <class C, class M>
struct FieldDesc {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member, unsigned flags = kNoFlags) {
  return {name, member, flags};
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

struct DecodeOptions {
  // Fail on an object key that the target record does not declare.
  bool RejectUnknownFields = false;
};

template <class T>
boost::json::value Encode(const T& v);
template <class T>
void Decode(const boost::json::value& v, T& target, const DecodeOptions& options = {});

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<Nullable<T>> : std::true_type {};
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
constexpr bool kIsDoc =
    std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> ||
    std::is_same_v<T, boost::json::array> || std::is_same_v<T, boost::json::string>;

template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Go's "empty" for omitempty.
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
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (kIsDoc<T>) {
    return v.empty();
  } else {
    return false;
  }
}

// The chain of field names down to the value being decoded, kept on the
// stack and rendered only for a failure text.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;
};

[[noreturn]] void ThrowType(const boost::json::value& v, const Path* path, std::string_view type);
[[noreturn]] void ThrowUnknownField(std::string_view key);
[[noreturn]] void ThrowConversion(const Path* path, const std::exception& e);

template <class K>
std::string KeyText(const K& k) {
  if constexpr (kIsInt<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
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
  } else if constexpr (IsMap<T>::value) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, m] : v) items.emplace_back(KeyText(k), &m);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& o = out.emplace_object();
    o.reserve(items.size());
    for (const auto& [k, m] : items) EncodeInto(o[k], *m);
  } else if constexpr (Record<T>) {
    auto& o = out.emplace_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (IsNullable<M>::value) {
                  if (m.IsAbsent()) return;
                }
                if ((f.flags & kOmitEmpty) != 0 && IsEmpty(m)) return;
                EncodeInto(o[f.name], m);
              }(),
              ...);
        },
        T::JsonFields());
  } else if constexpr (requires { boost::json::value(v.ToJson()); }) {
    out = v.ToJson();
  } else {
    out = boost::json::value_from(v);
  }
}

template <class T>
void DecodeInto(const boost::json::value& v, T& t, const Path* path, const DecodeOptions& opts);

template <class T>
void DecodeRecord(const boost::json::object& obj, T& t, const Path* path,
                  const DecodeOptions& opts) {
  constexpr auto fields = T::JsonFields();
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    bool matched = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (matched) return;
      if (exact ? f.name != key : !base::EqualFoldAscii(f.name, key)) return;
      matched = true;
      Path here{path, f.name};
      DecodeInto(kv.value(), t.*(f.member), &here, opts);
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    if (!matched) std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
    if (!matched && opts.RejectUnknownFields) ThrowUnknownField(key);
  }
}

template <class T>
void DecodeInto(const boost::json::value& v, T& t, const Path* path, const DecodeOptions& opts) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    t = v;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      t.reset();
      return;
    }
    if (!t.has_value()) t.emplace();
    DecodeInto(v, *t, path, opts);
  } else if constexpr (IsNullable<T>::value) {
    if (v.is_null()) {
      t.SetNull();
      return;
    }
    DecodeInto(v, t.Emplace(), path, opts);
  } else if constexpr (IsVector<T>::value) {
    if (v.is_null()) {
      t.clear();
      return;
    }
    const auto* a = v.if_array();
    if (a == nullptr) ThrowType(v, path, "array");
    T fresh;
    fresh.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) DecodeInto((*a)[i], fresh[i], path, opts);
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
      DecodeInto(kv.value(), m, path, opts);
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
  } else if constexpr (Record<T>) {
    if (v.is_null()) return;
    const auto* o = v.if_object();
    if (o == nullptr) ThrowType(v, path, "object");
    DecodeRecord(*o, t, path, opts);
  } else if constexpr (requires { T::FromJson(v); }) {
    t = T::FromJson(v);
  } else {
    try {
      t = boost::json::value_to<T>(v);
    } catch (const base::Error&) {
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
void Decode(const boost::json::value& v, T& target, const DecodeOptions& options) {
  detail::DecodeInto(v, target, nullptr, options);
}

}  // namespace json
