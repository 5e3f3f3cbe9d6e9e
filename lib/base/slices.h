// base slices: generic helpers over lists.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>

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

}  // namespace base
