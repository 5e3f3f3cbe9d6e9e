// rowsmith scanning: filling a target from the rows of a cursor.
//
// Targets, by their C++ type:
//   a Record                    the first row, columns matched by name
//   std::optional<Record>       the same; an unset optional gets a record
//   a column kind (int64_t, std::string, Time, std::optional<...>, Value)
//                               the first column of the first row
//   std::vector<E>              one new element per row, appended after the
//                               elements already there; E is any of the
//                               above, or std::vector<column kind> (one
//                               element per column)
// A single target without a row throws ErrEmptyResult and stays unchanged,
// except an optional one, which is emptied (no row is a normal outcome); a
// list target without rows is left as it was. The column-to-field
// mapping is resolved once per result.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

#include "rowsmith/column.h"
#include "rowsmith/errors.h"
#include "rowsmith/rows.h"
#include "rowsmith/table.h"

namespace rowsmith {

namespace internal {

// Resolves the columns of a result to the fields of a record once. When
// every mapped field is of a plain kind, the reader may fill a row in one
// call (RowReader::FillPlain) instead of one call per field; where the
// members lie is learnt from the first record.
class RecordBinding {
 public:
  RecordBinding(const StructInfo& info, Rows& rows) {
    const auto& cols = rows.Columns();
    fields_.reserve(cols.size());
    for (const auto& c : cols) {
      const FieldInfo* f = info.Find(c);
      fields_.push_back(f ? f->access.get() : nullptr);
      if (f != nullptr && !f->access->PlainKind()) plain_ = false;
    }
  }
  void Fill(void* rec, RowReader& row) {
    if (plain_) {
      if (members_.empty()) Locate(rec);
      if (row.FillPlain(rec, members_)) return;
      plain_ = false;
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] != nullptr) fields_[i]->Read(rec, row, static_cast<int>(i));
    }
  }

 private:
  void Locate(void* rec) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == nullptr) continue;
      members_.push_back({static_cast<int>(i), *fields_[i]->PlainKind(),
                          static_cast<char*>(fields_[i]->Address(rec)) - static_cast<char*>(rec)});
    }
    if (members_.empty()) plain_ = false;
  }

  std::vector<const FieldAccess*> fields_;
  bool plain_ = true;
  std::vector<PlainMember> members_;
};

template <class E>
struct RowScanner;

template <Record R>
struct RowScanner<R> {
  RecordBinding binding;
  explicit RowScanner(Rows& rows) : binding(TableOf<R>(), rows) {}
  void Fill(R& r, Rows& rows) { binding.Fill(&r, rows.Reader()); }
};

template <Record R>
struct RowScanner<std::optional<R>> {
  RecordBinding binding;
  explicit RowScanner(Rows& rows) : binding(TableOf<R>(), rows) {}
  void Fill(std::optional<R>& r, Rows& rows) {
    if (!r.has_value()) r.emplace();
    binding.Fill(&*r, rows.Reader());
  }
};

template <class S>
requires ColumnKind<S>
struct RowScanner<S> {
  explicit RowScanner(Rows&) {}
  void Fill(S& s, Rows& rows) { ColumnType<S>::Read(rows.Reader(), 0, s); }
};

template <class S, class A>
requires ColumnKind<S>
struct RowScanner<std::vector<S, A>> {
  size_t columns;
  explicit RowScanner(Rows& rows) : columns(rows.Columns().size()) {}
  void Fill(std::vector<S, A>& list, Rows& rows) {
    size_t base = list.size();
    list.resize(base + columns);
    for (size_t i = 0; i < columns; ++i) {
      ColumnType<S>::Read(rows.Reader(), static_cast<int>(i), list[base + i]);
    }
  }
};

template <class T>
struct IsOptionalTarget : std::false_type {};
template <class E>
struct IsOptionalTarget<std::optional<E>> : std::true_type {};

template <class T>
struct IsListTarget : std::false_type {};
template <class E, class A>
struct IsListTarget<std::vector<E, A>> : std::true_type {};

}  // namespace internal

// Fills the target from the cursor (see the header comment). The cursor is
// read but not closed.
template <class T>
void Scan(T& target, Rows& rows) {
  if constexpr (internal::IsListTarget<T>::value) {
    using E = typename T::value_type;
    std::optional<internal::RowScanner<E>> scanner;
    // Each row fills its element in place; a row that fails to convert
    // leaves the list as it was before it.
    while (rows.Next()) {
      if (!scanner) scanner.emplace(rows);
      E& e = target.emplace_back();
      try {
        scanner->Fill(e, rows);
      } catch (...) {
        target.pop_back();
        throw;
      }
    }
  } else {
    if (!rows.Next()) {
      if constexpr (internal::IsOptionalTarget<T>::value) {
        target.reset();
        return;
      } else {
        throw ErrEmptyResult();
      }
    }
    internal::RowScanner<T> scanner(rows);
    scanner.Fill(target, rows);
  }
}

}  // namespace rowsmith
