// fields: tables that describe the members of record types, so that
// generic code (environment values, name=value settings, YAML files) can
// walk and fill records by member name.
//
// A record's table is derived from its descriptor (record/record.h): every
// field with a Conf key is a public member (declared name, file key), every
// other field a private one (never written by generic code), embedded
// records' fields in their place:
//
//   struct DbSection {
//     std::string DSN;
//     int MaxOpenConns = 0;
//     std::map<std::string, Pool> Pools;
//     static constexpr auto Fields() {
//       using record::Field;
//       return record::Describe(Field("DSN", &DbSection::DSN).Conf("dsn"),
//                               Field("MaxOpenConns",
//                               &DbSection::MaxOpenConns).Conf("maxOpenConns"), Field("Pools",
//                               &DbSection::Pools).Conf("pools"));
//     }
//   };
//
// The declared name is what paths match, the key what files use. A record
// assembled at run time (the configuration, whose sections are registered
// by several packages) instead publishes
// `static const fields::RecordType& AssembledTable()`.
//
// Every member type has a Shape that tells how to reach into it:
// - kRecord: a record with a table (nested record);
// - kRef: std::optional or std::shared_ptr of a record (absent until
//   needed; Deref creates it);
// - kMap: std::map keyed by std::string, with any element type;
// - kList: std::vector of records;
// - kLeaf: everything else. LeafType names the kinds that texts convert to
//   (32/64-bit signed integers, bool, std::string, std::vector<std::string>);
//   kOther leaves (byte sizes, durations, optionals of plain values, ...) are
//   recognised by Type() and reached through As<T>().
//
// Described types are default-constructible and copyable.
//
// Shapes and tables are built once, on first use, and are immutable after
// that: any thread may read them. The values they reach are the caller's.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "record/record.h"

namespace fields {

class RecordType;
class Shape;

template <class T>
concept AssembledRecord = requires {
  { T::AssembledTable() } -> std::same_as<const RecordType&>;
};

template <class T>
concept FieldRecord = record::Described<T> || AssembledRecord<T>;

// The table of a record type; built on first use.
template <FieldRecord T>
const RecordType& TableOf();

enum class ShapeKind { kLeaf, kRecord, kRef, kMap, kList };
enum class LeafType { kInt32, kInt64, kBool, kString, kStringList, kOther };

// A value of some described type, owned; made by Shape::MakeZero.
using AnyValue = std::unique_ptr<void, void (*)(void*)>;

// How to reach into values of one C++ type. Pointers passed to the
// operations must point to values of exactly that type.
class Shape {
 public:
  virtual ~Shape() = default;

  ShapeKind Kind() const { return kind_; }
  // The leaf kind; kOther for everything that is not a leaf.
  LeafType Leaf() const { return leaf_; }
  const std::type_info& Type() const { return *type_; }
  // A readable name of the C++ type, for messages.
  const std::string& TypeName() const { return name_; }
  template <class T>
  bool Is() const {
    return *type_ == typeid(T);
  }
  // The value as T, or nullptr when the shape is not T's.
  template <class T>
  T* As(void* value) const {
    return Is<T>() ? static_cast<T*>(value) : nullptr;
  }
  template <class T>
  const T* As(const void* value) const {
    return Is<T>() ? static_cast<const T*>(value) : nullptr;
  }

  // kRecord: the record's table; nullptr for other kinds.
  virtual const RecordType* Record() const { return nullptr; }
  // kRef: the referenced type; kMap and kList: the element type.
  virtual const Shape* Elem() const { return nullptr; }

  // A new value of this type, value-initialised (zero).
  virtual AnyValue MakeZero() const = 0;

  // kRef: the referenced value. A null reference is first set to a new zero
  // value when `create`, else nullptr is returned.
  virtual void* Deref(void* ref, bool create) const;
  virtual const void* Deref(const void* ref) const;

  // kMap: the element under the key, or nullptr.
  virtual void* MapFind(void* map, std::string_view key) const;
  virtual const void* MapFind(const void* map, std::string_view key) const;
  // kMap: moves *elem (of the element type) into the map under the key,
  // replacing an earlier element.
  virtual void MapStore(void* map, std::string key, void* elem) const;
  // kMap: calls fn for each element in key order.
  virtual void MapForEach(const void* map,
                          const std::function<void(const std::string&, const void*)>& fn) const;

