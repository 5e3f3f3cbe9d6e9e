// base id lists: IntArr, an ordered list of 64-bit ids with set
// operations, the comparison of two lists, and Int64Unique, a list of
// distinct ids in insertion order.
//
// An IntArr is a std::vector<int64_t> with helpers; duplicates are allowed
// unless an operation says otherwise. Values are not guarded: a list belongs
// to one thread at a time.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/list.h"

namespace base {

struct IntDiffMap;

// The integers of a variadic call as 64-bit ids, for the overloads that
// take a span: Add(1, 2, 3) is Add(span of {1, 2, 3}).
template <std::integral... V>
std::array<int64_t, sizeof...(V)> IdArgs(V... values) {
  return {static_cast<int64_t>(values)...};
}

class IntArr : public List<int64_t> {
 public:
  using List::List;
  IntArr() = default;
  IntArr(std::vector<int64_t> v) : List(std::move(v)) {}  // NOLINT
  using List::operator[];
  // Its own comparison, not the base's through a using-declaration: with
  // that one, C++20 finds `a == b` and its reversed form equally good for
  // two IntArr values, which clang refuses (std::optional<IntArr> then has
  // no ==).
  bool operator==(const IntArr& other) const { return List::operator==(other); }
  using List::back;
  using List::clear;
  using List::front;
  using List::insert;
  using List::push_back;
  using List::reserve;

  // The decimal texts in order.
  std::vector<std::string> StringArr() const;
  // The decimal texts joined by `sep`; an empty list gives "<empty>".
  std::string Join(std::string_view sep) const;

  int64_t Sum() const;
  // The smallest / largest value; 0 for an empty list.
  int64_t Min() const;
  int64_t Max() const;
  // The average rounded to the nearest integer, halves away from zero; 0 for
  // an empty list.
  int64_t AvgInt64() const;

  bool Contains(int64_t v) const;
  // The position of the first occurrence, or -1.
  int64_t IndexOf(int64_t v) const;

  // Appends all values.
  void Add(std::span<const int64_t> values);
  template <std::integral... V>
  void Add(V... values) {
    Add(std::span<const int64_t>(IdArgs(values...)));
  }
  // Appends each value the list does not hold yet (nor was appended by this
  // call).
  void AddUnique(std::span<const int64_t> values);
  template <std::integral... V>
  void AddUnique(V... values) {
    AddUnique(std::span<const int64_t>(IdArgs(values...)));
  }
  // Removes every occurrence of every given value, keeping the order.
  void Remove(std::span<const int64_t> values);
  template <std::integral... V>
  void Remove(V... values) {
    Remove(std::span<const int64_t>(IdArgs(values...)));
  }

  // Compares this list (the old state) with `other` (the new state); each
  // occurrence of a duplicate is compared on its own.
  IntDiffMap Diff(std::span<const int64_t> other) const;

  // Sorts ascending in place.
  IntArr& Sort();
};

struct IntDiffMap {
  IntArr New;      // in `other` but not in this list, in the order of `other`
  IntArr Same;     // in this list and in `other`, in the order of this list
  IntArr Removed;  // in this list but not in `other`, in the order of this list

  // "New: [4] Same: [2 3] Removed: [1]".
  std::string String() const;
};

struct Int64IntersectResult {
  IntArr OnlyA;
  IntArr OnlyB;
  IntArr Both;
};

// The distinct values only in a, only in b, and in both; order not defined.
Int64IntersectResult Int64Intersect(std::span<const int64_t> a, std::span<const int64_t> b);

// An insertion-ordered list of distinct ids.
class Int64Unique {
 public:
  // Appends each value not held yet.
  void Add(std::span<const int64_t> values);
  template <std::integral... V>
  void Add(V... values) {
    Add(std::span<const int64_t>(IdArgs(values...)));
  }
  bool Contains(int64_t v) const { return set_.contains(v); }
  std::size_t Count() const { return Ids.size(); }
  // Ids as a JSON array of numbers: "[3,1,2]".
  std::string MarshalJSON() const;

  // In the order of their first Add; read-only for callers.
  std::vector<int64_t> Ids;

 private:
  std::unordered_set<int64_t> set_;
};

}  // namespace base
