// rowsmith tables: the field descriptors that bind a record's members to
// columns.
//
// A stored record publishes its table once:
//
//   struct User {
//     int64_t id = 0;
//     std::string login;
//     std::optional<std::string> email;
//     std::map<std::string, std::string> config;
//     static const rowsmith::Table<User>& Columns() {
//       static const rowsmith::Table<User> t{
//           {"id,pk,omitempty", &User::id},
//           {"login", &User::login},
//           {"Email", "email,notnull", &User::email},  // field name, declaration
//           {"config,json", &User::config},
//       };
//       return t;
//     }
//   };
//
// A column declaration is the column name followed by options, separated by
// ",": "pk" (a key: the WHERE of updates, receives the generated id),
// "omitempty" (left out of INSERT and UPDATE while zero), "readonly" (never
// written, still read), "json" (stored as JSON text), "null" (a zero value
// is written as NULL), "notnull" (an unset optional is refused). "-" or an
// empty declaration maps nothing; an empty column name (",pk") takes the
// field's name. Other option words are ignored. A member whose type has no
// column kind (lists, maps, records, boost::json::value) must be declared
// "json"; std::optional members are references (unset is NULL).
//
// Embed(&Outer::inner) and Embed<Base>() take over the entries of another
// record's table; the record's own entries replace embedded ones of the same
// column, and of two own entries with one column the later wins. Tables are
// built once (a function-local static) and then only read, from any thread.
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
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/error.h"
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

template <class T>
concept HasColumns = requires {
  { T::Columns().Info() } -> std::convertible_to<const StructInfo&>;
};

[[noreturn]] void ThrowJsonDecode(std::string_view text, const std::exception& cause);
[[noreturn]] void PanicNotColumnKind(std::string_view field);
std::string EncodeJson(const boost::json::value& v);
boost::json::value DecodeJson(std::string_view text);

template <class M>
struct JsonCodec {
  static constexpr bool kIsRef = false;
  static bool IsZero(const M& m) {
    if constexpr (std::is_same_v<M, boost::json::value>) {
      return m.is_null();
    } else if constexpr (std::is_same_v<M, std::string>) {
      return m.empty();
    } else if constexpr (requires {
                           m.begin();
                           m.end();
                         }) {
      return false;  // a present list or map is not absent
    } else if constexpr (std::equality_comparable<M> && std::is_default_constructible_v<M>) {
      return m == M{};
    } else {
      return false;
    }
  }
  static std::string Encode(const M& m) {
    if constexpr (std::is_same_v<M, boost::json::value>) {
      return EncodeJson(m);
    } else {
      return EncodeJson(boost::json::value_from(m));
    }
  }
  static void Decode(std::string_view text, M& m) {
    if constexpr (std::is_same_v<M, boost::json::value>) {
      m = DecodeJson(text);
    } else {
      m = boost::json::value_to<M>(DecodeJson(text));
    }
  }
};

template <class M>
struct JsonCodec<std::optional<M>> {
  static constexpr bool kIsRef = true;
  static bool IsZero(const std::optional<M>& m) { return !m.has_value(); }
  static std::string Encode(const std::optional<M>& m) { return JsonCodec<M>::Encode(*m); }
  static void Decode(std::string_view text, std::optional<M>& m) {
    M v{};
    JsonCodec<M>::Decode(text, v);
    m = std::move(v);
  }
};

template <class M>
constexpr bool IsRefType() {
  return IsOptional<M>::value;
}

template <class M>
struct JsonScalar : std::bool_constant<std::is_arithmetic_v<M> || std::is_same_v<M, std::string> ||
                                       std::is_same_v<M, boost::json::value>> {};
template <class M>
struct JsonScalar<std::optional<M>> : JsonScalar<M> {};

// Whether a member of type M can be a "json" column: every type without a
// column kind (it must convert with boost::json), and the plain scalars.
template <class M>
constexpr bool JsonCapable() {
  return !ColumnKind<M> || JsonScalar<M>::value;
}