  // kList: the number of elements, one element, and a new zero element
  // appended at the end.
  virtual std::size_t ListSize(const void* list) const;
  virtual void* ListAt(void* list, std::size_t i) const;
  virtual const void* ListAt(const void* list, std::size_t i) const;
  virtual void* ListAppend(void* list) const;

 protected:
  Shape(ShapeKind kind, LeafType leaf, const std::type_info& type, std::string name)
      : kind_(kind), leaf_(leaf), type_(&type), name_(std::move(name)) {}

 private:
  ShapeKind kind_;
  LeafType leaf_;
  const std::type_info* type_;
  std::string name_;
};

// The shape of a type; built on first use.
template <class T>
const Shape& ShapeOf();

// How a member is reached inside a record. Field and PrivateField make one
// from a member pointer; records assembled at run time (such as a
// configuration whose sections are registered by several packages) supply
// their own.
struct FieldAccess {
  virtual ~FieldAccess() = default;
  virtual void* Get(void* record) const = 0;
  virtual const void* Get(const void* record) const = 0;
  virtual void Copy(void* dst, const void* src) const = 0;
  virtual const Shape& MemberShape() const = 0;
};

// One member of a record type.
class FieldInfo {
 public:
  FieldInfo(std::string name, std::string key, bool isPublic,
            std::shared_ptr<const FieldAccess> access)
      : name_(std::move(name)),
        key_(std::move(key)),
        public_(isPublic),
        access_(std::move(access)) {}

  // The declared name, which paths are matched against.
  const std::string& Name() const { return name_; }
  // The key in configuration files (empty for private members).
  const std::string& Key() const { return key_; }
  bool IsPublic() const { return public_; }
  const Shape& GetShape() const { return access_->MemberShape(); }
  ShapeKind Kind() const { return GetShape().Kind(); }

  // The member inside a record of the owning type.
  void* Get(void* record) const { return access_->Get(record); }
  const void* Get(const void* record) const { return access_->Get(record); }
  // Copies (assigns) the member from one record of the owning type to
  // another; a std::shared_ptr is shared, as references are.
  void Copy(void* dst, const void* src) const { access_->Copy(dst, src); }
  const std::shared_ptr<const FieldAccess>& Access() const { return access_; }

 private:
  std::string name_;
  std::string key_;
  bool public_;
  std::shared_ptr<const FieldAccess> access_;
};

// The table of a record type: its name and its members in declaration order.
class RecordType {
 public:
  RecordType(std::string name, std::vector<FieldInfo> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {}

  const std::string& Name() const { return name_; }
  std::span<const FieldInfo> Fields() const { return fields_; }
  // The first member with the declared name, or nullptr.
  const FieldInfo* Find(std::string_view name) const;
  // Copies every public member from src to dst (both of this type).
  void CopyPublic(void* dst, const void* src) const;

 private:
  std::string name_;
  std::vector<FieldInfo> fields_;
};

// ---- declaring tables ----------------------------------------------------

namespace detail {

std::string Demangle(const char* mangled);

template <class T>
struct RefTraits {
  static constexpr bool kIsRef = false;
};
template <class X>
struct RefTraits<std::optional<X>> {
  static constexpr bool kIsRef = true;
  using Target = X;
  static constexpr const char* kName = "std::optional";
};
template <class X>
struct RefTraits<std::shared_ptr<X>> {
  static constexpr bool kIsRef = true;
  using Target = X;
  static constexpr const char* kName = "std::shared_ptr";
};

template <class T>
struct MapTraits {
  static constexpr bool kIsMap = false;
};
template <class E, class C, class A>
struct MapTraits<std::map<std::string, E, C, A>> {
  static constexpr bool kIsMap = true;
  using Elem = E;
};

template <class T>
struct VectorTraits {
  static constexpr bool kIsVector = false;
};
template <class E, class A>
struct VectorTraits<std::vector<E, A>> {
  static constexpr bool kIsVector = true;
  using Elem = E;
};

template <class T>
constexpr ShapeKind KindOf() {
  if constexpr (FieldRecord<T>) {
    return ShapeKind::kRecord;
  } else if constexpr (RefTraits<T>::kIsRef) {
    if constexpr (FieldRecord<typename RefTraits<T>::Target>) return ShapeKind::kRef;
    return ShapeKind::kLeaf;
  } else if constexpr (MapTraits<T>::kIsMap) {
    return ShapeKind::kMap;
  } else if constexpr (VectorTraits<T>::kIsVector) {
    if constexpr (FieldRecord<typename VectorTraits<T>::Elem>) return ShapeKind::kList;
    return ShapeKind::kLeaf;
  } else {
    return ShapeKind::kLeaf;
  }
}

template <class T>
constexpr LeafType LeafOf() {
  if constexpr (KindOf<T>() != ShapeKind::kLeaf) {
    return LeafType::kOther;
  } else if constexpr (std::is_same_v<T, bool>) {
    return LeafType::kBool;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 4) {
    return LeafType::kInt32;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) {
    return LeafType::kInt64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return LeafType::kString;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return LeafType::kStringList;
  } else {
    return LeafType::kOther;
  }
}

template <class T>
std::string NameOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "std::string";
  } else if constexpr (RefTraits<T>::kIsRef) {
    return std::string(RefTraits<T>::kName) + "<" + NameOf<typename RefTraits<T>::Target>() + ">";
  } else if constexpr (MapTraits<T>::kIsMap) {
    return "std::map<std::string, " + NameOf<typename MapTraits<T>::Elem>() + ">";
  } else if constexpr (VectorTraits<T>::kIsVector) {
    return "std::vector<" + NameOf<typename VectorTraits<T>::Elem>() + ">";
  } else {
    return Demangle(typeid(T).name());
  }
}

template <class T>
class ShapeImpl final : public Shape {
 public:
  ShapeImpl() : Shape(KindOf<T>(), LeafOf<T>(), typeid(T), NameOf<T>()) {}

