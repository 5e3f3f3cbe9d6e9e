// Key<T>: the typed key of one value that travels in a Context, on its own
// so that a header declaring its package's keys need not include the
// context (core/global/context.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace vyro::global {

namespace detail {
// The next free key index; keys are made during static initialisation.
std::size_t NextKeyIndex();
}  // namespace detail

// The typed key of one value that travels in a Context. The package that
// owns the value's type declares its key once, in its header:
//   inline const global::Key<Timers> kTimersKey{"Timers"};
// Keys live for the whole process; their names only appear in messages.
template <class T>
class Key {
 public:
  using Type = T;
  explicit Key(std::string_view name) : name_(name), index_(detail::NextKeyIndex()) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::string_view Name() const { return name_; }
  std::size_t Index() const { return index_; }

 private:
  std::string_view name_;
  std::size_t index_;
};

}  // namespace vyro::global
