// base slices: generic helpers over lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

namespace base {

namespace detail {
template <class T>
struct IsStdFunction : std::false_type {};
template <class R, class... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {};
}  // namespace detail

// The elements of `list` for which `keep` holds, in their order. An absent
// predicate (an empty std::function or nullptr) returns the list itself.
template <class List, class Pred>
List SliceFilter(const List& list, const Pred& keep) {
  if constexpr (std::is_same_v<Pred, std::nullptr_t>) {
    return list;
  } else {
    if constexpr (detail::IsStdFunction<Pred>::value || std::is_pointer_v<Pred>) {
      if (!keep) return list;
    }
    List out;
    for (const auto& e : list) {
      if (keep(e)) out.push_back(e);
    }
    return out;
  }
}

// Over lists of pointers (raw or shared) to records, a record's key given as
// a data member or a member function, e.g. &Pool::Id:

// The key of every element in list order.
template <class Out = std::vector<int64_t>, class List, class Key>
Out KeysOf(const List& list, Key key) {
  Out out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(std::invoke(key, *e));
  return out;
}

// The first element whose key equals `value`, or an empty pointer; empty
// elements are passed over.
template <class List, class Key, class V>
typename List::value_type FindByKey(const List& list, Key key, const V& value) {
  for (const auto& e : list) {
    if (e != nullptr && std::invoke(key, *e) == value) return e;
  }
  return nullptr;
}

// Appends `e` (not empty) unless its key is greater than 0 and an element
// with that key is in the list; returns the element that stands for `e` in
// the list afterwards, the one found or `e`.
template <class List, class Key>
typename List::value_type AppendUniqueByKey(List& list, typename List::value_type e, Key key) {
  const auto k = std::invoke(key, *e);
  if (k > 0) {
    if (auto found = FindByKey(list, key, k)) return found;
  }
  list.push_back(e);
  return e;
}

}  // namespace base