  const RecordType* Record() const override {
    if constexpr (FieldRecord<T>) return &TableOf<T>();
    return nullptr;
  }

  const Shape* Elem() const override {
    if constexpr (KindOf<T>() == ShapeKind::kRef) {
      return &ShapeOf<typename RefTraits<T>::Target>();
    } else if constexpr (KindOf<T>() == ShapeKind::kMap) {
      return &ShapeOf<typename MapTraits<T>::Elem>();
    } else if constexpr (KindOf<T>() == ShapeKind::kList) {
      return &ShapeOf<typename VectorTraits<T>::Elem>();
    }
    return nullptr;
  }

  AnyValue MakeZero() const override {
    return AnyValue(new T{}, [](void* p) { delete static_cast<T*>(p); });
  }

  void* Deref(void* ref, bool create) const override {
    if constexpr (KindOf<T>() == ShapeKind::kRef) {
      using X = typename RefTraits<T>::Target;
      T& r = *static_cast<T*>(ref);
      if (!r) {
        if (!create) return nullptr;
        if constexpr (std::is_same_v<T, std::optional<X>>) {
          r.emplace();
        } else {
          r = std::make_shared<X>();
        }
      }
      return &*r;
    }
    return Shape::Deref(ref, create);
  }
  const void* Deref(const void* ref) const override {
    if constexpr (KindOf<T>() == ShapeKind::kRef) {
      const T& r = *static_cast<const T*>(ref);
      return r ? &*r : nullptr;
    }
    return Shape::Deref(ref);
  }

  void* MapFind(void* map, std::string_view key) const override {
    if constexpr (KindOf<T>() == ShapeKind::kMap) {
      T& m = *static_cast<T*>(map);
      auto it = m.find(std::string(key));
      return it == m.end() ? nullptr : &it->second;
    }
    return Shape::MapFind(map, key);
  }
  const void* MapFind(const void* map, std::string_view key) const override {
    if constexpr (KindOf<T>() == ShapeKind::kMap) {
      const T& m = *static_cast<const T*>(map);
      auto it = m.find(std::string(key));
      return it == m.end() ? nullptr : &it->second;
    }
    return Shape::MapFind(map, key);
  }
  void MapStore(void* map, std::string key, void* elem) const override {
    if constexpr (KindOf<T>() == ShapeKind::kMap) {
      using E = typename MapTraits<T>::Elem;
      static_cast<T*>(map)->insert_or_assign(std::move(key), std::move(*static_cast<E*>(elem)));
      return;
    }
    Shape::MapStore(map, std::move(key), elem);
  }
  void MapForEach(const void* map,
                  const std::function<void(const std::string&, const void*)>& fn) const override {
    if constexpr (KindOf<T>() == ShapeKind::kMap) {
      for (const auto& [k, v] : *static_cast<const T*>(map)) fn(k, &v);
      return;
    }
    Shape::MapForEach(map, fn);
  }

