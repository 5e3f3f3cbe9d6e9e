// rowsmith tables: the column form of a record, derived from its
// descriptor (record/record.h).
//
// A stored record declares its columns in its descriptor:
//
//   struct User {
//     int64_t ID = 0;
//     std::string Login;
//     std::optional<std::string> Email;
//     std::map<std::string, std::string> Config;
//     static constexpr auto Fields() {
//       using record::Field;
//       return record::Describe(Field("ID", &User::ID).Column("id,pk,omitempty"),
//                               Field("Login", &User::Login).Column("login"),
//                               Field("Email", &User::Email).Column("email,notnull"),
//                               Field("Config", &User::Config).Column("config,json"));
//     }
//   };
//
// A column declaration is the column name followed by options, separated by
// ",": "pk" (a key: the WHERE of updates, receives the generated id),
// "omitempty" (left out of INSERT and UPDATE while zero), "readonly" (never
// written, still read), "json" (stored as JSON text through json/codec.h),
// "null" (a zero value is written as NULL), "notnull" (an unset optional is
// refused). "-" maps nothing; an empty column name (",pk") takes the
// field's declared name. Any other option is a programming fault: building
// the table throws base::Panic naming it. A member whose type has no column
// kind (lists, maps, records, boost::json::value) must be declared "json";
// std::optional and record::Nullable members are references (unset or null
// is NULL); named enums are stored as their name.
//
// Embedded records (record::Embed) give their columns in their place; of
// two entries with one column the later wins. TableOf<T>() builds the table
// once per type (a function-local static); it is then only read, from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "json/codec.h"
#include "record/record.h"
#include "rowsmith/column.h"
#include "rowsmith/rows.h"
#include "rowsmith/value.h"

namespace rowsmith {

// Reads and writes one member of a record given by address.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  // The member's zero test (see Value::IsZero; containers are never zero).
  virtual bool IsZero(const void* rec) const = 0;
  // The value to write. A "json" field gives its JSON encoding as RawJson,
  // or, while zero, an unset optional (for an optional member) or "", so
  // that Get(rec).IsZero() == IsZero(rec) for every field.
  virtual Value Get(const void* rec) const = 0;
  // Fills the member from a column of the current row.
  virtual void Read(void* rec, RowReader& row, int col) const = 0;
  // Writes a generated key (only for signed 64-bit members).
  virtual void SetInt64(void* rec, int64_t id) const = 0;
  virtual bool IsSignedInt64() const = 0;
  virtual bool IsRef() const = 0;
  // For a member that a reader may fill by itself (PlainMember), its kind
  // and its address in rec; nullopt for any other.
  virtual std::optional<PlainMember::Kind> PlainKind() const { return std::nullopt; }
  virtual void* Address(void* rec) const { return rec; }
};

// One mapped field.
struct FieldInfo {
  std::string name;    // the field's name in the program
  std::string dbName;  // the column name
  bool omitEmpty = false;
  bool primaryKey = false;
  bool null = false;
  bool readOnly = false;
  bool notNull = false;
  bool isJson = false;
  bool ptr = false;  // the member is an optional (a reference)
  std::shared_ptr<const FieldAccess> access;

  // A zero value goes to the database as NULL.
  bool AllowNull() const { return ptr ? !notNull : null; }

  // A descriptor from a declaration ("id,pk,omitempty"); nullopt when the
  // declaration maps nothing. Used by tables, and for lone values.
  static std::optional<FieldInfo> Parse(std::string_view fieldName, std::string_view declaration);
};

// The descriptor table of one record type, in column order.
class StructInfo {
 public:
  const std::vector<FieldInfo>& Fields() const { return fields_; }
  // The descriptor of a column, or nullptr.
  const FieldInfo* Find(std::string_view dbName) const;
  // The key when exactly one field is "pk", else nullptr.
  const FieldInfo* OnlyPrimaryKey() const { return onlyKey_ < 0 ? nullptr : &fields_[onlyKey_]; }