[[noreturn]] void PanicNotJson(std::string_view field);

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
      return JsonCodec<M>::IsZero(Ref(rec));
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
      if (!JsonCodec<M>::IsZero(m)) return Value(RawJson{JsonCodec<M>::Encode(m)});
      if constexpr (JsonCodec<M>::kIsRef) {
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
      std::string_view text;
      row.ReadText(col, text);
      if (text.empty()) {
        m = M{};
        return;
      }
      try {
        JsonCodec<M>::Decode(text, m);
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

}  // namespace internal

template <class T>
class Table;

// One entry of a Table<T>: a mapped member or an embedded record.
template <class T>
class Entry {
 public:
  // {"declaration", &T::member}: the field's name is the column name.
  template <class C, class M>
  requires std::is_base_of_v<C, T> Entry(std::string_view declaration, M C::*member)
      : Entry(std::string_view(), declaration, member) {}

  // {"FieldName", "declaration", &T::member}.
  template <class C, class M>
  requires std::is_base_of_v<C, T> Entry(std::string_view fieldName, std::string_view declaration,
                                         M C::*member) {
    auto f = FieldInfo::Parse(fieldName, declaration);
    if (!f) return;
    if constexpr (!ColumnKind<M>) {
      if (!f->isJson) internal::PanicNotColumnKind(f->name);
    }
    if constexpr (!internal::JsonCapable<M>()) {
      if (f->isJson) internal::PanicNotJson(f->name);
    }
    f->ptr = internal::IsRefType<M>();
    f->access =
        std::make_shared<internal::MemberAccess<T, M>>(static_cast<M T::*>(member), f->isJson);
    field_ = std::move(*f);
  }

  // Used by Embed.
  explicit Entry(const StructInfo& embedded, internal::ProjectedAccess::Project project,
                 std::shared_ptr<const void> data)
      : embedded_(&embedded), project_(project), data_(std::move(data)) {}

 private:
  friend class Table<T>;
  std::optional<FieldInfo> field_;
  const StructInfo* embedded_ = nullptr;
  internal::ProjectedAccess::Project project_ = nullptr;
  std::shared_ptr<const void> data_;
};

// Embeds the table of a member record: Embed(&Outer::inner) (or
// Embed<Outer>(&Base::inner) for a member of a base class).
template <class Target = void, class C, class E,
          class T = std::conditional_t<std::is_void_v<Target>, C, Target>>
requires std::is_base_of_v<C, T> && internal::HasColumns<E> Entry<T> Embed(E C::*member) {
  auto mp = std::make_shared<E T::*>(static_cast<E T::*>(member));
  return Entry<T>(
      E::Columns().Info(),
      [](const void* outer, const void* data) -> void* {
        auto m = *static_cast<E T::*const*>(data);
        return const_cast<E*>(&(static_cast<const T*>(outer)->*m));
      },
      mp);
}

// Embeds the table of a base class: Embed<Base, Derived>().
template <class Base, class T>
requires std::is_base_of_v<Base, T> && internal::HasColumns<Base> Entry<T> Embed() {
  return Entry<T>(
      Base::Columns().Info(),
      [](const void* outer, const void*) -> void* {
        return const_cast<Base*>(static_cast<const Base*>(static_cast<const T*>(outer)));
      },
      nullptr);
}

template <class T>
class Table {
 public:
  Table(std::initializer_list<Entry<T>> entries) {
    // Embedded records first, so that the record's own fields win.
    for (const auto& e : entries) {
      if (e.embedded_ == nullptr) continue;
      for (const auto& f : e.embedded_->Fields()) {
        FieldInfo g = f;
        g.access = std::make_shared<internal::ProjectedAccess>(f.access, e.project_, e.data_);
        info_.Add(std::move(g));
      }
    }
    for (const auto& e : entries) {
      if (e.field_) info_.Add(*e.field_);
    }
    info_.Finish();
  }
  const StructInfo& Info() const { return info_; }

 private:
  StructInfo info_;
};

// A stored record: a type that publishes `static const Table<T>& Columns()`.
template <class T>
concept Record = internal::HasColumns<T>;

}  // namespace rowsmith