  std::size_t ListSize(const void* list) const override {
    if constexpr (KindOf<T>() == ShapeKind::kList) return static_cast<const T*>(list)->size();
    return Shape::ListSize(list);
  }
  void* ListAt(void* list, std::size_t i) const override {
    if constexpr (KindOf<T>() == ShapeKind::kList) return &static_cast<T*>(list)->at(i);
    return Shape::ListAt(list, i);
  }
  const void* ListAt(const void* list, std::size_t i) const override {
    if constexpr (KindOf<T>() == ShapeKind::kList) return &static_cast<const T*>(list)->at(i);
    return Shape::ListAt(list, i);
  }
  void* ListAppend(void* list) const override {
    if constexpr (KindOf<T>() == ShapeKind::kList) return &static_cast<T*>(list)->emplace_back();
    return Shape::ListAppend(list);
  }
};

template <class R, class M>
class MemberAccess final : public FieldAccess {
 public:
  explicit MemberAccess(M R::*member) : member_(member) {}
  void* Get(void* record) const override { return &(static_cast<R*>(record)->*member_); }
  const void* Get(const void* record) const override {
    return &(static_cast<const R*>(record)->*member_);
  }
  void Copy(void* dst, const void* src) const override {
    static_cast<R*>(dst)->*member_ = static_cast<const R*>(src)->*member_;
  }
  const Shape& MemberShape() const override { return ShapeOf<M>(); }

 private:
  M R::*member_;
};

}  // namespace detail

template <class T>
const Shape& ShapeOf() {
  static const detail::ShapeImpl<T> shape;
  return shape;
}

// A public member: declared name, file key, member pointer.
template <class R, class M>
FieldInfo Field(std::string name, std::string key, M R::*member) {
  return FieldInfo(std::move(name), std::move(key), true,
                   std::make_shared<detail::MemberAccess<R, M>>(member));
}

// A member that generic code never writes (nor reads for output).
template <class R, class M>
FieldInfo PrivateField(std::string name, M R::*member) {
  return FieldInfo(std::move(name), {}, false,
                   std::make_shared<detail::MemberAccess<R, M>>(member));
}

// The table of record type R.
template <class R>
RecordType MakeRecordType(std::vector<FieldInfo> fields) {
  return RecordType(detail::Demangle(typeid(R).name()), std::move(fields));
}

namespace detail {

// A member of an embedded record, reached through the outer record.
template <class R, class E>
class EmbeddedAccess final : public FieldAccess {
 public:
  EmbeddedAccess(E R::*member, std::shared_ptr<const FieldAccess> inner)
      : member_(member), inner_(std::move(inner)) {}
  void* Get(void* record) const override {
    return inner_->Get(&(static_cast<R*>(record)->*member_));
  }
  const void* Get(const void* record) const override {
    return inner_->Get(&(static_cast<const R*>(record)->*member_));
  }
  void Copy(void* dst, const void* src) const override {
    inner_->Copy(&(static_cast<R*>(dst)->*member_), &(static_cast<const R*>(src)->*member_));
  }
  const Shape& MemberShape() const override { return inner_->MemberShape(); }

 private:
  E R::*member_;
  std::shared_ptr<const FieldAccess> inner_;
};

template <class T>
void AddFields(std::vector<FieldInfo>& out) {
  record::ForEachEntry<T>([&](const auto& entry) {
    using D = std::remove_cvref_t<decltype(entry)>;
    using M = typename D::Member;
    auto member = static_cast<M T::*>(entry.member);
    if constexpr (record::IsEmbed<D>::value) {
      std::vector<FieldInfo> inner;
      AddFields<M>(inner);
      for (const auto& f : inner) {
        out.emplace_back(f.Name(), f.Key(), f.IsPublic(),
                         std::make_shared<EmbeddedAccess<T, M>>(member, f.Access()));
      }
    } else if (entry.conf.empty()) {
      out.push_back(PrivateField(std::string(entry.name), member));
    } else {
      out.push_back(Field(std::string(entry.name), std::string(entry.conf), member));
    }
  });
}

}  // namespace detail

template <FieldRecord T>
const RecordType& TableOf() {
  if constexpr (AssembledRecord<T>) {
    return T::AssembledTable();
  } else {
    static const RecordType table = [] {
      std::vector<FieldInfo> fields;
      detail::AddFields<T>(fields);
      return MakeRecordType<T>(std::move(fields));
    }();
    return table;
  }
}

}  // namespace fields