  // Enters a descriptor; one of the same column is replaced in its place.
  void Add(FieldInfo f);
  void Finish();

 private:
  std::vector<FieldInfo> fields_;
  std::unordered_map<std::string, size_t> byName_;
  int onlyKey_ = -1;
};

namespace internal {

[[noreturn]] void ThrowJsonDecode(std::string_view text, const std::exception& cause);
[[noreturn]] void PanicNotColumnKind(std::string_view field);
// Whether a JSON column's member stands for "nothing to store": an empty
// text or a null document; a record equal to its zero value. A present list
// or map is never zero.
template <class M>
bool JsonIsZero(const M& m) {
  if constexpr (json::detail::IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    return m.is_null();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (requires {
                         m.begin();
                         m.end();
                       }) {
    return false;
  } else if constexpr (std::equality_comparable<M> && std::is_default_constructible_v<M>) {
    return m == M{};
  } else {
    return false;
  }
}

std::string WriteJson(const boost::json::value& v);
boost::json::value ParseJson(std::string_view text);

template <class M>
constexpr bool IsRefType() {
  return json::detail::IsOptional<M>::value || json::detail::IsNullable<M>::value;
}

[[noreturn]] void PanicNotJson(std::string_view field);

template <class M>
struct JsonScalar : std::bool_constant<std::is_arithmetic_v<M> || std::is_same_v<M, std::string> ||
                                       std::is_same_v<M, boost::json::value>> {};
template <class M>
struct JsonScalar<std::optional<M>> : JsonScalar<M> {};

// Whether a member of type M can be a "json" column: every type without a
// column kind, and the plain scalars.
template <class M>
constexpr bool JsonCapable() {
  return !ColumnKind<M> || JsonScalar<M>::value;
}

// Access to a member `M C::*`, as a plain column or as a JSON column.
template <class C, class M>
class MemberAccess final : public FieldAccess {
 public:
  MemberAccess(M C::*mp, bool json) : mp_(mp), json_(json) {}

  const M& Ref(const void* rec) const { return static_cast<const C*>(rec)->*mp_; }
  M& Ref(void* rec) const { return static_cast<C*>(rec)->*mp_; }

  bool IsZero(const void* rec) const override {
    if constexpr (ColumnKind<M>) {
      if (!json_) return ColumnType<M>::ToValue(Ref(rec)).IsZero();
    }
    if constexpr (JsonCapable<M>()) {
      return JsonIsZero(Ref(rec));
    } else {
      return false;
    }
  }

  Value Get(const void* rec) const override {
    if constexpr (ColumnKind<M>) {
      if (!json_) return ColumnType<M>::ToValue(Ref(rec));
    }
    if constexpr (JsonCapable<M>()) {
      const M& m = Ref(rec);
      if (!JsonIsZero(m)) return Value(record::RawJson{WriteJson(json::Encode(m))});
      if constexpr (IsRefType<M>()) {
        return Value(std::optional<std::string>());
      } else {
        return Value(std::string());
      }
    } else {
      return Value();
    }
  }

  void Read(void* rec, RowReader& row, int col) const override {
    if constexpr (ColumnKind<M>) {
      if (!json_) {
        ColumnType<M>::Read(row, col, Ref(rec));
        return;
      }
    }
    if constexpr (JsonCapable<M>()) {
      M& m = Ref(rec);
      m = M{};
      std::string_view text;
      row.ReadText(col, text);
      if (text.empty()) return;
      try {
        json::Decode(ParseJson(text), m);
      } catch (const std::exception& e) {
        ThrowJsonDecode(text, e);
      }
    }
  }

  void SetInt64(void* rec, int64_t id) const override {
    if constexpr (std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) == 8) {
      Ref(rec) = id;
    }
  }
  bool IsSignedInt64() const override {
    return std::is_integral_v<M> && std::is_signed_v<M> && sizeof(M) == 8;
  }
  bool IsRef() const override { return IsRefType<M>(); }
  std::optional<PlainMember::Kind> PlainKind() const override {
    if (json_) return std::nullopt;
    if constexpr (std::is_same_v<M, int64_t>) {
      return PlainMember::Kind::Int64;
    } else if constexpr (std::is_same_v<M, double>) {
      return PlainMember::Kind::Double;
    } else if constexpr (std::is_same_v<M, bool>) {
      return PlainMember::Kind::Bool;
    } else if constexpr (std::is_same_v<M, std::string>) {
      return PlainMember::Kind::String;
    } else {
      return std::nullopt;
    }
  }
  void* Address(void* rec) const override { return &Ref(rec); }

 private:
  M C::*mp_;
  bool json_;
};

// Access through an embedded record: projects the outer record to the inner.
class ProjectedAccess final : public FieldAccess {
 public:
  using Project = void* (*)(const void* outer, const void* data);
  ProjectedAccess(std::shared_ptr<const FieldAccess> inner, Project project,
                  std::shared_ptr<const void> data)
      : inner_(std::move(inner)), project_(project), data_(std::move(data)) {}
  bool IsZero(const void* rec) const override { return inner_->IsZero(P(rec)); }
  Value Get(const void* rec) const override { return inner_->Get(P(rec)); }
  void Read(void* rec, RowReader& row, int col) const override { inner_->Read(P(rec), row, col); }
  void SetInt64(void* rec, int64_t id) const override { inner_->SetInt64(P(rec), id); }
  bool IsSignedInt64() const override { return inner_->IsSignedInt64(); }
  bool IsRef() const override { return inner_->IsRef(); }

