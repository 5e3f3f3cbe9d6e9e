// record: the one descriptor of a record type, from which its JSON form
// (json/codec.h), its row form (rowsmith::TableOf) and its configuration
// form (lib/fields) are derived.
//
// A record lists its members once, in member order, with what each form
// needs, in the spirit of a struct's tags:
//
//   struct Pool {
//     int64_t ID = 0;
//     std::string Name;
//     record::Nullable<int64_t> Parent;
//     std::chrono::system_clock::time_point CreatedAt{};
//     static constexpr auto Fields() {
//       using record::Field;
//       return record::Describe(
//           Field("ID", &Pool::ID).Json("id,omitempty").Column("id,pk,omitempty").Conf("id"),
//           Field("Name", &Pool::Name).Json("name").Column("name"),
//           Field("Parent", &Pool::Parent).Json("parent"),
//           Field("CreatedAt", &Pool::CreatedAt).Json("created_at").Column("created_at"));
//     }
//   };
//
// The name given to Field is the member's declared name (matched by
// configuration paths, and the JSON key when no Json tag is given).
// - Json("key,omitempty"): the JSON key and options; "-" leaves the member
//   out of JSON; without Json the key is the declared name. Options:
//   "omitempty" (false, 0, "", empty lists and maps, unset optionals, the
//   zero time are left out) and "nullempty" (those empty values are written
//   as null, as peers expect of an unset list). An unknown option does not
//   compile.
// - Column("name,pk,omitempty,..."): the column declaration
//   (rowsmith/table.h); without Column the member is no column.
// - Conf("key"): the key in configuration files; without Conf the member
//   is not part of the configuration (derived members).
// - Embed(&T::Base): a member record whose fields join the parent's in every
//   form, as if declared in its place (a base class's members are listed
//   with Field directly: Field("ID", &Base::ID)).
//
// Member types every form understands: bool, integers, floating point,
// std::string, std::optional, Nullable, std::vector, std::map, nested
// records, enums with an EnumNames table (text on the wire), RawJson and
// time points (std::chrono::system_clock, RFC 3339 text, base/times.h).
//
// Descriptors are constant expressions; nothing here allocates or locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace record {

// A member that tells "absent" (not given), "null" and a value apart.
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

// A JSON document held as its text: written into documents as it stands,
// read as the text of the value found; empty text stands for null. As a
// column it is stored as the text.
struct RawJson {
  std::string data;
  bool operator==(const RawJson&) const = default;
};

// One name of an enum's value. An enum with text on the wire declares, in
// its own namespace,
//   constexpr auto EnumNames(Kind) {
//     return std::array{record::EnumName<Kind>{Kind::kFile, "file"}, ...};
//   }
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  EnumNames(e);
};

// The name of the value; empty for a value without one.
template <NamedEnum E>
constexpr std::string_view EnumText(E v) {
  for (const auto& n : EnumNames(E{})) {
    if (n.value == v) return n.name;
  }
  return {};
}

// The value of a name (exact match), or nothing.
template <NamedEnum E>
constexpr std::optional<E> EnumFromText(std::string_view text) {
  for (const auto& n : EnumNames(E{})) {
    if (n.name == text) return n.value;
  }
  return std::nullopt;
}

namespace detail {
// Not constexpr: reaching it while a descriptor is built is a compile error.
void UnknownJsonOption(std::string_view option);
}  // namespace detail

// A parsed Json tag.
struct JsonTag {
  std::string_view key;
  bool omitEmpty = false;
  bool nullEmpty = false;
  bool skip = false;
};

constexpr JsonTag ParseJsonTag(std::string_view declaredName, std::string_view tag) {
  JsonTag t;
  size_t comma = tag.find(',');
  std::string_view key = tag.substr(0, comma);
  if (key == "-" && comma == std::string_view::npos) {
    t.skip = true;
    return t;
  }
  t.key = key.empty() ? declaredName : key;
  while (comma != std::string_view::npos) {
    size_t start = comma + 1;
    comma = tag.find(',', start);
    std::string_view option = tag.substr(start, comma - start);
    if (option == "omitempty") {
      t.omitEmpty = true;
    } else if (option == "nullempty") {
      t.nullEmpty = true;
    } else {
      detail::UnknownJsonOption(option);
    }
  }
  return t;
}