 private:
  void* P(const void* rec) const { return project_(rec, data_.get()); }
  std::shared_ptr<const FieldAccess> inner_;
  Project project_;
  std::shared_ptr<const void> data_;
};

template <class T>
void AddEntries(StructInfo& info);

// Adds the descriptor's columns of T (of embedded records too) to info;
// an embedded record's accesses are projected from T.
template <class T, class E>
void AddEmbedded(StructInfo& info, E T::*member) {
  StructInfo inner;
  AddEntries<E>(inner);
  auto mp = std::make_shared<E T::*>(member);
  for (const auto& f : inner.Fields()) {
    FieldInfo g = f;
    g.access = std::make_shared<ProjectedAccess>(
        f.access,
        [](const void* outer, const void* data) -> void* {
          auto m = *static_cast<E T::*const*>(data);
          return const_cast<E*>(&(static_cast<const T*>(outer)->*m));
        },
        mp);
    info.Add(std::move(g));
  }
}

template <class T>
void AddEntries(StructInfo& info) {
  record::ForEachEntry<T>([&](const auto& entry) {
    using D = std::remove_cvref_t<decltype(entry)>;
    using M = typename D::Member;
    auto member = static_cast<M T::*>(entry.member);
    if constexpr (record::IsEmbed<D>::value) {
      AddEmbedded<T, M>(info, member);
    } else {
      auto f = FieldInfo::Parse(entry.name, entry.column);
      if (!f) return;
      if constexpr (!ColumnKind<M>) {
        if (!f->isJson) PanicNotColumnKind(f->name);
      }
      if constexpr (!JsonCapable<M>()) {
        if (f->isJson) PanicNotJson(f->name);
      }
      f->ptr = IsRefType<M>();
      f->access = std::make_shared<MemberAccess<T, M>>(member, f->isJson);
      info.Add(std::move(*f));
    }
  });
}

}  // namespace internal

// A stored record: a described type (record/record.h).
template <class T>
concept Record = record::Described<T>;

// The table of a stored record, built on first use.
template <Record T>
const StructInfo& TableOf() {
  static const StructInfo info = [] {
    StructInfo i;
    internal::AddEntries<T>(i);
    i.Finish();
    return i;
  }();
  return info;
}

}  // namespace rowsmith