// One member: its declared name, the member and its forms' declarations.
template <class C, class M>
struct FieldDesc {
  using Class = C;
  using Member = M;

  std::string_view name;
  M C::*member;
  JsonTag json;
  std::string_view column;  // the declaration; empty: no column
  std::string_view conf;    // the file key; empty: not configured

  constexpr FieldDesc Json(std::string_view tag) const {
    FieldDesc f = *this;
    f.json = ParseJsonTag(name, tag);
    return f;
  }
  constexpr FieldDesc Column(std::string_view declaration) const {
    FieldDesc f = *this;
    f.column = declaration;
    return f;
  }
  constexpr FieldDesc Conf(std::string_view key) const {
    FieldDesc f = *this;
    f.conf = key;
    return f;
  }
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view name, M C::*member) {
  return FieldDesc<C, M>{name, member, JsonTag{name}, {}, {}};
}

// A member record whose fields join the parent's.
template <class C, class E>
struct EmbedDesc {
  using Class = C;
  using Member = E;
  E C::*member;
};

template <class C, class E>
constexpr EmbedDesc<C, E> Embed(E C::*member) {
  return EmbedDesc<C, E>{member};
}

template <class... F>
struct Descriptor {
  std::tuple<F...> entries;
};

template <class... F>
constexpr Descriptor<F...> Describe(F... entries) {
  return Descriptor<F...>{std::tuple<F...>{entries...}};
}

// The descriptor of a type that cannot publish it as its own member (its
// name Fields is taken by a data member), given by a specialisation:
//   template <>
//   struct record::FieldsOf<Mask> {
//     static constexpr auto Fields() { return record::Describe(...); }
//   };
template <class T>
struct FieldsOf {};

// A record type: one that publishes `static constexpr auto Fields()`, or
// has a FieldsOf specialisation.
template <class T>
concept Described = requires {
  T::Fields().entries;
}
|| requires { FieldsOf<T>::Fields().entries; };

template <class T>
struct IsEmbed : std::false_type {};
template <class C, class E>
struct IsEmbed<EmbedDesc<C, E>> : std::true_type {};

// The descriptor of T, as one constant per type.
template <Described T>
inline constexpr auto kFieldsOf = [] {
  if constexpr (requires { FieldsOf<T>::Fields().entries; }) {
    return FieldsOf<T>::Fields();
  } else {
    return T::Fields();
  }
}();

// Calls fn(desc, member) for every field of the record, embedded records'
// fields in their place; `rec` may be const. fn returns void, or bool:
// true stops the walk (VisitFields then returns true).
template <class T, class Fn>
constexpr bool VisitFields(T& rec, Fn&& fn) {
  using R = std::remove_const_t<T>;
  bool stop = false;
  auto one = [&](const auto& entry) {
    if (stop) return;
    using D = std::remove_cvref_t<decltype(entry)>;
    auto& m = rec.*(static_cast<typename D::Member R::*>(entry.member));
    if constexpr (IsEmbed<D>::value) {
      stop = VisitFields(m, fn);
    } else if constexpr (std::is_same_v<decltype(fn(entry, m)), bool>) {
      stop = fn(entry, m);
    } else {
      fn(entry, m);
    }
  };
  std::apply([&](const auto&... e) { (one(e), ...); }, kFieldsOf<R>.entries);
  return stop;
}

// Calls fn(entry) for each entry of T's descriptor (fields and embeds), in
// order, without a record: for code that builds tables once per type.
template <Described T, class Fn>
constexpr void ForEachEntry(Fn&& fn) {
  std::apply([&](const auto&... e) { (fn(e), ...); }, kFieldsOf<T>.entries);
}

}  // namespace record
